// Helpers for the store's tests: a temporary folder and the sqlite3 shell as an outside
// reader and writer of the database file.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace qm::store::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs /usr/bin/sqlite3 on `db` with `sql` on its standard input and gives what it printed.
// A non-zero exit status is an error carrying its standard error.
Result<std::string> Sqlite3(const std::string& db, const std::string& sql);

}  // namespace qm::store::testing
