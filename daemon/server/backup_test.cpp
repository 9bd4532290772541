// Backup and restore through the API: the document, the round trip into an empty station, a
// second restore that adds nothing, and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "server/testutil.h"

namespace qm::server::backup_test {
namespace {

using ::testing::ElementsAre;
using testing::Harness;
using testing::HarnessOptions;
using ::testing::HasSubstr;

// Turns an RFC 3339 timestamp into a Time for the fixtures and expectations; the text has to
// parse, because `.value()` is taken without a check.
Time At(std::string_view rfc3339) { return text::ParseRFC3339(rfc3339).value(); }

// Parses a response body as JSON. When parsing fails, the EXPECT records the body, and a default
// Json comes back so the caller's comparisons fail on their own rather than reading an empty
// result.
json::Json Body(const Response& w) {
  auto j = json::Parse(w.body);
  EXPECT_TRUE(j.has_value()) << w.body;
  return j ? *j : json::Json();
}

// What the radio session was asked to do.
struct Reconfigured {
  // Each call to Options::Reconfigure in order, with the configuration passed and the redial flag;
  // the restore tests expect either none or exactly one.
  std::vector<std::pair<store::RadioConfig, bool>> calls;
};

// Harness options whose configure hook installs Options::Reconfigure. handleRestore prefers that
// hook over the session when it is set, so a restored configuration is recorded here instead of
// redialling anything. `r` is captured by reference and must outlive the harness.
HarnessOptions Recording(Reconfigured& r) {
  return HarnessOptions{.configure = [&r](Options& o) {
    o.Reconfigure = [&r](const store::RadioConfig& rc, bool redial) {
      r.calls.emplace_back(rc, redial);
    };
  }};
}

// A network configuration with every secret filled in, so the backup document can be checked for
// passwords in clear and a round trip can compare whole configurations. Its TQSLPath is set so
// that the restore has to swap in the receiving station's own path.
store::RadioConfig LanConfig() {
  store::RadioConfig rc = store::DefaultConfig();
  rc.Transport = "lan";
  rc.LANHost = "192.168.1.50";
  rc.LANUser = "op";
  rc.LANPass = "radio-secret";
  rc.QRZAPIKey = "ABCD-1234";
  rc.LotwPass = "lotw-secret";
  rc.LotwCertPass = "cert-secret";
  rc.MyCall = "K1ABC";
  rc.TQSLPath = "/opt/tqsl/bin/tqsl";
  return rc;
}

// A station in use: contacts, presets, macros, band memory, trainer progress, profiles and a
// network radio with its passwords.
void Populate(store::Store& db) {
  // The configuration goes in first and must be stored; every later ASSERT also stops Populate,
  // though not the calling test, if that step fails.
  ASSERT_TRUE(db.SaveConfig(LanConfig()));
  store::QSO a;
  a.Call = "W1AW";
  a.FreqHz = 14074000;
  a.Mode = "FT8";
  a.StartedAt = At("2024-01-15T12:34:56Z");
  // A status that is already set: after a restore it must stay as it is, while the empty statuses
  // of both contacts become "skip".
  a.LotwSent = "20240116";
  a.State = "CT";
  ASSERT_TRUE(db.AddQSO(a));
  store::QSO b;
  b.Call = "DL1XY";
  b.FreqHz = 7030000;
  b.Mode = "CW";
  b.StartedAt = At("2024-01-16T08:00:00Z");
  b.Notes = "first CW contact";
  ASSERT_TRUE(db.AddQSO(b));
  ASSERT_TRUE(db.AddPreset({.Name = "FT8 20m", .Hz = 14074000, .Mode = "USB", .Filter = 1}));
  ASSERT_TRUE(db.AddCWMacro({.Name = "Contest", .Text = "TU %C"}));
  ASSERT_TRUE(db.SaveBand({.Band = "20m", .Hz = 14074000, .Mode = "USB", .Filter = 1}));
  // Stored as raw text under the same key the handlers use, with "rev" before "lesson"; a restore
  // writes it back re-serialised, which is why the round trip expects the keys in the other order.
  ASSERT_TRUE(db.SetSetting("cw.progress", R"({"rev":7,"lesson":12})"));
  store::RadioConfig portable = store::DefaultConfig();
  portable.Transport = "serial";
  portable.SerialPort = "/dev/ttyUSB0";
  portable.TQSLPath = "/opt/tqsl/bin/tqsl";
  // Profiles are one setting: a JSON object from profile name to configuration, here holding a
  // single serial profile.
  ASSERT_TRUE(
      db.SetSetting("radio.profiles", json::Dump(json::OrderedJson{{"portable", portable}})));
}

// The exported document: its headers, the order of its keys, the secrets in clear and the layout
// of the text.
TEST(Backup, Document) {
  Harness h;
  Populate(*h.db);
  Response w = h.Do("GET", "/api/backup");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  // Parsed ordered, so the order in which the handler wrote the members survives for the key check
  // below.
  auto doc = json::ParseOrdered(w.body).value();
  Time exported = At(doc["exportedAt"].get<std::string>());
  EXPECT_LE(exported, SystemClock().Now());
  // The handler takes one `now` for both exportedAt and the file name, so the date can be derived
  // from the document itself.
  EXPECT_EQ(w.header.Get("Content-Disposition"),
            "attachment; filename=\"quillmoor-backup-" + text::FormatDate8(exported) + ".json\"");

  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // The handler's insertion order. cwTrainer and radioProfiles appear only because Populate stored
  // progress and a profile.
  EXPECT_THAT(keys, ElementsAre("quillmoorBackup", "exportedAt", "radio", "qsos", "presets",
                                "cwMacros", "bands", "cwTrainer", "radioProfiles"));
  EXPECT_EQ(doc["quillmoorBackup"], 1);
  // The passwords in clear, not the marker the setup pages see.
  EXPECT_EQ(doc["radio"]["lanPass"], "radio-secret");
  EXPECT_EQ(doc["radio"]["lotwCertPass"], "cert-secret");
  EXPECT_EQ(doc["radio"].size(), 33u);
  ASSERT_EQ(doc["qsos"].size(), 2u);
  EXPECT_EQ(doc["qsos"][0]["startedAt"], "2024-01-15T12:34:56Z");
  EXPECT_EQ(doc["qsos"][0]["lotwSent"], "20240116");
  EXPECT_EQ(doc["presets"][0]["name"], "FT8 20m");
  EXPECT_EQ(doc["cwMacros"].size(), 7u);  // the six a new station starts with, and one more
  EXPECT_EQ(doc["bands"]["20m"]["hz"], 14074000);
  EXPECT_EQ(doc["cwTrainer"], json::OrderedJson::parse(R"({"rev":7,"lesson":12})"));
  EXPECT_EQ(doc["radioProfiles"]["portable"]["serialPort"], "/dev/ttyUSB0");
  // One blank per level, and a closing line break.
  EXPECT_TRUE(w.body.starts_with("{\n \"quillmoorBackup\": 1,\n \"exportedAt\": "));
  EXPECT_TRUE(w.body.ends_with("}\n"));
  // Indent 1 plus a trailing newline is exactly how the handler serialises the document.
  EXPECT_EQ(w.body, json::Dump(doc, 1) + "\n");
}

// Trainer progress is written only when the setting is non-empty, and profiles only when there are
// some; the radio is always written, here the defaults with an empty transport.
TEST(Backup, EmptyStationLeavesOutTrainerAndProfiles) {
  Harness h;
  json::OrderedJson doc = json::ParseOrdered(h.Do("GET", "/api/backup").body).value();
  EXPECT_FALSE(doc.contains("cwTrainer"));
  EXPECT_FALSE(doc.contains("radioProfiles"));
  EXPECT_TRUE(doc["qsos"].empty());
  EXPECT_EQ(doc["radio"]["transport"], "");
}

TEST(Backup, RoundTripIntoAnEmptyStation) {
  Harness from;
  Populate(*from.db);
  // The body of the GET, restored below as it stands, like a downloaded file.
  std::string backup = from.Do("GET", "/api/backup").body;

  Reconfigured session;
  // The receiving station records reconfiguration instead of dialling.
  Harness to(Recording(session));
  // The receiving station's own TQSL path, which the restore must keep in the applied
  // configuration and in the profiles.
  store::RadioConfig before = to.db->LoadConfig().value();
  Response w = to.Do("POST", "/api/restore", backup);
  ASSERT_EQ(w.status, 200) << w.body;
  // Both contacts are new to this log, and LanConfig is complete and valid for a network link, so
  // it is applied.
  EXPECT_EQ(Body(w),
            json::Json::parse(R"({"qsosImported":2,"qsosSkipped":0,"radioApplied":true})"));
  EXPECT_TRUE(to.logs->Contains("msg=\"backup restored\" qsos=2 skippedQSOs=0 radioApplied=true"));

  // Contacts: statuses that were empty are "skip", so nothing is uploaded a second time.
  std::vector<store::QSO> got = to.db->AllQSOs().value();
  std::vector<store::QSO> want = from.db->AllQSOs().value();
  ASSERT_EQ(got.size(), 2u);
  // AllQSOs returns both logs in the same order, so they can be compared by index.
  EXPECT_EQ(got[0].StartedAt, want[0].StartedAt);
  EXPECT_EQ(got[0].State, "CT");
  EXPECT_EQ(got[0].LotwSent, "20240116");  // a status already set is kept
  EXPECT_EQ(got[0].QRZLog, "skip");
  EXPECT_EQ(got[0].EQSLLog, "skip");
  EXPECT_EQ(got[1].Notes, "first CW contact");
  EXPECT_EQ(got[1].LotwSent, "skip");

  EXPECT_EQ(to.db->ListPresets().value().size(), 1u);
  EXPECT_EQ(to.db->ListCWMacros().value().size(), 7u);  // the six defaults are there already
  EXPECT_EQ(to.db->LoadBands().value().at("20m").Hz, 14074000u);
  // Re-serialised from the parsed document, so the keys come out in the Json type's own order, not
  // as Populate stored them.
  EXPECT_EQ(to.db->GetSetting("cw.progress", "").value(), R"({"lesson":12,"rev":7})");

  // The configuration and its secrets, except the program the station runs for LoTW.
  store::RadioConfig applied = to.db->LoadConfig().value();
  store::RadioConfig sent = LanConfig();
  // Everything else equal, secrets included: only the path differs from what was sent.
  sent.TQSLPath = before.TQSLPath;
  EXPECT_EQ(applied, sent);
  ASSERT_EQ(session.calls.size(), 1u);
  EXPECT_EQ(session.calls[0].first, sent);
  EXPECT_TRUE(session.calls[0].second);  // redial
  auto profiles = json::Parse(to.db->GetSetting("radio.profiles", "").value()).value();
  EXPECT_EQ(profiles["portable"]["serialPort"], "/dev/ttyUSB0");
  EXPECT_EQ(profiles["portable"]["tqslPath"], before.TQSLPath);

  // A second restore of the same document adds nothing.
  ASSERT_TRUE(to.db->SetSetting("cw.progress", R"({"rev":9})"));
  w = to.Do("POST", "/api/restore", backup);
  ASSERT_EQ(w.status, 200) << w.body;
  // mergeQSOs reports contacts already in the log as skipped, so nothing is duplicated.
  EXPECT_EQ(Body(w)["qsosImported"], 0);
  EXPECT_EQ(Body(w)["qsosSkipped"], 2);
  EXPECT_EQ(to.db->AllQSOs().value().size(), 2u);
  EXPECT_EQ(to.db->ListPresets().value().size(), 1u);
  EXPECT_EQ(to.db->ListCWMacros().value().size(), 7u);
  EXPECT_EQ(to.db->GetSetting("cw.progress", "").value(), R"({"rev":9})");  // newer progress
}

// A restore onto a station that already has entries under the same names keeps those entries and
// adds only the new names.
TEST(Restore, KeepsWhatTheStationHas) {
  Reconfigured session;
  Harness h(Recording(session));
  // The same name as a preset in the document but a different frequency; the stored frequency has
  // to win.
  ASSERT_TRUE(h.db->AddPreset({.Name = "FT8 20m", .Hz = 14074500, .Mode = "USB"}));
  ASSERT_TRUE(h.db->SaveBand({.Band = "20m", .Hz = 14200000, .Mode = "USB"}));
  store::RadioConfig a = store::DefaultConfig();
  a.Transport = "mock";
  // Two stored profiles. Profiles are replaced as a whole set, so both disappear in favour of the
  // document's single one.
  ASSERT_TRUE(
      h.db->SetSetting("radio.profiles", json::Dump(json::OrderedJson{{"home", a}, {"club", a}})));
  Response w = h.Do("POST", "/api/restore", R"({
    "quillmoorBackup": 1,
    "presets": [{"name": "FT8 20m", "hz": 14074000, "mode": "USB"},
                {"name": "FT8 40m", "hz": 7074000, "mode": "USB"}],
    "cwMacros": [{"name": "CQ", "text": "something else"}, {"name": "Test", "text": "TEST"}],
    "bands": {"20m": {"band": "20m", "hz": 14074000, "mode": "USB"},
              "40m": {"hz": 7074000, "mode": "USB"}},
    "radioProfiles": {"portable": {"transport": "serial", "serialPort": "/dev/ttyUSB1"}}
  })");
  ASSERT_EQ(w.status, 200) << w.body;
  std::vector<std::string> presets;
  std::vector<store::Preset> stored = h.db->ListPresets().value();
  for (auto& p : stored) presets.push_back(p.Name + "@" + std::to_string(p.Hz));
  EXPECT_THAT(presets, ElementsAre("FT8 40m@7074000", "FT8 20m@14074500"));
  auto macros = h.db->ListCWMacros().value();
  EXPECT_EQ(macros.size(), 7u);
  // "CQ" is one of the default macros, so the document's "CQ" is skipped and the default text
  // stays; only "Test" is new.
  EXPECT_EQ(macros[0].Text, "CQ CQ DE %C %C K");
  EXPECT_EQ(macros.back().Name, "Test");
  auto bands = h.db->LoadBands().value();
  EXPECT_EQ(bands.at("20m").Hz, 14200000u);
  EXPECT_EQ(bands.at("40m").Band, "40m");
  // The profiles are replaced as a set.
  auto profiles = json::Parse(h.db->GetSetting("radio.profiles", "").value()).value();
  EXPECT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles["portable"]["serialPort"], "/dev/ttyUSB1");
  // No configuration in the document: nothing applied.
  EXPECT_EQ(Body(w)["radioApplied"], false);
  EXPECT_TRUE(session.calls.empty());
}

// Each radio member fails Configured() or Validate(). The contact in the same document is still
// imported, and the stored serial configuration has to survive untouched.
TEST(Restore, IncompleteOrInvalidConfigurationIsNotApplied) {
  struct Case {
    std::string name, radio;
  };
  const Case cases[] = {
      {"lan without password", R"({"transport":"lan","lanHost":"10.0.0.2","lanUser":"op"})"},
      {"serial without port", R"({"transport":"serial"})"},
      {"unknown transport", R"({"transport":"bluetooth","serialPort":"x"})"},
      {"no transport", R"({"myCall":"K1ABC"})"},
      {"invalid protocol", R"({"transport":"mock","catProtocol":"morse"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconfigured session;
    // A fresh harness per case, so one case's stored contact is not skipped in the next.
    Harness h(Recording(session));
    store::RadioConfig current = store::DefaultConfig();
    current.Transport = "serial";
    current.SerialPort = "/dev/ttyACM0";
    ASSERT_TRUE(h.db->SaveConfig(current));
    Response w = h.Do("POST", "/api/restore",
                      R"({"quillmoorBackup":1,"radio":)" + c.radio +
                          R"(,"qsos":[{"call":"W1AW","freqHz":14074000,"mode":"FT8",)"
                          R"("startedAt":"2024-01-15T12:00:00Z"}]})");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(Body(w),
              json::Json::parse(R"({"qsosImported":1,"qsosSkipped":0,"radioApplied":false})"));
    // Neither SaveConfig nor the reconfigure hook was reached.
    EXPECT_EQ(h.db->LoadConfig().value(), current);
    EXPECT_TRUE(session.calls.empty());
  }
}

// The document names its own TQSL program both in the radio and in a profile; the station's path
// has to replace both, while other fields such as lotwUser are still taken.
TEST(Restore, NeverChoosesTheLoTWProgram) {
  Reconfigured session;
  Harness h(Recording(session));
  store::RadioConfig current = store::DefaultConfig();
  current.TQSLPath = "/usr/bin/tqsl";
  ASSERT_TRUE(h.db->SaveConfig(current));
  Response w = h.Do("POST", "/api/restore", R"({"quillmoorBackup":1,
    "radio":{"transport":"mock","tqslPath":"/tmp/evil.sh","lotwUser":"k1abc"},
    "radioProfiles":{"p":{"transport":"mock","tqslPath":"/tmp/evil.sh"}}})");
  ASSERT_EQ(w.status, 200) << w.body;
  // A mock transport with defaults is enough to pass Configured() and Validate(), so the
  // configuration is applied, path aside.
  EXPECT_EQ(Body(w)["radioApplied"], true);
  store::RadioConfig stored = h.db->LoadConfig().value();
  EXPECT_EQ(stored.TQSLPath, "/usr/bin/tqsl");
  EXPECT_EQ(stored.LotwUser, "k1abc");
  ASSERT_EQ(session.calls.size(), 1u);
  EXPECT_EQ(session.calls[0].first.TQSLPath, "/usr/bin/tqsl");
  // The stored profiles carry the station's path, not the document's.
  EXPECT_THAT(h.db->GetSetting("radio.profiles", "").value(), ::testing::Not(HasSubstr("evil")));
}

// Missing parts and explicit nulls are both read as empty: the backup of an empty station and a
// document with every member null.
TEST(Restore, EmptyDocumentsAndNulls) {
  Harness h;
  // A separate empty harness supplies the empty station's backup, so `h` itself only ever receives
  // restores.
  std::string empty = Harness().Do("GET", "/api/backup").body;
  for (const std::string& doc :
       {empty,
        std::string(R"({"quillmoorBackup":1,"qsos":null,"presets":null,"cwMacros":null,)"
                    R"("bands":null,"radio":null,"cwTrainer":null,"radioProfiles":null})")}) {
    Response w = h.Do("POST", "/api/restore", doc);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(Body(w),
              json::Json::parse(R"({"qsosImported":0,"qsosSkipped":0,"radioApplied":false})"));
  }
  // The "absent" default tells an unset setting apart from one stored as an empty string; neither
  // restore writes progress or profiles.
  EXPECT_EQ(h.db->GetSetting("cw.progress", "absent").value(), "absent");
  EXPECT_EQ(h.db->GetSetting("radio.profiles", "absent").value(), "absent");
}

// Every malformed body gets the same 400 message, except a newer version, which is named as newer.
TEST(Restore, Refusals) {
  const std::string kNot = "that is not a Quillmoor backup file";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", kNot},
      {"not json", kNot},
      {"[1]", kNot},
      {R"({"qsos":[]})", kNot},  // no version
      {R"({"quillmoorBackup":0})", kNot},
      {R"({"quillmoorBackup":"1"})", kNot},
      {R"({"quillmoorBackup":1,"qsos":{}})", kNot},
      {R"({"quillmoorBackup":1,"qsos":[{"call":7}]})", kNot},
      {R"({"quillmoorBackup":1,"radio":{"baud":"fast"}})", kNot},
      {R"({"quillmoorBackup":2})",
       "this backup was made by a newer Quillmoor; update first, "
       "then restore"},
      {R"({"quillmoorBackup":2,"qsos":"a new shape"})",
       "this backup was made by a newer Quillmoor; update first, then restore"},
  };
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response w = h.Do("POST", "/api/restore", c.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(Body(w)["error"], c.error);
  }
  // The padding alone is 64 MiB, so with the envelope the body exceeds the 64 MiB read cap and
  // ReadBody fails before any parsing.
  std::string huge =
      R"({"quillmoorBackup":1,"qsos":[],"pad":")" + std::string(64u << 20, 'x') + "\"}";
  Response w = h.Do("POST", "/api/restore", huge);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Body(w)["error"], kNot);
  // A refused body imports nothing.
  EXPECT_TRUE(h.db->AllQSOs().value().empty());
}

TEST(BackupAndRestore, MethodsAndMissingStore) {
  Harness h;
  EXPECT_EQ(h.Do("POST", "/api/backup", "{}").status, 405);
  EXPECT_EQ(h.Do("GET", "/api/restore").status, 405);
  // A harness without a database: both handlers answer 501 after the method check.
  Harness none(HarnessOptions{.with_store = false});
  Response w = none.Do("GET", "/api/backup");
  EXPECT_EQ(w.status, 501);
  EXPECT_EQ(Body(w)["error"], "no database, so nothing to back up");
  w = none.Do("POST", "/api/restore", "{}");
  EXPECT_EQ(w.status, 501);
  EXPECT_EQ(Body(w)["error"], "no database, so nowhere to restore to");
}

// A backup is whole or not at all.
TEST(Backup, UnreadablePartsAnswer500) {
  struct Case {
    std::string key, value, error;
  };
  const Case cases[] = {
      {"radio.config", "{broken", "store: stored configuration is unreadable"},
      {"radio.profiles", "[1,2]", "store: stored radio profiles are unreadable"},
      {"radio.profiles", R"({"p":{"baud":"fast"}})", "store: stored radio profiles are unreadable"},
      {"cw.progress", "{broken", "store: stored trainer progress is unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    Harness h;
    ASSERT_TRUE(h.db->SetSetting(c.key, c.value));
    Response w = h.Do("GET", "/api/backup");
    EXPECT_EQ(w.status, 500);
    EXPECT_THAT(Body(w)["error"].get<std::string>(), HasSubstr(c.error));
    // Content-Disposition is set only on success, so a failed backup is never offered as a file.
    EXPECT_EQ(w.header.Get("Content-Disposition"), "");
  }
  // The log itself unreadable: the database is gone.
  Harness h;
  // With the database closed, the first store read fails and the handler answers 500.
  ASSERT_TRUE(h.db->Close());
  EXPECT_EQ(h.Do("GET", "/api/backup").status, 500);
}

// The document holds every password in clear: without a login to protect it, it is given only
// to this computer.
TEST(Backup, WithoutPasswordOnlyToThisComputer) {
  Harness h;
  struct Case {
    std::string peer;
    int status;
  };
  const Case open[] = {
      {"127.0.0.1:50000", 200},    {"[::1]:50000", 200},     {"[::ffff:127.0.0.1]:1", 200},
      {"192.168.1.20:50000", 403}, {"[fe80::1]:50000", 403}, {"", 403},
  };
  // Builds the request directly so remote_addr can be set, with an optional Cookie header.
  auto get = [&](const std::string& peer, const std::string& cookie = "") {
    Request r = MakeRequest(
        "GET", "/api/backup", "",
        cookie.empty() ? std::vector<std::pair<std::string, std::string>>{}
                       : std::vector<std::pair<std::string, std::string>>{{"Cookie", cookie}});
    r.remote_addr = peer;
    Response w;
    h.handler(r, w);
    return w;
  };
  for (const Case& c : open) {
    Response w = get(c.peer);
    EXPECT_EQ(w.status, c.status) << c.peer;
    if (c.status == 403) {
      EXPECT_THAT(Body(w)["error"].get<std::string>(), HasSubstr("password"));
    }
  }
  // With a password the login protects it, from anywhere.
  h.SetPassword("correct horse");
  std::string token = h.Login("correct horse");
  // Once a password is set, the login check answers 401 to a request without a session, even from
  // the network.
  EXPECT_EQ(get("192.168.1.20:50000").status, 401);
  // A valid session cookie is accepted from a non-loopback peer.
  EXPECT_EQ(get("192.168.1.20:50000", std::string(auth::kCookieName) + "=" + token).status, 200);
}

}  // namespace
}  // namespace qm::server::backup_test
