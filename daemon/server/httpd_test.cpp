#include "server/httpd.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "base/process.h"
#include "server/testutil.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace qm::server {
namespace {

using namespace std::chrono_literals;

// A raw TCP client on the loopback address.
class Client {
 public:
  // `from` picks the loopback address the connection comes from.
  explicit Client(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  void Send(std::string_view s) { ASSERT_EQ(write(fd_, s.data(), s.size()), ssize_t(s.size())); }
  // Sends as much of `s` as the peer takes, stopping quietly once it has closed the connection.
  void SendUntilRefused(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), std::min<size_t>(s.size(), 64 * 1024), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until the peer closes or `limit` passes; gives what arrived.
  std::string ReadAll(Duration limit = 5s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!WaitReadable(until)) break;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads until `count` occurrences of `marker` have arrived (or the time is up).
  std::string ReadUntil(std::string_view marker, int count = 1, Duration limit = 5s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    auto occurrences = [&] {
      int n = 0;
      for (size_t p = out.find(marker); p != std::string::npos; p = out.find(marker, p + 1)) ++n;
      return n;
    };
    while (occurrences() < count && std::chrono::steady_clock::now() < until) {
      if (!WaitReadable(until)) break;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Whether the peer has closed the connection (within `limit`).
  bool ClosedWithin(Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (WaitReadable(until)) {
      char buf[256];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// A listener on an ephemeral loopback port, serving on a thread of its own.
class Served {
 public:
  explicit Served(HandlerFunc h, ListenerOptions o = {}) {
    auto s = HttpServer::Listen("127.0.0.1:0", std::move(h), o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    srv = std::move(*s);
    serving = std::jthread([this] { serve_status = srv->Serve(); });
  }
  ~Served() {
    if (srv) srv->Close();
  }
  int port() const { return srv->Port(); }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  std::unique_ptr<HttpServer> srv;
  Status serve_status;
  std::jthread serving;
};

HandlerFunc Echo() {
  return [](Request& r, Response& w) {
    json::OrderedJson j;
    j["method"] = r.method;
    j["path"] = r.path;
    j["query"] = r.raw_query;
    j["host"] = r.host;
    j["remote"] = r.remote_addr;
    auto body = r.ReadBody(64);
    j["body"] = body ? *body : "error: " + body.error().message();
    WriteJSON(w, 200, j);
  };
}

TEST(HttpServer, ServesRequestsOverKeepAlive) {
  Served s(Echo());
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: radio.local:7300\r\n\r\n");
  std::string first = c.ReadUntil("}\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(first.find("Date: "), std::string::npos);
  EXPECT_NE(first.find(R"("path":"/a b")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("query":"x=1")"), std::string::npos);
  EXPECT_NE(first.find(R"("host":"radio.local:7300")"), std::string::npos);
  EXPECT_NE(first.find(R"("remote":"127.0.0.1:)"), std::string::npos);

  // The same connection carries a second request with a body.
  c.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  std::string second = c.ReadAll();
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_NE(second.find(R"("body":"hello")"), std::string::npos) << second;
  EXPECT_NE(second.find("Connection: close"), std::string::npos);
}

TEST(HttpServer, BodyOverTheHandlersCapClosesTheConnection) {
  Served s(Echo());
  Client c(s.port());
  std::string body(100, 'x');
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body);
  std::string got = c.ReadAll();
  EXPECT_NE(got.find("error: http: request body too large"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;

  // Chunked: the cap holds too.
  Client d(s.port());
  d.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string("50\r\n") + std::string(80, 'y') + "\r\n0\r\n\r\n");
  EXPECT_NE(d.ReadAll().find("error: http: request body too large"), std::string::npos);
}

TEST(HttpServer, UnreadBodyIsNotTakenForTheNextRequest) {
  Served s([](Request&, Response& w) { WriteJSON(w, 200, json::Json{{"ok", true}}); });
  Client c(s.port());
  c.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\nGET /smuggled HTTP/1.1\r\nX: y\r\n");
  std::string got = c.ReadAll();
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  // One answer only.
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
}

// The body's framing (a chunk's size line, the trailer) is held in the connection's buffer until
// its line ends: a line that never ends must not grow the buffer without bound.
TEST(HttpServer, EndlessChunkLinesAreRefusedNotBuffered) {
  Served s(Echo(), ListenerOptions{.max_header_bytes = 4096});
  const std::string endless(8 << 20, 'a');
  struct Case {
    const char* name;
    std::string body_start;
  };
  const Case cases[] = {
      {"chunk extension", "1;"},
      {"chunk size", ""},
      {"trailer", "0\r\nX-Trailer: "},
  };
  for (const Case& c : cases) {
    Client client(s.port());
    client.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body_start);
    std::jthread sender([&] { client.SendUntilRefused(endless); });
    std::string got = client.ReadAll(10s);
    sender.join();
    EXPECT_NE(got.find(R"("body":"error: http: reading the request body)"), std::string::npos)
        << c.name << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
  }
}

// One header field longer than the HTTP library holds in a field (64 KiB) is refused like a header
// over the limit, and the listener goes on serving.
TEST(HttpServer, OverlongHeaderFieldIsRefused) {
  Served s(Echo());
  const std::string long_text(70000, 'a');
  for (const std::string& field : {"X-Long: " + long_text, "X-" + long_text + ": v"}) {
    Client c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n");
    std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 80);
  }
  Client after(s.port());
  after.Send("GET /still HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(after.ReadAll().find(R"("path":"/still")"), std::string::npos);
}

TEST(HttpServer, MalformedRequests) {
  Served s(Echo());
  {
    Client c(s.port());
    c.Send("GARBAGE\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 Bad Request")) << "garbage";
  }
  {
    Client c(s.port());
    c.Send("GET / HTTP/1.1\r\n\r\n");
    std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << got;
    EXPECT_NE(got.find("missing required Host header"), std::string::npos);
  }
  {
    Client c(s.port());
    c.Send("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 Bad Request"));
  }
  {
    Client c(s.port());
    // HTTP/1.0 needs no Host.
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    std::string got = c.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  }
}

TEST(HttpServer, HeaderMustArriveInTime) {
  Served s(Echo(), ListenerOptions{.header_timeout = 200ms});
  Client c(s.port());
  c.Send("GET / HTTP/1.1\r\n");  // and nothing more
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST(HttpServer, HeadSendsHeadersOnly) {
  Served s([](Request&, Response& w) { WriteJSON(w, 200, json::Json{{"ok", true}}); });
  Client c(s.port());
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_NE(got.find("Content-Length: 12\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
}

TEST(HttpServer, ASlowHandlerDoesNotHoldUpOthers) {
  std::latch release(1);
  Served s([&](Request& r, Response& w) {
    if (r.path == "/slow") release.wait();
    WriteJSON(w, 200, json::Json{{"path", r.path}});
  });
  Client slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Client fast(s.port());
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(fast.ReadAll().find("/fast"), std::string::npos);
  release.count_down();
  EXPECT_NE(slow.ReadAll().find("/slow"), std::string::npos);
}

TEST(HttpServer, PortInUse) {
  Served s(Echo());
  std::string addr = "127.0.0.1:" + std::to_string(s.port());
  auto second = HttpServer::Listen(addr, Echo());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrAddrInUse));
  EXPECT_EQ(second.error().message(), "listen tcp " + addr + ": bind: address already in use");

  auto bad = HttpServer::Listen("127.0.0.1", Echo());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  EXPECT_FALSE(HttpServer::Listen("127.0.0.1:70000", Echo()).has_value());
}

// A same-address rebind follows at once: the port must be free when Shutdown or Close returns,
// even for a listener that never started serving.
TEST(HttpServer, PortIsFreeOnceShutDownOrClosed) {
  for (bool serve : {false, true}) {
    for (bool close_only : {false, true}) {
      auto srv = HttpServer::Listen("127.0.0.1:0", Echo());
      ASSERT_TRUE(srv.has_value());
      std::string addr = (*srv)->Addr();
      std::jthread serving;
      if (serve) serving = std::jthread([&] { (void)(*srv)->Serve(); });
      if (close_only) {
        (*srv)->Close();
      } else {
        ASSERT_TRUE((*srv)->Shutdown(2s).has_value());
      }
      auto again = HttpServer::Listen(addr, Echo());
      EXPECT_TRUE(again.has_value())
          << "serve=" << serve << " close_only=" << close_only << ": " << again.error().message();
      if (serving.joinable()) serving.join();
    }
  }
}

TEST(HttpServer, ShutdownClosesIdleAndWaitsForActive) {
  std::latch entered(1), release(1);
  Served s([&](Request& r, Response& w) {
    if (r.path == "/busy") {
      entered.count_down();
      release.wait();
    }
    WriteJSON(w, 200, json::Json{{"ok", true}});
  });
  Client idle(s.port());
  idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("}\n");
  Client busy(s.port());
  busy.Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();

  auto st = s.srv->Shutdown(100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadline));
  EXPECT_TRUE(idle.ClosedWithin(2s));
  // New connections are refused once shutting down.
  Client late(s.port());
  EXPECT_TRUE(!late.connected() || late.ClosedWithin(2s));

  release.count_down();
  std::string got = busy.ReadAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(s.srv->Shutdown(2s).has_value());
  s.serving.join();
  EXPECT_TRUE(s.serve_status.has_value());
}

TEST(HttpServer, CloseEndsAHandlerWaitingForItsBody) {
  std::latch entered(1);
  std::atomic<bool> read_failed{false};
  // Only the first bytes are read ahead, so the handler runs and waits for the rest.
  Served s(
      [&](Request& r, Response& w) {
        entered.count_down();
        auto body = r.ReadBody(1000);
        read_failed = !body.has_value();
        WriteJSON(w, 200, json::Json{{"ok", true}});
      },
      ListenerOptions{.body_prefetch_bytes = 4});
  Client c(s.port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  entered.wait();
  std::this_thread::sleep_for(50ms);
  s.srv->Close();  // returns only once the handler has
  EXPECT_TRUE(read_failed.load());
}

// The threads of this process.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A request that reads a small JSON body, as the login does.
HandlerFunc SmallBody() {
  return [](Request& r, Response& w) {
    auto body = r.ReadBody(4096);
    if (!body) return WriteErr(w, 400, "could not read the request");
    WriteJSON(w, 200, json::Json{{"got", body->size()}});
  };
}

// Clients that send a header and then stall their body hold no handler thread: the process
// does not grow a thread per client, a normal request is answered while they hang on, and
// each of them is let go once the body's time limit has passed.
TEST(HttpServer, StalledBodiesHoldNoThreads) {
  Served s(SmallBody(), ListenerOptions{.body_timeout = 3s, .handler_threads = 2});
  {
    Client warm(s.port());
    warm.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(warm.ReadAll().starts_with("HTTP/1.1 200")) << "the handler pool answers";
  }
  const int before = ThreadCount();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>(s.port()));
    stalled.back()->Send(
        "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{\"password\":");
  }
  Client normal(s.port());
  normal.Send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = normal.ReadAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  // At most the one more handler thread the pool may still start.
  EXPECT_LE(ThreadCount(), before + 1);
  for (auto& c : stalled) EXPECT_TRUE(c->ClosedWithin(10s));
}

// Handlers beyond the pool wait their turn rather than getting threads of their own.
TEST(HttpServer, HandlersBeyondThePoolWaitInTheQueue) {
  std::latch release(1);
  std::atomic<bool> slow_running{false};
  Served s(
      [&](Request& r, Response& w) {
        if (r.path == "/slow") {
          slow_running = true;
          release.wait();
        }
        WriteJSON(w, 200, json::Json{{"path", r.path}});
      },
      ListenerOptions{.handler_threads = 1});
  Client slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The one handler thread is busy before the next request arrives.
  ASSERT_TRUE(qm::testing::Eventually([&] { return slow_running.load(); }, 20s));
  Client queued(s.port());
  queued.Send("GET /queued HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(queued.ReadUntil("}\n", 1, 300ms), "");
  release.count_down();
  EXPECT_NE(slow.ReadAll().find("/slow"), std::string::npos);
  EXPECT_NE(queued.ReadAll().find("/queued"), std::string::npos);
}

TEST(HttpServer, IdleKeepAliveIsClosedAfterItsDeadline) {
  Served s(Echo(), ListenerOptions{.idle_timeout = 300ms});
  Client c(s.port());
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("}\n");
  ASSERT_NE(first.find("/one"), std::string::npos) << first;
  EXPECT_EQ(first.find("Connection: close"), std::string::npos) << "kept alive";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ClosedWithin(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  // A connection that goes on using it in time is not closed under it.
  Client busy(s.port());
  for (int i = 0; i < 3; ++i) {
    busy.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(busy.ReadUntil("}\n").find("/again"), std::string::npos) << i;
  }
}

TEST(HttpServer, ConnectionsPerAddressAreCapped) {
  Served s(Echo(), ListenerOptions{.max_connections_per_address = 3});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(s.port()));
    held.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(held.back()->ReadUntil("}\n").find("/held"), std::string::npos) << i;
  }
  {
    Client over(s.port());
    over.Send("GET /over HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = over.ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
    EXPECT_NE(got.find("too many connections"), std::string::npos) << got;
  }
  // Another address has connections of its own.
  Client other(s.port(), "127.0.0.2");
  other.Send("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(other.ReadAll().find("/other"), std::string::npos);

  // Once one ends, the address may connect again.
  held.pop_back();
  // The server lets go of the ended one on its own time.
  EXPECT_TRUE(qm::testing::Eventually(
      [&] {
        Client again(s.port());
        again.Send("GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return again.ReadAll().find("/again") != std::string::npos;
      },
      20s));
}

TEST(HttpServer, ConnectionsBeyondTheTotalWaitForAFreeSlot) {
  Served s(Echo(), ListenerOptions{.max_connections = 3});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(s.port()));
    held.back()->Send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(held.back()->ReadUntil("}\n").find("/held"), std::string::npos) << i;
  }
  Client waiting(s.port());
  waiting.Send("GET /waiting HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waiting.ReadUntil("}\n", 1, 300ms), "");
  held.pop_back();
  EXPECT_NE(waiting.ReadAll(10s).find("/waiting"), std::string::npos);
}

// A body over the handler's limit is answered, and the answer arrives every time: the
// connection is not closed under a client that is still sending.
TEST(HttpServer, OverLimitBodyIsAnsweredEveryTime) {
  Served s(SmallBody());
  struct Case {
    const char* name;
    size_t size;
    const char* extra;
  };
  const Case cases[] = {
      {"read ahead whole", 16 * 1024, ""},
      {"longer than what is read ahead", 2 << 20, ""},
      {"waiting to be told to go on", 2 << 20, "Expect: 100-continue\r\n"},
      {"chunked", 2 << 20, "Transfer-Encoding: chunked\r\n"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 8; ++i) {
      Client client(s.port());
      std::string body(c.size, 'x');
      bool chunked = std::string_view(c.extra).starts_with("Transfer");
      std::string head =
          "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
          std::string(c.extra) +
          (chunked ? "" : "Content-Length: " + std::to_string(c.size) + "\r\n") + "\r\n";
      if (chunked) body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
      client.Send(head);
      std::jthread sender([&] { client.SendUntilRefused(body); });
      std::string got = client.ReadAll(10s);
      sender.join();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << c.name << " try " << i << ": " << got;
    }
  }
}

// The same with curl, which stops sending once the answer has come.
TEST(HttpServer, OverLimitBodyReachesCurlEveryTime) {
  Served s(SmallBody());
  qm::testing::TempDir dir;
  std::string file = dir.File("body.json");
  { std::ofstream(file) << std::string(1 << 20, 'x'); }
  for (int i = 0; i < 6; ++i) {
    auto out = process::Run("curl", {"-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                                     "%{http_code}", "-H", "Content-Type: application/json",
                                     "--data-binary", "@" + file, s.URL("/api/login")});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->out, "400") << "try " << i << ": " << out->err;
  }
}

// A client that stops reading a large answer is let go after the write time limit.
TEST(HttpServer, AClientThatStopsReadingIsLetGo) {
  const std::string big(32 << 20, 'z');
  Served s([&](Request&, Response& w) { w.static_body = big; },
           ListenerOptions{.write_timeout = 200ms});
  Client c(s.port());
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(2s);  // well past the limit; the client reads nothing meanwhile
  std::string got = c.ReadAll(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 40);
  EXPECT_LT(got.size(), big.size()) << "the whole answer went out to a client that was not reading";
}

TEST(HttpServer, CurlAgainstTheListener) {
  Served s(Echo());
  auto out = process::Run("curl", {"-sS", "-i", "--max-time", "10", "-H", "Expect: 100-continue",
                                   "--data-binary", "ping", s.URL("/api/echo?k=v")});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  EXPECT_NE(out->out.find("HTTP/1.1 100 Continue"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(out->out.find(R"("body":"ping")"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find(R"("method":"POST")"), std::string::npos);
}

}  // namespace
}  // namespace qm::server
