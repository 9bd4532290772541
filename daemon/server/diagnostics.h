// The pieces of the diagnostics archive that support asks for: the tail of a log file, the
// removal of secrets from text, and a ZIP writer whose members are Deflate-compressed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::server {

inline constexpr std::string_view kRedactedMarker = "[redacted]";
inline constexpr size_t kLogTailBytes = 1 << 20;

// The last `n` bytes of the file at `path`. A longer file is cut so the text begins with a
// whole line (a stretch without any line end is kept whole); a file no longer than `n` comes
// back whole.
Result<std::string> ReadTail(const std::string& path, size_t n);

// `text` with every occurrence of each secret, as written and in its URL query-escaped form
// ("a b" also as "a+b"), replaced by "[redacted]". Every non-empty secret counts, however
// short: a short password is still a password. Longer secrets go first, so one that contains
// another is replaced whole.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// The same for JSON text: also each secret as it appears inside a JSON string.
std::string RedactJSON(std::string_view text, const std::vector<std::string>& secrets);

// Builds a ZIP archive in memory. Members are compressed with Deflate.
class ZipWriter {
 public:
  explicit ZipWriter(Time modified);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a regular file (mode 0644).
  Status Add(std::string_view name, std::string_view content);
  // Writes the central directory; the archive's bytes. No Add after it.
  Result<std::string> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::server
