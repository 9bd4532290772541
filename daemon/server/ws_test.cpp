// The live channel end to end: a real listener on a free loopback port, the whole request
// chain and a radio session, driven by a real WebSocket client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "server/httpd.h"
#include "server/testutil.h"
#include "server/wsclient.h"
#include "state/snapshot.h"
#include "testing/wait.h"
#include "transport/mock.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::HarnessOptions;
using testing::WsClient;
using testing::WsClientOptions;

// Exercises the live WebSocket channel end to end: a real HTTP listener on a free loopback port
// serves a test Harness's handler chain, and a real WebSocket client dials it. Live owns the
// listener, its serving thread and, when asked, a second thread running the radio session against
// the mock transport; its helpers dial, say hello and turn spectator links on. Tests cover the
// opening burst, origin and login checks, command parsing and errors, connection and message
// limits, spectator links and radio frames. The last group uses Upgrading, a bare listener that
// upgrades every request, to test one connection's writer under a slow, stuck or shut-down peer.
constexpr Duration kWait = 10s;

// The handler chain of a Harness served on a free loopback port. With `radio` the session runs
// against the simulated radio, with transmit allowed.
class Live {
 public:
  // With radio set, the caller's configure_session is wrapped, not replaced: the mock settings are
  // applied first and the caller's hook runs after them, so a test can still change fields such as
  // PTTKeepalive. The old hook is copied into the lambda before o.configure_session is
  // overwritten; capturing the field itself would make the new hook call itself.
  explicit Live(HarnessOptions o = {}, bool radio = false) {
    if (radio) {
      auto configure = o.configure_session;
      o.configure_session = [configure](state::Config& c) {
        c.Kind = "mock";
        c.AllowTX = true;
        // Each dial builds a fresh mock transport with a 16000 Hz audio rate, which the audio
        // frame test later reads back from the frame header.
        c.Dial = [](std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
          transport::MockConfig mc;
          mc.AudioRate = 16000;
          return std::shared_ptr<transport::Transport>(transport::NewMockWith(mc));
        };
        if (configure) configure(c);
      };
    }
    h = std::make_unique<Harness>(std::move(o));
    // Port 0 asks the system for any free port; the real one is read back from the server right
    // after.
    auto srv = HttpServer::Listen("127.0.0.1:0", h->handler);
    EXPECT_TRUE(srv.has_value());
    server = std::move(*srv);
    port = server->Port();
    serving = std::jthread([this] {
      // Serve ends when the server is closed at the end of the test; nothing is lost.
      server->Serve().IgnoreError();
    });
    // Without radio no runner thread is started, so runner stays empty and the destructor has to
    // check it before joining.
    if (radio) {
      runner = std::jthread([this](std::stop_token stop) {
        // Run's outcome after a stop says nothing the tests look at.
        h->session->Run(stop).IgnoreError();
      });
    }
  }

  // Order matters: Serve only returns once the server is closed, so joining serving before Close
  // would block forever. The session is stopped after the listener is gone.
  ~Live() {
    server->Close();
    serving.join();
    runner.request_stop();
    if (runner.joinable()) runner.join();
  }

  // On failure this records a test failure carrying the dial error's message and returns nullptr,
  // so callers must check the pointer; the error is only read when the dial failed.
  std::unique_ptr<WsClient> Dial(std::string target = "/api/ws", WsClientOptions o = {}) {
    auto c = WsClient::Dial(port, target, std::move(o));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // Connects, says hello and gives the connection's holder id.
  std::pair<std::unique_ptr<WsClient>, std::string> Operator(const std::string& name) {
    // Returns a null client and an empty id when the dial fails or no helloAck arrives within
    // kWait. ReadType passes over the opening burst and any other messages until the answer
    // arrives.
    auto c = Dial();
    if (!c) return {nullptr, ""};
    EXPECT_TRUE(c->SendText(json::Dump(json::Json{{"type", "hello"}, {"name", name}})));
    auto ack = c->ReadType("helloAck", kWait);
    EXPECT_TRUE(ack.has_value());
    return {std::move(c), ack ? (*ack)["id"].get<std::string>() : ""};
  }

  // Turns spectator links on and gives the key.
  std::string EnableSpectators() {
    // The answer's path has the form "/spectate?key=<key>"; cutting that prefix's length leaves
    // only the key, which callers append to "/api/ws?key=".
    Response w = h->Do("POST", "/api/spectate", R"({"action":"enable"})");
    EXPECT_EQ(w.status, 200) << w.body;
    auto j = json::Parse(w.body);
    std::string path = (*j)["path"];
    return path.substr(std::string("/spectate?key=").size());
  }

  std::unique_ptr<Harness> h;
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::jthread serving;
  std::jthread runner;
};

std::string Cmd(json::Json j) { return json::Dump(j); }

// The "error" text of the next error message, or "" when none comes in time.
std::string NextError(WsClient& c, Duration limit = kWait) {
  // An empty string stands for no error within the limit, so a test comparing to an expected text
  // also fails when nothing came.
  auto e = c.ReadType("error", limit);
  return e ? (*e)["error"].get<std::string>() : "";
}

// A state without an "operators" field lists nobody. Entries missing "id" or "name" compare as "",
// so they match only an empty id or name.
bool HasOperator(const json::Json& st, const std::string& id, const std::string& name) {
  if (!st.contains("operators")) return false;
  for (const auto& op : st["operators"]) {
    if (op.value("id", "") == id && op.value("name", "") == name) return true;
  }
  return false;
}

// --- Opening, burst and hello ---

TEST(LiveChannel, OperatorBurstThenHelloAckListsTheOperator) {
  // A frequency and one preset are set before anyone connects, so the burst must carry them rather
  // than later change messages.
  Live live;
  ASSERT_TRUE(live.h->session->SetFreq(14074000).has_value());
  ASSERT_TRUE(live.h->session->AddPreset("calling").has_value());
  auto c = live.Dial();
  ASSERT_TRUE(c);
  std::vector<std::string> types;
  // Exactly three text messages are read, and their types must come in the order state, presets,
  // macros; a binary message here fails the test.
  for (int i = 0; i < 3; ++i) {
    auto m = c->Read(kWait);
    ASSERT_TRUE(m.has_value());
    ASSERT_FALSE(m->binary);
    auto j = json::Parse(m->data);
    ASSERT_TRUE(j.has_value());
    types.push_back((*j)["type"]);
    if (types.back() == "presets") {
      ASSERT_EQ((*j)["presets"].size(), 1u);
      EXPECT_EQ((*j)["presets"][0]["name"], "calling");
    }
    if (types.back() == "macros") {
      EXPECT_TRUE((*j)["macros"].is_array());
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"state", "presets", "macros"}));

  ASSERT_TRUE(c->SendText(Cmd({{"type", "hello"}, {"name", "Alice"}})));
  // The state that lists Alice is published before her answer is sent, and the two leave on
  // different tasks: it may come before the answer or after it.
  std::string id;
  std::vector<json::Json> states;
  bool listed = false;
  // States are kept even before the id is known, because a listing state can arrive ahead of the
  // answer; once the id is in hand every kept state is checked again on each pass.
  SteadyTime deadline = std::chrono::steady_clock::now() + kWait;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    auto m = c->Read(kWait);
    ASSERT_TRUE(m.has_value());
    if (m->binary) continue;
    auto j = json::Parse(m->data);
    ASSERT_TRUE(j.has_value());
    if ((*j)["type"] == "helloAck") {
      ASSERT_TRUE(id.empty()) << "a second answer to one hello";
      id = (*j)["id"];
      // The holder id the server hands out is 16 characters long.
      EXPECT_EQ(id.size(), 16u);
    } else if ((*j)["type"] == "state") {
      states.push_back((*j)["state"]);
    }
    if (id.empty()) continue;
    for (const auto& st : states) listed = listed || HasOperator(st, id, "Alice");
  }
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(listed);
  EXPECT_TRUE(live.h->logs->Contains("client connected"));
}

TEST(LiveChannel, ClosedConnectionLeavesTheOperatorList) {
  Live live;
  auto [a, a_id] = live.Operator("Alice");
  auto [b, b_id] = live.Operator("Bob");
  ASSERT_TRUE(a && b);
  // Bob's states listing Alice may all have come before his answer, and been passed over with
  // it; the session's own snapshot says she is listed.
  auto now = json::Parse(state::EncodeState(live.h->session->Snapshot()));
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(HasOperator(*now, a_id, "Alice"));
  // Drop ends the first client's connection; the second client then has to see a state without the
  // first operator but still with itself.
  a->Drop();
  EXPECT_TRUE(b->WaitState(
      [&](const json::Json& st) {
        return !HasOperator(st, a_id, "Alice") && HasOperator(st, b_id, "Bob");
      },
      kWait));
  EXPECT_TRUE(qm::testing::Eventually([&] { return live.h->logs->Contains("client disconnected"); },
                                      kWait));
}

TEST(LiveChannel, OriginMustNameTheHost) {
  struct Case {
    const char* name;
    bool dev;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;  // HTTP status of a refusal, 0 for an accepted handshake
  };
  std::vector<Case> cases = {
      {"foreign", false, {{"Origin", "http://evil.example"}}, 403},
      {"null origin", false, {{"Origin", "null"}}, 403},
      {"same host", false, {{"Origin", "http://127.0.0.1:PORT"}}, 0},
      {"no origin", false, {}, 0},
      {"foreign in development", true, {{"Origin", "http://evil.example"}}, 0},
  };
  // tc is taken by non-const reference so the PORT placeholder can be replaced in place, since the
  // real port is only known once this case's Live is listening.
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HarnessOptions o;
    // Each case gets its own listener so the development flag can differ between cases. In
    // development mode a foreign Origin is let through, while a "null" Origin is refused outside
    // it; a missing Origin is accepted.
    o.configure = [dev = tc.dev](Options& opts) { opts.Dev = dev; };
    Live live(o);
    for (auto& [k, v] : tc.headers) {
      if (auto at = v.find("PORT"); at != std::string::npos) {
        v.replace(at, 4, std::to_string(live.port));
      }
    }
    int status = -1;
    WsClientOptions wo;
    wo.headers = tc.headers;
    // status receives the HTTP status of a refused handshake; the refusals here expect 403 and the
    // server logs "websocket accept failed".
    auto c = WsClient::Dial(live.port, "/api/ws", wo, &status);
    if (tc.want == 0) {
      ASSERT_TRUE(c.has_value()) << c.error().message();
      EXPECT_TRUE((*c)->ReadType("state", kWait).has_value());
    } else {
      EXPECT_FALSE(c.has_value());
      EXPECT_EQ(status, tc.want);
      EXPECT_TRUE(live.h->logs->Contains("websocket accept failed"));
    }
  }
}

TEST(LiveChannel, PlainRequestIsNotUpgraded) {
  Live live;
  // A plain GET without upgrade headers, sent straight to the handler, is answered 426 rather than
  // being handled as a channel.
  Response w = live.h->Do("GET", "/api/ws");
  EXPECT_EQ(w.status, 426);
  EXPECT_TRUE(live.h->logs->Contains("websocket accept failed"));
}

// --- Commands ---

TEST(LiveChannel, MalformedAndUnknownCommandsKeepTheConnection) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  struct Case {
    std::string text;
    std::string want;
  };
  // Each case is sent on the same connection: wrong value types, a fractional or negative number,
  // a number given as a string, text that is not JSON and a JSON array all give "malformed
  // command"; an unknown or wrongly capitalised type gives "unknown command:" followed by the
  // type.
  std::vector<Case> cases = {
      {R"({"type":"setMode","mode":"USB","filter":300})", "malformed command"},
      {R"({"type":"setFilterWidth","value":-1})", "malformed command"},
      {R"({"type":"setFreq","hz":1.5})", "malformed command"},
      {R"({"type":"setSplit","on":1})", "malformed command"},
      {R"({"type":"setFreq","hz":"7074000"})", "malformed command"},
      {"definitely not json", "malformed command"},
      {R"([1,2,3])", "malformed command"},
      {R"({"type":"tuneTheMoon"})", "unknown command: tuneTheMoon"},
      {R"({"type":"SetFreq","hz":7074000})", "unknown command: SetFreq"},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(c->SendText(tc.text));
    EXPECT_EQ(NextError(*c), tc.want) << tc.text;
  }
  // A malformed number never reached the radio as some other number.
  EXPECT_NE(live.h->session->Snapshot().FreqHz, 1u);
  // After nine refusals the same connection still answers a hello, showing that none of them
  // closed it.
  ASSERT_TRUE(c->SendText(Cmd({{"type", "hello"}, {"name", "still here"}})));
  EXPECT_TRUE(c->ReadType("helloAck", kWait).has_value());
  EXPECT_FALSE(c->Closed());
}

TEST(LiveChannel, SetFreqTunesNotesAndAnswersNothing) {
  Live live;
  auto [a, a_id] = live.Operator("Alice");
  auto [b, b_id] = live.Operator("Bob");
  ASSERT_TRUE(a && b);
  // The frequency announcement is formatted in MHz with four decimals: 14074000 Hz becomes
  // "14.0740 MHz".
  ASSERT_TRUE(a->SendText(Cmd({{"type", "setFreq"}, {"hz", 14074000}})));
  auto st = b->WaitState(
      [](const json::Json& s) {
        return s.value("freqHz", uint64_t{0}) == 14074000 &&
               s.value("lastAction", "") == "Alice tuned to 14.0740 MHz";
      },
      kWait);
  EXPECT_TRUE(st.has_value());
  // The sender's own answer is the snapshot: an unknown command sent next is the first error.
  ASSERT_TRUE(a->SendText(Cmd({{"type", "marker"}})));
  EXPECT_EQ(NextError(*a), "unknown command: marker");
}

TEST(LiveChannel, OperationErrorsGoBackAndLowBytesAreCut) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  // 258 is cut to its low byte, filter index 2, which is accepted; 100 is refused whole.
  ASSERT_TRUE(c->SendText(Cmd({{"type", "setFilterWidth"}, {"value", 258}})));
  ASSERT_TRUE(c->SendText(Cmd({{"type", "setFilterWidth"}, {"value", 100}})));
  EXPECT_EQ(NextError(*c), "state: filter width index 100 out of range (0 to 99)");
  // Without the radio option the session's AllowTX is never set to true, so keying is refused with
  // ErrTXDisabled.
  ASSERT_TRUE(c->SendText(Cmd({{"type", "ptt"}, {"on", true}})));
  EXPECT_EQ(NextError(*c), std::string(state::ErrTXDisabled.text));
  // Without the FT8 station, what can fail says so and the rest does nothing.
  ASSERT_TRUE(c->SendText(Cmd({{"type", "ft8Halt"}})));
  ASSERT_TRUE(c->SendText(Cmd({{"type", "ft8CQ"}, {"text", "odd"}})));
  EXPECT_EQ(NextError(*c), std::string(ErrNoFT8.text));
  EXPECT_TRUE(live.h->logs->Contains("command rejected"));
}

// Stands in for the FT8 station and records each call as one formatted line. Commands are carried
// out on the server's threads while the test reads the list, so both Note and Calls take the
// mutex, and Calls returns a copy.
class FakeFT8 : public FT8Commands {
 public:
  void SetFT8Monitor(bool on, std::string_view protocol) override {
    Note(fmt::format("monitor {} {}", on, protocol));
  }
  Status StartFT8CQ(std::string_view slot, std::string_view modifier) override {
    Note(fmt::format("cq {} {}", slot, modifier));
    return Ok();
  }
  // Fails on purpose so the last command sent produces an error, which tells the test all earlier
  // commands have already been handled.
  Status SendFT8Free(std::string_view text, std::string_view slot) override {
    Note(fmt::format("free {} {}", text, slot));
    return Fail("ft8: message does not fit");
  }
  Status EngageFT8(std::string_view text, int64_t parity, int64_t snr, double audio_hz,
                   bool force) override {
    Note(fmt::format("engage {} {} {} {} {}", text, parity, snr, audio_hz, force));
    return Ok();
  }
  void HaltFT8() override { Note("halt"); }
  void ClearFT8Decodes() override { Note("clear"); }
  void SetFT8Hound(bool on) override { Note(fmt::format("hound {}", on)); }
  void SetFT8TxLane(int64_t hz) override { Note(fmt::format("lane {}", hz)); }
  void SetFT8TxAtten(double db) override { Note(fmt::format("atten {}", db)); }
  void SetFT8TxEnabled(bool on) override { Note(fmt::format("txEnabled {}", on)); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(LiveChannel, FT8CommandsReachTheFT8Station) {
  auto ft8 = std::make_shared<FakeFT8>();
  HarnessOptions o;
  o.configure = [ft8](Options& opts) { opts.FT8 = ft8; };
  Live live(o);
  auto c = live.Dial();
  ASSERT_TRUE(c);
  // The fields map onto the call arguments: for ft8CQ "text" is the slot and "call" the modifier;
  // for ft8Engage "id", "offset", "value" and "on" are parity, snr, audio_hz and force; "mode" is
  // the protocol for monitoring and the slot for ft8Free.
  for (const json::Json& j : std::vector<json::Json>{
           {{"type", "setFT8Monitor"}, {"on", true}, {"mode", "FT4"}},
           {{"type", "ft8CQ"}, {"text", "even"}, {"call", "POTA"}},
           {{"type", "ft8Engage"},
            {"text", "K1ABC W1AW FN42"},
            {"id", 1},
            {"offset", -12},
            {"value", 1500},
            {"on", true}},
           {{"type", "ft8Hound"}, {"on", true}},
           {{"type", "ft8TxLane"}, {"value", 1200}},
           {{"type", "ft8TxAtten"}, {"fvalue", 2.5}},
           {{"type", "ft8TxEnabled"}, {"on", false}},
           {{"type", "ft8Clear"}},
           {{"type", "ft8Halt"}},
           {{"type", "ft8Free"}, {"text", "TNX 73"}, {"mode", "odd"}},
       }) {
    ASSERT_TRUE(c->SendText(json::Dump(j)));
  }
  // Only ft8Free fails, and it was sent last, so once its error arrives every call before it has
  // been recorded.
  EXPECT_EQ(NextError(*c), "ft8: message does not fit");
  // fmt prints bools as true or false and the whole-number double 1500 as "1500", which is why the
  // engage line reads "1 -12 1500 true".
  EXPECT_EQ(ft8->Calls(), (std::vector<std::string>{
                              "monitor true FT4",
                              "cq even POTA",
                              "engage K1ABC W1AW FN42 1 -12 1500 true",
                              "hound true",
                              "lane 1200",
                              "atten 2.5",
                              "txEnabled false",
                              "clear",
                              "halt",
                              "free TNX 73 odd",
                          }));
}

TEST(LiveChannel, ClientNoteIsLoggedEscapedAndCut) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  // The note holds a line break, embedded quotes and 300 'x' bytes, so it is longer than the
  // 200-byte cut.
  std::string note = "hello\nlevel=ERROR msg=\"forged\" " + std::string(300, 'x');
  ASSERT_TRUE(c->SendText(Cmd({{"type", "clientNote"}, {"text", note}})));
  // The marker's error is a sync point: once it arrives, the note sent before it has been logged.
  ASSERT_TRUE(c->SendText(Cmd({{"type", "marker"}})));
  ASSERT_EQ(NextError(*c), "unknown command: marker");
  std::string line;
  // The last log line containing "client note" is used.
  for (const std::string& l : live.h->logs->Lines()) {
    if (l.find("client note") != std::string::npos) line = l;
  }
  ASSERT_FALSE(line.empty());
  // One line: the note's line break and quotes are escaped, not written.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_NE(line.find(R"(note="hello\nlevel=ERROR msg=\"forged\" x)"), std::string::npos) << line;
  // The first 200 bytes of the text only.
  size_t xs = std::count(line.begin(), line.end(), 'x');
  // Worked count: the prefix before the x's is 31 bytes, so a 200-byte cut keeps 169 'x' bytes,
  // assuming no other 'x' appears on the line.
  EXPECT_EQ(xs, 200 - std::string("hello\nlevel=ERROR msg=\"forged\" ").size());
}

// --- Limits ---

TEST(LiveChannel, MessageOverTheLimitCloses1009) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  // At the limit a message is read (and answered as the command it is not).
  ASSERT_TRUE(c->SendText(std::string(65536, ' ')));
  EXPECT_EQ(NextError(*c), "malformed command");
  // One byte more ends the connection.
  c->SendText(std::string(65537, ' ')).IgnoreError();  // the server may close mid-message
  EXPECT_EQ(c->WaitClosed(kWait), std::optional<uint16_t>(1009));
}

TEST(LiveChannel, ThirtyThirdConnectionIsRefused1013) {
  Live live;
  std::vector<std::unique_ptr<WsClient>> open;
  // Each connection waits for its first state, so every slot up to state::kMaxSubscribers is
  // surely held before the extra one is dialed.
  for (size_t i = 0; i < state::kMaxSubscribers; ++i) {
    auto c = live.Dial();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ReadType("state", kWait).has_value()) << i;
    open.push_back(std::move(c));
  }
  // The extra connection completes its handshake and is then closed with 1013 and the reason "too
  // many clients", not refused at the HTTP level.
  auto extra = live.Dial();
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->WaitClosed(kWait), std::optional<uint16_t>(1013));
  EXPECT_EQ(extra->CloseReason(), "too many clients");
  // A slot freed is a slot taken again.
  open.back()->Drop();
  open.pop_back();
  // Freeing the slot is noticed asynchronously, so the new dial is retried until one gets a state
  // and stays open.
  EXPECT_TRUE(qm::testing::Eventually(
      [&] {
        auto again = live.Dial();
        return again && again->ReadType("state", 2s).has_value() && !again->Closed();
      },
      kWait));
}

TEST(LiveChannel, RandomSourceFailureRefusesAndIdsAreNeverShared) {
  {
    HarnessOptions o;
    o.configure = [](Options& opts) {
      // A random source that always fails makes the handshake itself fail with 500.
      opts.Random = [](std::span<uint8_t>) -> Status { return Fail("entropy gone"); };
    };
    Live live(o);
    int status = 0;
    auto c = WsClient::Dial(live.port, "/api/ws", {}, &status);
    EXPECT_FALSE(c.has_value());
    EXPECT_EQ(status, 500);
  }
  {
    HarnessOptions o;
    o.configure = [](Options& opts) {
      // Filling every buffer with the same byte makes each draw identical, so a second connection
      // would get the first's id; it is refused with 500 instead of sharing it.
      opts.Random = [](std::span<uint8_t> b) -> Status {
        std::fill(b.begin(), b.end(), 7);
        return Ok();
      };
    };
    Live live(o);
    auto [first, id] = live.Operator("Alice");
    ASSERT_TRUE(first);
    int status = 0;
    auto second = WsClient::Dial(live.port, "/api/ws", {}, &status);
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(status, 500);
    // The first keeps its id and its connection.
    ASSERT_TRUE(first->SendText(Cmd({{"type", "hello"}, {"name", "Alice"}})));
    auto ack = first->ReadType("helloAck", kWait);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ((*ack)["id"], id);
  }
}

// --- Spectators ---

TEST(Spectators, NoBurstListsButLaterOnes) {
  Live live;
  ASSERT_TRUE(live.h->session->SetFreq(14074000).has_value());
  ASSERT_TRUE(live.h->session->AddPreset("before").has_value());
  // Spectators are enabled after the preset is added, and the spectator connects before the
  // operator, so the only later list change is the operator's addPreset.
  std::string key = live.EnableSpectators();
  auto s = live.Dial("/api/ws?key=" + key);
  ASSERT_TRUE(s);
  auto [op, id] = live.Operator("Alice");
  ASSERT_TRUE(op);
  ASSERT_TRUE(op->SendText(Cmd({{"type", "addPreset"}, {"name", "after"}})));
  std::vector<std::string> lists;
  json::Json presets;
  SteadyTime deadline = std::chrono::steady_clock::now() + kWait;
  // The parse result is used unchecked; the loop stops at the first presets message or at the
  // deadline.
  while (presets.is_null() && std::chrono::steady_clock::now() < deadline) {
    auto m = s->Read(1s);
    if (!m || m->binary) continue;
    auto j = json::Parse(m->data);
    std::string type = (*j)["type"];
    if (type == "presets" || type == "macros") lists.push_back(type);
    if (type == "presets") presets = (*j)["presets"];
  }
  // The first list the spectator sees is the change, not a burst.
  ASSERT_EQ(lists, std::vector<std::string>{"presets"});
  // Two presets are expected: the one added before spectators were enabled and the operator's new
  // one.
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_TRUE(live.h->logs->Contains("role=spectator"));
}

TEST(Spectators, MessagesHaveNoEffect) {
  Live live({}, /*radio=*/true);
  std::string key = live.EnableSpectators();
  auto s = live.Dial("/api/ws?key=" + key);
  ASSERT_TRUE(s);
  // Waiting until the mock radio has connected and reported a frequency gives a non-zero baseline
  // for the frequency check.
  ASSERT_TRUE(qm::testing::Eventually(
      [&] {
        state::State st = live.h->session->Snapshot();
        return st.Connected && st.FreqHz != 0;
      },
      kWait));
  uint64_t freq = live.h->session->Snapshot().FreqHz;
  ASSERT_TRUE(s->SendText(Cmd({{"type", "hello"}, {"name", "Mallory"}})));
  ASSERT_TRUE(s->SendText(Cmd({{"type", "ptt"}, {"on", true}})));
  ASSERT_TRUE(s->SendText(Cmd({{"type", "setFreq"}, {"hz", freq + 1000}})));
  ASSERT_TRUE(s->SendText("not json"));
  // A binary message is sent too, so text and binary input from a spectator are both covered.
  std::string tx_audio = "\x03";
  tx_audio += std::string(640, '\x10');
  ASSERT_TRUE(s->SendBinary(tx_audio));
  // Give the discarding reader time to have acted, had it acted.
  std::this_thread::sleep_for(500ms);
  state::State st = live.h->session->Snapshot();
  EXPECT_FALSE(st.TXKeyed);
  EXPECT_EQ(st.FreqHz, freq);
  // The spectator's hello must not list it as an operator; an absent list and an empty one both
  // pass.
  EXPECT_TRUE(!st.Operators || st.Operators->empty());
  // Spectator input is dropped silently: no error reply comes and the connection stays open.
  EXPECT_FALSE(s->ReadType("error", 200ms).has_value());
  EXPECT_FALSE(s->Closed());
}

TEST(Spectators, ReplacedOrSwitchedOffKeyClosesAtOnce) {
  // Each action gets a fresh Live and key, so the second case does not depend on the first.
  for (const char* action : {"regenerate", "disable"}) {
    SCOPED_TRACE(action);
    Live live;
    std::string key = live.EnableSpectators();
    auto s = live.Dial("/api/ws?key=" + key);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->ReadType("state", kWait).has_value());
    auto [op, id] = live.Operator("Alice");
    ASSERT_TRUE(op);
    Response w =
        live.h->Do("POST", "/api/spectate", std::string(R"({"action":")") + action + R"("})");
    ASSERT_EQ(w.status, 200) << w.body;
    // Either action closes the open spectator connection without waiting for it to send anything.
    EXPECT_TRUE(s->WaitClosed(kWait).has_value());
    // The operator stays.
    ASSERT_TRUE(op->SendText(Cmd({{"type", "marker"}})));
    EXPECT_EQ(NextError(*op), "unknown command: marker");
  }
}

TEST(Spectators, KeepSlotsForOperators) {
  Live live;
  std::string key = live.EnableSpectators();
  std::vector<std::unique_ptr<WsClient>> open;
  // kMaxSpectators spectators fill their own quota; one more is closed with 1013 even though the
  // total is below state::kMaxSubscribers.
  for (size_t i = 0; i < kMaxSpectators; ++i) {
    auto s = live.Dial("/api/ws?key=" + key);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->ReadType("state", kWait).has_value());
    open.push_back(std::move(s));
  }
  auto extra = live.Dial("/api/ws?key=" + key);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->WaitClosed(kWait), std::optional<uint16_t>(1013));
  // The slots left between the spectator quota and state::kMaxSubscribers must still be open to
  // operators.
  for (size_t i = kMaxSpectators; i < state::kMaxSubscribers; ++i) {
    auto [op, id] = live.Operator("op" + std::to_string(i));
    ASSERT_TRUE(op) << i;
    open.push_back(std::move(op));
  }
}

TEST(Spectators, SharingEndpoint) {
  Live live;
  Response w = live.h->Do("GET", "/api/spectate");
  ASSERT_EQ(w.status, 200);
  // Before any change sharing is off and the path is empty; every answer body ends with a newline.
  EXPECT_EQ(w.body, "{\"enabled\":false,\"path\":\"\"}\n");

  std::string key = live.EnableSpectators();
  // The key is 40 lowercase hexadecimal characters.
  EXPECT_EQ(key.size(), 40u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Disabling keeps the key, so the path is still returned with enabled false, and enabling again
  // gives the same key back; only regenerate changes it.
  w = live.h->Do("POST", "/api/spectate", R"({"action":"disable"})");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"enabled\":false,\"path\":\"/spectate?key=" + key + "\"}\n");
  EXPECT_EQ(live.EnableSpectators(), key);
  w = live.h->Do("POST", "/api/spectate", R"({"action":"regenerate"})");
  ASSERT_EQ(w.status, 200);
  auto j = json::Parse(w.body);
  EXPECT_EQ((*j)["enabled"], true);
  EXPECT_NE((*j)["path"], "/spectate?key=" + key);
  EXPECT_TRUE(live.h->logs->Contains("spectate sharing changed"));

  struct Case {
    std::string method;
    std::string body;
    int status;
    std::string want;
  };
  // An unknown action gets its own message; broken JSON, a non-string action and an oversized body
  // all give "could not read the request"; any method other than GET or POST is answered 405.
  std::vector<Case> cases = {
      {"POST", R"({"action":"share"})", 400,
       R"({"error":"action must be enable, disable or regenerate"})"},
      {"POST", "{", 400, R"({"error":"could not read the request"})"},
      {"POST", R"({"action":7})", 400, R"({"error":"could not read the request"})"},
      {"POST", R"({"action":")" + std::string(5000, 'a') + R"("})", 400,
       R"({"error":"could not read the request"})"},
      {"DELETE", "", 405, R"({"error":"method not allowed"})"},
  };
  for (const Case& tc : cases) {
    Response r = live.h->Do(tc.method, "/api/spectate", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, tc.want + "\n");
  }

  // With no store the sharing endpoint answers 501.
  HarnessOptions none;
  none.with_store = false;
  Live bare(none);
  Response r = bare.h->Do("GET", "/api/spectate");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, R"({"error":"no database, so no sharing"})"
                    "\n");
}

TEST(Spectators, KeyOpensTheChannelWithoutALogin) {
  Live live;
  std::string key = live.EnableSpectators();
  // With a password set, a dial without a key and one with a wrong key of the same length are both
  // refused 401, while the shared key opens the channel without logging in.
  live.h->SetPassword("correct horse");
  int status = 0;
  auto anon = WsClient::Dial(live.port, "/api/ws", {}, &status);
  EXPECT_FALSE(anon.has_value());
  EXPECT_EQ(status, 401);
  auto wrong = WsClient::Dial(live.port, "/api/ws?key=" + std::string(40, '0'), {}, &status);
  EXPECT_FALSE(wrong.has_value());
  EXPECT_EQ(status, 401);
  auto s = live.Dial("/api/ws?key=" + key);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ReadType("state", kWait).has_value());
}

// --- The radio ---

TEST(LiveRadio, ScopeAndAudioFramesArrive) {
  Live live({}, /*radio=*/true);
  auto c = live.Dial();
  ASSERT_TRUE(c);
  bool sweep = false, audio = false;
  SteadyTime deadline = std::chrono::steady_clock::now() + kWait;
  while (!(sweep && audio) && std::chrono::steady_clock::now() < deadline) {
    auto m = c->Read(1s);
    if (!m || !m->binary) continue;
    // The first byte of each binary message tells the frame kind; the length checks keep the
    // header reads within the message.
    const auto* b = reinterpret_cast<const uint8_t*>(m->data.data());
    if (b[0] == kFrameSweep && m->data.size() >= kSweepHeaderLen) {
      // Sweep frames carry their point count as a little-endian 16-bit value in bytes 23 and 24,
      // and the message is the header plus one byte per point.
      size_t n = b[23] | (b[24] << 8);
      EXPECT_EQ(m->data.size(), kSweepHeaderLen + n);
      EXPECT_GT(n, 0u);
      sweep = true;
    }
    if (b[0] == kFrameAudio && m->data.size() >= kAudioHeaderLen) {
      // Audio frames carry a little-endian 32-bit rate in bytes 5 to 8 and a 16-bit sample count
      // in bytes 9 and 10; at two bytes per sample, 320 samples make a message 640 bytes longer
      // than the header.
      size_t n = b[9] | (b[10] << 8);
      uint32_t rate = b[5] | (b[6] << 8) | (b[7] << 16) | (uint32_t{b[8]} << 24);
      EXPECT_EQ(m->data.size(), kAudioHeaderLen + 2 * n);
      EXPECT_EQ(rate, 16000u);
      audio = true;
    }
  }
  EXPECT_TRUE(sweep);
  EXPECT_TRUE(audio);
}

TEST(LiveRadio, ClosingTheHoldersSocketUnkeys) {
  // A keepalive window far longer than the test: only the connection's end can unkey.
  HarnessOptions o;
  // Ten minutes is far longer than kWait, so an unkey seen within the test cannot come from the
  // keepalive running out.
  o.configure_session = [](state::Config& c) { c.PTTKeepalive = 10min; };
  Live live(o, /*radio=*/true);
  auto [a, id] = live.Operator("Alice");
  auto [b, b_id] = live.Operator("Bob");
  ASSERT_TRUE(a && b);
  // Keying needs the radio to be connected, so the test waits for it before sending ptt.
  ASSERT_TRUE(
      qm::testing::Eventually([&] { return live.h->session->Snapshot().Connected; }, kWait));
  ASSERT_TRUE(a->SendText(Cmd({{"type", "ptt"}, {"on", true}})));
  ASSERT_TRUE(a->WaitState([](const json::Json& s) { return s.value("txKeyed", false); }, kWait));
  // Another operator cannot take it meanwhile.
  ASSERT_TRUE(b->SendText(Cmd({{"type", "ptt"}, {"on", true}})));
  EXPECT_EQ(NextError(*b), std::string(state::ErrPTTHeld.text));
  a->Drop();
  // The second operator sees the unkeyed state only after the keyer's connection is dropped.
  EXPECT_TRUE(b->WaitState([](const json::Json& s) { return !s.value("txKeyed", true); }, kWait));
  EXPECT_TRUE(qm::testing::Eventually([&] { return live.h->logs->Contains("client disconnected"); },
                                      kWait));
}

// --- The writer of one connection ---

// A listener whose one handler upgrades every request and hands the connection to `run`.
class Upgrading {
 public:
  // Each request's handler sets w.upgrade and returns; the server then completes the handshake and
  // calls run with the connection, or with nullptr if the handshake failed or shut-down came
  // first. write_timeout sets that connection's write time limit.
  explicit Upgrading(std::function<void(std::shared_ptr<WebSocket>)> run,
                     Duration write_timeout = 5s) {
    auto srv = HttpServer::Listen("127.0.0.1:0", [run, write_timeout](Request&, Response& w) {
      auto up = std::make_shared<WebSocketUpgrade>();
      up->write_timeout = write_timeout;
      // A handshake that failed, or was overtaken by a shut-down, is handed over as none.
      up->run = [run](Result<std::shared_ptr<WebSocket>> ws) { run(ws ? *ws : nullptr); };
      w.upgrade = up;
    });
    EXPECT_TRUE(srv.has_value());
    server = std::move(*srv);
    serving = std::jthread([this] {
      // Ends with the test; nothing is lost.
      server->Serve().IgnoreError();
    });
  }
  ~Upgrading() {
    server->Close();
    serving.join();
  }
  std::unique_ptr<HttpServer> server;
  std::jthread serving;
};

// Wraps text in the shared, immutable string form that WebSocket::Send takes.
std::shared_ptr<const std::string> Text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// The client does not read until everything is queued. 400 binary frames of 64 KiB plus a
// six-digit index overflow what the connection will hold, so frames are dropped, older kLatest
// states are replaced, and kControl answers must all survive. Answers are sent for i = 0, 50, ...,
// 350, eight in all.
TEST(WebSocketWriter, SlowReaderLosesFramesAndOldSnapshotsButNoAnswers) {
  std::atomic<bool> queued{false};
  constexpr int kFrames = 400;
  Upgrading srv([&](std::shared_ptr<WebSocket> ws) {
    ASSERT_TRUE(ws);
    std::string big(64 * 1024, 'f');
    for (int i = 0; i < kFrames; ++i) {
      ws->Send(Text(fmt::format("{:06d}", i) + big), true, WsSendClass::kFrame);
      ws->Send(Text(fmt::format("state {}", i)), false, WsSendClass::kLatest);
      if (i % 50 == 0) ws->Send(Text(fmt::format("answer {}", i)), false, WsSendClass::kControl);
    }
    ws->Send(Text("end"), false, WsSendClass::kControl);
    queued = true;
    while (!ws->Ended()) std::this_thread::sleep_for(10ms);
  });
  WsClientOptions o;
  o.read = false;
  auto c = WsClient::Dial(srv.server->Port(), "/", o);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(qm::testing::Eventually([&] { return queued.load(); }, kWait));
  (*c)->StartReading();
  std::vector<int> frames, states, answers;
  for (;;) {
    auto m = (*c)->Read(kWait);
    ASSERT_TRUE(m.has_value());
    if (m->binary) {
      // Binary frames start with their zero-padded index, such as "000399" for the last.
      frames.push_back(std::stoi(m->data.substr(0, 6)));
    } else if (m->data.starts_with("state ")) {
      states.push_back(std::stoi(m->data.substr(6)));
    } else if (m->data.starts_with("answer ")) {
      answers.push_back(std::stoi(m->data.substr(7)));
    } else {
      ASSERT_EQ(m->data, "end");
      break;
    }
  }
  // Frames were dropped, the newest kept, and the order held.
  EXPECT_LT(frames.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(frames.back(), kFrames - 1);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_LT(states.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(states.back(), kFrames - 1);
  EXPECT_TRUE(std::is_sorted(states.begin(), states.end()));
  // Every answer arrived, in order.
  std::vector<int> want;
  for (int i = 0; i < kFrames; i += 50) want.push_back(i);
  EXPECT_EQ(answers, want);
}

// The client never reads, so once the socket buffers are full every write stalls; with a 300 ms
// write limit the server must give up on the connection and make Send return false long before the
// 30 s cap.
TEST(WebSocketWriter, StuckClientIsLetGoAfterTheWriteTimeLimit) {
  std::atomic<bool> ended{false};
  std::atomic<int64_t> took_ms{-1};
  Upgrading srv(
      [&](std::shared_ptr<WebSocket> ws) {
        ASSERT_TRUE(ws);
        std::string big(256 * 1024, 'x');
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 30s) {
          if (!ws->Send(Text(big), true, WsSendClass::kFrame)) break;
          std::this_thread::sleep_for(5ms);
        }
        ended = ws->Ended();
        took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      },
      300ms);
  WsClientOptions o;
  o.read = false;  // never reads: the socket buffers fill and the writes stall
  auto c = WsClient::Dial(srv.server->Port(), "/", o);
  ASSERT_TRUE(c.has_value());
  // The 40 s wait is longer than the sender's own 30 s cap, so the sender always finishes and
  // records a time first.
  ASSERT_TRUE(qm::testing::Eventually([&] { return took_ms.load() >= 0; }, 40s));
  EXPECT_TRUE(ended.load());
  EXPECT_LT(took_ms.load(), 30'000);
}

TEST(WebSocketWriter, ShutdownClosesOpenConnections) {
  std::atomic<bool> returned{false};
  // The handler reads until Read fails, which happens when shut-down closes the connection; a null
  // connection skips the loop.
  Upgrading srv([&](std::shared_ptr<WebSocket> ws) {
    // The shut-down may overtake the handshake's end; then the connection never starts.
    while (ws && ws->Read({})) {
    }
    returned = true;
  });
  auto c = WsClient::Dial(srv.server->Port(), "/");
  ASSERT_TRUE(c.has_value());
  // Shutdown must close the open connection on the client's side and let the handler return.
  EXPECT_TRUE(srv.server->Shutdown(kWait).has_value());
  EXPECT_TRUE((*c)->WaitClosed(kWait).has_value());
  EXPECT_TRUE(qm::testing::Eventually([&] { return returned.load(); }, kWait));
}

}  // namespace
}  // namespace qm::server
