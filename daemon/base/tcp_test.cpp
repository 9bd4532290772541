/*
 * Tests Conn, LineReader and Listener against a scripted LineServer or a real loopback listener:
 * line splitting across separate reads and CR handling, read deadlines, Interrupt on a blocked
 * read or accept, the line limit, dial failures, a peer that closes, connections accepted in both
 * directions, and the port being freed once the listener is destroyed. Each test bounds its waits
 * with deadlines of a few seconds, so a broken case fails instead of hanging.
 */
#include "base/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/tcp_test_server.h"

namespace qm::tcp {
namespace {

using namespace std::chrono_literals;
using testing::LineServer;
using testing::Peer;

// Turns a relative wait into the absolute SteadyTime deadline that Write, Read and Next take.
SteadyTime In(Duration d) { return std::chrono::steady_clock::now() + d; }

TEST(TCPConnTest, WritesAndReadsLinesAcrossSplitReads) {
  // The script reads the client's login line first, so the echo proves that the client's Write
  // arrived before the split pieces follow.
  LineServer server([](Peer& p) {
    auto login = p.ReadLine(5s);
    if (!login) return;
    // Pieces that cut lines and CR LF pairs apart, and a last line without its end.
    p.Send("echo " + *login + "\n");
    // The pauses make the pieces likely to arrive in separate reads, so the reader must join
    // "first\r" with the "\n" that comes later and only then drop the CR.
    p.Send("first\r");
    std::this_thread::sleep_for(20ms);
    p.Send("\nsec");
    std::this_thread::sleep_for(20ms);
    // "\r\n" on its own yields an empty line, the CR inside "bare cr\rinside" stays because only a
    // CR right before the LF is removed, and "last" has no LF, so it is returned as a line before
    // the end of the stream.
    p.Send("ond\r\n\r\nbare cr\rinside\nlast");
  });
  auto conn = Conn::Dial(server.Addr(), 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("N0CALL\r\n", In(5s)));
  LineReader lines(**conn, 64);
  std::vector<std::string> got;
  for (;;) {
    auto line = lines.Next(In(5s));
    ASSERT_TRUE(line) << line.error().message();
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"echo N0CALL", "first", "second", "", "bare cr\rinside",
                                           "last"}));
}

TEST(TCPConnTest, ReadDeadlineGivesATimeout) {
  // The peer never sends anything, so only the 100 ms deadline can end the wait.
  LineServer server([](Peer& p) { p.HoldOpen(); });
  auto conn = Conn::Dial(server.Addr(), 5s);
  ASSERT_TRUE(conn);
  LineReader lines(**conn, 64);
  auto start = std::chrono::steady_clock::now();
  auto line = lines.Next(In(100ms));
  ASSERT_FALSE(line);
  EXPECT_TRUE(Is(line.error(), ErrTimeout)) << line.error().message();
  // Checks that the wait lasted close to the deadline rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

TEST(TCPConnTest, InterruptWakesABlockedRead) {
  LineServer server([](Peer& p) { p.HoldOpen(); });
  auto conn = Conn::Dial(server.Addr(), 5s);
  ASSERT_TRUE(conn);
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*conn)->Interrupt();
  });
  char buf[16];
  // The default deadline never expires, so only the waker's Interrupt can end this call.
  auto n = (*conn)->Read(buf);  // no deadline at all
  waker.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrInterrupted)) << n.error().message();
  // Interrupted for good: a later call fails at once.
  EXPECT_FALSE((*conn)->Write("x"));
}

TEST(TCPConnTest, LineLongerThanTheLimitIsAnError) {
  // 100 bytes against a limit of 64.
  LineServer server([](Peer& p) { p.Send(std::string(100, 'x') + "\n"); });
  auto conn = Conn::Dial(server.Addr(), 5s);
  ASSERT_TRUE(conn);
  LineReader lines(**conn, 64);
  auto line = lines.Next(In(5s));
  ASSERT_FALSE(line);
  EXPECT_TRUE(Is(line.error(), ErrLineTooLong));
}

TEST(TCPConnTest, DialFailures) {
  // A port that was just free refuses.
  int port;
  {
    // The server is destroyed at the end of the block, so nothing listens on the port it had.
    LineServer gone([](Peer&) {});
    port = gone.Port();
  }
  auto refused = Conn::Dial("127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos)
      << refused.error().message();

  // No port at all, so the address cannot be split into host and port.
  EXPECT_FALSE(Conn::Dial("127.0.0.1", 5s)) << "no port";

  std::stop_source stopped;
  // The stop is requested before dialling begins, so Dial must fail with ErrInterrupted even
  // though the server would accept.
  stopped.request_stop();
  LineServer server([](Peer& p) { p.HoldOpen(); });
  auto cut = Conn::Dial(server.Addr(), 5s, stopped.get_token());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrInterrupted));
}

TEST(TCPConnTest, PeerCloseIsEndOfStream) {
  // The script returns at once, which closes the connection, so the first Next gives no line and
  // no error.
  LineServer server([](Peer&) {});
  auto conn = Conn::Dial(server.Addr(), 5s);
  ASSERT_TRUE(conn);
  LineReader lines(**conn, 64);
  auto line = lines.Next(In(5s));
  ASSERT_TRUE(line);
  EXPECT_FALSE(*line);
}

TEST(TCPListenerTest, AcceptsConnectionsBothWays) {
  // Port 0 lets the system pick a free port, which Addr then reports.
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  const std::string addr = (*ln)->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0") << "the picked port is shown";

  auto client = Conn::Dial(addr, 5s);
  ASSERT_TRUE(client) << client.error().message();
  auto served = (*ln)->Accept();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_TRUE((*served)->Addr().starts_with("127.0.0.1:")) << (*served)->Addr();
  // Same host, but the client's own port, not the listening one.
  EXPECT_NE((*served)->Addr(), addr) << "the peer's address, not our own";

  ASSERT_TRUE((*client)->Write("ping\n", In(5s)));
  LineReader server_lines(**served, 64);
  auto got = server_lines.Next(In(5s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "ping");
  ASSERT_TRUE((*served)->Write("pong\r\n", In(5s)));
  LineReader client_lines(**client, 64);
  got = client_lines.Next(In(5s));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "pong");
}

TEST(TCPListenerTest, InterruptWakesABlockedAcceptAndDestroyingFreesThePort) {
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string addr = (*ln)->Addr();
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*ln)->Interrupt();
  });
  auto c = (*ln)->Accept();
  waker.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrInterrupted)) << c.error().message();
  EXPECT_FALSE((*ln)->Accept()) << "interrupted for good";

  // A second listener on a live one's port is refused, with the cause named.
  auto twice = Listener::Listen(addr);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "listen tcp " + addr + ": bind: address already in use");

  // Gone: the port can be listened on again at once, even with a connection of the old
  // listener just closed on it.
  {
    // The client connects and is closed at the end of the block without ever being accepted,
    // leaving a closed connection on the port just before the listener goes.
    auto client = Conn::Dial(addr, 5s);
    ASSERT_TRUE(client);
  }
  // Resets the unique_ptr held in the Result, which destroys the listener and releases its port.
  ln->reset();
  auto again = Listener::Listen(addr);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(TCPListenerTest, BadAddresses) {
  // A missing port, a name instead of a numeric address, a service name instead of a number, and a
  // port above 65535.
  for (const char* addr : {"127.0.0.1", "localhost:0", "127.0.0.1:http", "127.0.0.1:99999"}) {
    EXPECT_FALSE(Listener::Listen(addr)) << addr;
  }
}

}  // namespace
}  // namespace qm::tcp
