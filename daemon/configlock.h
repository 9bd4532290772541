// One process per configuration. Two daemons over the same station store would each keep their
// own password hash and login sessions, dial the same radio and overwrite each other's
// settings; the first to start therefore holds an exclusive lock for its whole life and a
// second one is refused before it opens the store or dials anything.
//
//   QM_ASSIGN_OR_RETURN(ConfigLock lock, ConfigLock::Acquire(db_path));
//   ...                                         // the lock is held until `lock` goes
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::daemon {

// Another process holds the configuration.
inline constexpr ErrorId ErrConfigInUse{"the configuration is in use by another process"};

class ConfigLock {
 public:
  ConfigLock() = default;
  ~ConfigLock();
  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  // Takes the lock for the station store at `db_path`: the file "<db_path>.lock" beside it,
  // which records the holder's process id. Never waits: when another process holds it the
  // error carries ErrConfigInUse and says which process and what to do. The lock ends with
  // the process whatever the way out, since the system drops it with the descriptor.
  static Result<ConfigLock> Acquire(std::string_view db_path);

  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qm::daemon
