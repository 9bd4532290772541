#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace qm::store {
namespace {

using sqlite::Db;
using sqlite::Stmt;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS band_memory (
  band TEXT PRIMARY KEY,
  freq_hz INTEGER NOT NULL,
  mode TEXT NOT NULL,
  filter INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS presets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  freq_hz INTEGER NOT NULL,
  mode TEXT NOT NULL,
  filter INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS cw_macros (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view kLogSchema = R"sql(
CREATE TABLE IF NOT EXISTS qsos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  call TEXT NOT NULL,
  freq_hz INTEGER NOT NULL,
  mode TEXT NOT NULL,
  rst_sent TEXT NOT NULL DEFAULT '',
  rst_rcvd TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  qth TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  lotw_qsl TEXT NOT NULL DEFAULT '',
  qrz_log TEXT NOT NULL DEFAULT '',
  eqsl_log TEXT NOT NULL DEFAULT '',
  operator TEXT NOT NULL DEFAULT '',
  lotw_sent TEXT NOT NULL DEFAULT '',
  grid TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS qsos_started ON qsos(started_at DESC);
)sql";

// Applied in order on every open. An ALTER TABLE whose column already exists fails with
// "duplicate column name", which is how an applied migration is skipped; the UPDATE limits
// itself to the rows that still need it.
constexpr std::array<std::string_view, 11> logMigrations = {
    "ALTER TABLE qsos ADD COLUMN lotw_qsl TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE qsos ADD COLUMN qrz_log TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE qsos ADD COLUMN eqsl_log TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE qsos ADD COLUMN operator TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE qsos ADD COLUMN lotw_sent TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE qsos ADD COLUMN grid TEXT NOT NULL DEFAULT ''",
    // Older versions kept the other station's locator in the QTH field.
    "UPDATE qsos SET grid = upper(qth), qth = '' WHERE grid = '' AND length(qth) IN (4, 6) AND "
    "upper(substr(qth,1,1)) BETWEEN 'A' AND 'R' AND substr(qth,3,1) BETWEEN '0' AND '9'",
    "ALTER TABLE qsos ADD COLUMN stx TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE qsos ADD COLUMN srx TEXT NOT NULL DEFAULT ''",
    "CREATE INDEX IF NOT EXISTS qsos_call ON qsos(call)",
    "ALTER TABLE qsos ADD COLUMN state TEXT NOT NULL DEFAULT ''",
};

struct DefaultMacro {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<DefaultMacro, 6> defaultCWMacros = {{
    {"CQ", "CQ CQ DE %C %C K"},
    {"Answer", "%R DE %C %C K"},
    {"Report", "%R DE %C = UR 599 599"},
    {"Info", "= NAME ES QTH ="},
    {"Over", "= HW CPY? %R DE %C K"},
    {"73", "= TNX 73 = %R DE %C SK"},
}};

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

Error SystemError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, ErrnoText(err));
}

// Creates the missing folders above the database file, each private to the user. Folders
// that already exist are left as they are: the file may live in a shared place.
qm::Status MakeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return Ok();
  QM_RETURN_IF_ERROR(MakeFolders(dir.parent_path()));
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    // Another process made it in the meantime: it is theirs, and keeps its mode.
    if (errno == EEXIST) return Ok();
    return Fail(SystemError("mkdir", dir.string(), errno));
  }
  // mkdir's mode passes through the file-creation mask; set it exactly.
  if (::chmod(dir.c_str(), kFolderMode) != 0) {
    return Fail(SystemError("chmod", dir.string(), errno));
  }
  return Ok();
}

// Creates the database file 0600 before SQLite touches it, so that neither the file nor the
// journal SQLite later creates with the file's mode is ever readable by others.
qm::Status PrepareFile(const std::string& path) {
  QM_RETURN_IF_ERROR(MakeFolders(std::filesystem::path(path).parent_path()));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  qm::Status result = Ok();
  if (::fstat(fd, &st) != 0) {
    result = Fail(SystemError("stat", path, errno));
  } else if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) {
    // A file we cannot narrow is one we do not own; the database itself reports whether it
    // can be used.
    if (st.st_uid == ::geteuid()) result = Fail(SystemError("chmod", path, errno));
  }
  ::close(fd);
  return result;
}

bool DuplicateColumn(const Error& err) {
  return err.own_message().starts_with("duplicate column name");
}

}  // namespace

// --- JSON of the small records ---

void to_json(json::OrderedJson& j, const BandEntry& b) {
  j = json::OrderedJson{{"band", b.Band}, {"hz", b.Hz}, {"mode", b.Mode}, {"filter", b.Filter}};
}
void to_json(json::Json& j, const BandEntry& b) {
  json::OrderedJson o;
  to_json(o, b);
  j = json::Json(o);
}
qm::Status FromJson(const json::Json& j, BandEntry& out) {
  QM_RETURN_IF_ERROR(json::Get(j, "band", out.Band));
  QM_RETURN_IF_ERROR(json::Get(j, "hz", out.Hz));
  QM_RETURN_IF_ERROR(json::Get(j, "mode", out.Mode));
  return json::Get(j, "filter", out.Filter);
}

void to_json(json::OrderedJson& j, const Preset& p) {
  j = json::OrderedJson{
      {"id", p.ID}, {"name", p.Name}, {"hz", p.Hz}, {"mode", p.Mode}, {"filter", p.Filter}};
}
void to_json(json::Json& j, const Preset& p) {
  json::OrderedJson o;
  to_json(o, p);
  j = json::Json(o);
}
qm::Status FromJson(const json::Json& j, Preset& out) {
  QM_RETURN_IF_ERROR(json::Get(j, "id", out.ID));
  QM_RETURN_IF_ERROR(json::Get(j, "name", out.Name));
  QM_RETURN_IF_ERROR(json::Get(j, "hz", out.Hz));
  QM_RETURN_IF_ERROR(json::Get(j, "mode", out.Mode));
  return json::Get(j, "filter", out.Filter);
}

void to_json(json::OrderedJson& j, const CWMacro& m) {
  j = json::OrderedJson{{"id", m.ID}, {"name", m.Name}, {"text", m.Text}};
}
void to_json(json::Json& j, const CWMacro& m) {
  json::OrderedJson o;
  to_json(o, m);
  j = json::Json(o);
}
qm::Status FromJson(const json::Json& j, CWMacro& out) {
  QM_RETURN_IF_ERROR(json::Get(j, "id", out.ID));
  QM_RETURN_IF_ERROR(json::Get(j, "name", out.Name));
  return json::Get(j, "text", out.Text);
}

// --- opening and closing ---

Result<std::unique_ptr<Store>> Open(const std::string& path, const OpenOptions& options) {
  if (path != ":memory:") {
    if (auto st = PrepareFile(path); !st) return Fail(Wrapf(st.error(), "store: open {}", path));
  }
  auto db = Db::Open(path);
  if (!db) return Fail(Wrapf(db.error(), "store: open {}", path));
  db->SetBusyTimeout(options.busy_timeout);

  // On the failure paths below the open error is what the caller needs; closing a connection
  // that holds no statements releases it even when sqlite reports a close failure, so that
  // second error is dropped.
  if (auto st = db->Exec(kSchema); !st) {
    db->Close().IgnoreError();
    return Fail(Wrapf(st.error(), "store: create schema"));
  }
  if (auto st = db->Exec(kLogSchema); !st) {
    db->Close().IgnoreError();
    return Fail(Wrapf(st.error(), "store: create log schema"));
  }
  for (size_t i = 0; i < logMigrations.size(); ++i) {
    auto st = db->Exec(logMigrations[i]);
    // Only "already applied" is expected; anything else (a locked or read-only file, a
    // damaged table) would leave the contact table short of columns that every query reads.
    if (!st && !DuplicateColumn(st.error())) {
      db->Close().IgnoreError();
      return Fail(Wrapf(st.error(), "store: migration {}", i + 1));
    }
  }

  std::unique_ptr<Store> store(
      new Store(std::move(*db), options.clock != nullptr ? *options.clock : SystemClock()));
  if (auto st = store->seedCWMacros(); !st) {
    store->Close().IgnoreError();  // the seeding error is the one to report, as above
    return Fail(st.error());
  }
  return store;
}

Store::Store(sqlite::Db db, Clock& clock) : db_(std::move(db)), clock_(clock) {}

// An owner that needs the outcome of closing calls Close() first; here the connection is
// released either way and there is no one left to tell.
Store::~Store() { Close().IgnoreError(); }

qm::Status Store::Close() {
  std::lock_guard lock(mu_);
  return db_.Close();
}

// Adds the default macros to a database that never had any. Once they have been added the
// flag "cw.seeded" stays, so an operator who deletes them all does not get them back.
qm::Status Store::seedCWMacros() {
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto stmt = db_.Prepare("SELECT COUNT(*) FROM cw_macros");
    if (!stmt) return Fail(Wrapf(stmt.error(), "store: count CW macros"));
    auto row = stmt->Step();
    if (!row) return Fail(Wrapf(row.error(), "store: count CW macros"));
    if (*row) count = stmt->ColumnInt64(0);
  }
  if (count > 0) return Ok();
  QM_ASSIGN_OR_RETURN(std::string seeded, GetSetting("cw.seeded", ""));
  if (seeded == "1") return Ok();
  for (const auto& m : defaultCWMacros) {
    QM_RETURN_IF_ERROR(AddCWMacro(CWMacro{0, std::string(m.name), std::string(m.text)}));
  }
  return SetSetting("cw.seeded", "1");
}

// --- settings ---

qm::Status Store::loadJSONSetting(std::string_view key, std::string_view what,
                                  const std::function<qm::Status(const json::Json&)>& read) {
  QM_ASSIGN_OR_RETURN(std::string raw, GetSetting(key, ""));
  if (raw.empty()) return Ok();
  auto parsed = json::Parse(raw);
  // A JSON null holds no keys, so nothing is laid over the defaults.
  if (parsed && parsed->is_null()) return Ok();
  qm::Status st = parsed ? read(*parsed) : qm::Status(Fail(parsed.error()));
  if (!st) return Fail(Wrapf(st.error(), "{}", what));
  return Ok();
}

Result<std::string> Store::GetSetting(std::string_view key, std::string_view fallback) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: get {}", key)); };
  auto stmt = db_.Prepare("SELECT value FROM settings WHERE key = ?");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(key); !st) return fail(st.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return std::string(fallback);
  return stmt->ColumnText(0);
}

qm::Status Store::SetSetting(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: set {}", key)); };
  auto stmt = db_.Prepare(
      "INSERT INTO settings (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(key, value); !st) return fail(st.error());
  if (auto st = stmt->Run(); !st) return fail(st.error());
  return Ok();
}

Result<std::string> Store::PasswordHash() { return GetSetting("auth.hash", ""); }
Result<std::string> Store::Sessions() { return GetSetting("auth.sessions", ""); }
qm::Status Store::SetPasswordHash(std::string_view hash) { return SetSetting("auth.hash", hash); }
qm::Status Store::SetSessions(std::string_view sessions) {
  return SetSetting("auth.sessions", sessions);
}

// --- band memory ---

qm::Status Store::SaveBand(const BandEntry& entry) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: save band {}", entry.Band)); };
  auto stmt = db_.Prepare(
      "INSERT INTO band_memory (band, freq_hz, mode, filter) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(band) DO UPDATE SET freq_hz = excluded.freq_hz, mode = excluded.mode, "
      "filter = excluded.filter");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(entry.Band, entry.Hz, entry.Mode, entry.Filter); !st) {
    return fail(st.error());
  }
  if (auto st = stmt->Run(); !st) return fail(st.error());
  return Ok();
}

Result<std::map<std::string, BandEntry>> Store::LoadBands() {
  std::lock_guard lock(mu_);
  auto stmt = db_.Prepare("SELECT band, freq_hz, mode, filter FROM band_memory");
  if (!stmt) return Fail(Wrapf(stmt.error(), "store: load bands"));
  std::map<std::string, BandEntry> bands;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    BandEntry b;
    b.Band = stmt->ColumnText(0);
    auto hz = stmt->ColumnUnsigned(1, UINT64_MAX);
    if (!hz) return Fail(Wrapf(hz.error(), "store: scan band"));
    b.Hz = *hz;
    b.Mode = stmt->ColumnText(2);
    auto filter = stmt->ColumnUnsigned(3, UINT8_MAX);
    if (!filter) return Fail(Wrapf(filter.error(), "store: scan band"));
    b.Filter = static_cast<uint8_t>(*filter);
    bands[b.Band] = std::move(b);
  }
  return bands;
}

// --- presets ---

Result<Preset> Store::AddPreset(Preset preset) {
  std::string created = sqlite::TimeText(clock_.Now());
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: add preset")); };
  auto stmt = db_.Prepare(
      "INSERT INTO presets (name, freq_hz, mode, filter, created_at) VALUES (?, ?, ?, ?, ?)");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(preset.Name, preset.Hz, preset.Mode, preset.Filter, created); !st) {
    return fail(st.error());
  }
  if (auto st = stmt->Run(); !st) return fail(st.error());
  preset.ID = db_.LastInsertRowId();
  return preset;
}

qm::Status Store::DeletePreset(int64_t id) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: delete preset {}", id)); };
  auto stmt = db_.Prepare("DELETE FROM presets WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(id); !st) return fail(st.error());
  if (auto st = stmt->Run(); !st) return fail(st.error());
  return Ok();
}

namespace {

Result<Preset> ScanPreset(const Stmt& stmt) {
  Preset p;
  p.ID = stmt.ColumnInt64(0);
  p.Name = stmt.ColumnText(1);
  QM_ASSIGN_OR_RETURN(p.Hz, stmt.ColumnUnsigned(2, UINT64_MAX));
  p.Mode = stmt.ColumnText(3);
  QM_ASSIGN_OR_RETURN(uint64_t filter, stmt.ColumnUnsigned(4, UINT8_MAX));
  p.Filter = static_cast<uint8_t>(filter);
  return p;
}

CWMacro ScanCWMacro(const Stmt& stmt) {
  return CWMacro{stmt.ColumnInt64(0), stmt.ColumnText(1), stmt.ColumnText(2)};
}

}  // namespace

Result<std::vector<Preset>> Store::ListPresets() {
  std::lock_guard lock(mu_);
  auto stmt = db_.Prepare("SELECT id, name, freq_hz, mode, filter FROM presets ORDER BY freq_hz");
  if (!stmt) return Fail(Wrapf(stmt.error(), "store: list presets"));
  std::vector<Preset> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    auto p = ScanPreset(*stmt);
    if (!p) return Fail(Wrapf(p.error(), "store: scan preset"));
    out.push_back(std::move(*p));
  }
  return out;
}

Result<Preset> Store::GetPreset(int64_t id) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: get preset {}", id)); };
  auto stmt = db_.Prepare("SELECT id, name, freq_hz, mode, filter FROM presets WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(id); !st) return fail(st.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return Fail(Error(ErrNotFound, fmt::format("store: no preset with id {}", id)));
  auto p = ScanPreset(*stmt);
  if (!p) return fail(p.error());
  return p;
}

// --- CW macros ---

Result<CWMacro> Store::AddCWMacro(CWMacro macro) {
  std::string created = sqlite::TimeText(clock_.Now());
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: add CW macro")); };
  auto stmt = db_.Prepare("INSERT INTO cw_macros (name, text, created_at) VALUES (?, ?, ?)");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(macro.Name, macro.Text, created); !st) return fail(st.error());
  if (auto st = stmt->Run(); !st) return fail(st.error());
  macro.ID = db_.LastInsertRowId();
  return macro;
}

qm::Status Store::DeleteCWMacro(int64_t id) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: delete CW macro {}", id)); };
  auto stmt = db_.Prepare("DELETE FROM cw_macros WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(id); !st) return fail(st.error());
  if (auto st = stmt->Run(); !st) return fail(st.error());
  return Ok();
}

Result<std::vector<CWMacro>> Store::ListCWMacros() {
  std::lock_guard lock(mu_);
  auto stmt = db_.Prepare("SELECT id, name, text FROM cw_macros ORDER BY id");
  if (!stmt) return Fail(Wrapf(stmt.error(), "store: list CW macros"));
  std::vector<CWMacro> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) break;
    out.push_back(ScanCWMacro(*stmt));
  }
  return out;
}

Result<CWMacro> Store::GetCWMacro(int64_t id) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: get CW macro {}", id)); };
  auto stmt = db_.Prepare("SELECT id, name, text FROM cw_macros WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(id); !st) return fail(st.error());
  auto row = stmt->Step();
  if (!row) return fail(row.error());
  if (!*row) return Fail(Error(ErrNotFound, fmt::format("store: no CW macro with id {}", id)));
  return ScanCWMacro(*stmt);
}

// --- helpers for the log's status setters ---

qm::Status Store::setStatus(std::string_view sql, int64_t id, std::string_view value) {
  std::lock_guard lock(mu_);
  QM_ASSIGN_OR_RETURN(auto stmt, db_.Prepare(sql));
  QM_RETURN_IF_ERROR(stmt.BindAll(value, id));
  return stmt.Run();
}

}  // namespace qm::store
