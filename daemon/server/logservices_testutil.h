// Helpers for the log services' tests: the process-wide service settings pointed at loopback
// stand-ins for the test's length, contacts placed at given times, and fake tqsl programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "health/health.h"
#include "server/pusher.h"
#include "store/store.h"
#include "testing/temp_dir.h"

namespace qm::server::testing {

// Sets the process-wide log-service settings for the life of the object and puts the old ones
// back after.
class ScopedServices {
 public:
  explicit ScopedServices(LogServices next) : old_(Services()) { Services() = std::move(next); }
  ~ScopedServices() { Services() = old_; }
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

 private:
  LogServices old_;
};

inline Time At(std::string_view rfc3339) { return text::ParseRFC3339(rfc3339).value(); }

// A contact on 20 m FT8 at `when`.
inline store::QSO Contact(std::string call, std::string_view when, uint64_t hz = 14074000) {
  store::QSO q;
  q.Call = std::move(call);
  q.FreqHz = hz;
  q.Mode = "FT8";
  q.StartedAt = At(when);
  return q;
}

inline store::QSO Add(store::Store& st, store::QSO q) {
  auto added = st.AddQSO(std::move(q));
  EXPECT_TRUE(added) << added.error().message();
  return added.value_or(store::QSO{});
}

inline store::QSO Get(store::Store& st, int64_t id) {
  auto all = st.AllQSOs();
  EXPECT_TRUE(all);
  for (const store::QSO& q : all.value_or(std::vector<store::QSO>{})) {
    if (q.ID == id) return q;
  }
  ADD_FAILURE() << "no contact " << id;
  return {};
}

// The latest health entry of `name`.
inline health::Status HealthOf(std::string_view name) {
  for (const health::Status& s : health::Snapshot()) {
    if (s.Name == name) return s;
  }
  return {};
}

// Writes an executable script named tqsl in a folder of its own under `dir`.
inline std::string FakeTQSL(const qm::testing::TempDir& dir, const std::string& folder,
                            const std::string& body, mode_t mode = 0755) {
  const std::filesystem::path p = dir.path() / folder / "tqsl";
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(p.c_str(), mode);
  return p.string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qm::server::testing
