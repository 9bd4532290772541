// The diagnostics archive at "/api/diagnostics": the version, the station snapshot, the meter
// diagnostic, the masked radio configuration, the radio report and the tails of the log and
// crash logs, as one ZIP file with no secret in it.
#include "server/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "report/partial.h"
#include "report/report.h"
#include "server/server.h"
#include "state/snapshot.h"

namespace qm::server {

namespace {

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// matched again. An empty `from` returns at once, because it would match at every position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// `forms` is taken by value so it can be sorted here. The result replaces each form, in turn, with
// kRedactedMarker.
std::string RedactForms(std::string_view text, std::vector<std::string> forms) {
  // Longest first: a secret that holds another is replaced before the shorter one could cut
  // it apart.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& f : forms) ReplaceAll(out, f, kRedactedMarker);
  return out;
}

// For each non-empty secret, collects its raw text, its query-escaped form when that differs, and,
// with `json_forms`, the JSON-escaped text without the quotes. Example: a"b dumps as "a\"b", which
// is cut to a\"b and added because it differs.
std::vector<std::string> Forms(const std::vector<std::string>& secrets, bool json_forms) {
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    forms.push_back(s);
    if (std::string q = text::QueryEscape(s); q != s) forms.push_back(q);
    if (json_forms) {
      std::string j = json::Dump(json::Json(s));
      // Dumping a string always gives at least the two quotes; the check keeps substr in range.
      if (j.size() >= 2) j = j.substr(1, j.size() - 2);
      if (j != s) forms.push_back(j);
    }
  }
  return forms;
}

}  // namespace

// Returns at most the last `n` bytes of the file. When it has to cut, it drops everything up to
// the first newline, so the tail starts on a whole line; a tail with no newline at all is kept
// whole. Example: 10 bytes with n = 4 start reading at offset 6.
Result<std::string> ReadTail(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
  const auto size = static_cast<uint64_t>(st.st_size);
  const bool cut = size > n;
  off_t start = cut ? static_cast<off_t>(size - n) : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) {
    return Fail(Errorf("seek {}: {}", path, ErrnoText(errno)));
  }
  std::string out;
  out.resize(cut ? n : static_cast<size_t>(size));
  size_t got = 0;
  // Short reads are repeated until the buffer is full; EINTR is retried.
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
    if (r == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(r);
  }
  // Shrinks to what was actually read, when the file got shorter after fstat.
  out.resize(got);
  if (cut) {
    if (size_t nl = out.find('\n'); nl != std::string::npos) out.erase(0, nl + 1);
  }
  return out;
}

// For plain text such as logs; RedactJSON also catches a secret written with JSON escapes inside a
// document.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  return RedactForms(text, Forms(secrets, false));
}

std::string RedactJSON(std::string_view text, const std::vector<std::string>& secrets) {
  return RedactForms(text, Forms(secrets, true));
}

// The archive is written into `bytes` through OnWrite. `error` holds a failure from opening, and
// Add and Finish both report it; `finished` lets Finish be called twice.
struct ZipWriter::Impl {
  archive* a = nullptr;
  std::string bytes;
  Time modified;
  bool finished = false;
  Status error = Ok();

  // Appends to the buffer and reports every byte as taken, which is what libarchive expects from a
  // write callback that succeeds.
  static la_ssize_t OnWrite(archive*, void* self, const void* buf, size_t n) {
    static_cast<Impl*>(self)->bytes.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  Error Err(std::string_view what) const {
    const char* msg = archive_error_string(a);
    return Errorf("zip: {}: {}", what, msg != nullptr ? msg : "unknown error");
  }
};

// Opening failures are kept in `error` rather than thrown, so construction always succeeds and the
// first Add or Finish reports them.
ZipWriter::ZipWriter(Time modified) : impl_(std::make_unique<Impl>()) {
  impl_->modified = modified;
  impl_->a = archive_write_new();
  if (archive_write_set_format_zip(impl_->a) != ARCHIVE_OK ||
      archive_write_set_options(impl_->a, "zip:compression=deflate") != ARCHIVE_OK ||
      // No padding after the archive: it goes out as a download, not onto a tape.
      archive_write_set_bytes_in_last_block(impl_->a, 1) != ARCHIVE_OK ||
      archive_write_open(impl_->a, impl_.get(), nullptr, &Impl::OnWrite, nullptr) != ARCHIVE_OK) {
    impl_->error = Fail(impl_->Err("open"));
  }
}

ZipWriter::~ZipWriter() {
  if (impl_->a != nullptr) archive_write_free(impl_->a);
}

// Each member is a regular file, mode 0644, dated by the writer's time truncated to whole seconds.
// The entry is freed on every path, and Add is refused after Finish.
Status ZipWriter::Add(std::string_view name, std::string_view content) {
  if (!impl_->error) return impl_->error;
  if (impl_->finished) return Fail("zip: the archive is finished");
  archive_entry* e = archive_entry_new();
  std::string n(name);
  archive_entry_set_pathname(e, n.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  auto secs = std::chrono::floor<std::chrono::seconds>(impl_->modified).time_since_epoch().count();
  archive_entry_set_mtime(e, static_cast<time_t>(secs), 0);
  Status st = Ok();
  if (archive_write_header(impl_->a, e) != ARCHIVE_OK) {
    st = Fail(impl_->Err("add " + n));
  } else if (!content.empty() && archive_write_data(impl_->a, content.data(), content.size()) !=
                                     static_cast<la_ssize_t>(content.size())) {
    st = Fail(impl_->Err("write " + n));
  } else if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) {
    st = Fail(impl_->Err("finish " + n));
  }
  archive_entry_free(e);
  return st;
}

// Closing writes out the end of the archive into `bytes`; a second call returns the same bytes
// without closing again.
Result<std::string> ZipWriter::Finish() {
  if (!impl_->error) return Fail(impl_->error.error());
  if (impl_->finished) return impl_->bytes;
  impl_->finished = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return Fail(impl_->Err("close"));
  return impl_->bytes;
}

void Server::handleDiagnostics(Request& r, Response& w) const {
  if (r.method != "GET") return WriteErr(w, 405, "method not allowed");
  const state::State snap = sess_->Snapshot();
  const Time now = SystemClock().Now();

  // The configuration: the defaults, or what is stored when it reads.
  store::RadioConfig rc = store::DefaultConfig();
  if (store_ != nullptr) {
    if (auto loaded = store_->LoadConfig()) rc = *loaded;
  }
  const std::vector<std::string> secrets = rc.Secrets();

  // Every member goes through the redaction, not only the logs: a secret can reach a link
  // error, a radio's reply or a log line by any path, and the archive is sent to strangers.
  ZipWriter zip(now);
  auto add_text = [&](std::string_view name, std::string_view text) {
    // A member that cannot be added is left out; the archive goes on.
    zip.Add(name, Redact(text, secrets)).IgnoreError();
  };
  auto add_json = [&](std::string_view name, const auto& value) {
    zip.Add(name, RedactJSON(json::Dump(value, 2) + "\n", secrets)).IgnoreError();
  };

  add_text("version.txt", version_ + "\n");
  // The state is encoded and then parsed back, only so it is pretty-printed like the other
  // members; if the parse fails, state.json is left out.
  if (auto parsed = json::ParseOrdered(state::EncodeState(snap))) add_json("state.json", *parsed);
  add_json("meters.json", sess_->MeterDebug());
  add_json("config.json", json::OrderedJson(rc.Redacted()));
  // A connected radio gets the full report from its handshake; otherwise a partial report is built
  // from the configuration and the link error.
  if (snap.Connected) {
    state::Handshake h = sess_->HandshakeFacts();
    add_json("radio-report.json", json::OrderedJson(report::Build(*sess_, h.Kind, h.Facts)));
  } else {
    add_json("radio-report.json", report::Partial(rc, snap.LinkError));
  }

  // With no log path, the member still exists and says why it is empty.
  if (opts_.LogPath.empty()) {
    add_text("quillmoor.log", "no log file on this platform; the daemon logs to its terminal\n");
  } else {
    if (auto tail = ReadTail(opts_.LogPath, kLogTailBytes)) {
      add_text("quillmoor.log", *tail);
    } else {
      add_text("quillmoor.log", "could not read the log: " + tail.error().message() + "\n");
    }
    // The crash logs live next to the log file, or in the working directory when LogPath has no
    // slash.
    std::string folder = ".";
    if (size_t slash = opts_.LogPath.rfind('/'); slash != std::string::npos) {
      folder = opts_.LogPath.substr(0, slash);
    }
    for (std::string name : {"crash.log", "crash.log.1"}) {
      auto tail = ReadTail(folder + "/" + name, kLogTailBytes);
      // Missing or blank crash logs are simply left out.
      if (!tail || text::TrimSpace(*tail).empty()) continue;
      add_text(name, *tail);
    }
  }

  auto bytes = zip.Finish();
  if (!bytes) return WriteErr(w, 500, "could not build the archive: " + bytes.error().message());
  w.status = 200;
  w.header.Set("Content-Type", "application/zip");
  // The name says when in UTC, whatever the machine's time zone.
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  tm utc{};
  gmtime_r(&secs, &utc);
  w.header.Set(
      "Content-Disposition",
      fmt::format("attachment; filename=\"quillmoor-diagnostics-{:%Y%m%d-%H%M}.zip\"", utc));
  w.body = std::move(*bytes);
}

}  // namespace qm::server
