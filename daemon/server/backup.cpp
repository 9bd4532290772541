// Backup and restore: the station's whole user data (radio and service configuration with its
// secrets, the contact log, presets, CW macros, band memory, trainer progress and radio
// profiles) as one JSON document, and the reading of such a document back into a running
// station. A restore adds rather than overwrites, so restoring onto a station that is already
// in use loses nothing of it.
#include <set>

#include "base/text.h"
#include "server/profiles.h"
#include "server/server.h"

namespace qm::server {
namespace {

constexpr int64_t kBackupVersion = 1;
constexpr size_t kRestoreCap = 64 * 1024 * 1024;
constexpr std::string_view kProgressKey = "cw.progress";

constexpr std::string_view kNotABackup = "that is not a Quillmoor backup file";

// A backup document as read back.
struct BackupFile {
  int64_t version = 0;
  store::RadioConfig radio = store::DefaultConfig();
  std::vector<store::QSO> qsos;
  std::vector<store::Preset> presets;
  std::vector<store::CWMacro> macros;
  std::map<std::string, store::BandEntry> bands;
  std::optional<json::Json> trainer;  // absent or null: none
  Profiles profiles;
};

// Reads a list member: absent and null are empty.
template <typename T>
Status ReadList(const json::Json& doc, std::string_view key, std::vector<T>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(fmt::format("{} is not a list", key));
  for (const json::Json& item : *it) {
    T v{};
    QM_RETURN_IF_ERROR(FromJson(item, v));
    out.push_back(std::move(v));
  }
  return Ok();
}

// Reads an object member of records by name: absent and null are empty. Each value is laid
// over `init`.
template <typename T>
Status ReadMap(const json::Json& doc, std::string_view key, const T& init,
               std::map<std::string, T>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(fmt::format("{} is not an object", key));
  for (const auto& [name, value] : it->items()) {
    T v = init;
    QM_RETURN_IF_ERROR(FromJson(value, v));
    out.emplace(name, std::move(v));
  }
  return Ok();
}

Status ReadBody(const json::Json& doc, BackupFile& f) {
  if (auto it = doc.find("radio"); it != doc.end() && !it->is_null()) {
    QM_RETURN_IF_ERROR(store::FromJson(*it, f.radio));
  }
  QM_RETURN_IF_ERROR(ReadList(doc, "qsos", f.qsos));
  QM_RETURN_IF_ERROR(ReadList(doc, "presets", f.presets));
  QM_RETURN_IF_ERROR(ReadList(doc, "cwMacros", f.macros));
  QM_RETURN_IF_ERROR(ReadMap(doc, "bands", store::BandEntry{}, f.bands));
  if (auto it = doc.find("cwTrainer"); it != doc.end() && !it->is_null()) f.trainer = *it;
  return ReadMap(doc, "radioProfiles", store::DefaultConfig(), f.profiles);
}

}  // namespace

void Server::handleBackup(Request& r, Response& w) const {
  if (r.method != "GET") return WriteErr(w, 405, "method not allowed");
  if (store_ == nullptr) return WriteErr(w, 501, "no database, so nothing to back up");
  // The document carries every password and key in clear. Without a password anyone on the
  // network could fetch it, so until one is set only this computer may.
  if ((!auth_ || !auth_->Enabled()) && !LoopbackPeer(r.remote_addr)) {
    return WriteErr(w, 403,
                    "the backup holds your passwords: set a password first, or download it on "
                    "the computer that runs Quillmoor");
  }

  // Every part must be read whole: a backup that silently lacks a part would only be found
  // out when it is needed.
  auto fail = [&](const Error& e) { WriteErr(w, 500, e.message()); };
  const Time now = SystemClock().Now();
  auto radio = store_->LoadConfig();
  if (!radio) return fail(radio.error());
  auto qsos = store_->AllQSOs();
  if (!qsos) return fail(qsos.error());
  auto presets = store_->ListPresets();
  if (!presets) return fail(presets.error());
  auto macros = store_->ListCWMacros();
  if (!macros) return fail(macros.error());
  auto bands = store_->LoadBands();
  if (!bands) return fail(bands.error());
  auto progress = store_->GetSetting(kProgressKey, "");
  if (!progress) return fail(progress.error());
  std::optional<json::OrderedJson> trainer;
  if (!progress->empty()) {
    auto parsed = json::ParseOrdered(*progress);
    if (!parsed) return fail(Wrapf(parsed.error(), "store: stored trainer progress is unreadable"));
    trainer = std::move(*parsed);
  }
  auto profiles = ReadProfiles(*store_, true);
  if (!profiles) return fail(profiles.error());

  json::OrderedJson doc;
  doc["quillmoorBackup"] = kBackupVersion;
  doc["exportedAt"] = text::FormatRFC3339Nano(now);
  doc["radio"] = *radio;
  doc["qsos"] = json::OrderedJson::array();
  for (const store::QSO& q : *qsos) doc["qsos"].push_back(q);
  doc["presets"] = json::OrderedJson::array();
  for (const store::Preset& p : *presets) doc["presets"].push_back(p);
  doc["cwMacros"] = json::OrderedJson::array();
  for (const store::CWMacro& m : *macros) doc["cwMacros"].push_back(m);
  doc["bands"] = json::OrderedJson::object();
  for (const auto& [name, entry] : *bands) doc["bands"][name] = entry;
  if (trainer) doc["cwTrainer"] = std::move(*trainer);
  if (!profiles->empty()) {
    json::OrderedJson& out = doc["radioProfiles"] = json::OrderedJson::object();
    for (const auto& [name, rc] : *profiles) out[name] = rc;
  }

  w.status = 200;
  w.header.Set("Content-Type", "application/json");
  w.header.Set(
      "Content-Disposition",
      fmt::format("attachment; filename=\"quillmoor-backup-{}.json\"", text::FormatDate8(now)));
  w.body = json::Dump(doc, 1);
  w.body += '\n';
}

void Server::handleRestore(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (store_ == nullptr) return WriteErr(w, 501, "no database, so nowhere to restore to");

  BackupFile f;
  {
    auto body = r.ReadBody(kRestoreCap);
    if (!body) return WriteErr(w, 400, kNotABackup);
    auto doc = json::Parse(*body);
    if (!doc || !doc->is_object()) return WriteErr(w, 400, kNotABackup);
    if (!json::Get(*doc, "quillmoorBackup", f.version)) return WriteErr(w, 400, kNotABackup);
    // The version is looked at before the rest, so a newer document whose shape has changed
    // is named as newer rather than as foreign.
    if (f.version < kBackupVersion) return WriteErr(w, 400, kNotABackup);
    if (f.version > kBackupVersion) {
      return WriteErr(w, 400,
                      "this backup was made by a newer Quillmoor; update first, then restore");
    }
    if (!ReadBody(*doc, f)) return WriteErr(w, 400, kNotABackup);
  }

  // Contacts: those in the log already are skipped, and none is uploaded again from here.
  for (store::QSO& q : f.qsos) {
    for (std::string* status : {&q.QRZLog, &q.EQSLLog, &q.LotwSent}) {
      if (status->empty()) *status = "skip";
    }
  }
  auto n = mergeQSOs(f.qsos);
  if (!n) return WriteErr(w, 500, n.error().message());
  if (n->Failed > 0) log_.Warn("restore: contacts failed to insert", "failed", n->Failed);

  // Presets, macros and band entries are added only where the station has none of that name,
  // so what the operator set up since the backup stays. The failure of one part does not stop
  // the next: the contacts are in already.
  if (auto stored = store_->ListPresets()) {
    std::set<std::string, std::less<>> names;
    for (const store::Preset& p : *stored) names.insert(p.Name);
    for (const store::Preset& p : f.presets) {
      if (names.contains(p.Name)) continue;
      // One preset that cannot be added does not keep the others out.
      store_->AddPreset(p).IgnoreError();
    }
  }
  if (auto stored = store_->ListCWMacros()) {
    std::set<std::string, std::less<>> names;
    for (const store::CWMacro& m : *stored) names.insert(m.Name);
    for (const store::CWMacro& m : f.macros) {
      if (names.contains(m.Name)) continue;
      store_->AddCWMacro(m).IgnoreError();  // as with presets: the rest still go in
    }
  }
  if (auto stored = store_->LoadBands()) {
    for (auto& [name, entry] : f.bands) {
      if (stored->contains(name)) continue;
      entry.Band = name;                      // the row is the band the document files it under
      store_->SaveBand(entry).IgnoreError();  // a band left unremembered is retuned by hand
    }
  }

  // The configuration names the program that signs LoTW uploads. A restored document must
  // never choose a program this station will run, so the current one is kept, also in the
  // restored profiles (a profile becomes the configuration when applied).
  std::string tqsl;
  if (auto current = store_->LoadConfig()) tqsl = current->TQSLPath;
  if (!f.profiles.empty()) {
    for (auto& [name, rc] : f.profiles) rc.TQSLPath = tqsl;
    // The profiles are a whole set: the restored set replaces the stored one. Not storing it
    // keeps the current set, which is no loss.
    saveProfiles(f.profiles).IgnoreError();
  }

  if (f.trainer) {
    auto stored = store_->GetSetting(kProgressKey, "");
    if (stored && stored->empty()) {
      // Progress made since the backup is never replaced; nothing stored can be lost here.
      store_->SetSetting(kProgressKey, json::Dump(*f.trainer)).IgnoreError();
    }
  }

  bool applied = false;
  store::RadioConfig rc = f.radio;
  rc.TQSLPath = tqsl;
  // Applied only when complete for its kind of link and valid: a half configuration would
  // leave the station without a radio.
  if (rc.Configured() && rc.Validate() && store_->SaveConfig(rc)) {
    if (opts_.Reconfigure) {
      opts_.Reconfigure(rc, true);
    } else {
      sess_->Reconfigure(rc, true);
    }
    applied = true;
  }

  log_.Info("backup restored", "qsos", n->Imported, "skippedQSOs", n->Skipped, "radioApplied",
            applied);
  json::OrderedJson out;
  out["qsosImported"] = n->Imported;
  out["qsosSkipped"] = n->Skipped;
  out["radioApplied"] = applied;
  WriteJSON(w, 200, out);
}

}  // namespace qm::server
