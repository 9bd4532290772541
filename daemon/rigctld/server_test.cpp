// The bridge over a fake radio: what each line answers and which radio operations it calls,
// the shared transmit key with its keepalive, the ways a connection ends, and listening.
#include "rigctld/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/process.h"
#include "base/tcp.h"
#include "rigctld/testclient.h"
#include "testing/wait.h"

namespace qm::rigctld {
namespace {

using namespace std::chrono_literals;
using qm::testing::Eventually;
using testing::Client;
using testing::ListenOnFreePort;

// Records every operation as a line of text; operations named in `refuse` fail.
class FakeRadio : public Radio {
 public:
  void KeepalivePTT(const std::string& holder) override {
    std::lock_guard lock(mu_);
    keepalives_.push_back(holder);
  }
  Status KeyPTT(const std::string& holder) override {
    std::function<void()> gate;
    {
      std::lock_guard lock(mu_);
      gate = key_gate_;
    }
    if (gate) gate();
    Status st = record("KeyPTT " + holder, "KeyPTT");
    // As the session does, a key it takes shows in the snapshot at once.
    if (st) setTransmitting(true);
    return st;
  }
  Status SetDataMode(bool on) override {
    return record(fmt::format("SetDataMode {}", on), "SetDataMode");
  }
  Status SetFreq(uint64_t hz) override { return record(fmt::format("SetFreq {}", hz), "SetFreq"); }
  Status SetMode(std::string_view name, uint8_t filter) override {
    return record(fmt::format("SetMode {} {}", name, filter), "SetMode");
  }
  Status SetSplit(bool on) override { return record(fmt::format("SetSplit {}", on), "SetSplit"); }
  rigctld::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    return snap_;
  }
  Status UnkeyPTT(const std::string& holder) override {
    Status st = record("UnkeyPTT " + holder, "UnkeyPTT");
    if (st) setTransmitting(false);
    return st;
  }

  // Test side.
  // The session lets the key go on its own (its longest transmission ran out).
  void DropKey() { setTransmitting(false); }
  void SetSnapshot(rigctld::Snapshot s) {
    std::lock_guard lock(mu_);
    snap_ = std::move(s);
  }
  void Refuse(std::set<std::string> ops) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(ops);
  }
  // Refuses the next `n` keys, then takes them again.
  void RefuseKeys(int n) {
    std::lock_guard lock(mu_);
    refuse_keys_ = n;
  }
  // Runs before every KeyPTT is recorded, outside the fake's lock.
  void GateKeys(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    key_gate_ = std::move(gate);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  int Count(std::string_view call) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  std::vector<std::string> Keepalives() const {
    std::lock_guard lock(mu_);
    return keepalives_;
  }

 private:
  void setTransmitting(bool on) {
    std::lock_guard lock(mu_);
    snap_.Transmitting = on;
  }
  Status record(std::string call, const std::string& op) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (refuse_.contains(op)) return Fail("state: refused");
    if (op == "KeyPTT" && refuse_keys_ > 0) {
      --refuse_keys_;
      return Fail("state: refused");
    }
    return Ok();
  }

  mutable std::mutex mu_;
  rigctld::Snapshot snap_;
  std::set<std::string> refuse_;
  int refuse_keys_ = 0;
  std::function<void()> key_gate_;
  std::vector<std::string> calls_;
  std::vector<std::string> keepalives_;
};

struct Bridge {
  explicit Bridge(Clock& clock = SystemClock())
      : radio(std::make_shared<FakeRadio>()),
        server(std::make_unique<Server>(radio, log::Logger({sink}, log::Level::kDebug), clock)) {
    port = ListenOnFreePort(*server);
  }
  int Logged(std::string_view needle) const {
    int n = 0;
    for (const auto& l : sink->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeRadio> radio;
  std::unique_ptr<Server> server;
  int port = 0;
};

rigctld::Snapshot Tuned() {
  rigctld::Snapshot s;
  s.FreqHz = 14074000;
  s.Mode = "USB";
  s.SubFreqHz = 7074000;
  return s;
}

// Each line with the reply it gets and the radio operations it calls, over one connection.
TEST(BridgeReplies, LineReplyTable) {
  struct Case {
    std::function<void(rigctld::Snapshot&)> state;  // the radio's state before the line
    std::string line;
    std::string reply;
    std::vector<std::string> calls;
  };
  auto none = [](rigctld::Snapshot&) {};
  const std::vector<Case> cases = {
      {none, "f", "14074000\n", {}},
      {none, "\\get_freq", "14074000\n", {}},
      {none, "F 7150000.5", "RPRT 0\n", {"SetFreq 7150000"}},
      {none, "\\set_freq 7074000.000000", "RPRT 0\n", {"SetFreq 7074000"}},
      {none, "F 0", "RPRT -1\n", {}},
      {none, "F -1", "RPRT -1\n", {}},
      {none, "F abc", "RPRT -1\n", {}},
      {none, "F", "RPRT -1\n", {}},
      {none, "F NaN", "RPRT -1\n", {}},
      {none, "F inf", "RPRT -9\n", {}},
      {none, "F 1e20", "RPRT -9\n", {}},
      {none, "F 18446744073709551616", "RPRT -9\n", {}},
      {none, "M PKTUSB 3000", "RPRT 0\n", {"SetMode USB 0", "SetDataMode true"}},
      {none, "M USB", "RPRT 0\n", {"SetMode USB 0", "SetDataMode false"}},
      {none, "\\set_mode CWR 500", "RPRT 0\n", {"SetMode CW-R 0", "SetDataMode false"}},
      {none, "M WFM 15000", "RPRT -1\n", {}},
      {none, "M", "RPRT -1\n", {}},
      {none, "m", "USB\n2400\n", {}},
      {[](auto& s) { s.DataMode = true; }, "m", "PKTUSB\n2400\n", {}},
      {[](auto& s) { s.DataMode = true, s.FilterWidthHz = 3000; }, "m", "PKTUSB\n3000\n", {}},
      {[](auto& s) { s.Mode = "CW-R", s.FilterWidthHz = 500; }, "\\get_mode", "CWR\n500\n", {}},
      {none, "s", "0\nVFOB\n", {}},
      {[](auto& s) { s.Split = true; }, "\\get_split_vfo", "1\nVFOB\n", {}},
      {none, "S 1 VFOB", "RPRT 0\n", {"SetSplit true"}},
      {none, "\\set_split_vfo 0 VFOA", "RPRT 0\n", {"SetSplit false"}},
      {none, "S", "RPRT -1\n", {}},
      {none, "i", "7074000\n", {}},
      {none, "t", "0\n", {}},
      {[](auto& s) { s.Transmitting = true; }, "\\get_ptt", "1\n", {}},
      {none, "T", "RPRT -1\n", {}},
      {none, "v", "VFOA\n", {}},
      {none, "\\get_vfo", "VFOA\n", {}},
      {none, "V VFOB", "RPRT 0\n", {}},
      {none, "_", "Quillmoor\n", {}},
      {none, "\\get_info", "Quillmoor\n", {}},
      {none, "\\chk_vfo", "0\n", {}},
      {none, "\\get_lock_mode", "0\n", {}},
      {none, "\\get_powerstat", "1\n", {}},
      {none, "\\set_powerstat 0", "RPRT 0\n", {}},
      {none, "X", "RPRT -11\n", {}},
      {none, "+f", "RPRT -11\n", {}},
      {none, "get_freq", "RPRT -11\n", {}},
      {none, "\\set_level AF 0.5", "RPRT -11\n", {}},
      {none, "  f  extra fields  ", "14074000\n", {}},
  };
  Bridge b;
  ASSERT_NE(b.port, 0);
  Client c(b.port);
  ASSERT_TRUE(c.Connected());
  for (const Case& k : cases) {
    rigctld::Snapshot s = Tuned();
    k.state(s);
    b.radio->SetSnapshot(s);
    int lines = static_cast<int>(std::count(k.reply.begin(), k.reply.end(), '\n'));
    EXPECT_EQ(c.Ask(k.line, lines), k.reply) << k.line;
    EXPECT_EQ(b.radio->TakeCalls(), k.calls) << k.line;
  }
}

TEST(BridgeReplies, DumpStateIsTheCapabilitiesReply) {
  Bridge b;
  Client c(b.port);
  std::string got = c.Ask("\\dump_state", 25);
  EXPECT_EQ(got, DumpState());
  // Nothing more follows: the next reply is the next command's.
  EXPECT_EQ(c.Ask("v"), "VFOA\n");
}

TEST(BridgeReplies, BlankLinesAndCarriageReturnsAreNotAnswered) {
  Bridge b;
  Client c(b.port);
  ASSERT_TRUE(c.Send("\n   \r\n\t\nf\r\n"));
  // The blank lines get nothing: the first reply is the frequency's.
  EXPECT_EQ(c.Line(), "0");
  EXPECT_EQ(c.Ask("v"), "VFOA\n");
}

TEST(BridgeReplies, SessionRefusalsAnswerRejected) {
  struct Case {
    std::set<std::string> refuse;
    std::string line;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"SetFreq"}, "F 123", {"SetFreq 123"}},
      // A refused mode skips the data-mode switch.
      {{"SetMode"}, "M PKTUSB 3000", {"SetMode USB 0"}},
      {{"SetDataMode"}, "M PKTLSB", {"SetMode LSB 0", "SetDataMode true"}},
      {{"SetSplit"}, "S 1 VFOB", {"SetSplit true"}},
      {{"KeyPTT"}, "T 1", {"KeyPTT rigctld"}},
  };
  for (const Case& k : cases) {
    Bridge b;
    b.radio->Refuse(k.refuse);
    Client c(b.port);
    EXPECT_EQ(c.Ask(k.line), "RPRT -9\n") << k.line;
    EXPECT_EQ(b.radio->Calls(), k.calls) << k.line;
  }
}

TEST(BridgeConnection, QuitEndsTheConnectionWithoutAReply) {
  for (const char* quit : {"q", "\\quit", "  q  "}) {
    Bridge b;
    Client c(b.port);
    EXPECT_EQ(c.Ask("v"), "VFOA\n");
    ASSERT_TRUE(c.Send(std::string(quit) + "\n"));
    std::string got;
    EXPECT_TRUE(c.ClosedByPeer(&got)) << quit;
    EXPECT_EQ(got, "") << quit;
  }
}

TEST(BridgeConnection, AnOverlongLineEndsTheConnection) {
  Bridge b;
  Client c(b.port);
  // At the limit a line is still read (the padding is trimmed away)...
  EXPECT_EQ(c.Ask("v" + std::string(kMaxLine - 1, ' ')), "VFOA\n");
  // ...one byte more ends the connection, unanswered, even before its line feed arrives.
  // (The bridge may close while this is still being written.)
  (void)c.Send("T 1" + std::string(kMaxLine, ' '));
  std::string got;
  EXPECT_TRUE(c.ClosedByPeer(&got));
  EXPECT_EQ(got, "");
  EXPECT_EQ(b.radio->Count("KeyPTT rigctld"), 0);
}

// A web page can make a browser post to the bridge's port; the request's lines must close the
// connection before a body line such as "T 1" is read as a command.
TEST(BridgeConnection, HTTPRequestsAreClosedAtOnceWithoutKeying) {
  const char* requests[] = {
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
      "\r\nT 1\n",
      "GET / HTTP/1.0\r\n\r\nT 1\r\n",
      // A request whose first line was lost or split still carries headers.
      "Host: 127.0.0.1:4532\r\n\r\nT 1\r\n",
      "content-type:text/plain\nT 1\n",
  };
  for (const char* req : requests) {
    Bridge b;
    Client c(b.port);
    ASSERT_TRUE(c.Send(req));
    std::string got;
    EXPECT_TRUE(c.ClosedByPeer(&got)) << req;
    EXPECT_EQ(got, "") << req;
    EXPECT_EQ(b.radio->Count("KeyPTT rigctld"), 0) << req;
    EXPECT_EQ(b.Logged("rigctld: closed a connection that sent an HTTP request"), 1);
  }
  // A request line arriving after real commands closes the connection just the same.
  Bridge b;
  Client c(b.port);
  EXPECT_EQ(c.Ask("f"), "0\n");
  ASSERT_TRUE(c.Send("PUT /x HTTP/1.1\nT 1\n"));
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(b.radio->Count("KeyPTT rigctld"), 0);
}

TEST(BridgeKey, KeysOnceAndUnkeys) {
  Bridge b;
  Client c(b.port);
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(c.Ask("\\set_ptt 1"), "RPRT 0\n");
  EXPECT_EQ(b.radio->TakeCalls(), std::vector<std::string>{"KeyPTT rigctld"});
  EXPECT_EQ(c.Ask("T 0"), "RPRT 0\n");
  EXPECT_EQ(c.Ask("T 0"), "RPRT 0\n");
  EXPECT_EQ(b.radio->TakeCalls(), std::vector<std::string>{"UnkeyPTT rigctld"});
  // Any argument but "0" keys (Hamlib's PTT with data or mic input).
  EXPECT_EQ(c.Ask("T 2"), "RPRT 0\n");
  EXPECT_EQ(b.radio->TakeCalls(), std::vector<std::string>{"KeyPTT rigctld"});
}

// A key the session dropped on its own (the longest transmission ran out) is not held any
// more: the next key request asks the session again instead of answering success for a
// transmitter that is off.
TEST(BridgeKey, AKeyTheSessionDroppedIsAskedForAgain) {
  Bridge b;
  Client c(b.port);
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(c.Ask("t"), "1\n");
  b.radio->DropKey();
  EXPECT_EQ(c.Ask("t"), "0\n");
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(b.radio->TakeCalls(), (std::vector<std::string>{"KeyPTT rigctld", "KeyPTT rigctld"}));
  EXPECT_EQ(c.Ask("t"), "1\n");
  // Refused this time: the answer says so, and nothing is recorded as keyed.
  b.radio->DropKey();
  b.radio->Refuse({"KeyPTT"});
  EXPECT_EQ(c.Ask("T 1"), "RPRT -9\n");
  EXPECT_EQ(c.Ask("T 0"), "RPRT 0\n");
  EXPECT_EQ(b.radio->TakeCalls(), std::vector<std::string>{"KeyPTT rigctld"});
}

// A key the session refused was not taken: the next request asks the session again, and
// nothing renews a key the bridge does not hold.
TEST(BridgeKey, ARefusedKeyIsNotRecordedAsKeyed) {
  FakeClock clock;
  Bridge b(clock);
  Client c(b.port);
  b.radio->Refuse({"KeyPTT"});
  EXPECT_EQ(c.Ask("T 1"), "RPRT -9\n");
  for (int i = 0; i < 5; ++i) {
    clock.BlockUntilWaiters(1);
    clock.Advance(kKeepaliveInterval);
  }
  // T 0 has no key to give back.
  EXPECT_EQ(c.Ask("T 0"), "RPRT 0\n");
  b.radio->Refuse({});
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(b.radio->TakeCalls(), (std::vector<std::string>{"KeyPTT rigctld", "KeyPTT rigctld"}));
  EXPECT_TRUE(b.radio->Keepalives().empty());
}

// Key requests from several clients at once reach the session once: a request that arrives
// while another is with the session waits for its outcome instead of judging by a state that
// is about to change.
TEST(BridgeKey, ConcurrentKeysReachTheSessionOnce) {
  Bridge b;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  b.radio->GateKeys([&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
  });
  Client first(b.port);
  ASSERT_TRUE(first.Send("T 1\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == 1; }));
  }
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<Client>(b.port));
    ASSERT_TRUE(others.back()->Send("T 1\n"));
  }
  // Give the others' requests a moment to arrive and pass a wrong check, were there one: none
  // is answered while the first is with the session.
  others.back()->SetLimit(300ms);
  EXPECT_EQ(others.back()->Line(), std::nullopt);
  others.back()->SetLimit(5s);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(arrived, 1) << "a second key went to the session while the first was under way";
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.Line(), "RPRT 0");
  for (auto& o : others) EXPECT_EQ(o->Line(), "RPRT 0");
  EXPECT_EQ(b.radio->Count("KeyPTT rigctld"), 1);
}

// The same, with the first key refused: the waiting requests then ask the session themselves,
// and one of them gets the key.
TEST(BridgeKey, RequestsWaitingOnARefusedKeyAskAgain) {
  Bridge b;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  b.radio->RefuseKeys(1);
  b.radio->GateKeys([&] {
    std::unique_lock lock(mu);
    if (++arrived == 1) {
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return open; });
    }
  });
  Client first(b.port), second(b.port);
  ASSERT_TRUE(first.Send("T 1\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == 1; }));
  }
  ASSERT_TRUE(second.Send("T 1\nv\n"));
  // It waits behind the first: no answer yet.
  second.SetLimit(300ms);
  EXPECT_EQ(second.Line(), std::nullopt);
  second.SetLimit(5s);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.Line(), "RPRT -9");
  EXPECT_EQ(second.Line(), "RPRT 0");
  EXPECT_EQ(second.Line(), "VFOA");
  EXPECT_EQ(b.radio->Count("KeyPTT rigctld"), 2);
}

TEST(BridgeKey, KeepaliveRenewsOnlyWhileKeyed) {
  FakeClock clock;
  Bridge b(clock);
  Client c(b.port);
  // One keepalive period. A tick the task had not yet taken when the next came is taken late
  // (at most one is ever pending), so the counts below allow for one renewal more.
  auto tick = [&] {
    clock.BlockUntilWaiters(1);
    clock.Advance(kKeepaliveInterval);
  };
  tick();
  tick();
  EXPECT_TRUE(b.radio->Keepalives().empty()) << "renewed a key it does not hold";
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  for (int i = 1; i <= 3; ++i) {
    tick();
    EXPECT_TRUE(Eventually([&] { return b.radio->Keepalives().size() >= size_t(i); }, 10s))
        << "renewal " << i;
  }
  for (const std::string& h : b.radio->Keepalives()) EXPECT_EQ(h, "rigctld");
  EXPECT_EQ(c.Ask("T 0"), "RPRT 0\n");
  // A renewal already under way when the key went may still land; none after it.
  const size_t at_unkey = b.radio->Keepalives().size();
  for (int i = 0; i < 4; ++i) tick();
  clock.BlockUntilWaiters(1);
  EXPECT_LE(b.radio->Keepalives().size(), at_unkey + 1) << "renewed after the unkey";
}

TEST(BridgeKey, AClientThatKeysAndGoesAwayUnkeys) {
  Bridge b;
  {
    Client c(b.port);
    EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  }
  EXPECT_TRUE(Eventually([&] { return b.radio->Count("UnkeyPTT rigctld") == 1; }, 10s));
  // And the bridge no longer counts itself keyed: a new key reaches the session.
  Client again(b.port);
  EXPECT_EQ(again.Ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(b.radio->Count("KeyPTT rigctld"), 2);
}

// The key is one for the whole bridge: any connection that ends releases it.
TEST(BridgeKey, AnotherClientLeavingReleasesTheKey) {
  Bridge b;
  Client keyer(b.port);
  auto other = std::make_unique<Client>(b.port);
  EXPECT_EQ(other->Ask("f"), "0\n");
  EXPECT_EQ(keyer.Ask("T 1"), "RPRT 0\n");
  other.reset();
  EXPECT_TRUE(Eventually([&] { return b.radio->Count("UnkeyPTT rigctld") == 1; }, 10s));
  EXPECT_EQ(keyer.Ask("t"), "0\n");  // the keyer's connection itself goes on
}

TEST(BridgeListen, PortZeroClosesTheListenerAndUnkeys) {
  Bridge b;
  ASSERT_NE(b.port, 0);
  EXPECT_EQ(b.server->Addr(), "127.0.0.1:" + std::to_string(b.port));
  EXPECT_EQ(b.Logged("msg=\"rigctld bridge listening\" addr=127.0.0.1:" + std::to_string(b.port)),
            1);
  Client c(b.port);
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  ASSERT_TRUE(b.server->Listen(0));
  // Done by the time Listen returns.
  EXPECT_EQ(b.radio->Count("UnkeyPTT rigctld"), 1);
  EXPECT_EQ(b.server->Addr(), "");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_FALSE(Client(b.port, 2s).Connected()) << "still listening";
  // Off stays off, and quietly.
  EXPECT_TRUE(b.server->Listen(-1));
  EXPECT_EQ(b.radio->Count("UnkeyPTT rigctld"), 1);
}

TEST(BridgeListen, MovingToAnotherPort) {
  Bridge b;
  Client old_client(b.port);
  EXPECT_EQ(old_client.Ask("T 1"), "RPRT 0\n");
  int old_port = b.port;
  int port = ListenOnFreePort(*b.server);
  ASSERT_NE(port, 0);
  EXPECT_EQ(b.radio->Count("UnkeyPTT rigctld"), 1);
  EXPECT_TRUE(old_client.ClosedByPeer());
  EXPECT_FALSE(Client(old_port, 2s).Connected());
  Client c(port);
  EXPECT_EQ(c.Ask("T 1"), "RPRT 0\n");
  EXPECT_EQ(b.radio->Count("KeyPTT rigctld"), 2);
  // The same port again works too: a new listener replaces the old one on it.
  ASSERT_TRUE(b.server->Listen(port));
  Client same(port);
  EXPECT_EQ(same.Ask("v"), "VFOA\n");
}

TEST(BridgeListen, ABusyPortLeavesTheBridgeOff) {
  auto holder = tcp::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(holder);
  std::string addr = (*holder)->Addr();
  int busy = std::stoi(addr.substr(addr.rfind(':') + 1));
  Bridge b;
  Status st = b.server->Listen(busy);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rigctld: listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(b.server->Addr(), "");
  EXPECT_FALSE(Client(b.port, 2s).Connected()) << "the previous listener was left running";
  EXPECT_NE(ListenOnFreePort(*b.server), 0);
}

// Hamlib's own network client against the bridge: what it sends on opening and for each
// command reaches the radio as the right operation.
TEST(BridgeWithRigctl, HamlibsClientDrivesTheRadio) {
  Bridge b;
  ASSERT_NE(b.port, 0);
  rigctld::Snapshot s = Tuned();
  s.DataMode = true;
  s.FilterWidthHz = 3000;
  s.Split = true;
  b.radio->SetSnapshot(s);
  auto rigctl = [&](std::vector<std::string> cmds) { return testing::Rigctl(b.port, cmds); };
  // Opening asks for the VFO, the frequency, split, the mode and the power state.
  EXPECT_EQ(rigctl({"f", "m", "s", "t", "v"}), "14074000\nPKTUSB\n3000\n1\nVFOB\n0\nVFOA\n");
  EXPECT_TRUE(b.radio->TakeCalls().empty()) << "reading changed the radio";

  std::string got =
      rigctl({"F", "7074000", "M", "PKTUSB", "3000", "S", "0", "VFOA", "V", "VFOA", "T", "1"});
  EXPECT_EQ(got, "");
  // Ending the run ends the connection, which gives the key back.
  EXPECT_EQ(b.radio->TakeCalls(),
            (std::vector<std::string>{"SetFreq 7074000", "SetMode USB 0", "SetDataMode true",
                                      "SetSplit false", "KeyPTT rigctld", "UnkeyPTT rigctld"}))
      << got;

  // A refusal reaches the program as an error.
  b.radio->Refuse({"SetFreq"});
  std::string refused = rigctl({"F", "7150000"});
  EXPECT_NE(refused.find("set_freq: error"), std::string::npos) << refused;
}

}  // namespace
}  // namespace qm::rigctld
