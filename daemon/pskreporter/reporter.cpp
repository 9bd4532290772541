/*
 * Collects heard stations and sends them to the PSK Reporter collector as IPFIX messages over UDP.
 * Add deduplicates reports and queues them under mu_. Run waits an initial delay, then calls Flush
 * on each tick and once more when stopped. Flush takes the queue, the sequence number and the
 * template state under the lock. Outside the lock it dials a new UDP socket, sends the batch in
 * chunks through EncodeMessage, and records the outcome with health().
 */
#include "pskreporter/reporter.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/task.h"
#include "base/text.h"

namespace qm::pskreporter {

namespace {

// A zero or negative duration in Timing falls back to the built-in constant.
template <typename D>
D OrDefault(D d, D def) {
  return d > D::zero() ? d : def;
}

// The same call and mode within the same whole MHz count as one station. For example, 14074000 and
// 14075500 Hz both give 14.
std::string DupKey(const Report& r) {
  return r.Call + "|" + r.Mode + "|" + std::to_string(r.FreqHz / 1'000'000);
}

// A connected UDP socket; closes itself.
class UDPSocket {
 public:
  UDPSocket() = default;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;
  ~UDPSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Tries each address that getaddrinfo returns, IPv4 or IPv6, and keeps the first that connects.
  // On UDP, connect only fixes the peer, so that Send can use send. If none connects, the last
  // errno text is reported.
  Status Dial(const std::string& addr) {
    auto hp = text::SplitHostPort(addr);
    if (!hp) return std::unexpected(hp.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
      return Fail(fmt::format("dial udp {}: {}", addr, ::gai_strerror(rc)));
    }
    std::string last = "no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // SOCK_CLOEXEC keeps the socket from being inherited by programs started with exec.
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = std::strerror(errno);
        continue;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        last = std::strerror(errno);
        ::close(fd);
        continue;
      }
      fd_ = fd;
      break;
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) return Fail(fmt::format("dial udp {}: {}", addr, last));
    return Ok();
  }

  Status Send(const std::vector<uint8_t>& data) {
    // MSG_NOSIGNAL stops send from raising SIGPIPE. A count short of the datagram size is treated
    // as an error.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return Fail(fmt::format("write udp: {}", std::strerror(errno)));
    if (static_cast<size_t>(n) != data.size()) return Fail("write udp: short write");
    return Ok();
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<Reporter> New(std::string call, std::string locator, log::Logger log) {
  auto r = std::make_shared<Reporter>();
  r->Addr = text::JoinHostPort(kCollectorHost, kCollectorPort);
  r->Call = std::move(call);
  r->Locator = std::move(locator);
  r->Log = std::move(log);
  uint32_t id = 0;
  // Should the random source fail, id 0 still identifies this reporter to the collector
  // well enough: the domain only groups a reporter's own messages.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = 0;
  r->DomainID = id;
  return r;
}

void Reporter::Add(Report r) {
  std::lock_guard lock(mu_);
  const std::string key = DupKey(r);
  // A repeat within kDedupWindow of the last accepted time is dropped without refreshing that
  // time. A station heard steadily is therefore queued once per window.
  if (auto it = last_seen_.find(key); it != last_seen_.end() && r.At - it->second < kDedupWindow) {
    return;
  }
  last_seen_[key] = r.At;
  // Pruning runs only above kPruneAbove keys. It removes entries older than the window, measured
  // from this report's time.
  if (last_seen_.size() > kPruneAbove) {
    std::erase_if(last_seen_, [&](const auto& kv) { return r.At - kv.second > kDedupWindow; });
  }
  // The dedup time is already recorded here, so a report dropped for a full queue still suppresses
  // its repeats for the window.
  if (queue_.size() >= kMaxQueued) return;
  queue_.push_back(std::move(r));
}

size_t Reporter::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Reporter::Run(std::stop_token stop) {
  Clock& c = clock();
  // If this first wait returns false, Run ends with no flush at all, unlike a stop during the
  // ticker loop.
  if (!c.SleepFor(OrDefault(Timing.FirstFlush, kFirstFlush), stop)) return;
  Flush();
  Ticker ticker(c, OrDefault(Timing.FlushEvery, kFlushEvery));
  while (ticker.Wait(stop)) Flush();
  // This last flush sends whatever was queued since the last tick.
  Flush();
}

void Reporter::Flush() {
  std::vector<Report> batch;
  bool templates = false;
  uint32_t base = 0;
  const Time now = clock().Now();
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    // Templates go with each of the first kTemplateFlushes flushes, and again whenever
    // kTemplateEvery has passed since the last flush that carried them.
    templates = packets_ < kTemplateFlushes || now - last_tmpl_ > kTemplateEvery;
    if (templates) last_tmpl_ = now;
    // packets_ counts flushes, including those that turn out to send nothing.
    ++packets_;
    base = seq_;
    // The count moves on even when the sending then fails.
    seq_ += static_cast<uint32_t>(batch.size());
  }
  // With no reports and no templates due, nothing is sent, not even a receiver-only message.
  if (batch.empty() && !templates) return;

  // The socket is dialled anew on each flush, so the collector's host name is resolved each time.
  UDPSocket sock;
  if (Status st = sock.Dial(Addr); !st) {
    Log.Debug("pskreporter: dial", "err", st.error());
    health().Note(kHealthName, &st.error(), "");
    return;
  }
  const Receiver rx{Call, Locator, Antenna};
  size_t i = 0;
  do {
    // Chunks hold at most kPerMessage reports. The do-while still sends one receiver-only message
    // when the batch is empty but templates are due.
    const size_t e = std::min(i + kPerMessage, batch.size());
    std::vector<Report> chunk(batch.begin() + static_cast<ptrdiff_t>(i),
                              batch.begin() + static_cast<ptrdiff_t>(e));
    // Only the first chunk carries templates. The sequence number is base plus the end index of
    // this chunk. For example, with base 10 and 30 reports in chunks of 25, the messages carry 35
    // and 40.
    auto msg = EncodeMessage(rx, chunk, templates && i == 0, base + static_cast<uint32_t>(e),
                             DomainID, clock().Now());
    if (Status st = sock.Send(msg); !st) {
      Log.Debug("pskreporter: send", "err", st.error());
      health().Note(kHealthName, &st.error(), "");
      // A failed send ends the flush, and the unsent reports are not queued again.
      return;
    }
    i = e;
  } while (i < batch.size());
  Log.Debug("pskreporter: reported", "stations", batch.size());
  health().Notef(kHealthName, nullptr, "{} stations reported", batch.size());
}

}  // namespace qm::pskreporter
