#include "webserver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/text.h"
#include "tls.h"

namespace qm::daemon {

namespace {

using namespace std::chrono_literals;

constexpr Duration kRetireTimeout = 5s;
constexpr Duration kHeaderTimeout = 10s;

std::string_view TLSName(std::string_view mode) {
  if (mode == "files") return "certificate";
  if (mode == "self-signed") return "self-signed";
  return "off";
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

bool PortTaken(const Error& err) {
  if (Is(err, server::ErrAddrInUse) || Is(err, server::ErrPermission)) return true;
  std::string text = err.message();
  return Contains(text, "address already in use") ||
         Contains(text, "Only one usage of each socket address") ||
         Contains(text, "forbidden by its access permissions");
}

Error ListenHint(std::string_view addr, const Error& err) {
  std::string text = err.message();
  bool permission = Is(err, server::ErrPermission) ||
                    Contains(text, "forbidden by its access permissions") ||
                    Contains(text, "permission denied");
  if (!permission) return Error::Wrap(fmt::format("cannot listen on {}", addr), err);
  std::string full = fmt::format(
      "cannot listen on {}: {}\n\n"
      "That port is almost certainly reserved rather than genuinely forbidden. On\n"
      "Windows, Hyper-V and WSL reserve large blocks of TCP ports, and 8080 is\n"
      "frequently inside one.\n\n"
      "  Pick another port:   -listen :7300\n"
      "  See what is blocked: netsh interface ipv4 show excludedportrange protocol=tcp",
      addr, text);
  return Error(server::ErrPermission, full);
}

std::string OutboundIP() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::string out;
  // Connecting a datagram socket only picks a route and a local address; nothing is sent.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET) {
      uint32_t a = ntohl(local.sin_addr.s_addr);
      if ((a >> 24) != 127 && a != 0) {
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) out = buf;
      }
    }
  }
  close(fd);
  return out;
}

std::vector<std::string> LocalIPStrings() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
    uint32_t a = ntohl(sin->sin_addr.s_addr);
    if ((a >> 24) == 127 || (a >> 16) == 0xA9FE) continue;  // loopback, link-local
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> OrderPublishIPs(const std::vector<std::string>& all,
                                         std::string_view primary) {
  if (primary.empty()) return all;
  std::vector<std::string> out{std::string(primary)};
  for (const std::string& ip : all) {
    if (ip == primary) continue;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    uint32_t v = ntohl(a.s_addr);
    if ((v & 0xFFC00000u) == 0x64400000u) out.push_back(ip);  // 100.64.0.0/10
  }
  return out;
}

WebServer::Binding::~Binding() {
  if (srv) srv->Close();
  std::lock_guard lock(join_mu);
  if (serving.joinable()) serving.join();
}

WebServer::WebServer(log::Logger l, HandlerFactory h)
    : LocalIPs(LocalIPStrings), Outbound(OutboundIP), log_(std::move(l)), handler_(std::move(h)) {}

WebServer::~WebServer() {
  std::list<std::jthread> pending;
  {
    std::lock_guard lock(tasks_mu_);
    pending.swap(tasks_);
  }
  for (std::jthread& t : pending) t.join();
  std::shared_ptr<Binding> last;
  {
    std::lock_guard lock(mu_);
    last = std::move(cur_);
  }
  // Closing a binding waits for its handlers; the current one goes first so that no new
  // request arrives while the older ones finish.
  last.reset();
  std::lock_guard lock(tasks_mu_);
  retired_.clear();
}

void WebServer::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

Result<std::shared_ptr<WebServer::Binding>> WebServer::bind(const store::ServerConfig& c) {
  server::HandlerFunc h = handler_(c);
  server::ListenerOptions lo;
  lo.header_timeout = kHeaderTimeout;
  // The certificate is prepared before listening, but a listen failure is still the one
  // reported when both fail.
  Status tls = Ok();
  if (c.TLSMode == "files") {
    // Loaded once now, so a bad pair is reported when it is configured rather than at the
    // first visitor; the reloader then serves it and its siblings from disk.
    if (auto once = LoadTLS(c.CertPath, c.KeyPath); !once) {
      tls = Fail(once.error());
    } else {
      auto reloader = std::make_shared<CertReloader>(c.CertPath, c.KeyPath);
      lo.tls = [reloader](std::string_view name) { return reloader->GetCertificate(name); };
    }
  } else if (c.TLSMode == "self-signed") {
    if (auto gen = SelfSignedTLS(LocalIPs()); !gen) {
      tls = Fail(Wrapf(gen.error(), "could not generate a certificate"));
    } else {
      lo.tls = std::move(*gen);
    }
  }
  auto srv = server::HttpServer::Listen(c.Listen, std::move(h), lo);
  if (!srv) return Fail(ListenHint(c.Listen, srv.error()));
  if (!tls) return Fail(tls.error());  // the listener closes as it goes
  auto b = std::make_shared<Binding>();
  b->srv = std::move(*srv);
  return b;
}

void WebServer::serve(const std::shared_ptr<Binding>& b) {
  server::HttpServer* srv = b->srv.get();
  b->serving = std::jthread([srv, l = log_] {
    auto st = srv->Serve();
    if (!st) l.Error("web server stopped", "err", st.error());
  });
}

Status WebServer::retire(const std::shared_ptr<Binding>& b, Duration timeout) {
  if (!b) return Ok();
  Status st = b->srv->Shutdown(timeout);
  {
    std::lock_guard lock(b->join_mu);
    if (b->serving.joinable()) b->serving.join();
  }
  // Nothing runs on it any more: its threads go now, not when the wrapper ends, so rebinding
  // again and again does not pile them up. One with requests still running is kept until then.
  if (st) b->srv->Close();
  return st;
}

Status WebServer::Start(store::ServerConfig c) {
  auto b = bind(c);
  if (!b) {
    if (c.Listen != DefaultListen || !PortTaken(b.error())) return Fail(b.error());
    auto hp = text::SplitHostPort(c.Listen);
    int port = 0;
    if (!hp || std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port).ec !=
                   std::errc()) {
      return Fail(b.error());
    }
    Error last = b.error();
    for (int p = port + 1; p <= port + kFallbackPorts; ++p) {
      store::ServerConfig next = c;
      next.Listen = text::JoinHostPort(hp->host, std::to_string(p));
      auto nb = bind(next);
      if (!nb) {
        last = nb.error();
        continue;
      }
      log_.Warn("default port is taken; using the next free one", "wanted", c.Listen, "using",
                next.Listen);
      c = next;
      b = std::move(nb);
      break;
    }
    if (!b) return Fail(last);
  }
  {
    std::lock_guard lock(mu_);
    cfg_ = c;
    cur_ = *b;
  }
  serve(*b);
  return Ok();
}

Status WebServer::Reconfigure(store::ServerConfig next, bool force,
                              std::function<void()> on_bind_failure) {
  QM_RETURN_IF_ERROR(next.Validate());
  bool same;
  {
    std::lock_guard lock(mu_);
    if (!force && next == cfg_) return Ok();
    same = next.Listen == cfg_.Listen;
  }
  if (same) {
    spawn([this, next, on_bind_failure = std::move(on_bind_failure)]() mutable {
      swap(std::move(next), std::move(on_bind_failure));
    });
    return Ok();
  }
  std::lock_guard serial(swap_mu_);
  auto b = bind(next);
  if (!b) return Fail(Wrapf(b.error(), "keeping the current settings"));
  std::shared_ptr<Binding> old;
  {
    std::lock_guard lock(mu_);
    old = cur_;
    cfg_ = next;
    cur_ = *b;
  }
  serve(*b);
  if (old) {
    {
      std::lock_guard lock(tasks_mu_);
      retired_.push_back(old);
    }
    spawn([old, l = log_] {
      // Requests still running on the old listener keep it (and its threads) until the
      // wrapper ends; the new one already serves, so this is worth a warning, not a failure.
      if (auto st = retire(old, kRetireTimeout); !st) {
        l.Warn("the old listener did not shut down in time", "err", st.error());
      }
    });
  }
  log_.Info("web server reconfigured", "listen", next.Listen, "tls", TLSName(next.TLSMode));
  return Ok();
}

void WebServer::swap(store::ServerConfig next, std::function<void()> on_bind_failure) {
  std::lock_guard serial(swap_mu_);
  std::shared_ptr<Binding> old;
  store::ServerConfig old_cfg;
  {
    std::lock_guard lock(mu_);
    old = cur_;
    old_cfg = cfg_;
  }
  if (old) {
    if (auto st = retire(old, kRetireTimeout); !st) {
      log_.Warn("the old listener did not shut down in time", "err", st.error());
    }
    std::lock_guard lock(tasks_mu_);
    retired_.push_back(old);
  }
  auto b = bind(next);
  if (b) {
    {
      std::lock_guard lock(mu_);
      cfg_ = next;
      cur_ = *b;
    }
    serve(*b);
    log_.Info("web server reconfigured", "listen", next.Listen, "tls", TLSName(next.TLSMode));
    return;
  }
  log_.Error("new settings did not bind; restoring the old ones", "err", b.error());
  if (on_bind_failure) on_bind_failure();
  auto ob = bind(old_cfg);
  if (!ob) {
    // Nothing serves until a later change binds; the old settings stay on record.
    log_.Error("could not restore the old settings either", "err", ob.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    cur_ = *ob;
  }
  serve(*ob);
}

void WebServer::Refresh() {
  // Refreshing has no caller to answer; a bound configuration that no longer validates is
  // logged and the current listener keeps serving.
  if (auto st = Reconfigure(Config(), /*force=*/true); !st) {
    log_.Error("could not refresh the web server settings", "err", st.error());
  }
}

store::ServerConfig WebServer::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::vector<std::string> URLsFor(const store::ServerConfig& c, const std::vector<std::string>& ips,
                                 std::string_view primary) {
  std::string scheme = c.TLSMode.empty() ? "http" : "https";
  auto hp = text::SplitHostPort(c.Listen);
  if (!hp) return {};
  std::vector<std::string> out;
  out.push_back(fmt::format("{}://localhost:{}", scheme, hp->port));
  if (!c.Hostname.empty()) out.push_back(fmt::format("{}://{}:{}", scheme, c.Hostname, hp->port));
  for (const std::string& ip : OrderPublishIPs(ips, primary)) {
    out.push_back(fmt::format("{}://{}:{}", scheme, ip, hp->port));
  }
  return out;
}

std::vector<std::string> WebServer::URLs() const {
  return URLsFor(Config(), LocalIPs(), Outbound());
}

Status WebServer::Shutdown(Duration timeout) {
  std::shared_ptr<Binding> b;
  {
    std::lock_guard lock(mu_);
    b = cur_;
  }
  return retire(b, timeout);
}

}  // namespace qm::daemon
