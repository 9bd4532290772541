// The web client's files as the server sees them: a read-only tree of named byte ranges, built
// into the program by a generated source (see cmake/QuillmoorEmbed.cmake), and the serving of
// one such file with HTTP's content type, conditional and range rules.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "server/http.h"

namespace qm::server {

// One file compiled into the program. `name` is slash-separated and relative ("dist/index.html").
struct EmbeddedFile {
  const char* name;
  const char* data;
  size_t size;
};

// A read-only file tree over embedded files. Directories exist implicitly: every folder on the
// way to a file. Names follow the usual rules of such trees: relative, slash-separated, no
// empty, "." or ".." elements; "." alone names the root.
class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files);

  // The part of the tree below folder `dir`, with names relative to it. A folder that does
  // not exist gives an empty tree.
  FileTree Sub(std::string_view dir) const;

  struct Entry {
    bool dir = false;
    std::string_view data;  // a file's bytes; they live as long as the program
  };
  // The entry called `name`, or nothing for a missing or invalid name.
  std::optional<Entry> Stat(std::string_view name) const;

  // The number of files.
  size_t size() const { return files_.size(); }

 private:
  void Add(std::string name, std::string_view data);

  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// Whether `name` is a valid tree name (see FileTree).
bool ValidTreeName(std::string_view name);

// The Content-Type for a file name's extension, or "" when the extension is not known.
std::string TypeByExtension(std::string_view name);
// The Content-Type that the first bytes of a body suggest.
std::string DetectContentType(std::string_view data);

// Answers `r` with `data` as the file `name`: Content-Type from the extension (else sniffed)
// unless the answer already has one, "Accept-Ranges: bytes", the conditional headers that
// apply to a file without validators (If-Match, If-None-Match "*"), and single or multiple
// byte ranges ("Range", "If-Range"). The bytes are not copied for a whole or single-range
// answer, so `data` must outlive the response.
void ServeContent(const Request& r, Response& w, std::string_view name, std::string_view data);

}  // namespace qm::server
