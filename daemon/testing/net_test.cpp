#include "testing/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "testing/udp.h"

namespace qm::testing {
namespace {

// Binds a socket of `type` to ip:port; gives the error number (0 when bound).
int TryBind(int type, const std::string& ip, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST(FreePort, CanBeBoundOnLoopbackAndRefusesConnections) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  EXPECT_EQ(TryBind(SOCK_STREAM, "127.0.0.1", port), 0)
      << std::strerror(TryBind(SOCK_STREAM, "127.0.0.1", port));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = errno;
  ::close(fd);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST(FreeLoopbackAddress, HasTheAskedPortsFreeAndIsNotTheCommonAddress) {
  const std::array<uint16_t, 3> udp{50001, 50002, 50003};
  const std::array<uint16_t, 1> tcp{4532};
  const std::string ip = FreeLoopbackAddress(udp, tcp);
  in_addr a{};
  ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  const uint32_t host = ntohl(a.s_addr);
  EXPECT_EQ(host >> 24, 127u) << ip;
  EXPECT_NE(host & 0xFFFFFF00u, 0x7F000000u) << ip << " is among the hand-picked addresses";
  for (uint16_t p : udp) EXPECT_EQ(TryBind(SOCK_DGRAM, ip, p), 0) << ip << " udp " << p;
  for (uint16_t p : tcp) EXPECT_EQ(TryBind(SOCK_STREAM, ip, p), 0) << ip << " tcp " << p;
}

TEST(FreeLoopbackAddress, PassesOverAnAddressWhosePortIsTaken) {
  // Holding port 50001 of one address must not stop the helper from finding another; and two
  // picks in a row are different addresses (each run of the suite gets its own).
  const std::array<uint16_t, 1> udp{50001};
  const std::string first = FreeLoopbackAddress(udp);
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(50001);
  ::inet_pton(AF_INET, first.c_str(), &a.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << first;
  const std::string second = FreeLoopbackAddress(udp);
  EXPECT_NE(second, first);
  EXPECT_EQ(TryBind(SOCK_DGRAM, second, 50001), 0) << second;
  ::close(holder);
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

TEST(UDPListener, ReceivesWhatIsSentToItsAddress) {
  UDPListener l;
  EXPECT_EQ(l.Addr(), "127.0.0.1:" + std::to_string(l.Port()));
  EXPECT_FALSE(l.Next(std::chrono::milliseconds(20)));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(l.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char msg[] = {1, 2, 3};
  ASSERT_EQ(::sendto(fd, msg, 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 3);
  ::close(fd);
  auto got = l.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qm::testing
