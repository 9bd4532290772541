// A thin RAII layer over the SQLite C API, private to the store.
//
// Statements are prepared from fixed SQL text and take every outside value through "?"
// parameters; nothing here splices values into SQL. Errors carry SQLite's own message, which
// the store wraps with the failed operation's prefix.
//
// Neither class is safe for concurrent use on its own: the store serialises every use of its
// one connection under its own mutex (see store.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::store::sqlite {

class Stmt;

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when missing) the database file at `path`; ":memory:" gives a private
  // in-memory database. SQLite opens lazily: a file that is not a database fails at the
  // first statement, not here.
  static Result<Db> Open(const std::string& path);

  bool IsOpen() const { return db_ != nullptr; }

  // How long a statement waits for another connection's lock before failing as busy.
  void SetBusyTimeout(Duration d);

  // Runs every statement of `sql` in turn; the first failure ends the batch.
  Status Exec(std::string_view sql);

  Result<Stmt> Prepare(std::string_view sql);

  // The row id of the last successful insert on this connection.
  int64_t LastInsertRowId() const;
  // The number of rows the last finished INSERT, UPDATE or DELETE touched.
  int64_t Changes() const;

  // Closes the connection; later calls fail. Closing a closed handle does nothing.
  Status Close();

 private:
  friend class Stmt;
  explicit Db(sqlite3* db) : db_(db) {}
  Error LastError() const;

  sqlite3* db_ = nullptr;
};

// One prepared statement. Parameters are numbered from 1, result columns from 0.
class Stmt {
 public:
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Status Bind(int index, int64_t value);
  Status Bind(int index, std::string_view value);
  Status Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Status Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  // Frequencies travel as unsigned 64-bit numbers but SQLite integers are signed: a value
  // above the signed range is refused rather than stored as a negative number.
  Status Bind(int index, uint64_t value);
  Status Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }

  // Binds each argument to the next parameter, starting at 1.
  template <typename... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status st = Ok();
    ((st = st ? Bind(++index, args) : st), ...);
    return st;
  }

  // Advances to the next row: true with a row ready, false when the statement is done.
  Result<bool> Step();
  // Runs a statement that returns no rows.
  Status Run();
  // Makes the statement ready to run again, its parameters cleared.
  void Reset();

  int64_t ColumnInt64(int column) const;
  std::string ColumnText(int column) const;
  // A column read into a narrower unsigned field; a value outside it is an error.
  Result<uint64_t> ColumnUnsigned(int column, uint64_t max) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Times in the database: RFC 3339 in UTC with whole seconds and "Z", so ordering by the text
// orders by time.
std::string TimeText(Time t);
// A stored time; a text that does not parse reads as the zero Time.
Time ParseTimeText(std::string_view text);

}  // namespace qm::store::sqlite
