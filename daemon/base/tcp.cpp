/*
 * Gives blocking TCP calls built on non-blocking sockets. Every wait polls the socket together
 * with an eventfd "wake" descriptor, so Interrupt or a stop request from another thread can end a
 * blocked lookup, dial, read, write or accept. Dial resolves the address once (numeric at once,
 * names in the background) and tries each result until one connects under a single deadline.
 * Listener binds the first numeric address. LineReader cuts a Conn's bytes into lines, FollowLines
 * dials, greets and hands each line to a callback, and Redial repeats a connection with a growing
 * pause. Conn and Listener own their socket and eventfd and close both when destroyed.
 */
#include "base/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/text.h"

namespace qm::tcp {

using namespace std::chrono_literals;

namespace {

// The system's message for `err` in lower case, as the other error texts are.
std::string SysText(int err) {
  // strerror text with only its first letter lowered, for example "No such file or directory"
  // becomes "no such file or directory".
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Milliseconds until `deadline` for poll(): -1 without one, at least 0.
int PollTimeout(SteadyTime deadline) {
  // SteadyTime::max means no deadline, and poll takes -1 as waiting forever.
  if (deadline == SteadyTime::max()) return -1;
  // Rounding up keeps a deadline 0.3 ms away at 1 ms instead of 0, which would make PollPair spin.
  // The 60 s cap keeps far deadlines within an int. For a deadline an hour away, PollPair simply
  // loops after each minute.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// Owns one descriptor until release hands it on. Any early return in Dial, Listen or Accept closes
// what had been opened so far.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Adds 1 to the eventfd counter. Nothing in this file ever reads the counter back, so once woken
// the descriptor stays readable, and every later PollPair on it reports woken.
void Wake(int wake_fd) {
  uint64_t one = 1;
  // A full counter still wakes every poller; nothing else can go wrong here.
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

// Waits for `fd` to be ready for `events`, for `wake_fd`, or for `deadline`.
// 1: ready; 0: time-out; -1: woken; -2: poll failed (errno set).
int PollPair(int fd, short events, int wake_fd, SteadyTime deadline) {
  // EINTR retries. A wake takes precedence over readiness when both are set. A return with nothing
  // set before the deadline, such as after the 60 s cap, polls again.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, 2, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (p[1].revents != 0) return -1;
    if (p[0].revents != 0) return 1;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

// Frees a getaddrinfo result on every path out of the function.
struct AddrInfoList {
  addrinfo* list = nullptr;
  ~AddrInfoList() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

// Resolves `host` and `port` for a stream socket, giving up at `deadline` or when woken.
Result<std::vector<std::vector<uint8_t>>> Resolve(const std::string& host, const std::string& port,
                                                  int wake_fd, SteadyTime deadline,
                                                  std::string_view addr) {
  // The first call is numeric only, so an IP literal resolves at once without asking any resolver.
  // An empty host passes a null node to getaddrinfo.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  const char* node = host.empty() ? nullptr : host.c_str();
  AddrInfoList res;
  int rc = getaddrinfo(node, port.c_str(), &hints, &res.list);
  // EAI_NONAME here means the host is not numeric. Only then is a name lookup started.
  if (rc == EAI_NONAME && node != nullptr) {
    // A name: ask in the background so a stop or the time-out is not held up by a slow
    // resolver.
    hints.ai_flags = 0;
    // req lives on this stack frame. The function therefore leaves only after the request has
    // finished or gai_cancel has confirmed it was cancelled.
    gaicb req{};
    req.ar_name = node;
    req.ar_service = port.c_str();
    req.ar_request = &hints;
    gaicb* reqs[1] = {&req};
    rc = getaddrinfo_a(GAI_NOWAIT, reqs, 1, nullptr);
    if (rc == 0) {
      for (;;) {
        rc = gai_error(&req);
        if (rc != EAI_INPROGRESS) break;
        bool give_up = std::chrono::steady_clock::now() >= deadline;
        pollfd p{wake_fd, POLLIN, 0};
        // The 20 ms poll on the wake descriptor serves as the pause between status checks and also
        // catches a stop.
        if (::poll(&p, 1, 20) > 0) give_up = true;
        if (give_up) {
          if (gai_cancel(&req) == EAI_CANCELED) {
            // p.revents tells the two causes apart. After a deadline give-up the last poll
            // returned nothing, so the error is the time-out.
            return Fail(Error(p.revents != 0 ? ErrInterrupted : ErrTimeout,
                              fmt::format("dial tcp {}: {}", addr,
                                          p.revents != 0 ? ErrInterrupted.text : ErrTimeout.text)));
          }
          // Already finishing: the answer is moments away.
          while ((rc = gai_error(&req)) == EAI_INPROGRESS) std::this_thread::sleep_for(1ms);
          break;
        }
      }
      // The finished list moves into res, so the destructor frees it along with the other paths.
      res.list = req.ar_result;
    }
  }
  // For example "dial tcp host:80: lookup host: " followed by the resolver's lowered text.
  if (rc != 0) {
    return Fail(
        fmt::format("dial tcp {}: lookup {}: {}", addr, host, text::ToLower(gai_strerror(rc))));
  }
  // Each socket address is copied out as raw bytes, so the list can be freed while Dial still
  // tries them in the resolver's order.
  std::vector<std::vector<uint8_t>> out;
  for (addrinfo* ai = res.list; ai != nullptr; ai = ai->ai_next) {
    const auto* b = reinterpret_cast<const uint8_t*>(ai->ai_addr);
    out.emplace_back(b, b + ai->ai_addrlen);
  }
  if (out.empty()) return Fail(fmt::format("dial tcp {}: no address", addr));
  return out;
}

// "host:port" of a socket address, IPv6 in brackets.
std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  // Any family other than AF_INET6 is read as IPv4.
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  }
  return text::JoinHostPort(host, std::to_string(port));
}

}  // namespace

// Takes ownership of both descriptors. They are closed only in the destructor.
Conn::Conn(int fd, int wake_fd, std::string addr)
    : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)) {}

Conn::~Conn() {
  ::close(fd_);
  ::close(wake_fd_);
}

// One deadline covers resolution and every connect attempt. The stop callback wakes the eventfd,
// so a stop, even one already requested, ends the first wait.
Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view addr, Duration timeout,
                                         std::stop_token stop) {
  QM_ASSIGN_OR_RETURN(text::HostPort hp, text::SplitHostPort(addr));
  const SteadyTime deadline = DeadlineAfter(std::chrono::steady_clock::now(), timeout);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(fmt::format("dial tcp {}: eventfd: {}", addr, SysText(errno)));
  std::stop_callback on_stop(stop, [fd = wake.get()] { Wake(fd); });
  auto timedOut = [&] {
    return Fail(Error(ErrTimeout, fmt::format("dial tcp {}: {}", addr, ErrTimeout.text)));
  };
  auto stopped = [&] {
    return Fail(Error(ErrInterrupted, fmt::format("dial tcp {}: {}", addr, ErrInterrupted.text)));
  };

  // The wake descriptor is handed to Resolve too, so a stop also cuts short a slow name lookup.
  QM_ASSIGN_OR_RETURN(auto addrs, Resolve(hp.host, hp.port, wake.get(), deadline, addr));
  std::optional<Error> last;
  // A failure on one address is remembered and the next is tried. A time-out or stop ends the
  // whole dial, because the deadline and the wake descriptor are shared.
  for (const auto& sa : addrs) {
    const auto* s = reinterpret_cast<const sockaddr*>(sa.data());
    Fd fd(::socket(s->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = Errorf("dial tcp {}: socket: {}", addr, SysText(errno));
      continue;
    }
    // A non-blocking connect usually returns EINPROGRESS. A result of 0 means it connected at
    // once, and the poll is skipped.
    int rc = ::connect(fd.get(), s, static_cast<socklen_t>(sa.size()));
    if (rc < 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp {}: connect: {}", addr, SysText(errno));
      continue;
    }
    if (rc < 0) {
      int ready = PollPair(fd.get(), POLLOUT, wake.get(), deadline);
      if (ready == -1) return stopped();
      if (ready == 0) return timedOut();
      if (ready == -2) {
        last = Errorf("dial tcp {}: poll: {}", addr, SysText(errno));
        continue;
      }
      // Writability only says the attempt ended. SO_ERROR gives the outcome, for example
      // connection refused.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
      if (err != 0) {
        last = Errorf("dial tcp {}: connect: {}", addr, SysText(err));
        continue;
      }
    }
    int one = 1;
    // Login lines are tiny and should leave at once; a failure only delays them.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Catches a stop that arrived after the last wait, including the case where connect succeeded
    // at once and no wait happened.
    if (stop.stop_requested()) return stopped();
    // Release hands both descriptors to the Conn, so the guards do not close them. on_stop ends
    // with this call, and later stops reach the Conn only through Interrupt.
    return std::unique_ptr<Conn>(new Conn(fd.release(), wake.release(), std::string(addr)));
  }
  return Fail(last.value_or(Errorf("dial tcp {}: no address", addr)));
}

// Maps PollPair's results to Ok, ErrInterrupted, ErrTimeout or a poll error that carries errno.
Status Conn::waitFor(short events, SteadyTime deadline) {
  int ready = PollPair(fd_, events, wake_fd_, deadline);
  if (ready == 1) return Ok();
  if (ready == -1) return Fail(ErrInterrupted);
  if (ready == 0) {
    return Fail(Error(ErrTimeout, fmt::format("read tcp {}: {}", addr_, ErrTimeout.text)));
  }
  return Fail(fmt::format("tcp {}: poll: {}", addr_, SysText(errno)));
}

// send may take only part of the data, so the loop sends the rest under the same absolute
// deadline. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
Status Conn::Write(std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    QM_RETURN_IF_ERROR(waitFor(POLLOUT, deadline));
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(fmt::format("write tcp {}: {}", addr_, SysText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Returns as soon as any bytes arrive, at most buf.size(). A 0 from recv means the peer closed,
// reported as ErrEndOfStream.
Result<size_t> Conn::Read(std::span<char> buf, SteadyTime deadline) {
  for (;;) {
    QM_RETURN_IF_ERROR(waitFor(POLLIN, deadline));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEndOfStream);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(fmt::format("read tcp {}: {}", addr_, SysText(errno)));
  }
}

// Because the counter is never drained, every later wait on this Conn ends with ErrInterrupted.
void Conn::Interrupt() { Wake(wake_fd_); }

Listener::Listener(int fd, int wake_fd, std::string addr)
    : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)) {}

Listener::~Listener() {
  ::close(fd_);
  ::close(wake_fd_);
}

// The host must be numeric or empty; an empty host with AI_PASSIVE binds the wildcard address.
// Port 0 lets the system pick, and getsockname supplies the real port for addr_.
Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  QM_ASSIGN_OR_RETURN(text::HostPort hp, text::SplitHostPort(addr));
  // The resolver would take a number past 65535 and wrap it onto another port.
  if (auto port = text::ParseUint(hp.port); !port || *port > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port {}", addr, text::Quote(hp.port)));
  }
  auto failed = [&](std::string_view step, int err) {
    return Fail(fmt::format("listen tcp {}: {}: {}", addr, step, SysText(err)));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  AddrInfoList res;
  if (int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints,
                           &res.list);
      rc != 0 || res.list == nullptr) {
    return Fail(fmt::format("listen tcp {}: {}", addr,
                            rc != 0 ? text::ToLower(gai_strerror(rc)) : "no address"));
  }
  // Only the first resolved address is bound.
  const addrinfo* ai = res.list;
  Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed("socket", errno);
  int one = 1;
  // Connections of an earlier listener on the port may linger in TIME_WAIT; they must not keep
  // a new listener off it. (A live listener still does.)
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0) return failed("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) < 0) return failed("listen", errno);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) < 0) {
    return failed("getsockname", errno);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return failed("eventfd", errno);
  return std::unique_ptr<Listener>(new Listener(fd.release(), wake.release(), SockAddrText(bound)));
}

// Waits with no deadline, so only Interrupt ends it. Each accepted Conn gets a fresh eventfd, so
// interrupting the listener leaves accepted connections alone.
Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    int ready = PollPair(fd_, POLLIN, wake_fd_, SteadyTime::max());
    if (ready == -1) return Fail(ErrInterrupted);
    if (ready == -2) return Fail(fmt::format("accept tcp {}: poll: {}", addr_, SysText(errno)));
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    Fd fd(::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      // Gone before it was taken, or a signal: wait for the next one.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return Fail(fmt::format("accept tcp {}: {}", addr_, SysText(errno)));
    }
    // If eventfd fails, the Fd guard closes the accepted socket.
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
      return Fail(fmt::format("accept tcp {}: eventfd: {}", addr_, SysText(errno)));
    }
    int one = 1;
    // Replies are short lines that should leave at once; a failure only delays them.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Conn>(new Conn(fd.release(), wake.release(), SockAddrText(peer)));
  }
}

void Listener::Interrupt() { Wake(wake_fd_); }

// Returns one line without its '\n' and one '\r' before it, and an empty optional at a clean end.
// For "abc\r\nde" then end-of-stream, it returns "abc", then "de", then nothing. The buffer never
// grows past max_line_ plus one 4096-byte chunk.
Result<std::optional<std::string>> LineReader::Next(SteadyTime deadline) {
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      size_t end = nl;
      if (end > 0 && buf_[end - 1] == '\r') --end;
      // The limit counts the line without its terminator.
      if (end > max_line_) return Fail(ErrLineTooLong);
      std::string line = buf_.substr(0, end);
      buf_.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    // There is no newline yet, and the buffer is already over the limit, so this line can only be
    // longer.
    if (buf_.size() > max_line_) return Fail(ErrLineTooLong);
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    char chunk[4096];
    // The same absolute deadline covers every read needed to complete one line.
    auto n = conn_.Read(chunk, deadline);
    if (!n) {
      if (Is(n.error(), ErrEndOfStream)) {
        eof_ = true;
        continue;
      }
      return Fail(n.error());
    }
    buf_.append(chunk, *n);
  }
}

// Dials, writes hello and calls connected. Each line then goes to the line callback, with a fresh
// idle deadline per line. A clean close returns Ok. Any error that comes while a stop is requested
// also returns Ok, so a requested stop never reports a failure.
Status FollowLines(std::stop_token stop, const FollowOptions& o) {
  QM_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Conn::Dial(o.addr, o.dial_timeout, stop));
  // A stop wakes a blocked read or write; the descriptor is closed only when this returns.
  std::stop_callback on_stop(stop, [c = conn.get()] { c->Interrupt(); });
  auto ended = [&](const Error& err) -> Status {
    if (stop.stop_requested()) return Ok();
    return Fail(err);
  };
  if (auto st = conn->Write(o.hello, DeadlineAfter(std::chrono::steady_clock::now(), o.idle));
      !st) {
    return ended(st.error());
  }
  if (o.connected) o.connected();
  LineReader lines(*conn, o.max_line);
  for (;;) {
    auto line = lines.Next(DeadlineAfter(std::chrono::steady_clock::now(), o.idle));
    if (!line) return ended(line.error());
    // An empty optional means the server closed after its last line.
    if (!*line) return Ok();
    if (o.line) o.line(**line);
  }
}

namespace {

// A zero or negative setting takes the default.
Duration OrDefault(Duration v, Duration def) { return v > Duration::zero() ? v : def; }

}  // namespace

qm::Clock& FeedTiming::ClockOrSystem() const { return Clock != nullptr ? *Clock : SystemClock(); }

// An unset or non-positive field gets 15 s to dial and 10 minutes of allowed silence.
void FeedTiming::Apply(FollowOptions& o) const {
  o.dial_timeout = OrDefault(DialTimeout, std::chrono::seconds(15));
  // A server that never says anything is given up on as one that falls silent later.
  o.idle = OrDefault(Idle, std::chrono::minutes(10));
}

// Runs connection again and again until stopped, pausing between tries. The pause starts at 5 s by
// default and doubles while under 60 s: 5, 10, 20, 40, then 80, where it stays.
void Redial(std::stop_token stop, const FeedTiming& timing,
            const std::function<Status()>& connection,
            const std::function<void(const Status&)>& ended) {
  qm::Clock& clock = timing.ClockOrSystem();
  Duration backoff = OrDefault(timing.Backoff, std::chrono::seconds(5));
  while (!stop.stop_requested()) {
    Status res = connection();
    // A connection that ended because of the stop is not passed to ended.
    if (stop.stop_requested()) return;
    if (ended) ended(res);
    // SleepFor returns false when stop was requested during the pause.
    if (!clock.SleepFor(backoff, stop)) return;
    if (backoff < std::chrono::seconds(60)) backoff *= 2;
  }
}

}  // namespace qm::tcp
