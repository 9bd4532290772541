#include "instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/tcp.h"
#include "base/text.h"
#include "logfile.h"

namespace qm::daemon {

namespace {

std::optional<InstanceNote> ReadNote(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = json::Parse(ss.str());
  if (!j || !j->is_object()) return std::nullopt;
  InstanceNote n;
  auto text = [&](const char* key) -> std::string {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : "";
  };
  n.Listen = text("listen");
  n.Scheme = text("scheme");
  n.Token = text("token");
  n.Version = text("version");
  if (auto it = j->find("pid"); it != j->end() && it->is_number_integer()) {
    n.Pid = it->get<int64_t>();
  }
  return n;
}

}  // namespace

std::string NewInstanceToken(const auth::RandomSource& random) {
  std::array<uint8_t, 32> raw{};
  if (!random || !random(raw)) return "";
  return Base64URL(raw);
}

std::string InstancePath(const Getenv& getenv) {
  auto dir = UserConfigDir(getenv);
  if (!dir) return "";
  return *dir + "/" + std::string(kAppFolderName) + "/" + std::string(kInstanceFileName);
}

void WriteInstance(const std::string& path, const InstanceNote& note) {
  if (path.empty() || note.Token.empty()) return;
  std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty()) ::mkdir(folder.c_str(), 0700);  // an existing folder keeps its mode
  json::OrderedJson j;
  j["listen"] = note.Listen;
  if (!note.Scheme.empty()) j["scheme"] = note.Scheme;
  j["token"] = note.Token;
  j["pid"] = note.Pid;
  j["version"] = note.Version;
  std::string text = json::Dump(j);
  // Written beside and renamed over, so a reader never sees half a note; 0600 from the start,
  // since the token is what lets a process stop this one.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void RemoveInstance(const std::string& path, std::string_view token) {
  auto note = ReadNote(path);
  if (!note || token.empty() || note->Token != token) return;
  ::unlink(path.c_str());
}

std::string ShutdownAddr(std::string_view listen) {
  auto hp = text::SplitHostPort(listen);
  if (!hp) return "";
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + hp->port;
  return host + ":" + hp->port;
}

bool TakeOverInstance(const std::string& path, const log::Logger& logger,
                      const TakeoverTimings& timings) {
  auto note = ReadNote(path);
  if (!note || note->Token.empty() || note->Listen.empty()) return false;
  std::string addr = ShutdownAddr(note->Listen);
  if (addr.empty()) return false;

  std::vector<std::string> schemes;
  if (note->Scheme == "http") {
    schemes = {"http"};
  } else if (note->Scheme == "https") {
    schemes = {"https"};
  } else {
    schemes = {"https", "http"};
  }
  // The older instance's certificate is its own, usually self-signed; the token is what
  // proves the exchange, and it only ever goes to this machine's own address.
  http::Client client(http::Options{.timeout = timings.Request,
                                    .max_body = 4096,
                                    .follow_redirects = false,
                                    .insecure_skip_verify = true});
  std::optional<int> status;
  bool transport_error = false;
  for (const std::string& scheme : schemes) {
    http::Request req;
    req.method = "POST";
    req.url = scheme + "://" + addr + "/api/shutdown";
    req.headers = {{"Content-Type", "application/json"}, {"X-Quillmoor-Instance", note->Token}};
    req.body = "{}";
    auto resp = client.Do(req);
    if (!resp) {
      transport_error = true;
      status.reset();
      continue;
    }
    transport_error = false;
    status = resp->status;
    if (resp->status == 200) break;
  }
  if (transport_error || !status) {
    logger.Debug("takeover: note found but nothing answered; treating it as stale", "listen",
                 note->Listen);
    return false;
  }
  if (*status != 200) {
    logger.Warn("takeover: a running Quillmoor refused the handshake", "status", *status, "listen",
                note->Listen, "version", note->Version);
    return false;
  }
  logger.Info("another Quillmoor was running; it agreed to make way", "version", note->Version,
              "listen", note->Listen);
  auto until = std::chrono::steady_clock::now() + timings.PortWait;
  while (std::chrono::steady_clock::now() < until) {
    auto conn = tcp::Conn::Dial(addr, timings.Dial);
    if (!conn) break;  // nothing listens there any more
    conn->reset();     // only a probe of the port; nothing was sent
    std::this_thread::sleep_for(timings.Pause);
  }
  return true;
}

}  // namespace qm::daemon
