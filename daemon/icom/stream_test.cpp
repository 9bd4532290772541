#include "icom/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "icom/rxtrack.h"
#include "icom/testutil.h"
#include "icom/udp.h"

namespace qm::icom {
namespace {

using namespace std::chrono_literals;
using testing::Hex;
using testing::HexOf;

constexpr uint32_t kLoopback = 0x7F000001;

// The radio's end of a socket pair: a plain UDP socket on 127.0.0.1 and an ephemeral port.
class Peer {
 public:
  Peer() { Open(0); }
  ~Peer() { CloseSocket(); }

  const SockAddr& addr() const { return addr_; }

  void Open(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SockAddr a = SockAddr::V4(kLoopback, port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a.ss), a.len), 0);
    addr_.len = sizeof addr_.ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_.ss), &addr_.len);
  }
  void CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Receives one datagram, remembering who sent it.
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buf(4096);
    client_.len = sizeof client_.ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_.ss),
                           &client_.len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  void Send(const Bytes& pkt, const SockAddr& to) {
    ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  }

 private:
  int fd_ = -1;
  SockAddr addr_;
  SockAddr client_;
};

struct Pair {
  Peer peer;
  std::unique_ptr<Session> s;
  SockAddr client;

  explicit Pair(Clock& clock = SystemClock(), Timings timings = {}) {
    auto conn = UDPConn::Dial(SockAddr::V4(kLoopback, 0), peer.addr(), clock);
    EXPECT_TRUE(conn) << conn.error().message();
    client = (*conn)->local();
    s = std::make_unique<Session>(std::move(*conn), 0x11110001, timings);
    s->SetRemoteSID(0x22220002);
  }

  void ToClient(const Bytes& pkt) { peer.Send(pkt, client); }
};

// A data datagram from the radio with sequence `seq`.
Bytes RadioData(uint16_t seq, uint8_t marker = 0) {
  Bytes pkt = CIVData(seq, 0x22220002, 0x11110001, 0, Hex("fe fe e0 a4 fb fd"));
  pkt.back() = marker ? marker : pkt.back();
  return pkt;
}

// ---------------------------------------------------------------------------------------
// The socket

TEST(IcomUDP, ReadDeadlineBoundsReadsButNotWrites) {
  Pair p;
  p.s->conn().SetReadDeadline(SystemClock().SteadyNow() - 1ms);
  Bytes buf(64);
  auto r = p.s->conn().Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos);

  // Clean-up datagrams must still go out after a dialogue timed out.
  p.s->Disconnect();
  auto got = p.peer.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(HexOf(*got), "10 00 00 00 05 00 00 00 11 11 00 01 22 22 00 02");
}

TEST(IcomUDP, DeadlineFollowsTheGivenClock) {
  FakeClock clock;
  Pair p(clock);
  p.s->conn().SetReadDeadline(clock.SteadyNow() + 10s);
  auto reading = std::async(std::launch::async, [&] {
    Bytes buf(64);
    return p.s->conn().Read(buf);
  });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  clock.Advance(10s);
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

TEST(IcomUDP, InterruptWakesABlockedReaderWithoutClosing) {
  Pair p;
  auto reading = std::async(std::launch::async, [&] {
    Bytes buf(64);
    return p.s->conn().Read(buf);
  });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  p.s->conn().Interrupt();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrConnClosed));
  // Writes still go, so a link that failed can still log out.
  ASSERT_TRUE(p.s->SendUntracked("x", Control(TypeDisconnect, 0, 1, 2)));
  EXPECT_TRUE(p.peer.Recv());
}

TEST(IcomUDP, PortUnreachableIsReportedAsRefused) {
  Pair p;
  p.peer.CloseSocket();
  ASSERT_TRUE(p.s->conn().Write(Control(TypeIdle, 0, 1, 2)));
  p.s->conn().SetReadDeadline(SystemClock().SteadyNow() + 2s);
  Bytes buf(64);
  auto r = p.s->conn().Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrConnRefused)) << r.error().message();
}

// ---------------------------------------------------------------------------------------
// Sending and retransmission

TEST(IcomSession, TrackedSendsCarryConsecutiveSequences) {
  Pair p;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.s->SendTracked("idle", Control(TypeIdle, 0, 0x11110001, 0x22220002)));
  }
  for (uint16_t want = 1; want <= 3; ++want) {
    auto got = p.peer.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(LE16(&(*got)[6]), want);
  }
}

// Sends `n` tracked data packets, each marked with its index in its last byte.
void SendMany(Pair& p, int n) {
  for (int i = 0; i < n; ++i) {
    Bytes pkt = CIVData(0, 0x11110001, 0x22220002, 0, Hex("fe fe a4 e0 03 fd"));
    pkt.back() = static_cast<uint8_t>(i);
    ASSERT_TRUE(p.s->SendTracked("civ", pkt));
    ASSERT_TRUE(p.peer.Recv());
  }
}

// Has the session's receive loop serve `request`, then returns what the peer got for it.
std::vector<Bytes> Serve(Pair& p, const Bytes& request) {
  p.ToClient(request);
  p.ToClient(RadioData(1000));  // something for receive() to return
  p.s->conn().SetReadDeadline(SystemClock().SteadyNow() + 2s);
  auto got = p.s->Receive();
  EXPECT_TRUE(got) << got.error().message();
  std::vector<Bytes> out;
  while (auto pkt = p.peer.Recv(100ms)) out.push_back(*pkt);
  return out;
}

TEST(IcomSession, RetransmitRequestResendsStoredOrStampsIdle) {
  Pair p;
  SendMany(p, 600);  // sequences 1 to 600

  // 400 behind the newest: still stored, sent again exactly as it went out.
  auto resent = Serve(p, Control(TypeRetransmit, 200, 0x22220002, 0x11110001));
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(LE16(&resent[0][6]), 200);
  EXPECT_EQ(resent[0].back(), 199);  // the 200th packet sent

  // 599 behind: pruned, answered with two idle packets stamped with that sequence.
  auto stamped = Serve(p, Control(TypeRetransmit, 1, 0x22220002, 0x11110001));
  ASSERT_EQ(stamped.size(), 2u);
  for (const auto& pkt : stamped) {
    EXPECT_EQ(HexOf(pkt), "10 00 00 00 00 00 01 00 11 11 00 01 22 22 00 02");
  }
  EXPECT_EQ(p.s->ResendCount(), 2);
}

TEST(IcomSession, SequenceAndStoreWrapAround) {
  Pair p;
  p.s->SetSendSeqForTest(65000);
  SendMany(p, 600);  // 65000 .. 65535, then 0 .. 63

  auto wrapped = Serve(p, Control(TypeRetransmit, 65535, 0x22220002, 0x11110001));
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].back(), static_cast<uint8_t>(535));  // the 536th packet
  auto after = Serve(p, Control(TypeRetransmit, 0, 0x22220002, 0x11110001));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].back(), static_cast<uint8_t>(536));

  // 65100 is 499 behind 63 across the wrap: kept. 65000 is 599 behind: pruned.
  auto kept = Serve(p, Control(TypeRetransmit, 65100, 0x22220002, 0x11110001));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].back(), 100);
  auto pruned = Serve(p, Control(TypeRetransmit, 65000, 0x22220002, 0x11110001));
  ASSERT_EQ(pruned.size(), 2u);
  EXPECT_EQ(pruned[0].size(), 16u);
  EXPECT_EQ(LE16(&pruned[0][6]), 65000);
}

TEST(IcomSession, RangeRequestResendsEachSequence) {
  Pair p;
  SendMany(p, 5);
  Bytes range(24, 0);
  PutHeader(range, TypeRetransmit, 0, 0x22220002, 0x11110001);
  PutLE16(&range[16], 2);
  PutLE16(&range[18], 3);
  PutLE16(&range[20], 9);
  PutLE16(&range[22], 9);
  auto got = Serve(p, range);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(LE16(&got[0][6]), 2);
  EXPECT_EQ(LE16(&got[1][6]), 3);
  EXPECT_EQ(got[2].size(), 16u);  // 9 was never sent: stamped idles
  EXPECT_EQ(LE16(&got[2][6]), 9);
}

// ---------------------------------------------------------------------------------------
// Receiving

TEST(IcomSession, PingsAreAnsweredInOrderAndRepliesOnlyMarkAlive) {
  Pair p;
  int alive = 0;
  p.s->SetOnAlive([&] { ++alive; });
  Bytes ping1 = Hex("15 00 00 00 07 00 07 00 22 22 00 02 11 11 00 01 00 01 02 03 04");
  Bytes ping2 = Hex("15 00 00 00 07 00 08 00 22 22 00 02 11 11 00 01 00 05 06 07 08");
  Bytes reply = Hex("15 00 00 00 07 00 09 00 22 22 00 02 11 11 00 01 01 00 00 00 00");
  p.ToClient(ping1);
  p.ToClient(ping2);
  p.ToClient(reply);
  p.ToClient(RadioData(5));
  p.s->conn().SetReadDeadline(SystemClock().SteadyNow() + 2s);
  auto got = p.s->Receive();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(LE16(&(*got)[6]), 5);  // the data packet, the pings were consumed
  EXPECT_EQ(alive, 3);

  auto a1 = p.peer.Recv();
  auto a2 = p.peer.Recv();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(HexOf(*a1), "15 00 00 00 07 00 07 00 11 11 00 01 22 22 00 02 01 01 02 03 04");
  EXPECT_EQ(HexOf(*a2), "15 00 00 00 07 00 08 00 11 11 00 01 22 22 00 02 01 05 06 07 08");
  EXPECT_FALSE(p.peer.Recv(50ms)) << "a reply from the radio is not answered";
}

TEST(IcomSession, IdlePacketsAreSwallowedOthersReturnedUnchanged) {
  Pair p;
  Bytes idle = Control(TypeIdle, 1, 0x22220002, 0x11110001);
  Bytes iam = Control(TypeIAmHere, 2, 0x22220002, 0x11110001);
  Bytes odd = Hex("01 02 03");  // not even a header
  p.ToClient(idle);
  p.ToClient(iam);
  p.ToClient(odd);
  p.s->conn().SetReadDeadline(SystemClock().SteadyNow() + 2s);
  auto first = p.s->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, iam);
  auto second = p.s->Receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, odd);
}

TEST(IcomSession, ReceiveCarriesOnAfterPortUnreachable) {
  Pair p;
  uint16_t port = p.peer.addr().port();
  p.peer.CloseSocket();
  ASSERT_TRUE(p.s->SendUntracked("idle", Control(TypeIdle, 0, 1, 2)));
  std::this_thread::sleep_for(20ms);  // let the ICMP report arrive
  p.peer.Open(port);
  p.ToClient(RadioData(3));
  p.s->conn().SetReadDeadline(SystemClock().SteadyNow() + 2s);
  auto got = p.s->Receive();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(LE16(&(*got)[6]), 3);
}

TEST(IcomSession, GapsAreRequestedFromTheRadio) {
  // Fake time: the gaps' age is what the test sets, however slowly a loaded machine runs it.
  FakeClock clock;
  Pair p(clock);
  p.s->conn().SetReadDeadline(clock.SteadyNow() + 10s);
  for (uint16_t seq : {10, 11, 14}) {
    p.ToClient(RadioData(seq));
    ASSERT_TRUE(p.s->Receive());
  }
  clock.Advance(31ms);
  EXPECT_FALSE(p.peer.Recv(50ms)) << "the tracker runs only when datagrams arrive";
  // The gaps are now more than 30 ms old; the next datagram sets the tracker going.
  p.ToClient(RadioData(15));
  ASSERT_TRUE(p.s->Receive());
  auto r12 = p.peer.Recv();
  auto r13 = p.peer.Recv();
  ASSERT_TRUE(r12 && r13);
  EXPECT_EQ(HexOf(*r12), "10 00 00 00 01 00 0c 00 11 11 00 01 22 22 00 02");
  EXPECT_EQ(HexOf(*r13), "10 00 00 00 01 00 0d 00 11 11 00 01 22 22 00 02");
}

TEST(IcomSession, QuietForCountsOnlyPacketsLongerThanAHeader) {
  FakeClock clock;
  Pair p(clock);
  EXPECT_TRUE(p.s->QuietFor(100ms)) << "nothing sent yet";
  ASSERT_TRUE(p.s->SendTracked("civ", CIVData(0, 1, 2, 0, Hex("fe fd"))));
  EXPECT_FALSE(p.s->QuietFor(100ms));
  clock.Advance(99ms);
  ASSERT_TRUE(p.s->SendTracked("idle", Control(TypeIdle, 0, 1, 2)));
  EXPECT_FALSE(p.s->QuietFor(100ms));
  clock.Advance(1ms);
  EXPECT_TRUE(p.s->QuietFor(100ms));
}

// ---------------------------------------------------------------------------------------
// The gap tracker on its own

struct TrackerFixture {
  FakeClock clock;
  std::vector<uint16_t> requested;
  RxTracker t{clock, [this](uint16_t s) { requested.push_back(s); }};
};

TEST(IcomRxTracker, RequestsTwiceThenGivesUp) {
  TrackerFixture f;
  for (uint16_t s : {10, 11, 14}) f.t.Observe(s);
  f.t.Pump();
  ASSERT_EQ(f.t.Missing().size(), 2u);
  EXPECT_TRUE(f.t.Missing().contains(12));
  EXPECT_TRUE(f.t.Missing().contains(13));
  EXPECT_TRUE(f.requested.empty());

  f.clock.Advance(30ms);
  f.t.Pump();
  EXPECT_TRUE(f.requested.empty()) << "due only after more than 30 ms";
  f.clock.Advance(1ms);
  f.t.Pump();
  EXPECT_EQ(f.requested, (std::vector<uint16_t>{12, 13}));

  f.clock.Advance(119ms);  // 150 ms old
  f.t.Pump();
  EXPECT_EQ(f.requested.size(), 2u);
  f.clock.Advance(1ms);
  f.t.Pump();
  EXPECT_EQ(f.requested, (std::vector<uint16_t>{12, 13, 12, 13}));

  f.clock.Advance(300ms);  // 451 ms: no third request
  f.t.Pump();
  EXPECT_EQ(f.requested.size(), 4u);
  EXPECT_EQ(f.t.Missing().size(), 2u);
  f.clock.Advance(50ms);  // 501 ms: given up
  f.t.Pump();
  EXPECT_TRUE(f.t.Missing().empty());
}

TEST(IcomRxTracker, LateArrivalsAndRestarts) {
  TrackerFixture f;
  f.t.Observe(10);
  f.t.Observe(50);  // a jump of 40: the radio restarted its numbering
  EXPECT_TRUE(f.t.Missing().empty());
  EXPECT_EQ(f.t.Next(), 51);

  f.t.Observe(53);  // 51 and 52 missing
  EXPECT_EQ(f.t.Missing().size(), 2u);
  f.t.Observe(51);  // late: no longer missing
  EXPECT_EQ(f.t.Missing().size(), 1u);
  EXPECT_TRUE(f.t.Missing().contains(52));
  f.t.Observe(8);  // older still: nothing to do
  EXPECT_EQ(f.t.Missing().size(), 1u);
  EXPECT_EQ(f.t.Next(), 54);
}

TEST(IcomRxTracker, WrapsAndKeepsAtMost32) {
  TrackerFixture f;
  f.t.Observe(65534);
  f.t.Observe(1);  // 65535 and 0 missing across the wrap
  EXPECT_EQ(f.t.Missing().size(), 2u);
  EXPECT_TRUE(f.t.Missing().contains(65535));
  EXPECT_TRUE(f.t.Missing().contains(0));

  TrackerFixture g;
  g.t.Observe(100);
  g.t.Observe(133);  // a gap of 32: entered until 32 are held
  EXPECT_EQ(g.t.Missing().size(), 32u);
  g.t.Observe(140);  // the table is full: nothing more is entered
  EXPECT_EQ(g.t.Missing().size(), 32u);
  EXPECT_EQ(g.t.Next(), 141);
}

}  // namespace
}  // namespace qm::icom
