/*
 * Tests the station store through its public calls and, separately, through the Sqlite3 test
 * helper and raw sqlite3 connections that read or lock the same file. The tests cover opening,
 * schema, seeding and migration, file modes, waits on another connection's lock, settings and
 * access values, band memory, presets, CW macros, the small records' JSON, and many threads
 * sharing one store. Each test opens its own store, either in a fresh TempDir or as ":memory:", so
 * no state passes between tests. MustOpen, ModeOf and MacroNames are shared helpers that report a
 * failure without stopping the test, leaving the caller's ASSERT to end it.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "store/testutil.h"

namespace qm::store {
namespace {

using qm::testing::ScopedUmask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Sqlite3;
using testing::TempDir;

// Uses a non-fatal EXPECT and returns null on failure, so each caller's ASSERT_NE(s, nullptr) ends
// the test and the log still carries Open's error message.
std::unique_ptr<Store> MustOpen(const std::string& path, const OpenOptions& opts = {}) {
  auto s = Open(path, opts);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits, so a result can be compared directly with 0600 or 0700. If stat fails, st stays zeroed and
// the result is 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names come in ListCWMacros order (oldest first). On an error the EXPECT fails and the vector
// comes back empty.
std::vector<std::string> MacroNames(Store& s) {
  auto list = s.ListCWMacros();
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> names;
  if (list) {
    for (const auto& m : *list) names.push_back(m.Name);
  }
  return names;
}

// --- opening, schema and seeding ---

TEST(StoreOpen, FreshFileHasSchemaAndDefaultMacros) {
  TempDir dir;
  auto s = MustOpen(dir.File("q.db"));
  ASSERT_NE(s, nullptr);

  auto macros = s->ListCWMacros();
  ASSERT_TRUE(macros.has_value());
  // A fresh file gets exactly six default macros, with ids 1 to 6 in seeding order, because
  // AUTOINCREMENT starts at 1 on an empty table.
  ASSERT_EQ(macros->size(), 6u);
  const char* names[] = {"CQ", "Answer", "Report", "Info", "Over", "73"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*macros)[i].ID, static_cast<int64_t>(i + 1));
    EXPECT_EQ((*macros)[i].Name, names[i]);
  }
  EXPECT_EQ((*macros)[0].Text, "CQ CQ DE %C %C K");
  EXPECT_EQ((*macros)[5].Text, "= TNX 73 = %R DE %C SK");
  // Seeding sets the "cw.seeded" flag to "1". DeletedMacrosStayDeleted depends on this flag to
  // keep macros from being added again.
  EXPECT_EQ(s->GetSetting("cw.seeded", "").value(), "1");
}

// The file must be a plain SQLite database that the standard shell reads, with the tables,
// column order and indexes that other tools and older versions expect.
TEST(StoreOpen, ShellReadsTablesColumnsAndIndexes) {
  TempDir dir;
  std::string path = dir.File("q.db");
  ASSERT_NE(MustOpen(path), nullptr);

  // Names starting with "sqlite_" are left out because SQLite creates its own tables of that kind
  // (AUTOINCREMENT adds sqlite_sequence), and they are not part of the store's schema.
  auto tables = Sqlite3(path,
                        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                        "'sqlite_%' ORDER BY name;");
  ASSERT_TRUE(tables.has_value()) << tables.error().message();
  EXPECT_EQ(*tables, "band_memory\ncw_macros\npresets\nqsos\nsettings\n");

  auto indexes = Sqlite3(path,
                         "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name;");
  ASSERT_TRUE(indexes.has_value());
  EXPECT_EQ(*indexes, "qsos_call\nqsos_started\n");

  struct Want {
    const char* table;
    const char* columns;
  };
  // Columns are compared in cid order, which is their order in the table. Columns added by
  // migrations therefore come after the original ten in qsos.
  for (const Want& w : {
           Want{"band_memory", "band,freq_hz,mode,filter"},
           Want{"presets", "id,name,freq_hz,mode,filter,created_at"},
           Want{"cw_macros", "id,name,text,created_at"},
           Want{"settings", "key,value"},
           Want{"qsos",
                "id,call,freq_hz,mode,rst_sent,rst_rcvd,name,qth,notes,started_at,lotw_qsl,"
                "qrz_log,eqsl_log,operator,lotw_sent,grid,stx,srx,state"},
       }) {
    auto cols =
        Sqlite3(path, fmt::format("SELECT group_concat(name, ',') FROM "
                                  "(SELECT name FROM pragma_table_info('{}') ORDER BY cid);",
                                  w.table));
    ASSERT_TRUE(cols.has_value());
    EXPECT_EQ(*cols, std::string(w.columns) + "\n") << w.table;
  }

  auto created = Sqlite3(path, "SELECT created_at FROM cw_macros WHERE id = 1;");
  ASSERT_TRUE(created.has_value());
  auto t = text::ParseRFC3339(text::TrimSpace(*created));
  EXPECT_TRUE(t.has_value()) << *created;
  EXPECT_TRUE(created->ends_with("Z\n")) << *created;
  // The length check against a whole-second UTC timestamp ending in Z rules out any fraction of a
  // second in created_at.
  EXPECT_EQ(created->size(), std::string("2026-05-01T12:34:56Z\n").size()) << *created;
}

TEST(StoreOpen, ReopenAddsNothing) {
  TempDir dir;
  std::string path = dir.File("q.db");
  ASSERT_NE(MustOpen(path), nullptr);
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(MacroNames(*s).size(), 6u);
  // 19 is the column count listed for qsos above. A second Open must leave that count unchanged.
  auto cols = Sqlite3(path, "SELECT count(*) FROM pragma_table_info('qsos');");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(*cols, "19\n");
}

// Seeding depends on the flag, not on an empty table. Once every macro is deleted, reopening
// leaves the table empty.
TEST(StoreOpen, DeletedMacrosStayDeleted) {
  TempDir dir;
  std::string path = dir.File("q.db");
  {
    auto s = MustOpen(path);
    ASSERT_NE(s, nullptr);
    auto macros = s->ListCWMacros();
    ASSERT_TRUE(macros.has_value());
    for (const auto& m : *macros) ASSERT_TRUE(s->DeleteCWMacro(m.ID));
    ASSERT_TRUE(MacroNames(*s).empty());
  }
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(MacroNames(*s).empty());
}

TEST(StoreOpen, ExistingMacrosWithoutFlagAreKeptUnflagged) {
  TempDir dir;
  std::string path = dir.File("q.db");
  // The table and its row exist before the first Open, with no flag set. Open finds macros already
  // present, so it neither seeds nor sets the flag.
  ASSERT_TRUE(Sqlite3(path,
                      "CREATE TABLE cw_macros (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT "
                      "NOT NULL, text TEXT NOT NULL, created_at TEXT NOT NULL);"
                      "INSERT INTO cw_macros (name, text, created_at) VALUES "
                      "('Mine', 'TEST %C', '2020-01-01T00:00:00Z');")
                  .has_value());
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(MacroNames(*s), ElementsAre("Mine"));
  // The "absent" fallback tells a missing row apart from an empty value.
  EXPECT_EQ(s->GetSetting("cw.seeded", "absent").value(), "absent");
}

// A file written by an older version: the contact table without the later columns, no
// settings, no index on call.
TEST(StoreOpen, OldSchemaMigratesAndKeepsRows) {
  TempDir dir;
  std::string path = dir.File("old.db");
  auto made = Sqlite3(path, R"sql(
CREATE TABLE qsos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  call TEXT NOT NULL,
  freq_hz INTEGER NOT NULL,
  mode TEXT NOT NULL,
  rst_sent TEXT NOT NULL DEFAULT '',
  rst_rcvd TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  qth TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL
);
INSERT INTO qsos (call, freq_hz, mode, rst_sent, name, qth, started_at) VALUES
  ('W1AW', 14074000, 'FT8', '-10', 'Hiram', 'fn31pr', '2023-04-01T10:00:00Z'),
  ('K1ABC', 7030000, 'CW', '599', 'Bob', 'Boston', '2023-04-02T10:00:00Z'),
  ('G4XYZ', 21074000, 'FT8', '', '', 'IO91', '2023-04-03T10:00:00Z'),
  ('DL1AA', 3573000, 'FT8', '', '', 'zz99', '2023-04-04T10:00:00Z');
)sql");
  ASSERT_TRUE(made.has_value()) << made.error().message();

  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  auto all = s->AllQSOs();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  // Migrating moves a QTH that reads as a grid locator into Grid, upper-cased, and clears QTH. For
  // example, 'fn31pr' becomes Grid "FN31PR" with an empty QTH, while "Boston" stays as QTH.
  const QSO& w1aw = (*all)[0];
  EXPECT_EQ(w1aw.Call, "W1AW");
  EXPECT_EQ(w1aw.Name, "Hiram");
  EXPECT_EQ(w1aw.RSTSent, "-10");
  EXPECT_EQ(w1aw.Grid, "FN31PR");
  EXPECT_EQ(w1aw.QTH, "");
  EXPECT_EQ(w1aw.Stx, "");
  EXPECT_EQ(w1aw.State, "");
  EXPECT_EQ((*all)[1].QTH, "Boston");
  EXPECT_EQ((*all)[1].Grid, "");
  EXPECT_EQ((*all)[2].Grid, "IO91");
  EXPECT_EQ((*all)[2].QTH, "");
  // "zz99" does not start with a letter A to R: not a locator.
  EXPECT_EQ((*all)[3].QTH, "zz99");
  EXPECT_EQ((*all)[3].Grid, "");

  // Migration also creates the call index that the old file lacked.
  auto idx = Sqlite3(path, "SELECT name FROM sqlite_master WHERE name = 'qsos_call';");
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(*idx, "qsos_call\n");
  // The old file had no cw_macros table. Open creates it empty with no flag, so the defaults are
  // seeded.
  EXPECT_EQ(MacroNames(*s).size(), 6u);
}

// Only a column that is already there may make a migration fail quietly; anything else
// would leave a contact table that every later query trips over.
TEST(StoreOpen, MigrationFailureIsAnError) {
  TempDir dir;
  std::string path = dir.File("odd.db");
  ASSERT_TRUE(Sqlite3(path,
                      "CREATE TABLE qsos (id INTEGER PRIMARY KEY AUTOINCREMENT, call TEXT NOT "
                      "NULL, freq_hz INTEGER NOT NULL, mode TEXT NOT NULL, started_at TEXT NOT "
                      "NULL);")
                  .has_value());
  // The table lacks qth and the other text columns, so migration 7 refers to a column that is not
  // there. That is not the tolerated already-added-column case, so Open fails with the migration's
  // number.
  auto s = Open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "store: migration 7: no such column: qth");
}

TEST(StoreOpen, Failures) {
  TempDir dir;
  {
    std::string path = dir.File("notes.txt");
    // Opening a file that is not a database does not fail at open. The error first shows up at the
    // first statement, which is schema creation.
    std::ofstream(path) << "this is not a database, just some text that is long enough";
    auto s = Open(path);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "store: create schema: file is not a database");
  }
  {
    std::string path = dir.File("folder");
    // A directory is refused at the open step itself, so the error carries the "store: open
    // <path>" prefix.
    std::filesystem::create_directory(path);
    auto s = Open(path);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr("store: open " + path + ": "));
  }
}

// Sets the working folder for one test and puts the previous one back.
class ScopedWorkingFolder {
 public:
  // The destructor restores the previous folder even when an ASSERT returns early from the test.
  explicit ScopedWorkingFolder(const std::filesystem::path& dir)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A relative file name that happens to start with "file:" is still that file: SQLite must
// not read it as a URI (which here would keep the log in memory and lose it at close).
TEST(StoreOpen, NameStartingWithFileIsAPlainFile) {
  TempDir dir;
  ScopedWorkingFolder cwd(dir.path());
  // If SQLite read this name as a URI, mode=memory would keep the log in memory. The checks that
  // follow require a real file with exactly this name.
  const std::string name = "file:log.db?mode=memory";
  {
    auto s = MustOpen(name);
    ASSERT_NE(s, nullptr);
    QSO q;
    q.Call = "W1AW";
    q.FreqHz = 14074000;
    q.Mode = "FT8";
    ASSERT_TRUE(s->AddQSO(q).has_value());
  }
  // The file exists on disk under the literal name with mode 0600, another reader finds the row,
  // and a reopen returns it.
  EXPECT_EQ(ModeOf((dir.path() / name).string()), 0600u);
  auto rows = Sqlite3((dir.path() / name).string(), "SELECT call FROM qsos;");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, "W1AW\n");
  auto s = MustOpen(name);
  ASSERT_NE(s, nullptr);
  auto all = s->AllQSOs();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Call, "W1AW");
}

// --- file modes ---

TEST(StoreFiles, PrivateFolderFileAndJournal) {
  // With a zero mask, files would be created with wide permissions. Getting 0700 and 0600
  // therefore proves that Open sets the modes itself.
  ScopedUmask mask(0);  // the modes must not depend on the process's mask
  TempDir dir;
  std::string folder = (dir.path() / "cfg" / "quillmoor").string();
  std::string path = folder + "/quillmoor.db";
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  // Both missing folders, the parent "cfg" and the leaf, are created 0700.
  EXPECT_EQ(ModeOf((dir.path() / "cfg").string()), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // Hold a write transaction open on a second connection: SQLite has written the journal.
  sqlite3* raw = nullptr;
  // This is a second connection with SQLite's defaults. BEGIN plus an uncommitted INSERT keeps its
  // rollback journal on disk while the test inspects that journal's mode.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "BEGIN; INSERT INTO settings (key, value) VALUES ('x', "
                         "'secret'); ",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string journal = path + "-journal";
  ASSERT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(ModeOf(journal), 0600u);
  // Rolling back releases the write lock, so the store's write below does not wait for it.
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(raw);

  // The store's own writes go through the same journal.
  EXPECT_TRUE(s->SetSetting("lotw.lastSync", "2024-01-01"));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(StoreFiles, ExistingWideFileIsNarrowed) {
  TempDir dir;
  std::string folder = dir.File("shared");
  // mkdir's mode passes through the umask, so chmod sets 0755 exactly.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  std::string path = folder + "/q.db";
  ASSERT_TRUE(Sqlite3(path, "CREATE TABLE t (x);").has_value());
  // The file is widened to 0644 after creation, so Open has to narrow an existing file rather than
  // only create new ones at 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_NE(MustOpen(path), nullptr);
  EXPECT_EQ(ModeOf(path), 0600u);
  // A folder that was already there belongs to whoever made it (it may be a shared one
  // named by the database option); it keeps its mode.
  EXPECT_EQ(ModeOf(folder), 0755u);
}

// --- lock waits ---

// A second process (an older instance at takeover) may hold the write lock for a moment;
// the store waits for it instead of failing.
TEST(StoreBusy, WaitsForAnotherConnectionsLock) {
  TempDir dir;
  std::string path = dir.File("q.db");
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // An exclusive transaction blocks the store's write until the holder thread commits, about 150
  // ms later. That is well inside the default five-second wait.
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<bool> released = false;
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    released = true;
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto st = s->SetSetting("k", "v");
  // released is set before COMMIT, so it reads true whenever SetSetting got its lock only after
  // the commit. A store that failed or went ahead without waiting could leave it false.
  bool after_release = released.load();
  holder.join();
  sqlite3_close(raw);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(after_release);
  EXPECT_EQ(s->GetSetting("k", "").value(), "v");
}

TEST(StoreBusy, GivesUpAfterTheTimeout) {
  TempDir dir;
  std::string path = dir.File("q.db");
  // With a 20 ms wait and the lock held for the whole call, SetSetting gives up with SQLite's
  // "database is locked" under the "store: set k:" prefix.
  auto s = MustOpen(path, OpenOptions{.busy_timeout = std::chrono::milliseconds(20)});
  ASSERT_NE(s, nullptr);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto st = s->SetSetting("k", "v");
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "store: set k: database is locked");
}

// --- settings and access values ---

TEST(StoreSettings, GetSetAndFallback) {
  // Each ":memory:" Open gives its own empty database, so these tests share nothing.
  auto s = MustOpen(":memory:");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetSetting("missing", "fb").value(), "fb");
  ASSERT_TRUE(s->SetSetting("empty", ""));
  // An empty stored value is returned as is. The fallback applies only when the key has no row.
  EXPECT_EQ(s->GetSetting("empty", "fb").value(), "");
  ASSERT_TRUE(s->SetSetting("k", "one"));
  ASSERT_TRUE(s->SetSetting("k", "two"));
  EXPECT_EQ(s->GetSetting("k", "").value(), "two");
  // Keys and values are data, never SQL.
  std::string odd = "x'); DROP TABLE settings; --";
  ASSERT_TRUE(s->SetSetting(odd, odd));
  EXPECT_EQ(s->GetSetting(odd, "").value(), odd);
  EXPECT_EQ(s->GetSetting("k", "").value(), "two");
}

TEST(StoreSettings, AccessControlValues) {
  auto s = MustOpen(":memory:");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->PasswordHash().value(), "");
  EXPECT_EQ(s->Sessions().value(), "");
  // The values are opaque text, stored under "auth.hash" and "auth.sessions" and readable through
  // GetSetting as well.
  ASSERT_TRUE(s->SetPasswordHash("$2b$10$abc"));
  ASSERT_TRUE(s->SetSessions("[{\"t\":\"x\"}]"));
  EXPECT_EQ(s->PasswordHash().value(), "$2b$10$abc");
  EXPECT_EQ(s->Sessions().value(), "[{\"t\":\"x\"}]");
  EXPECT_EQ(s->GetSetting("auth.hash", "").value(), "$2b$10$abc");
  EXPECT_EQ(s->GetSetting("auth.sessions", "").value(), "[{\"t\":\"x\"}]");
}

TEST(StoreSettings, ClosedStoreFails) {
  auto s = MustOpen(":memory:");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Close());
  // A second Close succeeds. Later calls fail with the operation's prefix followed by the sql
  // layer's "database is closed".
  ASSERT_TRUE(s->Close());
  auto v = s->GetSetting("k", "");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "store: get k: sql: database is closed");
  EXPECT_FALSE(s->SetSetting("k", "v").has_value());
  EXPECT_FALSE(s->ListPresets().has_value());
}

// --- band memory ---

TEST(StoreBands, SaveReplacesAndLoadReadsAll) {
  auto s = MustOpen(":memory:");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->LoadBands().value().empty());
  ASSERT_TRUE(s->SaveBand({"20m", 14074000, "USB", 1}));
  ASSERT_TRUE(s->SaveBand({"40m", 7030000, "CW", 2}));
  // Saving "20m" again replaces its row, so two entries remain and the latest frequency, mode and
  // filter win.
  ASSERT_TRUE(s->SaveBand({"20m", 14200000, "LSB", 3}));
  auto bands = s->LoadBands();
  ASSERT_TRUE(bands.has_value());
  ASSERT_EQ(bands->size(), 2u);
  EXPECT_EQ(bands->at("20m"), (BandEntry{"20m", 14200000, "LSB", 3}));
  EXPECT_EQ(bands->at("40m"), (BandEntry{"40m", 7030000, "CW", 2}));
}

TEST(StoreBands, OutOfRangeValuesAreRefused) {
  TempDir dir;
  std::string path = dir.File("q.db");
  auto s = MustOpen(path);
  ASSERT_NE(s, nullptr);
  // UINT64_MAX does not fit SQLite's signed 64-bit integer. The save is refused rather than
  // wrapped, and nothing is stored.
  auto st = s->SaveBand({"20m", UINT64_MAX, "USB", 0});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("store: save band 20m: "));
  EXPECT_TRUE(s->LoadBands().value().empty());

  // A row another program wrote with a filter that does not fit is reported, not truncated.
  ASSERT_TRUE(
      Sqlite3(path, "INSERT INTO band_memory VALUES ('6m', 50100000, 'USB', 300);").has_value());
  // Filter 300 does not fit the uint8_t field. The whole LoadBands call fails instead of returning
  // a partial map.
  auto bands = s->LoadBands();
  ASSERT_FALSE(bands.has_value());
  EXPECT_EQ(bands.error().message(),
            "store: scan band: sql: column filter: value 300 is out of range");
}

// --- presets ---

TEST(StorePresets, AddListGetDelete) {
  // The fake clock fixes the insertion time, so created_at can be compared as an exact string, to
  // the second and with Z.
  FakeClock clock;
  TempDir dir;
  std::string path = dir.File("q.db");
  auto s = MustOpen(path, OpenOptions{.clock = &clock});
  ASSERT_NE(s, nullptr);
  // The given ID 99 is ignored and the first preset gets ID 1.
  auto a = s->AddPreset({99, "Zulu", 14074000, "USB-D", 2});
  auto b = s->AddPreset({0, "Alpha", 7074000, "USB-D", 0});
  auto c = s->AddPreset({0, "Mike", 10136000, "USB-D", 1});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(a->Name, "Zulu");
  EXPECT_EQ(c->ID, 3);

  auto list = s->ListPresets();
  ASSERT_TRUE(list.has_value());
  std::vector<int64_t> ids;
  for (const auto& p : *list) ids.push_back(p.ID);
  // Presets are sorted by Hz: 7074000 (ID 2), then 10136000 (ID 3), then 14074000 (ID 1).
  EXPECT_THAT(ids, ElementsAre(2, 3, 1));  // by frequency, not name or id

  EXPECT_EQ(s->GetPreset(3).value(), (Preset{3, "Mike", 10136000, "USB-D", 1}));
  ASSERT_TRUE(s->DeletePreset(3));
  // Deleting an ID that no row has still succeeds.
  ASSERT_TRUE(s->DeletePreset(42));
  auto gone = s->GetPreset(3);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "store: no preset with id 3");
  // Is checks that the error carries ErrNotFound, so callers can test for it without matching the
  // message text.
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));

  auto created = Sqlite3(path, "SELECT created_at FROM presets WHERE id = 1;");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, "2024-01-01T00:00:00Z\n");
}

TEST(StorePresets, FrequencyBeyondSignedRangeIsRefused) {
  auto s = MustOpen(":memory:");
  ASSERT_NE(s, nullptr);
  // 1 << 63 is one past INT64_MAX. The insert is refused and no row is left behind.
  auto p = s->AddPreset({0, "huge", uint64_t{1} << 63, "USB", 0});
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().message(), HasSubstr("store: add preset: "));
  EXPECT_TRUE(s->ListPresets().value().empty());
}

// --- CW macros ---

TEST(StoreMacros, AddListGetDelete) {
  auto s = MustOpen(":memory:");
  ASSERT_NE(s, nullptr);
  // The given ID 5 is ignored, and the new macro gets ID 7 after the six defaults. Lower-case %c
  // and %r are stored as given.
  auto m = s->AddCWMacro({5, "Test", "TEST %c %r"});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ID, 7);  // after the six defaults
  EXPECT_EQ(s->GetCWMacro(7).value(), (CWMacro{7, "Test", "TEST %c %r"}));
  EXPECT_EQ(MacroNames(*s).back(), "Test");
  ASSERT_TRUE(s->DeleteCWMacro(1));
  // Deleting ID 1 a second time still succeeds. The oldest macro left is then "Answer", the second
  // default.
  ASSERT_TRUE(s->DeleteCWMacro(1));
  EXPECT_EQ(MacroNames(*s).front(), "Answer");
  auto gone = s->GetCWMacro(1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "store: no CW macro with id 1");
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
}

// --- JSON of the small records ---

TEST(StoreJson, RecordsRoundTripInKeyOrder) {
  // OrderedJson keeps the keys in the order to_json writes them, and Dump gives compact text.
  json::OrderedJson p = Preset{4, "FT8 20m", 14074000, "USB-D", 2};
  EXPECT_EQ(json::Dump(p), R"({"id":4,"name":"FT8 20m","hz":14074000,"mode":"USB-D","filter":2})");
  json::OrderedJson m = CWMacro{1, "CQ", "CQ DE %C"};
  EXPECT_EQ(json::Dump(m), R"({"id":1,"name":"CQ","text":"CQ DE %C"})");
  json::OrderedJson b = BandEntry{"20m", 14074000, "USB", 1};
  EXPECT_EQ(json::Dump(b), R"({"band":"20m","hz":14074000,"mode":"USB","filter":1})");

  Preset back;
  // The ordered value converts to plain Json and reads back into an equal Preset.
  ASSERT_TRUE(FromJson(json::Json(p), back));
  EXPECT_EQ(back, (Preset{4, "FT8 20m", 14074000, "USB-D", 2}));

  Preset bad;
  // 256 does not fit the uint8_t filter, -1 does not fit the unsigned Hz, and 5 is not a string
  // name, so each read fails.
  auto st = FromJson(json::Parse(R"({"filter":256})").value(), bad);
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(FromJson(json::Parse(R"({"hz":-1})").value(), bad).has_value());
  EXPECT_FALSE(FromJson(json::Parse(R"({"name":5})").value(), bad).has_value());
}

// --- many tasks on one store ---

// The serialisation under test is the store's own; an in-memory database keeps the test
// free of disk syncs, which would only make it slow.
TEST(StoreConcurrency, ManyThreadsShareTheConnection) {
  // 6 threads each do 25 rounds, giving 150 settings, contacts and presets, all written through
  // the one connection.
  auto s = MustOpen(":memory:");
  ASSERT_NE(s, nullptr);
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = fmt::format("t{}.{}", t, i);
        if (!s->SetSetting(key, std::to_string(i))) ++failures;
        auto v = s->GetSetting(key, "");
        if (!v || *v != std::to_string(i)) ++failures;
        QSO q;
        q.Call = fmt::format("K{}AB{}", t, i);
        q.FreqHz = 14074000;
        q.Mode = "FT8";
        if (!s->AddQSO(q)) ++failures;
        // The 20m band covers 14074000, so the search has matches to read while other threads are
        // writing.
        if (!s->SearchQSOs("", "20m", "FT8", 10, 0)) ++failures;
        if (!s->AddPreset({0, key, static_cast<uint64_t>(7000000 + i), "CW", 0})) ++failures;
        if (!s->ListPresets()) ++failures;
        // The lower-case "ft8" matches the stored FT8 because WorkedBefore ignores letter case.
        // Each thread must find the contact it has just added.
        auto worked = s->WorkedBefore(q.Call, "20m", "ft8");
        if (!worked || !*worked) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = s->AllQSOs();
  ASSERT_TRUE(all.has_value());
  // Every insert from every thread must land: 6 × 25 = 150 contacts and 150 presets, with unique
  // names from the keys.
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(s->ListPresets().value().size(), static_cast<size_t>(kThreads * kEach));
  // A limit of 0 gives a 50-row page, but total still counts all 150 matches.
  auto page = s->SearchQSOs("", "", "", 0, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, kThreads * kEach);
}

}  // namespace
}  // namespace qm::store
