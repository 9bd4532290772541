#include "transport/serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "transport/pty_testutil.h"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Pty;

std::unique_ptr<SerialPort> MustOpen(const std::string& path, int baud = 115200) {
  auto port = OpenSerial(path, baud);
  if (!port) ADD_FAILURE() << port.error().message();
  return port ? std::move(*port) : nullptr;
}

TEST(SerialPortTest, ReadGivesNothingAfterTheTimeoutThenData) {
  Pty pty;
  auto port = MustOpen(pty.path());
  ASSERT_TRUE(port);
  uint8_t buf[64];
  auto start = Clock::now();
  auto n = port->Read(buf);
  auto took = Clock::now() - start;
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 0u);
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 1s);

  pty.Write({0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD});
  std::vector<uint8_t> got;
  for (int i = 0; i < 20 && got.size() < 6; ++i) {
    auto r = port->Read(buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    got.insert(got.end(), buf, buf + *r);
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{0xFE, 0xFE, 0xE0, 0x94, 0xFB, 0xFD}));
}

TEST(SerialPortTest, WriteReachesTheOtherEnd) {
  Pty pty;
  auto port = MustOpen(pty.path(), 19200);
  ASSERT_TRUE(port);
  std::vector<uint8_t> frame = {0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD};
  auto n = port->Write(frame);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, frame.size());
  EXPECT_EQ(pty.Read(1s, frame.size()), frame);
}

TEST(SerialPortTest, DescribeNamesPortAndBaud) {
  Pty pty;
  auto port = MustOpen(pty.path(), 9600);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->Describe(), "serial " + pty.path() + " @ 9600 baud");
  EXPECT_EQ(port->CIVAddress(), 0);
}

TEST(SerialPortTest, SecondOpenIsRefusedUntilTheFirstCloses) {
  Pty pty;
  auto first = MustOpen(pty.path());
  ASSERT_TRUE(first);
  auto second = OpenSerial(pty.path(), 115200);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrPortBusy));
  EXPECT_EQ(second.error().message(),
            "transport: open " + pty.path() + ": port is in use by another program");

  ASSERT_TRUE(first->Close().has_value());
  auto third = OpenSerial(pty.path(), 115200);
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

TEST(SerialPortTest, RefusedOpenLeavesTheHolderUndisturbed) {
  Pty pty;
  auto holder = MustOpen(pty.path(), 115200);
  ASSERT_TRUE(holder);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &before), 0);
  EXPECT_FALSE(OpenSerial(pty.path(), 4800).has_value());
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.fd(), &after), 0);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  // The holder still reads what the radio sends.
  pty.Write({0x42});
  uint8_t buf[8];
  size_t got = 0;
  for (int i = 0; i < 10 && got == 0; ++i) {
    auto n = holder->Read(buf);
    ASSERT_TRUE(n.has_value());
    got = *n;
  }
  EXPECT_EQ(got, 1u);
}

TEST(SerialPortTest, HangUpIsALostLinkNotATimeout) {
  Pty pty;
  auto port = MustOpen(pty.path());
  ASSERT_TRUE(port);
  pty.CloseMaster();
  uint8_t buf[16];
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto n = port->Read(buf);
    ASSERT_FALSE(n.has_value()) << "read " << i << " gave " << *n << " bytes";
    EXPECT_TRUE(Is(n.error(), ErrPortGone)) << n.error().message();
    EXPECT_FALSE(Is(n.error(), ErrEndOfStream));
    EXPECT_FALSE(Is(n.error(), ErrClosedPipe));
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

TEST(SerialPortTest, CloseWakesABlockedReaderAndLaterCallsFail) {
  Pty pty;
  auto port = MustOpen(pty.path());
  ASSERT_TRUE(port);
  std::optional<Error> reader_error;
  std::thread reader([&] {
    uint8_t buf[16];
    for (;;) {
      auto n = port->ReadFor(buf, 100ms);
      if (!n) {
        reader_error = n.error();
        return;
      }
    }
  });
  std::this_thread::sleep_for(30ms);
  auto start = Clock::now();
  EXPECT_TRUE(port->Close().has_value());
  reader.join();
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_TRUE(reader_error.has_value());
  EXPECT_TRUE(Is(*reader_error, ErrClosedPipe)) << reader_error->message();

  uint8_t buf[4];
  EXPECT_TRUE(Is(port->Read(buf), ErrClosedPipe));
  std::vector<uint8_t> one = {1};
  EXPECT_TRUE(Is(port->Write(one), ErrClosedPipe));
  EXPECT_TRUE(port->Close().has_value());
}

TEST(SerialPortTest, OpenErrorsNameThePort) {
  struct Case {
    std::string path;
    int baud;
    std::string want;
  };
  Pty pty;
  std::vector<Case> cases = {
      {"/nonexistent/ttyUSB9", 115200,
       "transport: open /nonexistent/ttyUSB9: no such file or directory"},
      {"/dev/null", 115200, "transport: open /dev/null: not a serial port"},
      {pty.path(), 12345, "transport: open " + pty.path() + ": unsupported baud rate 12345"},
  };
  for (const auto& c : cases) {
    auto port = OpenSerial(c.path, c.baud);
    ASSERT_FALSE(port.has_value()) << c.path;
    EXPECT_EQ(port.error().message(), c.want);
  }
  // A refused baud rate leaves the port free.
  EXPECT_TRUE(OpenSerial(pty.path(), 115200).has_value());
}

}  // namespace
}  // namespace qm::transport
