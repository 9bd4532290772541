// The host guard: the first step of every request. It refuses a Host header that names neither
// an IP address nor a known name (so a page on another site cannot reach the daemon through a
// rebound DNS name), and a state-changing API request that is not JSON (so a plain HTML form on
// another site cannot post to it).
#include <arpa/inet.h>

#include <string>

#include "base/text.h"
#include "server/server.h"

namespace qm::server {

namespace {

// An IPv4 address in dotted-quad form: four decimal fields 0 to 255 without leading zeros.
bool IsIPv4(std::string_view s) {
  int fields = 0;
  while (true) {
    size_t n = 0;
    int value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      value = value * 10 + (s[n] - '0');
      if (++n > 3) return false;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0')) return false;
    ++fields;
    s.remove_prefix(n);
    if (fields == 4) return s.empty();
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

// An IPv6 address, optionally with a zone ("fe80::1%eth0").
bool IsIPv6(std::string_view s) {
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  if (s.find(':') == std::string_view::npos) return false;
  std::string addr(s);
  in6_addr out{};
  return inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

bool HostAllowed(std::string_view hostport, const std::vector<std::string>& extra) {
  std::string host(hostport);
  if (auto hp = text::SplitHostPort(hostport)) host = hp->host;
  std::string_view h = TrimOneDot(host);
  if (h.empty()) return false;
  if (IsIPv4(h) || IsIPv6(h)) return true;
  if (text::EqualFold(h, "localhost")) return true;
  for (const std::string& name : extra) {
    std::string_view n = TrimOneDot(name);
    if (n.empty()) continue;
    if (n[0] == '.') {
      if (h.size() > n.size() && text::EqualFold(h.substr(h.size() - n.size()), n)) return true;
    } else if (text::EqualFold(h, n)) {
      return true;
    }
  }
  return false;
}

bool IsMutating(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  return r.path.starts_with("/api/");
}

HandlerFunc Server::guard(HandlerFunc next) const {
  auto self = shared_from_this();
  return [self, next = std::move(next)](Request& r, Response& w) {
    const Options& o = self->opts_;
    if (!o.Dev && !HostAllowed(r.host, o.AllowedHosts)) {
      WritePlain(w, 421, "host not allowed; reach Quillmoor by IP address or a configured name");
      return;
    }
    if (!o.Dev && IsMutating(r) && !r.header.Get("Content-Type").starts_with("application/json")) {
      WritePlain(w, 415, "expected application/json");
      return;
    }
    next(r, w);
  };
}

}  // namespace qm::server
