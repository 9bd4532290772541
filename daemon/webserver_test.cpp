#include "webserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "host.h"
#include "rigadapter.h"
#include "rigctld/testclient.h"
#include "state/session.h"
#include "store/store.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FreePort;

// A listening socket on a loopback port: holds the port for the test.
class PortHolder {
 public:
  explicit PortHolder(int port = 0, bool any = false) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Sends one GET to host:port and gives the whole answer ("" when nothing answers).
std::string GetAt(const std::string& host, int port, const std::string& path = "/") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)write(fd, req.data(), req.size());
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 5000) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

std::string Get(int port, const std::string& path = "/") { return GetAt("127.0.0.1", port, path); }

bool AnswersAt(const std::string& host, int port) {
  return GetAt(host, port).starts_with("HTTP/1.1 200");
}
bool Answers(int port) { return AnswersAt("127.0.0.1", port); }

struct Fixture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{{sink}, log::Level::kDebug};
  std::atomic<int> built{0};
  WebServer ws{logger, [this](const store::ServerConfig& c) -> server::HandlerFunc {
                 ++built;
                 return [listen = c.Listen](server::Request&, server::Response& w) {
                   server::WriteJSON(w, 200, json::Json{{"listen", listen}});
                 };
               }};
};

store::ServerConfig At(int port, const std::string& host = "127.0.0.1") {
  store::ServerConfig c = store::DefaultServerConfig();
  c.Listen = host + ":" + std::to_string(port);
  return c;
}

TEST(WebServer, DefaultPortFallsBackToTheNextFreeOne) {
  // The default address, moved to a loopback port of this test's own: the port and the one
  // after it are taken, so one of the next eight is used.
  PortHolder first;
  ASSERT_TRUE(first.ok());
  const int base = first.port();
  PortHolder second(base + 1);  // when another program holds it, it is just as taken
  Fixture f;
  f.ws.DefaultListen = "127.0.0.1:" + std::to_string(base);
  store::ServerConfig c = store::DefaultServerConfig();
  c.Listen = f.ws.DefaultListen;
  auto st = f.ws.Start(c);
  if (!st) GTEST_SKIP() << "the next ports are all in use here: " << st.error().message();
  std::string listen = f.ws.Config().Listen;
  ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
  int port = std::stoi(listen.substr(10));
  EXPECT_GE(port, base + 2);
  EXPECT_LE(port, base + kFallbackPorts);
  EXPECT_TRUE(f.sink->Contains("default port is taken; using the next free one"));
  EXPECT_TRUE(f.sink->Contains("wanted=" + f.ws.DefaultListen));
  EXPECT_TRUE(f.sink->Contains("using=" + listen));
  EXPECT_TRUE(Answers(port));
  EXPECT_EQ(f.ws.URLs().front(), "http://localhost:" + std::to_string(port));
  EXPECT_TRUE(f.ws.Shutdown(2s).has_value());
}

TEST(WebServer, OnlyTheExactDefaultAddressFallsBack) {
  PortHolder held;
  Fixture f;
  store::ServerConfig c = At(held.port());
  auto st = f.ws.Start(c);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(PortTaken(st.error()));
  std::string addr = "127.0.0.1:" + std::to_string(held.port());
  EXPECT_EQ(st.error().message(),
            "cannot listen on " + addr + ": listen tcp " + addr + ": bind: address already in use");
  EXPECT_FALSE(f.sink->Contains("default port is taken"));
}

TEST(WebServer, ReconfigureKeepsOrMovesTheListener) {
  Fixture f;
  int port = FreePort();
  ASSERT_TRUE(f.ws.Start(At(port)));
  ASSERT_TRUE(Answers(port));
  EXPECT_EQ(f.built.load(), 1);

  // Unchanged: nothing happens.
  EXPECT_TRUE(f.ws.Reconfigure(At(port), false));
  EXPECT_EQ(f.built.load(), 1);

  // Invalid: refused with the validation error, nothing changes.
  store::ServerConfig bad = At(port);
  bad.TLSMode = "sometimes";
  auto invalid = f.ws.Reconfigure(bad, false);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(f.ws.Config().Listen, At(port).Listen);

  // A taken address: refused, and the old one keeps answering.
  PortHolder taken;
  auto refused = f.ws.Reconfigure(At(taken.port()), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("keeping the current settings: cannot listen"))
      << refused.error().message();
  EXPECT_TRUE(Answers(port));
  EXPECT_EQ(f.ws.Config().Listen, At(port).Listen);

  // A free new address: bound before the old one is let go.
  int next = FreePort();
  ASSERT_TRUE(f.ws.Reconfigure(At(next), false));
  EXPECT_EQ(f.ws.Config().Listen, At(next).Listen);
  EXPECT_NE(Get(next).find(At(next).Listen), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return !Answers(port); }, 20s));
  EXPECT_TRUE(f.sink->Contains("web server reconfigured"));
  EXPECT_TRUE(f.sink->Contains("tls=off"));
}

// The threads of this process, as the kernel counts them.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

TEST(WebServer, RetiredListenersLetTheirThreadsGo) {
  Fixture f;
  // The two ports are given up and taken back in turn: on an address of this test's own, no
  // connection of another test can take one of them in between.
  const uint16_t ports[] = {static_cast<uint16_t>(FreePort()), static_cast<uint16_t>(FreePort())};
  const std::string host = qm::testing::FreeLoopbackAddress({}, ports);
  const int a = ports[0];
  const int b = ports[1];
  ASSERT_TRUE(f.ws.Start(At(a, host)));
  ASSERT_TRUE(AnswersAt(host, a));
  const int base = ThreadCount();
  ASSERT_GT(base, 0);
  for (int i = 0; i < 6; ++i) {
    int to = i % 2 == 0 ? b : a;
    ASSERT_TRUE(f.ws.Reconfigure(At(to, host), false)) << i;
    ASSERT_TRUE(AnswersAt(host, to)) << i;
    // The old listener is retired on a task of its own; let it finish before the next move.
    ASSERT_TRUE(Eventually([&] { return !AnswersAt(host, to == a ? b : a); }, 20s)) << i;
  }
  f.ws.Refresh();
  EXPECT_TRUE(Eventually([&] { return f.built.load() == 8 && AnswersAt(host, a); }, 20s));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= base; }, 10s))
      << ThreadCount() << " threads, " << base << " before";
}

TEST(WebServer, RefreshRebindsTheSameAddress) {
  Fixture f;
  int port = FreePort();
  ASSERT_TRUE(f.ws.Start(At(port)));
  f.ws.Refresh();
  EXPECT_TRUE(Eventually([&] { return f.built.load() == 2 && Answers(port); }, 20s));
  EXPECT_TRUE(f.sink->Contains("web server reconfigured"));
}

TEST(WebServer, SameAddressSettingsThatDoNotBindRestoreTheOldOnes) {
  Fixture f;
  int port = FreePort();
  ASSERT_TRUE(f.ws.Start(At(port)));
  // A certificate pair that is not there: the new settings cannot be served.
  store::ServerConfig tls = At(port);
  tls.TLSMode = "files";
  tls.CertPath = "/nonexistent/quillmoor/server.crt";
  tls.KeyPath = "/nonexistent/quillmoor/server.key";
  std::atomic<int> failures{0};
  // Answers at once; the swap runs on its own task.
  EXPECT_TRUE(f.ws.Reconfigure(tls, false, [&] { ++failures; }));
  EXPECT_TRUE(Eventually(
      [&] {
        return f.sink->Contains("new settings did not bind; restoring the old ones") &&
               Answers(port);
      },
      20s));
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(f.ws.Config(), At(port));
  EXPECT_FALSE(f.sink->Contains("could not restore the old settings either"));
}

TEST(WebServer, ShutdownStopsServing) {
  Fixture f;
  EXPECT_TRUE(f.ws.Shutdown(1s).has_value());  // nothing bound yet
  int port = FreePort();
  ASSERT_TRUE(f.ws.Start(At(port)));
  EXPECT_TRUE(f.ws.Shutdown(2s).has_value());
  EXPECT_FALSE(Answers(port));
  EXPECT_EQ(f.ws.Config(), At(port));
}

// The host relies on this: once the wrapper is gone, no request is still running, so the
// session and the store can be closed.
TEST(WebServer, EndingWaitsForRequestsInFlight) {
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  auto sink = std::make_shared<log::MemorySink>();
  auto ws = std::make_unique<WebServer>(log::Logger({sink}, log::Level::kDebug),
                                        [&](const store::ServerConfig&) {
                                          return [&](server::Request&, server::Response& w) {
                                            entered.count_down();
                                            release.wait();
                                            finished = true;
                                            server::WriteJSON(w, 200, json::Json{{"ok", true}});
                                          };
                                        });
  int port = FreePort();
  ASSERT_TRUE(ws->Start(At(port)));
  std::jthread client([&] { Get(port); });
  entered.wait();
  EXPECT_FALSE(ws->Shutdown(50ms).has_value());  // the request is still running

  std::atomic<bool> ended{false};
  std::jthread ender([&] {
    ws.reset();
    ended = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended.load());
  release.count_down();
  ender.join();
  EXPECT_TRUE(finished.load());
}

TEST(URLs, ListForAConfiguration) {
  store::ServerConfig c = store::DefaultServerConfig();
  c.Hostname = "shack, radio";
  std::vector<std::string> ips = {"192.168.1.5", "10.0.0.7", "100.100.1.2"};
  EXPECT_EQ(URLsFor(c, ips, "192.168.1.5"),
            (std::vector<std::string>{"http://localhost:7300", "http://shack, radio:7300",
                                      "http://192.168.1.5:7300", "http://100.100.1.2:7300"}));
  c.TLSMode = "files";
  c.Hostname.clear();
  for (const std::string& u : URLsFor(c, ips, "")) EXPECT_TRUE(u.starts_with("https://")) << u;
  EXPECT_EQ(URLsFor(c, ips, "").size(), 4u);  // no primary: every address as listed
  c.Listen = "no port here";
  EXPECT_TRUE(URLsFor(c, ips, "").empty());
}

TEST(URLs, PublishOrder) {
  std::vector<std::string> all = {"192.168.1.5", "100.64.0.1", "10.0.0.7", "100.127.255.254",
                                  "100.128.0.1"};
  EXPECT_EQ(OrderPublishIPs(all, ""), all);
  EXPECT_EQ(OrderPublishIPs(all, "10.0.0.7"),
            (std::vector<std::string>{"10.0.0.7", "100.64.0.1", "100.127.255.254"}));
  for (const std::string& ip : LocalIPStrings()) {
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
    EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
  }
  std::string out = OutboundIP();
  EXPECT_FALSE(out.starts_with("127.")) << out;
}

TEST(ListenErrors, TakenPortsAndHints) {
  Error in_use(server::ErrAddrInUse, "listen tcp :7300: bind: address already in use");
  Error denied(server::ErrPermission, "listen tcp :80: bind: permission denied");
  EXPECT_TRUE(PortTaken(in_use));
  EXPECT_TRUE(PortTaken(denied));
  EXPECT_TRUE(PortTaken(Error::Wrap("cannot listen on :7300", in_use)));
  EXPECT_TRUE(
      PortTaken(Error("bind: Only one usage of each socket address is normally permitted")));
  EXPECT_FALSE(PortTaken(Error("listen tcp 10.9.9.9:7300: bind: cannot assign requested address")));

  EXPECT_EQ(ListenHint(":7300", in_use).message(),
            "cannot listen on :7300: listen tcp :7300: bind: address already in use");
  Error hint = ListenHint(":80", denied);
  EXPECT_TRUE(Is(hint, server::ErrPermission));
  EXPECT_EQ(hint.message(),
            "cannot listen on :80: listen tcp :80: bind: permission denied\n\n"
            "That port is almost certainly reserved rather than genuinely forbidden. On\n"
            "Windows, Hyper-V and WSL reserve large blocks of TCP ports, and 8080 is\n"
            "frequently inside one.\n\n"
            "  Pick another port:   -listen :7300\n"
            "  See what is blocked: netsh interface ipv4 show excludedportrange protocol=tcp");
}

// The remote-access hook saves the settings and keeps them only once they bind.
TEST(ApplyServerConfig, KeepsOnlySettingsThatBind) {
  Fixture f;
  auto db = store::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  int port = FreePort();
  ASSERT_TRUE((*db)->SaveServerConfig(At(port)));
  ASSERT_TRUE(f.ws.Start(At(port)));

  // A taken address: refused, and what was saved before is saved again.
  PortHolder taken;
  store::ServerConfig moved = At(taken.port());
  moved.RigctldPort = 4532;
  auto refused = ApplyServerConfig(f.ws, nullptr, db->get(), f.logger, moved);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(*(*db)->LoadServerConfig(), At(port));

  // Settings at the same address that fail to bind later: the old ones return to the store.
  store::ServerConfig tls = At(port);
  tls.TLSMode = "files";
  tls.CertPath = "/nonexistent/quillmoor/server.crt";
  tls.KeyPath = "/nonexistent/quillmoor/server.key";
  ASSERT_TRUE(ApplyServerConfig(f.ws, nullptr, db->get(), f.logger, tls));
  EXPECT_TRUE(Eventually([&] { return *(*db)->LoadServerConfig() == At(port); }, 20s));
  EXPECT_TRUE(Eventually([&] { return Answers(port); }, 20s));

  // Settings that bind are kept.
  int next = FreePort();
  ASSERT_TRUE(ApplyServerConfig(f.ws, nullptr, db->get(), f.logger, At(next)));
  EXPECT_EQ(*(*db)->LoadServerConfig(), At(next));
  EXPECT_TRUE(Answers(next));

  // An invalid configuration is refused before anything is saved.
  store::ServerConfig invalid = At(next);
  invalid.Listen = "nowhere";
  EXPECT_FALSE(ApplyServerConfig(f.ws, nullptr, db->get(), f.logger, invalid).has_value());
  EXPECT_EQ(*(*db)->LoadServerConfig(), At(next));

  // Without a store there is nowhere to save: refused.
  EXPECT_FALSE(ApplyServerConfig(f.ws, nullptr, nullptr, f.logger, At(FreePort())).has_value());
}

// The hook moves the rigctld bridge to the new settings' port; settings refused, by the bridge
// or by the web server, put it back on the port it had.
TEST(ApplyServerConfig, MovesTheBridgeWithTheSettings) {
  Fixture f;
  auto db = store::Open(":memory:");
  ASSERT_TRUE(db.has_value());
  auto session = state::NewSession(nullptr, state::Config{});
  auto bridge = rigctld::New(std::make_shared<SessionRadio>(*session), f.logger);
  int port = FreePort();
  int rig_port = rigctld::testing::ListenOnFreePort(*bridge);
  ASSERT_NE(rig_port, 0);
  store::ServerConfig first = At(port);
  first.RigctldPort = rig_port;
  ASSERT_TRUE((*db)->SaveServerConfig(first));
  ASSERT_TRUE(f.ws.Start(first));
  auto answers = [](int p) {
    rigctld::testing::Client c(p, 2s);
    return c.Connected() && c.Ask("v") == "VFOA\n";
  };

  // To a new port.
  store::ServerConfig moved = first;
  moved.RigctldPort = FreePort();
  ASSERT_TRUE(ApplyServerConfig(f.ws, bridge.get(), db->get(), f.logger, moved));
  EXPECT_TRUE(answers(moved.RigctldPort));
  EXPECT_FALSE(answers(rig_port));
  EXPECT_EQ(*(*db)->LoadServerConfig(), moved);

  // A taken bridge port: refused, and the bridge and the store keep the previous settings.
  PortHolder taken;
  store::ServerConfig busy = moved;
  busy.RigctldPort = taken.port();
  Status refused = ApplyServerConfig(f.ws, bridge.get(), db->get(), f.logger, busy);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("rigctld: listen tcp"), std::string::npos);
  EXPECT_EQ(*(*db)->LoadServerConfig(), moved);
  EXPECT_TRUE(answers(moved.RigctldPort));

  // A web address that cannot be bound: the bridge returns to its port as well.
  PortHolder web_taken;
  store::ServerConfig both = At(web_taken.port());
  both.RigctldPort = FreePort();
  ASSERT_FALSE(ApplyServerConfig(f.ws, bridge.get(), db->get(), f.logger, both));
  EXPECT_TRUE(answers(moved.RigctldPort));
  EXPECT_FALSE(answers(both.RigctldPort));

  // Port 0 switches the bridge off.
  store::ServerConfig off = moved;
  off.RigctldPort = 0;
  ASSERT_TRUE(ApplyServerConfig(f.ws, bridge.get(), db->get(), f.logger, off));
  EXPECT_EQ(bridge->Addr(), "");
  EXPECT_FALSE(answers(moved.RigctldPort));
}

}  // namespace
}  // namespace qm::daemon
