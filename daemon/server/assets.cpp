/*
 * Serves files built into the program. FileTree indexes embedded files by slash-separated name and
 * records every ancestor folder, so a lookup can tell a file from a folder; Sub re-roots a tree at
 * one of its folders. ServeContent answers one request from a file's bytes. It takes the content
 * type from a header already set, from the name's extension or from the bytes themselves. It then
 * applies the If-Match and If-None-Match preconditions, where only "*" can match. Finally it reads
 * Range to send the whole body, one slice or a multipart set of slices.
 */
#include "server/assets.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace qm::server {

// "." stands for the tree's root and is valid. Otherwise any element that is empty, "." or ".."
// makes the name invalid, so a valid name can never climb out of the tree.
bool ValidTreeName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (const std::string& elem : text::Split(name, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

// Entries with invalid names are dropped silently rather than failing the construction. A later
// entry with the same name replaces an earlier one.
FileTree::FileTree(std::span<const EmbeddedFile> files) {
  for (const EmbeddedFile& f : files) {
    if (!ValidTreeName(f.name)) continue;
    Add(f.name, std::string_view(f.data, f.size));
  }
}

// Each slash marks the end of a folder name, so "css/app/x.css" registers the folders "css" and
// "css/app" before the file itself.
void FileTree::Add(std::string name, std::string_view data) {
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    dirs_.insert(name.substr(0, slash));
  }
  files_.insert_or_assign(std::move(name), data);
}

// The result holds copies of the entries under `dir`, renamed relative to it. "." gives a copy of
// the whole tree, and an invalid name gives an empty tree.
FileTree FileTree::Sub(std::string_view dir) const {
  FileTree out;
  if (dir == ".") return *this;
  if (!ValidTreeName(dir)) return out;
  std::string prefix = std::string(dir) + "/";
  // Names are kept sorted, so every name with the prefix follows lower_bound contiguously and the
  // first name without it ends the scan. The trailing slash keeps "cssx/a" out of Sub("css").
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    out.Add(it->first.substr(prefix.size()), it->second);
  }
  return out;
}

// A file wins over a folder of the same name, because files_ is checked first.
std::optional<FileTree::Entry> FileTree::Stat(std::string_view name) const {
  if (!ValidTreeName(name)) return std::nullopt;
  if (name == ".") return Entry{true, {}};
  if (auto it = files_.find(name); it != files_.end()) return Entry{false, it->second};
  if (dirs_.contains(name)) return Entry{true, {}};
  return std::nullopt;
}

// Only the last path element is used, so a dot in a folder name such as "a.b/c" gives no type. The
// extension keeps its dot and is compared in lower case.
std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = text::ToLower(base.substr(dot));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

// Only the first 512 bytes are examined.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  std::string_view trimmed = data;
  // Leading whitespace is skipped only for the HTML check. The binary signatures below are tested
  // on the untrimmed bytes.
  while (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t' || trimmed[0] == '\n' ||
                              trimmed[0] == '\r' || trimmed[0] == '\f')) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 8> kHTML = {
      "<!doctype html", "<html", "<head", "<script", "<body", "<title", "<div", "<!--"};
  // Sixteen characters cover the longest signature plus the one character that must follow it.
  std::string lower = text::ToLower(trimmed.substr(0, 16));
  for (std::string_view sig : kHTML) {
    // The signature must be followed by a space or '>', so "<html" matches but "<htmlx" does not.
    if (lower.starts_with(sig) && lower.size() > sig.size() &&
        (lower[sig.size()] == ' ' || lower[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // Each of these checks compares the opening bytes against a fixed file signature.
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("\x00asm")) return "application/wasm";
  for (unsigned char c : data) {
    bool binary = c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

namespace {

// A single slice of the body: start is its first byte offset and length its byte count. Both are
// non-negative once ParseRange accepts them.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

inline constexpr ErrorId ErrNoOverlap{"invalid range: failed to overlap"};

// The whole string must be a decimal integer that fits in int64_t. Empty input, trailing text or
// overflow fail. A leading '-' is accepted, so callers reject negatives themselves.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The byte ranges of a Range header value for a body of `size` bytes. Ranges that start past
// the end are dropped; when that leaves none, the error is ErrNoOverlap.
Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  // An empty header gives no ranges, which ServeContent answers with the whole body.
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return Fail("invalid range");
  bool no_overlap = false;
  for (const std::string& part : text::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = text::TrimSpace(part);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return Fail("invalid range");
    std::string_view start = text::TrimSpace(ra.substr(0, dash));
    std::string_view end = text::TrimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // "-N": the last N bytes.
      if (end.empty() || end[0] == '-') return Fail("invalid range");
      int64_t n;
      if (!ParseInt64(end, n) || n < 0) return Fail("invalid range");
      // The suffix is clamped to the body. For 1000 bytes, "-200" gives start 800 and length 200,
      // while "-5000" gives the whole body, 0 to 999.
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t first;
      if (!ParseInt64(start, first) || first < 0) return Fail("invalid range");
      // A range that starts at or past the end is dropped rather than refused, so
      // "bytes=2000-,0-9" on 1000 bytes still serves 0 to 9.
      if (first >= size) {
        no_overlap = true;
        continue;
      }
      r.start = first;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t last;
        // A reversed range such as "500-400" makes the whole header invalid.
        if (!ParseInt64(end, last) || r.start > last) return Fail("invalid range");
        // An end past the body is clamped: "0-2000" on 1000 bytes gives length 1000.
        if (last >= size) last = size - 1;
        r.length = last - r.start + 1;
      }
    }
    out.push_back(r);
  }
  // The no-overlap error applies only when every range was dropped. Empty parts alone, as in
  // "bytes=,", still yield an empty list.
  if (no_overlap && out.empty()) return Fail(ErrNoOverlap);
  return out;
}

// The end is inclusive: start 800 with length 200 of 1000 bytes gives "bytes 800-999/1000".
std::string ContentRange(const ByteRange& r, int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Thirty random bytes become sixty lower-case hex digits.
std::string Boundary() {
  std::array<uint8_t, 30> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The boundary only has to be absent from the parts; a fixed one is acceptable.
    return "3d6b6a416f9b5c2b8a1f0e7d4c3b2a19887766554433221100ffeeddccbb";
  }
  std::string out;
  for (uint8_t b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// Whether an If-Match or If-None-Match list names any entity: without validators of its own a
// file matches only "*".
bool ListHasStar(std::string_view v) {
  for (const std::string& part : text::Split(v, ",")) {
    if (text::TrimSpace(part) == "*") return true;
  }
  return false;
}

}  // namespace

// Fills `w` with the status, headers and body for the request. The body is a view into `data` for
// whole or single-range replies, so `data` must outlive the response.
void ServeContent(const Request& r, Response& w, std::string_view name, std::string_view data) {
  const int64_t size = static_cast<int64_t>(data.size());
  std::string ctype = w.header.Get("Content-Type");
  // A Content-Type set before the call is kept. Otherwise the name's extension decides, and the
  // bytes are sniffed only when the extension is unknown.
  if (ctype.empty()) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = DetectContentType(data);
    w.header.Set("Content-Type", ctype);
  }

  // Preconditions. The embedded files carry neither an entity tag nor a modification time,
  // so only the "*" forms can ever match.
  std::string if_match = r.header.Get("If-Match");
  // Any If-Match without "*" fails with 412, and the Content-Type chosen above is removed since no
  // body follows.
  if (!if_match.empty() && !ListHasStar(if_match)) {
    w.header.Del("Content-Type");
    w.static_body.reset();
    w.body.clear();
    w.status = 412;
    return;
  }
  std::string if_none_match = r.header.Get("If-None-Match");
  // "*" always matches an existing file. Safe methods get 304 Not Modified, and any other method
  // gets 412.
  if (!if_none_match.empty() && ListHasStar(if_none_match)) {
    w.header.Del("Content-Type");
    w.static_body.reset();
    w.body.clear();
    if (r.method == "GET" || r.method == "HEAD") {
      w.status = 304;
    } else {
      w.status = 412;
    }
    return;
  }
  std::string range = r.header.Get("Range");
  // If-Range names a validator (a tag or a date) that the file cannot meet: send it whole.
  if (!range.empty() && r.header.Has("If-Range")) range.clear();

  // Accept-Ranges is set before parsing, so even a 416 reply advertises byte ranges.
  w.header.Set("Accept-Ranges", "bytes");
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    if (Is(ranges.error(), ErrNoOverlap)) {
      w.header.Set("Content-Range", fmt::format("bytes */{}", size));
    }
    WritePlain(w, 416, ranges.error().message());
    return;
  }
  int64_t sum = 0;
  for (const ByteRange& br : *ranges) sum += br.length;
  // A set of ranges larger than the file itself is more work than the whole: send it whole.
  if (sum > size) ranges->clear();

  if (ranges->empty()) {
    w.status = 200;
    w.static_body = data;
    w.body.clear();
  } else if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    w.status = 206;
    w.header.Set("Content-Range", ContentRange(br, size));
    w.static_body = data.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length));
    w.body.clear();
  } else {
    // Several ranges become a multipart body. Each part carries its own Content-Range and the
    // file's content type, and the top-level type is replaced by multipart/byteranges with the
    // boundary.
    std::string boundary = Boundary();
    std::string body;
    bool first = true;
    for (const ByteRange& br : *ranges) {
      // CRLF goes before every delimiter except the first, so each part's bytes end right before
      // the next boundary line.
      body += first ? "--" : "\r\n--";
      first = false;
      body += boundary;
      body += "\r\nContent-Range: " + ContentRange(br, size);
      body += "\r\nContent-Type: " + ctype + "\r\n\r\n";
      body += data.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length));
    }
    // The closing delimiter ends with "--" after the boundary.
    body += "\r\n--" + boundary + "--\r\n";
    w.status = 206;
    w.header.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.static_body.reset();
    w.body = std::move(body);
  }
  // Content-Length counts the body actually sent, which is the whole file, the slice or the
  // multipart text.
  w.header.Set("Content-Length", std::to_string(w.Body().size()));
}

}  // namespace qm::server
