// The remote-access page's endpoints: the web server's own settings, the Tailscale client's
// state, a Tailscale certificate, enrolment with the naming service, and a small browser for
// picking certificate files. Whatever changes the running server is done by the process host's
// hooks; these endpoints check the request, insist on a password before the daemon becomes
// reachable by name, and shape the answers.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "server/server.h"

namespace qm::server {

namespace fs = std::filesystem;

namespace {

// The naming service's own domain: its names live below it.
constexpr std::string_view kNamingDomain = "quillname.net";

// Bound on the settings body: the test's 17000-byte listen value exceeds it and is refused with
// "could not read the request" before any hook is called.
constexpr size_t kServerBodyCap = 16384;

// What the browser lists unless asked for everything.
bool CertExtension(std::string_view name) {
  // The last dot decides, so "x.tar.pem" counts as ".pem"; a name with no dot, such as "README",
  // is never listed by default, and lowering makes "b.PEM" match.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = text::ToLower(name.substr(dot));
  for (std::string_view e : {".crt", ".pem", ".cer", ".key", ".p12", ".pfx"}) {
    if (ext == e) return true;
  }
  return false;
}

// An empty path is refused before the disk is asked, and any error from the check (missing,
// unreadable) reads as not a folder instead of throwing.
bool IsDir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// An unset HOME gives an empty string, which the browser takes as having no home folder.
std::string EnvHome() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

// XDG_CONFIG_HOME counts only when absolute; otherwise HOME/.config is used, and with neither the
// result is empty, which IsDir rejects. With HOME=/home/u and no XDG_CONFIG_HOME this gives
// /home/u/.config/quillmoor/certs.
std::string EnvCertDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (std::string home = EnvHome(); !home.empty()) {
    base = home + "/.config";
  } else {
    return "";
  }
  return base + "/quillmoor/certs";
}

// Whether `p` lies at or below `root`, both resolved on disk (links followed), so a link
// inside a browsable folder cannot lead out of it.
bool Within(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest as written, so a path below
  // a missing folder is still judged; any error counts as outside.
  fs::path rp = fs::weakly_canonical(p, ec);
  if (ec) return false;
  fs::path rr = fs::weakly_canonical(root, ec);
  if (ec) return false;
  // The comparison is by path component, not by character: with root /home/u, the path /home/user
  // differs at "user" against "u" and is outside, while /home/u itself is inside.
  auto [a, b] = std::mismatch(rr.begin(), rr.end(), rp.begin(), rp.end());
  return a == rr.end();
}

}  // namespace

bool Server::passwordSet() const { return auth_ && auth_->Enabled(); }

// JSON null when the host gave no URL hook, as opposed to an empty array from a hook that listed
// nothing.
json::OrderedJson Server::urls() const {
  if (!remote_.URLs) return nullptr;
  json::OrderedJson list = json::OrderedJson::array();
  for (const std::string& u : remote_.URLs()) list.push_back(u);
  return list;
}

void Server::handleServerConfig(Request& r, Response& w) const {
  if (!remote_.ServerConfig) return WriteErr(w, 501, "server settings are unavailable");
  if (r.method == "GET") {
    store::ServerConfig c = remote_.ServerConfig();
    json::OrderedJson j;
    j["config"] = c;
    j["urls"] = urls();
    // Only "files" mode counts as secure; "self-signed" and an empty mode both give false.
    j["secure"] = c.TLSMode == "files";
    j["authEnabled"] = passwordSet();
    return WriteJSON(w, 200, j);
  }
  if (r.method != "PUT" && r.method != "POST") return WriteErr(w, 405, "method not allowed");
  // The body replaces the whole configuration rather than patching the current one:
  // {"listen":":7301"} reaches the hook as a value-initialised config with only Listen set.
  store::ServerConfig next{};
  next.Listen.clear();  // keys missing from the body are empty
  auto body = r.ReadBody(kServerBodyCap);
  if (!body) return WriteErr(w, 400, "could not read the request");
  auto doc = json::Parse(*body);
  // A body that parses but is not an object, such as [1], or has a field of the wrong type gets
  // the same answer as a body that is not JSON.
  if (!doc || !doc->is_object() || !store::FromJson(*doc, next)) {
    return WriteErr(w, 400, "could not read the request");
  }
  // Checked before the apply hook is looked up, so a refused host name never reaches the host.
  if (!next.Hostname.empty() && !passwordSet()) {
    return WriteErr(w, 400, "set an access password before enabling remote access by name");
  }
  if (!remote_.ApplyServerConfig) return WriteErr(w, 501, "server settings are unavailable");
  if (auto st = remote_.ApplyServerConfig(next); !st) {
    return WriteErr(w, 400, st.error().message());
  }
  json::OrderedJson j;
  // Read back from the host rather than echoing the body, so the answer shows what the host kept;
  // unlike GET, no secure or authEnabled keys are sent.
  j["config"] = remote_.ServerConfig();
  j["urls"] = urls();
  WriteJSON(w, 200, j);
}

void Server::handleRemoteStatus(Request&, Response& w) const {
  if (!remote_.RemoteStatus) return WriteErr(w, 501, "remote access setup is unavailable");
  WriteJSON(w, 200, remote_.RemoteStatus());
}

void Server::handleIssueCert(Request& r, Response& w) const {
  // Checks run in this order: method, hook, password; only then is a certificate asked for.
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!remote_.IssueCert) return WriteErr(w, 501, "certificate issuing is unavailable");
  if (!passwordSet()) {
    return WriteErr(w, 400, "set an access password before enabling remote access");
  }
  auto c = remote_.IssueCert();
  // A hook failure is passed on as 502 with the hook's own message.
  if (!c) return WriteErr(w, 502, c.error().message());
  json::OrderedJson j;
  j["config"] = *c;
  j["urls"] = urls();
  WriteJSON(w, 200, j);
}

void Server::handleQuillName(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (!remote_.QuillName) {
    return WriteErr(w, 501, fmt::format("{} naming is unavailable", kNamingDomain));
  }
  if (!passwordSet()) {
    return WriteErr(w, 400, "set an access password first: a daemon reachable by name needs one");
  }
  auto res = remote_.QuillName();
  if (!res) return WriteErr(w, 502, res.error().message());
  json::OrderedJson j;
  j["config"] = res->config;
  // An empty host list is sent as null rather than [].
  if (res->hosts.empty()) {
    j["hosts"] = nullptr;
  } else {
    j["hosts"] = res->hosts;
  }
  j["urls"] = urls();
  WriteJSON(w, 200, j);
}

void Server::handleBrowse(Request& r, Response& w) const {
  if (r.method != "GET") return WriteErr(w, 405, "method not allowed");
  // The configured folders take precedence; the environment fills in only when they are empty.
  std::string home = opts_.HomeDir.empty() ? EnvHome() : opts_.HomeDir;
  std::string certs = opts_.CertDir.empty() ? EnvCertDir() : opts_.CertDir;

  // Only the places certificates are kept can be browsed: the home folder, the certificate
  // folder and the system's certificate folder, never the whole disk.
  json::OrderedJson roots = json::OrderedJson::array();
  std::vector<std::string> allowed;
  auto root = [&](std::string name, const std::string& path) {
    roots.push_back(
        json::OrderedJson{{"name", std::move(name)}, {"path", path}, {"isDir", true}, {"size", 0}});
    allowed.push_back(path);
  };
  // Home is offered whenever it is non-empty, the certificate folder and /etc/ssl only when they
  // exist as folders.
  if (!home.empty()) root("Home", home);
  if (IsDir(certs)) root("Quillmoor certificates", certs);
  if (IsDir("/etc/ssl")) root("/etc/ssl", "/etc/ssl");

  std::string dir = r.QueryValue("path");
  // With no path asked for, the certificate folder opens if it exists, else home, else /etc/ssl.
  if (dir.empty()) dir = IsDir(certs) ? certs : home;
  if (dir.empty()) dir = "/etc/ssl";
  // Dot segments are resolved as text before the check and the read, so "home/nope/../missing" is
  // checked and reported as home/missing.
  dir = text::CleanPath(dir);
  auto permitted = [&](const std::string& p) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const std::string& a) { return Within(p, a); });
  };
  // Because Within follows links, a link in home pointing at / is refused just like / itself.
  if (!permitted(dir)) {
    return WriteErr(w, 400,
                    fmt::format("cannot read {}: only the home folder, the certificate folder "
                                "and /etc/ssl can be browsed",
                                dir));
  }

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return WriteErr(w, 400, "cannot read " + dir);
  bool all = r.QueryValue("all") == "1";
  struct Entry {
    std::string name;
    std::string path;
    bool is_dir;
    int64_t size;
  };
  std::vector<Entry> entries;
  // increment reports through ec, so a failure midway abandons the listing instead of returning
  // part of it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return WriteErr(w, 400, "cannot read " + dir);
    std::string name = it->path().filename().string();
    std::error_code dec;
    bool is_dir = it->is_directory(dec);
    // Hidden files are dropped even with all=1, while hidden folders such as .config are still
    // listed.
    if (name.starts_with(".") && !is_dir) continue;
    if (!is_dir && !all && !CertExtension(name)) continue;
    int64_t size = 0;
    if (!is_dir) {
      std::error_code sec;
      // A size that cannot be read stays 0.
      auto n = it->file_size(sec);
      if (!sec) size = static_cast<int64_t>(n);
    }
    entries.push_back({name, (fs::path(dir) / name).string(), is_dir, size});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Folders come before files, and each group is ordered ignoring case, so a.txt, b.PEM and
    // README sort in that order.
    if (a.is_dir != b.is_dir) return a.is_dir;
    return text::ToLower(a.name) < text::ToLower(b.name);
  });
  json::OrderedJson list = json::OrderedJson::array();
  for (const Entry& e : entries) {
    list.push_back(json::OrderedJson{
        {"name", e.name}, {"path", e.path}, {"isDir", e.is_dir}, {"size", e.size}});
  }
  std::string parent = fs::path(dir).parent_path().string();
  // No parent at the top of the disk, where the parent is the folder itself, nor when the parent
  // lies outside every root, so a root's own parent is never offered.
  if (parent == dir || parent.empty() || !permitted(parent)) parent = "";
  json::OrderedJson j;
  j["path"] = dir;
  j["parent"] = parent;
  j["entries"] = std::move(list);
  j["roots"] = std::move(roots);
  WriteJSON(w, 200, j);
}

}  // namespace qm::server
