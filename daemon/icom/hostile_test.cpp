// What the radio side may throw at the network radio code: truncated, oversized, random and
// damaged datagrams, sequence numbers anywhere in their range, floods of retransmission
// requests, and datagrams from hosts that are not the radio. Every test is seeded, so a
// failure repeats; the seed is printed with it.
//
// The radio's end of a single session is a socket on a loopback address of its own, so that
// another address of that network can play a stranger.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "icom/fakeradio.h"
#include "icom/lan.h"
#include "icom/rxtrack.h"
#include "icom/stream.h"
#include "icom/testutil.h"
#include "icom/udp.h"

namespace qm::icom {
namespace {

using namespace std::chrono_literals;
using testing::FakeRadio;
using testing::HexOf;
using testing::QuickEnv;
using testing::ReadWithin;
using testing::Stream;

using HostileRng = std::mt19937;

uint32_t HostileIP(int n) { return 0x7F000000u | static_cast<uint32_t>(n); }

// A datagram of random length and content, often shaped like one the protocol knows (a
// right length and type, a length field that lies) and sometimes a real packet cut short,
// made longer or with bytes flipped.
Bytes HostileDatagram(HostileRng& rng) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto fill = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  Bytes b;
  switch (pick(10)) {
    case 0:
      b = fill(pick(17));  // shorter than a header, or just a header
      break;
    case 1: {  // control sizes with a known type
      static const size_t sizes[] = {16, 21, 22, 24};
      b = fill(sizes[pick(4)]);
      PutLE16(&b[4], static_cast<uint16_t>(pick(8)));
      break;
    }
    case 2: {  // CI-V data whose length field may lie
      b = fill(17 + pick(120));
      if (b.size() > 16) b[16] = 0xC1;
      if (b.size() > 18) {
        static const uint16_t lens[] = {0, 1, 0xFFFF};
        uint16_t n = pick(2) ? static_cast<uint16_t>(b.size() - 21 + pick(5) - 2) : lens[pick(3)];
        PutLE16(&b[17], n);
      }
      break;
    }
    case 3: {  // receive audio whose length field may lie or be odd
      b = fill(20 + pick(700));
      if (b.size() > 23) {
        static const uint16_t lens[] = {0, 1, 3, 0xFFFE, 0xFFFF};
        uint16_t n = pick(2) ? static_cast<uint16_t>(b.size() - 24 + pick(5) - 2) : lens[pick(5)];
        PutBE16(&b[22], n);
      }
      break;
    }
    case 4: {  // retransmission ranges, near the wrap and of every width
      b = fill(24);
      PutLE16(&b[4], TypeRetransmit);
      for (size_t off : {size_t{16}, size_t{20}}) {
        uint16_t first = static_cast<uint16_t>(pick(2) ? 65535 - pick(40) : rng());
        static const uint32_t spans[] = {0, 1, 1023, 1024, 1025, 65535};
        uint32_t span = pick(2) ? spans[pick(6)] : pick(65536);
        PutLE16(&b[off], first);
        PutLE16(&b[off + 2], static_cast<uint16_t>(first + span));
      }
      break;
    }
    case 5: {  // the radio's own packet sizes with random content
      static const size_t sizes[] = {64, 80, 96, 144, 167, 168, 169, 270};
      b = fill(sizes[pick(8)]);
      break;
    }
    case 6:  // oversized: more than the receive buffer holds
      b = fill(kReceiveBufferSize + pick(600));
      break;
    case 7: {  // a real packet, then damaged
      Bytes frame = fill(1 + pick(60));
      b = pick(2) ? CIVData(static_cast<uint16_t>(rng()), 1, 2, 3, frame)
                  : AudioTX(static_cast<uint16_t>(rng()), 1, 2, 3, fill(2 * (1 + pick(100))));
      if (pick(2)) b.resize(pick(static_cast<uint32_t>(b.size())));
      for (uint32_t i = pick(4); i > 0 && !b.empty(); --i) b[pick(b.size())] ^= 0xFF;
      if (pick(3) == 0) {
        Bytes more = fill(pick(40));
        b.insert(b.end(), more.begin(), more.end());
      }
      break;
    }
    default:
      b = fill(pick(400));
      break;
  }
  return b;
}

// The sequences a range request asks for, read straight from the layout.
std::optional<std::vector<uint16_t>> HostileRangeOf(ByteView b) {
  if (b.size() != 24 || LE16(&b[4]) != TypeRetransmit) return std::nullopt;
  std::vector<uint16_t> out;
  for (size_t off : {size_t{16}, size_t{20}}) {
    uint32_t first = LE16(&b[off]);
    uint32_t span = (LE16(&b[off + 2]) + 65536u - first) % 65536u;
    if (span > 1024) continue;
    for (uint32_t i = 0; i <= span; ++i) out.push_back(static_cast<uint16_t>((first + i) % 65536u));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether the session's receive loop keeps a datagram to itself (ping, retransmission
// request, idle) rather than handing it on.
bool HostileConsumed(ByteView b) {
  if (b.size() == 21 && LE16(&b[4]) == TypePing) return true;
  if (b.size() == 16 && (LE16(&b[4]) == TypeRetransmit || LE16(&b[4]) == TypeIdle)) return true;
  return HostileRangeOf(b).has_value();
}

// ---------------------------------------------------------------------------------------
// Parsers

TEST(IcomHostile, ParsersReadOnlyWhatTheDatagramHolds) {
  const uint32_t seed = 20261213;
  HostileRng rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  int frames = 0, audio = 0, ranges = 0, caps = 0, statuses = 0;
  for (int iter = 0; iter < 8000; ++iter) {
    Bytes d = HostileDatagram(rng);
    // What a read of at most the receive buffer leaves of it.
    if (d.size() > kReceiveBufferSize) d.resize(kReceiveBufferSize);
    ByteView b(d);
    SCOPED_TRACE(::testing::Message()
                 << "iteration " << iter << ": " << HexOf(b.first(std::min<size_t>(b.size(), 32))));

    auto h = ParseHeader(b);
    ASSERT_EQ(h.has_value(), b.size() >= 16);
    if (h) {
      EXPECT_EQ(h->Len, LE32(&b[0]));
      EXPECT_EQ(h->Seq, LE16(&b[6]));
    }
    for (uint16_t t = 0; t < 8; ++t) {
      EXPECT_EQ(IsControl(b, t), b.size() == 16 && LE16(&b[4]) == t);
    }

    auto want = HostileRangeOf(b);
    auto got = ParseRetransmitRange(b);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want);
      EXPECT_LE(got->size(), 2u * 1025u);
      ++ranges;
    }

    auto frame = CIVFrameOf(b);
    bool isFrame =
        b.size() > 21 && b[16] == 0xC1 && LE16(&b[17]) != 0 && b.size() >= 21u + LE16(&b[17]);
    ASSERT_EQ(frame.has_value(), isFrame);
    if (frame) {
      EXPECT_EQ(frame->data(), b.data() + 21);
      EXPECT_EQ(frame->size(), LE16(&b[17]));
      ++frames;
    }

    auto samples = RXAudioOf(b);
    bool isAudio = b.size() > 24 && BE16(&b[22]) != 0 && BE16(&b[22]) % 2 == 0 &&
                   b.size() >= 24u + BE16(&b[22]);
    ASSERT_EQ(samples.has_value(), isAudio);
    if (samples) {
      ASSERT_EQ(samples->size(), BE16(&b[22]) / 2u);
      for (size_t i = 0; i < samples->size(); ++i) {
        ASSERT_EQ((*samples)[i], static_cast<int16_t>(LE16(&b[24 + 2 * i])));
      }
      ++audio;
    }

    auto radios = ParseCapabilities(b);
    EXPECT_EQ(radios.size(), b.size() < 168 ? 0u : (b.size() - 66) / 102);
    caps += radios.empty() ? 0 : 1;
    for (const auto& r : radios) {
      EXPECT_LE(r.Name.size(), 32u);
      EXPECT_LE(r.AudioName.size(), 32u);
      EXPECT_EQ(r.Raw.size(), 102u);
    }

    auto st = ParseStatus(b);
    if (b.size() != 80) {
      EXPECT_FALSE(st);
    } else if (st) {
      EXPECT_EQ(st->CIV, BE16(&b[66]));
      EXPECT_EQ(st->Audio, BE16(&b[70]));
      ++statuses;
    }
    EXPECT_EQ(LoginRefused(b), b.size() >= 52 && BE32(&b[48]) == 0xFFFFFFFEu);
    if (b.size() == 96) {
      EXPECT_LE(NullTerminated(b.subspan(64, 16)).size(), 16u);
    }

    auto reply = PingReply(1, 2, 3, b.size() > 17 ? b.subspan(17) : ByteView());
    ASSERT_EQ(reply.has_value(), b.size() >= 21);
    if (reply) {
      EXPECT_EQ(reply->size(), 21u);
    }
  }
  // The generator reached every kind of packet it is meant to.
  EXPECT_GT(frames, 100);
  EXPECT_GT(audio, 100);
  EXPECT_GT(ranges, 100);
  EXPECT_GT(caps, 100);
  EXPECT_GT(statuses, 100);
}

// ---------------------------------------------------------------------------------------
// The gap tracker

TEST(IcomHostile, GapTrackerStaysSmallUnderRandomSequences) {
  const uint32_t seed = 4242;
  HostileRng rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  FakeClock clock;
  std::vector<uint16_t> requested;
  RxTracker t(clock, [&](uint16_t s) { requested.push_back(s); });
  uint16_t walk = static_cast<uint16_t>(65535 - 300);  // crosses the wrap early on
  size_t total = 0;
  for (int iter = 0; iter < 50000; ++iter) {
    switch (rng() % 6) {
      case 0:
        walk = static_cast<uint16_t>(rng());  // anywhere
        break;
      case 1:
        walk = static_cast<uint16_t>(walk + 1 + rng() % 40);  // gaps near and past the limit
        break;
      case 2:
        walk = static_cast<uint16_t>(walk - rng() % 40);  // late and repeated
        break;
      case 3:
        walk = static_cast<uint16_t>(walk + 32768);  // exactly half the range away
        break;
      default:
        walk = static_cast<uint16_t>(walk + 1);
        break;
    }
    t.Observe(walk);
    ASSERT_LE(t.Missing().size(), kRxMaxMissing) << "iteration " << iter;
    clock.Advance(Duration(std::chrono::microseconds(rng() % 60000)));

    std::map<uint16_t, int> before;
    for (const auto& [s, e] : t.Missing()) before[s] = e.attempts;
    requested.clear();
    t.Pump();
    total += requested.size();
    ASSERT_LE(requested.size(), before.size()) << "iteration " << iter;
    std::set<uint16_t> once(requested.begin(), requested.end());
    ASSERT_EQ(once.size(), requested.size()) << "one request per gap and pump";
    for (uint16_t s : requested) {
      ASSERT_TRUE(before.contains(s)) << "requested " << s << " which was not missing";
      ASSERT_LT(before[s], 2) << "a third request for " << s;
    }
    SteadyTime now = clock.SteadyNow();
    for (const auto& [s, e] : t.Missing()) {
      ASSERT_LE(now - e.firstSeen, kRxGiveUpAfter) << "gap " << s << " kept past its time";
      ASSERT_LE(e.attempts, 2);
    }
  }
  EXPECT_GT(total, 1000u) << "the random walk left gaps to ask for";
}

// ---------------------------------------------------------------------------------------
// One session over a real socket

// The radio's end: a plain UDP socket on its own loopback address.
class HostilePeer {
 public:
  explicit HostilePeer(uint32_t ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SockAddr a = SockAddr::V4(ip, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0) << strerror(errno);
    addr_.len = sizeof addr_.ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_.ss), &addr_.len);
  }
  ~HostilePeer() { ::close(fd_); }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  const SockAddr& addr() const { return addr_; }

  void Send(ByteView pkt, const SockAddr& to) const {
    ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  }

  std::optional<Bytes> Recv(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buf(8192);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // Drops whatever has arrived.
  void Drain() const {
    while (Recv(0ms)) {
    }
  }

 private:
  int fd_ = -1;
  SockAddr addr_;
};

struct HostileLink {
  HostilePeer radio;
  std::unique_ptr<Session> s;
  SockAddr client;

  explicit HostileLink(int ipLast) : radio(HostileIP(ipLast)) {
    auto conn = UDPConn::Dial(SockAddr::V4(HostileIP(ipLast), 0), radio.addr(), SystemClock());
    EXPECT_TRUE(conn) << conn.error().message();
    client = (*conn)->local();
    s = std::make_unique<Session>(std::move(*conn), 0x11110001);
    s->SetRemoteSID(0x22220002);
  }

  // The next datagram the session hands on. Every wait is answered at once; the limit, set
  // afresh for each, only keeps a lost datagram from hanging the test.
  Result<Bytes> Receive() {
    s->conn().SetReadDeadline(SystemClock().SteadyNow() + 10s);
    return s->Receive();
  }

  void ToClient(ByteView pkt) const { radio.Send(pkt, client); }
};

// A datagram the session hands on, told apart by its content.
Bytes HostileMarker(uint32_t n) {
  Bytes m = CIVData(static_cast<uint16_t>(n), 0x22220002, 0x11110001, 0,
                    Bytes{0xFE, 0xFE, 0xE0, 0xA4, 0xFB, 0xFD});
  PutBE16(&m[19], static_cast<uint16_t>(n));
  return m;
}

TEST(IcomHostile, SessionHandsOnExactlyWhatItDoesNotConsume) {
  const uint32_t seed = 777;
  HostileRng rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  HostileLink p(91);
  for (uint32_t iter = 0; iter < 800; ++iter) {
    Bytes d = HostileDatagram(rng);
    Bytes seen = d;
    if (seen.size() > kReceiveBufferSize) seen.resize(kReceiveBufferSize);
    p.ToClient(d);
    Bytes marker = HostileMarker(iter);
    p.ToClient(marker);
    if (!HostileConsumed(seen)) {
      auto got = p.Receive();
      ASSERT_TRUE(got) << "iteration " << iter << ": " << got.error().message();
      ASSERT_EQ(HexOf(*got), HexOf(seen)) << "iteration " << iter;
    }
    auto got = p.Receive();
    ASSERT_TRUE(got) << "iteration " << iter << ": " << got.error().message();
    ASSERT_EQ(HexOf(*got), HexOf(marker)) << "iteration " << iter << " after " << HexOf(seen);
    p.radio.Drain();
  }
}

TEST(IcomHostile, PingRequestsAreAnsweredWhateverTheirContent) {
  const uint32_t seed = 99;
  HostileRng rng(seed);
  HostileLink p(92);
  for (int iter = 0; iter < 200; ++iter) {
    Bytes ping(21);
    for (auto& x : ping) x = static_cast<uint8_t>(rng());
    PutLE16(&ping[4], TypePing);
    ping[16] = 0;
    p.ToClient(ping);
    p.ToClient(HostileMarker(static_cast<uint32_t>(iter)));
    ASSERT_TRUE(p.Receive());
    auto reply = p.radio.Recv(2s);
    ASSERT_TRUE(reply) << "iteration " << iter;
    ASSERT_EQ(reply->size(), 21u);
    EXPECT_EQ(LE16(&(*reply)[6]), LE16(&ping[6]));
    EXPECT_EQ((*reply)[16], 1);
    EXPECT_EQ(HexOf(ByteView(*reply).subspan(17)), HexOf(ByteView(ping).subspan(17)));
    p.radio.Drain();
  }
}

// Each tracked send is stored for retransmission; the store keeps the newest 513 however the
// numbering wraps, and a request for an older one is answered with a stamped idle packet.
TEST(IcomHostile, RetransmissionStoreAnswersOnlyTheLastPacketsAcrossTheWrap) {
  const uint32_t seed = 31337;
  HostileRng rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  HostileLink p(93);
  uint16_t start = static_cast<uint16_t>(65536 - 700 + rng() % 400);
  p.s->SetSendSeqForTest(start);
  const int sent = 1500;
  for (int i = 0; i < sent; ++i) {
    Bytes pkt = CIVData(0, 0x11110001, 0x22220002, static_cast<uint16_t>(i), Bytes{0xFE});
    ASSERT_TRUE(p.s->SendTracked("civ", pkt));
    if (i % 100 == 99) p.radio.Drain();
  }
  p.radio.Drain();
  uint16_t last = static_cast<uint16_t>(start + sent - 1);
  for (int iter = 0; iter < 80; ++iter) {
    int back = static_cast<int>(rng() % 1100);
    if (iter < 4) back = 511 + iter;  // the edge of the store
    uint16_t want = static_cast<uint16_t>(last - back);
    p.ToClient(Control(TypeRetransmit, want, 0x22220002, 0x11110001));
    p.ToClient(HostileMarker(static_cast<uint32_t>(iter)));
    ASSERT_TRUE(p.Receive());
    auto got = p.radio.Recv(2s);
    ASSERT_TRUE(got) << "back " << back;
    EXPECT_EQ(LE16(&(*got)[6]), want) << "back " << back;
    if (back <= kResendWindow) {
      ASSERT_EQ(got->size(), 22u) << "back " << back << ": the stored packet";
      EXPECT_EQ(BE16(&(*got)[19]), static_cast<uint16_t>(sent - 1 - back));
    } else {
      EXPECT_TRUE(IsControl(*got, TypeIdle)) << "back " << back << ": " << HexOf(*got);
      auto second = p.radio.Recv(2s);
      ASSERT_TRUE(second);
      EXPECT_EQ(HexOf(*second), HexOf(*got));
    }
    p.radio.Drain();
  }
  EXPECT_EQ(p.s->ResendCount(), 80);
}

TEST(IcomHostile, WidestRangeRequestsAreServedAndReceivingGoesOn) {
  HostileLink p(94);
  for (uint16_t first : {uint16_t{65000}, uint16_t{0}, uint16_t{64512}}) {
    Bytes req(24);
    PutHeader(req, TypeRetransmit, 0, 0x22220002, 0x11110001);
    PutLE16(&req[16], first);
    PutLE16(&req[18], static_cast<uint16_t>(first + 1024));
    PutLE16(&req[20], static_cast<uint16_t>(first + 2000));
    PutLE16(&req[22], static_cast<uint16_t>(first + 3024));
    p.ToClient(req);
  }
  p.ToClient(HostileMarker(1));
  auto got = p.Receive();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(HexOf(*got), HexOf(HostileMarker(1)));
  EXPECT_EQ(p.s->ResendCount(), 3 * 2 * 1025);
}

// ---------------------------------------------------------------------------------------
// Strangers

TEST(IcomHostile, DatagramsFromOtherHostsOrPortsNeverReachTheSession) {
  HostileLink p(95);
  HostilePeer otherHost(HostileIP(96));
  HostilePeer otherPort(HostileIP(95));  // the radio's address, another port
  Bytes forged = HostileMarker(7);
  Bytes ping = PingRequest(5, 0x22220002, 0x11110001);
  Bytes retransmit = Control(TypeRetransmit, 1, 0x22220002, 0x11110001);
  for (const HostilePeer* stranger : {&otherHost, &otherPort}) {
    stranger->Send(forged, p.client);
    stranger->Send(ping, p.client);
    stranger->Send(retransmit, p.client);
  }
  ASSERT_TRUE(p.s->SendTracked("civ", HostileMarker(9)));
  p.radio.Drain();
  Bytes real = HostileMarker(8);
  p.ToClient(real);
  auto got = p.Receive();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(HexOf(*got), HexOf(real));
  EXPECT_EQ(p.s->ResendCount(), 0) << "a stranger's retransmission request was served";

  // Nothing else is waiting, and nobody was answered.
  p.s->conn().SetReadDeadline(SystemClock().SteadyNow() + 100ms);
  auto more = p.s->Receive();
  ASSERT_FALSE(more) << HexOf(*more);
  EXPECT_TRUE(Is(more.error(), ErrTimeout)) << more.error().message();
  EXPECT_FALSE(otherHost.Recv(0ms));
  EXPECT_FALSE(otherPort.Recv(0ms));
}

// ---------------------------------------------------------------------------------------
// The whole link

TEST(IcomHostile, LinkPassesOnlyRealFramesAndAudioThroughJunk) {
  const uint32_t seed = 1234;
  HostileRng rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  FakeClock clock;  // keeps the keepalives and the gap requests still
  FakeRadio radio;
  LANOptions opts;
  opts.AudioRate = 16000;
  opts.Timeout = 2s;
  auto dialed = DialLANWith(radio.host(), "user", "secret", kClientName, opts,
                            QuickEnv(radio, 200ms, 0ms, &clock));
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto link = *dialed;
  auto audioQueue = link->AudioFrames();
  ASSERT_NE(audioQueue, nullptr);

  auto randomBytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };

  for (int batch = 0; batch < 25; ++batch) {
    Bytes wantStream;
    std::vector<std::vector<int16_t>> wantAudio;
    // Fewer datagrams per batch than either queue holds, so none is dropped for room.
    for (int i = 0; i < 30; ++i) {
      Bytes junk = HostileDatagram(rng);
      if (junk.size() > kReceiveBufferSize) junk.resize(kReceiveBufferSize);
      switch (rng() % 4) {
        case 0: {
          radio.SendRaw(Stream::kCIV, junk);
          if (!HostileConsumed(junk)) {
            if (auto f = CIVFrameOf(junk))
              wantStream.insert(wantStream.end(), f->begin(), f->end());
          }
          break;
        }
        case 1: {
          radio.SendRaw(Stream::kAudio, junk);
          if (!HostileConsumed(junk)) {
            if (auto s = RXAudioOf(junk)) wantAudio.push_back(*s);
          }
          break;
        }
        case 2: {
          // Status packets that neither refuse nor drop the session are ignored.
          if (junk.size() == SizeStatus) junk[48] = 0x12;
          radio.SendRaw(Stream::kControl, junk);
          break;
        }
        default: {
          Bytes frame = randomBytes(1 + rng() % 300);
          radio.SendCIV(frame);
          wantStream.insert(wantStream.end(), frame.begin(), frame.end());
          std::vector<int16_t> samples(1 + rng() % 320);
          for (auto& s : samples) s = static_cast<int16_t>(rng());
          radio.SendAudio(samples);
          wantAudio.push_back(samples);
          break;
        }
      }
    }
    // Reads in pieces of any size put the frames back together in order.
    Bytes gotStream;
    while (gotStream.size() < wantStream.size()) {
      Bytes buf(1 + rng() % 64);
      auto n = ReadWithin(*link, buf);
      ASSERT_TRUE(n) << n.error().message();
      gotStream.insert(gotStream.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    ASSERT_EQ(HexOf(gotStream), HexOf(wantStream)) << "batch " << batch;
    for (size_t i = 0; i < wantAudio.size(); ++i) {
      auto f = audioQueue->Recv({}, 5s);
      ASSERT_TRUE(f) << "batch " << batch << ", audio " << i;
      ASSERT_EQ(f->samples, wantAudio[i]) << "batch " << batch << ", audio " << i;
      EXPECT_EQ(f->rate, 16000);
    }
  }
  EXPECT_FALSE(link->Failure()) << link->Failure()->message();
  EXPECT_TRUE(link->Close());
}

}  // namespace
}  // namespace qm::icom
