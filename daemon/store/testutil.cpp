#include "store/testutil.h"

#include <chrono>

#include "base/process.h"

namespace qm::store::testing {

Result<std::string> Sqlite3(const std::string& db, const std::string& sql) {
  process::Options opts;
  opts.stdin_text = sql;
  opts.timeout = std::chrono::seconds(30);
  QM_ASSIGN_OR_RETURN(process::Output out, process::Run("/usr/bin/sqlite3", {"-batch", db}, opts));
  if (out.exit_code != 0 || !out.err.empty()) {
    return Fail(Errorf("sqlite3 failed (status {}): {}", out.exit_code, out.err));
  }
  return out.out;
}

}  // namespace qm::store::testing
