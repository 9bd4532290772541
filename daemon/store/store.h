// The station store: the one SQLite database that keeps everything the station remembers
// between runs (settings, configuration records, band memory, frequency presets, CW macros
// and the contact log).
//
// Open it once with store::Open and share the Store by pointer; a null pointer means the
// process runs without a store. Every operation is a blocking call.
//
// Concurrency: the store is one connection shared by the session, the web handlers, access
// control and the upload, sync and naming-service tasks. A mutex around the connection makes
// every operation run alone, from its first statement until it has read all its rows, so
// Store is safe to use from any number of threads. SQLite's own connection mutex is left off
// because it would only repeat this one. A sequence of operations (seeding the CW macros) is
// not atomic; the one transaction is a log batch (WithLogBatch), which holds the connection
// from its start to its commit.
//
// The file holds service passwords and keys in clear, so it is kept private: a folder that
// Open creates is made 0700, and the database file 0600 whatever the process's file-creation
// mask (an older file with wider access is narrowed). SQLite gives its rollback journal the
// database file's mode, so the journal is 0600 too.
//
// The connection waits up to a few seconds for another connection's lock (OpenOptions), so
// that a new process taking over from an old one that is still writing does not fail at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "store/config.h"
#include "store/log.h"
#include "store/server_config.h"
#include "store/sqlite.h"

namespace qm::store {

// Carried by the errors of the get-by-id operations when no row has the id.
inline constexpr ErrorId ErrNotFound{"store: not found"};

// The remembered frequency, mode and filter of one band. JSON "band", "hz", "mode", "filter".
struct BandEntry {
  std::string Band;  // band-plan name, such as "20m"
  uint64_t Hz = 0;
  std::string Mode;
  uint8_t Filter = 0;

  bool operator==(const BandEntry&) const = default;
};

// A frequency preset. JSON "id", "name", "hz", "mode", "filter".
struct Preset {
  int64_t ID = 0;
  std::string Name;
  uint64_t Hz = 0;
  std::string Mode;
  uint8_t Filter = 0;

  bool operator==(const Preset&) const = default;
};

// A CW macro. In Text, "%C" stands for the station's own call and "%R" for the other
// station's (either letter case), filled in when the macro is sent. JSON "id", "name", "text".
struct CWMacro {
  int64_t ID = 0;
  std::string Name;
  std::string Text;

  bool operator==(const CWMacro&) const = default;
};

void to_json(json::OrderedJson& j, const BandEntry& b);
void to_json(json::Json& j, const BandEntry& b);
qm::Status FromJson(const json::Json& j, BandEntry& out);
void to_json(json::OrderedJson& j, const Preset& p);
void to_json(json::Json& j, const Preset& p);
qm::Status FromJson(const json::Json& j, Preset& out);
void to_json(json::OrderedJson& j, const CWMacro& m);
void to_json(json::Json& j, const CWMacro& m);
qm::Status FromJson(const json::Json& j, CWMacro& out);

struct OpenOptions {
  // Gives the insertion times and the time of a contact logged without one; the system
  // clock when null.
  Clock* clock = nullptr;
  // How long a statement waits for a lock that another connection holds.
  Duration busy_timeout = std::chrono::seconds(5);
};

class Store;
class LogBatch;

// Opens or creates the database file at `path` (":memory:" gives a private in-memory
// database), creates the schema, brings an older file's contact table up to date, and on a
// new database adds the default CW macros. Errors: "store: open <path>: ...",
// "store: create schema: ...", "store: create log schema: ...", "store: migration N: ..."
// (any failure but an already-added column),
// "store: count CW macros: ...", or the failing seeding step's own error.
Result<std::unique_ptr<Store>> Open(const std::string& path, const OpenOptions& options = {});

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database. Later operations fail; closing again does nothing.
  qm::Status Close();

  // --- settings (key/value) ---

  // The stored value (even when empty), or `fallback` when the key has no row.
  Result<std::string> GetSetting(std::string_view key, std::string_view fallback);
  // Inserts the row or replaces its value; an empty value is stored, not deleted.
  qm::Status SetSetting(std::string_view key, std::string_view value);

  // --- band memory ---

  qm::Status SaveBand(const BandEntry& entry);
  Result<std::map<std::string, BandEntry>> LoadBands();

  // --- frequency presets ---

  // Inserts `preset` (its ID ignored) and returns it with its new ID.
  Result<Preset> AddPreset(Preset preset);
  // Succeeds whether or not a row had the id.
  qm::Status DeletePreset(int64_t id);
  // All presets, lowest frequency first.
  Result<std::vector<Preset>> ListPresets();
  // The preset with the id; ErrNotFound ("store: no preset with id N") when none.
  Result<Preset> GetPreset(int64_t id);

  // --- CW macros ---

  Result<CWMacro> AddCWMacro(CWMacro macro);
  qm::Status DeleteCWMacro(int64_t id);
  // All macros, oldest first.
  Result<std::vector<CWMacro>> ListCWMacros();
  Result<CWMacro> GetCWMacro(int64_t id);

  // --- access control's values, kept as opaque text ---

  Result<std::string> PasswordHash();  // "auth.hash", empty when absent
  Result<std::string> Sessions();      // "auth.sessions", empty when absent
  qm::Status SetPasswordHash(std::string_view hash);
  qm::Status SetSessions(std::string_view sessions);

  // --- configuration records (config.cpp, server_config.cpp) ---

  // The radio configuration under "radio.config" laid over DefaultConfig(); nothing stored
  // gives the defaults. On an error the defaults apply: an unreadable stored value fails
  // with "store: stored configuration is unreadable: ...".
  Result<RadioConfig> LoadConfig();
  // Stores the whole record, secrets in clear. Does not validate.
  qm::Status SaveConfig(const RadioConfig& config);

  // The web-server configuration under "server.config" laid over DefaultServerConfig(); an
  // empty "listen" reads as ":7300". Not validated. On an error the defaults apply
  // ("store: unreadable server config: ...").
  Result<ServerConfig> LoadServerConfig();
  // Trims the host name, validates (a validation error is returned unchanged and nothing is
  // written) and stores.
  qm::Status SaveServerConfig(ServerConfig config);

  // --- contact log (log.cpp) ---

  // Normalises the call (trimmed, upper case; empty: "a contact needs a callsign"), takes
  // now for a zero start time, inserts every field (grid and state upper-cased in the row)
  // and returns the record as given with the normalised call, the UTC start time (with its
  // fraction of a second) and the new ID.
  Result<QSO> AddQSO(QSO qso);
  // Rewrites the row with qso.ID, except its four service-status columns. An empty call
  // fails with "a contact needs a callsign", a zero start time with "a contact needs its
  // time". Gives whether a row had the id: an unknown id changes nothing and is no error.
  Result<bool> UpdateQSO(QSO qso);
  // Gives whether a row had the id; an unknown id is no error.
  Result<bool> DeleteQSO(int64_t id);
  // Runs `fn` inside one transaction that holds the connection until it ends, so a large
  // import is written at once and never half: the inserts of an `fn` that succeeds are
  // committed together, while an error from `fn`, a failed commit or the process dying
  // midway leaves the log as it was. `fn` must reach the store only through the batch: any
  // other Store operation would wait for the connection forever. Errors: fn's own, or
  // "store: log batch: ..." when the transaction cannot begin, commit or recover.
  qm::Status WithLogBatch(const std::function<qm::Status(LogBatch&)>& fn);
  // Service statuses, written as given; an unknown id is no error.
  qm::Status SetLotwQSL(int64_t id, std::string_view date);
  qm::Status SetQRZLog(int64_t id, std::string_view status);
  qm::Status SetEQSLLog(int64_t id, std::string_view status);
  qm::Status SetLotwSent(int64_t id, std::string_view status);

  // Newest first, `limit` contacts (50 when 0 or less) after `offset`, with the number of
  // all matches. A non-empty query matches anywhere in the call, name or QTH (its % and _ act
  // as wildcards); a band-plan band limits the frequency (an unknown band is ignored); a mode
  // matches the stored mode in any letter case, or as the part before a "-" (USB finds
  // USB-D).
  Result<QSOSearch> SearchQSOs(std::string_view query, std::string_view band, std::string_view mode,
                               int limit, int offset);
  // Every contact, oldest first.
  Result<std::vector<QSO>> AllQSOs();
  // Whether the log holds a contact with this call and mode (exactly, in any letter case)
  // inside the band's edges; an unknown band gives false.
  Result<bool> WorkedBefore(std::string_view call, std::string_view band, std::string_view mode);

 private:
  friend Result<std::unique_ptr<Store>> Open(const std::string& path, const OpenOptions& options);
  Store(sqlite::Db db, Clock& clock);

  friend class LogBatch;

  // The defaults AddQSO fills in: the normalised call (an error when empty) and now for a
  // zero start time.
  Result<QSO> prepareQSO(QSO qso);
  // Inserts a prepared contact; the connection lock is held by the caller. `stmt`, when
  // given, is the insert statement kept from an earlier call (prepared when empty).
  Result<QSO> insertQSO(QSO q, std::optional<sqlite::Stmt>* stmt = nullptr);
  // AllQSOs with the connection lock held by the caller.
  Result<std::vector<QSO>> allQSOs();

  qm::Status seedCWMacros();
  // Lays the JSON setting `key` over a record that already holds its defaults, through `read`.
  // An absent setting or a JSON null leaves the record as it is; text that does not parse, or
  // that `read` refuses, is an error under `what`.
  qm::Status loadJSONSetting(std::string_view key, std::string_view what,
                             const std::function<qm::Status(const json::Json&)>& read);
  qm::Status setStatus(std::string_view sql, int64_t id, std::string_view value);

  std::mutex mu_;  // guards db_: one operation at a time on the connection
  sqlite::Db db_;
  Clock& clock_;
};

// The store's view inside WithLogBatch. Valid only during the call that gave it.
class LogBatch {
 public:
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Inserts as Store::AddQSO does, under a savepoint of its own: a contact the database
  // refuses leaves nothing behind and the batch goes on with the next.
  Result<QSO> Add(QSO qso);
  // Every contact, oldest first, as Store::AllQSOs.
  Result<std::vector<QSO>> All();
  // Whether the transaction was lost under the batch (a savepoint could not be undone, or
  // the database rolled everything back itself): nothing more can be added, and the batch
  // ends in an error whatever its function returns.
  bool Broken() const { return broken_; }

 private:
  friend class Store;
  explicit LogBatch(Store& s) : store_(s) {}

  // Runs one of the batch's fixed statements, prepared on first use and kept.
  qm::Status run(std::optional<sqlite::Stmt>& stmt, std::string_view sql);

  Store& store_;
  // Statements kept for the length of the batch: a large import would otherwise spend much
  // of its time parsing the same SQL for every contact.
  std::optional<sqlite::Stmt> insert_, savepoint_, release_, rollback_;
  // Set when a savepoint could not be rolled back: the transaction's contents are then
  // unknown and the whole batch is undone.
  bool broken_ = false;
};

}  // namespace qm::store
