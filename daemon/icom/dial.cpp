/*
 * Opens the UDP control socket to a networked radio and wraps it in a session. The radio's name is
 * resolved first, preferring IPv4. Then up to three local bind addresses are tried in turn. The
 * local session ID comes from the bound address and port, and DialSession hands the socket, ID and
 * timings to a Session with a read deadline already set.
 */
#include "icom/dial.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "icom/hooks.h"

namespace qm::icom {

namespace {

// getaddrinfo is called without a service, so the port is written into the chosen address
// afterwards, in network byte order.
Result<SockAddr> Resolve(std::string_view host, int port) {
  std::string h(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    // Only the first letter is lowered, so the system text fits the message style, e.g. "icom:
    // resolve host: name or service not known".
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] + 32);
    return Fail(Errorf("icom: resolve {}: {}", h, why));
  }
  // An IPv4 address is preferred when the name has both.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    // The first IPv6 address is kept only as a fallback; the first IPv4 address ends the loop.
    if (!pick && ai->ai_family == AF_INET6) pick = ai;
  }
  if (!pick) {
    ::freeaddrinfo(res);
    return Fail(Errorf("icom: resolve {}: no suitable address found", h));
  }
  SockAddr a;
  std::memcpy(&a.ss, pick->ai_addr, pick->ai_addrlen);
  a.len = pick->ai_addrlen;
  ::freeaddrinfo(res);
  if (a.family() == AF_INET) {
    reinterpret_cast<sockaddr_in&>(a.ss).sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6&>(a.ss).sin6_port = htons(static_cast<uint16_t>(port));
  }
  return a;
}

// The address this host would send from to reach `remote`.
std::optional<SockAddr> OutgoingAddress(const SockAddr& remote) {
  // Connecting a UDP socket sends no packet. It only fixes the route, so getsockname reports the
  // source address the system would pick. Any failure gives nullopt.
  int fd = ::socket(remote.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<SockAddr> out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote.ss), remote.len) == 0) {
    SockAddr a;
    a.len = sizeof a.ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len) == 0) out = a;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<uint32_t> DirectInterfaceFor(uint32_t target) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<uint32_t> found;
  for (ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_netmask || ifa->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) continue;
    uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
    if ((addr & mask) == (target & mask)) found = addr;
  }
  ::freeifaddrs(list);
  return found;
}

uint32_t LocalSID(const SockAddr& local, const SockAddr& remote) {
  if (local.family() != AF_INET && local.family() != AF_INET6) return 0;
  uint32_t ip = local.ipv4();
  if (local.unspecified()) {
    auto out = OutgoingAddress(remote);
    ip = out ? out->ipv4() : 0;
  }
  uint32_t c = (ip >> 8) & 0xFF;
  uint32_t d = ip & 0xFF;
  return (c << 24) | (d << 16) | local.port();
}

Result<DialedSocket> DialControl(std::string_view host, int port, Clock& clock) {
  QM_ASSIGN_OR_RETURN(SockAddr remote, Resolve(host, port));

  std::optional<uint32_t> iface;
  // Only an IPv4 radio gets the direct-interface attempt.
  if (remote.family() == AF_INET) iface = DirectInterfaceFor(remote.ipv4());

  // The radio expects its peer on the same port number it serves; any port will do when
  // that one is taken.
  auto p = static_cast<uint16_t>(port);
  std::vector<SockAddr> attempts;
  if (iface) attempts.push_back(SockAddr::V4(*iface, p));
  attempts.push_back(SockAddr::AnyLike(remote.family(), p));
  attempts.push_back(SockAddr::AnyLike(remote.family(), 0));

  // The error kept is the one from the last attempt, which is the one with the ephemeral port.
  Error last("no attempt made");
  for (const SockAddr& local : attempts) {
    auto conn = UDPConn::Dial(local, remote, clock);
    if (!conn) {
      last = conn.error();
      continue;
    }
    Log("control socket bound to {} for radio {}", (*conn)->local().String(), remote.String());
    uint32_t sid = LocalSID((*conn)->local(), remote);
    return DialedSocket{std::move(*conn), sid};
  }
  return Fail(Wrapf(last, "icom: dial {}", remote.String()));
}

Result<std::unique_ptr<Session>> DialSession(std::string_view host, Duration timeout,
                                             const Env& env) {
  QM_ASSIGN_OR_RETURN(DialedSocket d, DialControl(host, env.controlPort, env.Clk()));
  // The deadline is an absolute time fixed here, so the timeout counts from the moment the socket
  // is dialed.
  d.conn->SetReadDeadline(env.Clk().SteadyNow() + timeout);
  Trace("local {}, session 0x{:08X}", d.conn->local().String(), d.LocalSID);
  return std::make_unique<Session>(std::move(d.conn), d.LocalSID, env.timings);
}

}  // namespace qm::icom
