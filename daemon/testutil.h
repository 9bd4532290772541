// Helpers for the process's tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/temp_dir.h"
#include "options.h"

namespace qm::daemon::testing {

using TempDir = qm::testing::TempDir;

// An environment that holds exactly `vars`.
inline Getenv FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

}  // namespace qm::daemon::testing
