/*
 * Tests the simulated radio through its transport interface: requests go in through Write as
 * encoded frames, and answers come back through Read, reassembled by Reader. Ask and RunScript
 * mark the end of each answer with a frequency read, so a missing or extra frame shows as a list
 * mismatch rather than a timeout. The scope and audio tests run the tasks on a FakeClock and
 * advance it only once the expected tickers are parked, so each sweep or block falls due exactly
 * when the test steps time. The other tests use the system clock and wait on the audio queue with
 * timeouts.
 */
#include "transport/mock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "civ/bcd.h"
#include "civ/frame.h"

namespace qm::civ {
// Lets gtest print frames in its failure messages.
void PrintTo(const Frame& f, std::ostream* os) { *os << f.String(); }
}  // namespace qm::civ

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Reads whole frames from the radio.
class Reader {
 public:
  explicit Reader(Mock& m) : m_(m) {}
  // Frames already scanned are given out first; Read is called again only when none is pending.
  civ::Frame Next() {
    while (pending_.empty()) {
      uint8_t buf[7];  // small on purpose: frames arrive across several reads
      auto n = m_.Read(buf);
      // Read fails only with an error such as end of stream; the throw fails the test instead of
      // looping.
      if (!n) throw std::runtime_error(n.error().message());
      for (auto& f : scanner_.Feed(std::span(buf, *n))) pending_.push_back(std::move(f));
    }
    civ::Frame f = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return f;
  }

 private:
  Mock& m_;
  civ::Scanner scanner_;
  std::vector<civ::Frame> pending_;
};

// Requests come from the controller address. An ASSERT in a void helper returns from this call
// only.
void Send(Mock& m, uint8_t to, uint8_t cmd, Bytes data) {
  auto bytes = civ::Frame{to, civ::AddrController, cmd, std::move(data)}.Encode();
  auto n = m.Write(bytes);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, bytes.size());
}

// Sends a request and gives every frame the radio sent before answering a following
// frequency read, so a missing answer shows as an empty list instead of a wait.
std::vector<civ::Frame> Ask(Mock& m, Reader& r, uint8_t cmd, Bytes data, uint8_t to = 0) {
  // A target of 0 is replaced by the radio's own address.
  if (to == 0) to = m.CIVAddress();
  Send(m, to, cmd, std::move(data));
  // Write answers each frame before returning, so the answer to this frequency read comes after
  // everything the request caused, and it ends the list.
  Send(m, m.CIVAddress(), 0x03, {});
  std::vector<civ::Frame> out;
  for (;;) {
    auto f = r.Next();
    // The terminator is matched on command 03 to E0. Frequency broadcasts use command 00 to
    // address 00, so they stay in the list.
    if (f.Cmd == 0x03 && f.To == civ::AddrController) return out;
    out.push_back(std::move(f));
  }
}

// The expected form of every answer: to E0, from the radio.
civ::Frame ToController(uint8_t from, uint8_t cmd, Bytes data) {
  return civ::Frame{civ::AddrController, from, cmd, std::move(data)};
}

struct Step {
  uint8_t cmd;
  Bytes data;
  std::vector<std::pair<uint8_t, Bytes>> want;  // (cmd, data) of each reply to E0
};

// Runs each step through one Reader and compares the whole list, so any unwanted extra frame, a
// broadcast included, fails the step.
void RunScript(Mock& m, const std::vector<Step>& steps) {
  Reader r(m);
  for (const auto& s : steps) {
    auto got = Ask(m, r, s.cmd, s.data);
    std::vector<civ::Frame> want;
    for (const auto& [cmd, data] : s.want) want.push_back(ToController(m.CIVAddress(), cmd, data));
    EXPECT_EQ(got, want) << "request " << civ::Frame{m.CIVAddress(), 0xE0, s.cmd, s.data}.String();
  }
}

// An empty payload, as ACK and NAK frames carry no data.
const Bytes kAck = {};

MockConfig AudioAt(int rate) {
  MockConfig c;
  c.AudioRate = rate;
  return c;
}
// Command bytes of the radio's acknowledgement and refusal.
constexpr uint8_t ACK = 0xFB, NAK = 0xFA;

TEST(MockTest, NewRadioState) {
  auto m = NewMockWith({});
  EXPECT_EQ(m->CIVAddress(), 0xB6);
  EXPECT_EQ(m->Describe(), "mock IC-7300 MK2 (no hardware)");
  Reader r(*m);
  Send(*m, 0xB6, 0x03, {});
  // 14,074,000 Hz in five BCD bytes, lowest digits first.
  EXPECT_EQ(r.Next(), ToController(0xB6, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}));
  // Levels 01 and 02 start at 128 and 255 (01 28 and 02 55), while level 0D and function 22 are
  // unset and read 0. An empty 25 or 26 selects the second VFO at 14,200,000 Hz, and filter width
  // 31 reads as 0x31.
  RunScript(*m, {
                    {0x04, {}, {{0x04, {0x01, 0x01}}}},
                    {0x25, {0x01}, {{0x25, {0x01, 0x00, 0x00, 0x20, 0x14, 0x00}}}},
                    {0x25, {}, {{0x25, {0x01, 0x00, 0x00, 0x20, 0x14, 0x00}}}},
                    {0x26, {0x01}, {{0x26, {0x01, 0x01, 0x00, 0x01}}}},
                    {0x26, {}, {{0x26, {0x01, 0x01, 0x00, 0x01}}}},
                    {0x0F, {}, {{0x0F, {0x00}}}},
                    {0x11, {}, {{0x11, {0x00}}}},
                    {0x14, {0x01}, {{0x14, {0x01, 0x01, 0x28}}}},
                    {0x14, {0x02}, {{0x14, {0x02, 0x02, 0x55}}}},
                    {0x14, {0x0D}, {{0x14, {0x0D, 0x00, 0x00}}}},
                    {0x16, {0x02}, {{0x16, {0x02, 0x01}}}},
                    {0x16, {0x12}, {{0x16, {0x12, 0x02}}}},
                    {0x16, {0x22}, {{0x16, {0x22, 0x00}}}},
                    {0x1A, {0x03}, {{0x1A, {0x03, 0x31}}}},
                    {0x1A, {0x06}, {{0x1A, {0x06, 0x00, 0x01}}}},
                    {0x1C, {0x00}, {{0x1C, {0x00, 0x00}}}},
                    {0x21, {0x00}, {{0x21, {0x00, 0x00, 0x00, 0x00}}}},
                    {0x21, {0x01}, {{0x21, {0x01, 0x00}}}},
                    {0x21, {0x02}, {{0x21, {0x02, 0x00}}}},
                });
}

TEST(MockTest, SetFrequencyAcksThenBroadcasts) {
  auto m = NewMockWith({});
  Reader r(*m);
  // Sets 7,025,000 Hz.
  auto got = Ask(*m, r, 0x05, {0x00, 0x50, 0x02, 0x07, 0x00});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].IsACK());
  // The broadcast goes to address 00 with command 00 and the new frequency.
  EXPECT_EQ(got[1], (civ::Frame{0x00, 0xB6, 0x00, {0x00, 0x50, 0x02, 0x07, 0x00}}));
  // The mode read still answers after the set. A digit byte of 0A and an empty set are both
  // refused.
  RunScript(*m, {
                    {0x03 + 0x01, {}, {{0x04, {0x01, 0x01}}}},
                    {0x05, {0x0A, 0x50, 0x02, 0x07, 0x00}, {{NAK, kAck}}},
                    // A set without digits is refused, not taken as 0 Hz.
                    {0x05, {}, {{NAK, kAck}}},
                });
  // Neither refused set changed the frequency.
  Send(*m, 0xB6, 0x03, {});
  EXPECT_EQ(r.Next(), ToController(0xB6, 0x03, {0x00, 0x50, 0x02, 0x07, 0x00}));
}

TEST(MockTest, SetModeAcksThenBroadcasts) {
  auto m = NewMockWith({});
  Reader r(*m);
  // Mode 03 with filter 02; the broadcast uses command 01.
  auto got = Ask(*m, r, 0x06, {0x03, 0x02});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].IsACK());
  EXPECT_EQ(got[1], (civ::Frame{0x00, 0xB6, 0x01, {0x03, 0x02}}));
  got = Ask(*m, r, 0x06, {0x00});  // filter kept
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (civ::Frame{0x00, 0xB6, 0x01, {0x00, 0x02}}));
  RunScript(*m, {{0x06, {}, {{NAK, kAck}}}, {0x04, {}, {{0x04, {0x00, 0x02}}}}});
}

TEST(MockTest, VFOExchangeAndEqualise) {
  auto m = NewMockWith({});
  {
    Reader r(*m);
    // The terminator read consumes all of this Reader's frames, so the next Reader starts on a
    // frame boundary.
    auto got = Ask(*m, r, 0x06, {0x03});
    ASSERT_EQ(got.size(), 2u);
  }
  // B0 swaps, so main becomes 14,200,000 Hz mode 01 and the second VFO 14,074,000 Hz mode 03; a
  // second B0 swaps back. A0 then copies main into the second VFO, and 07 00 changes nothing. Any
  // selector but 00, such as 02, sets the second VFO, and a digit byte of 0F is refused.
  RunScript(*m, {
                    {0x07, {0xB0}, {{ACK, kAck}}},
                    {0x04, {}, {{0x04, {0x01, 0x01}}}},
                    {0x25, {}, {{0x25, {0x01, 0x00, 0x40, 0x07, 0x14, 0x00}}}},
                    {0x26, {}, {{0x26, {0x01, 0x03, 0x00, 0x01}}}},
                    {0x07, {0xB0}, {{ACK, kAck}}},
                    {0x04, {}, {{0x04, {0x03, 0x01}}}},
                    {0x25, {}, {{0x25, {0x01, 0x00, 0x00, 0x20, 0x14, 0x00}}}},
                    {0x07, {0xA0}, {{ACK, kAck}}},
                    {0x25, {}, {{0x25, {0x01, 0x00, 0x40, 0x07, 0x14, 0x00}}}},
                    {0x26, {}, {{0x26, {0x01, 0x03, 0x00, 0x01}}}},
                    {0x07, {0x00}, {{ACK, kAck}}},
                    {0x07, {}, {{NAK, kAck}}},
                    {0x25, {0x01, 0x00, 0x00, 0x10, 0x07, 0x00}, {{ACK, kAck}}},
                    {0x25, {0x01}, {{0x25, {0x01, 0x00, 0x00, 0x10, 0x07, 0x00}}}},
                    {0x25, {0x02, 0x00, 0x00, 0x20, 0x07, 0x00}, {{ACK, kAck}}},
                    {0x25, {0x01}, {{0x25, {0x01, 0x00, 0x00, 0x20, 0x07, 0x00}}}},
                    {0x25, {0x01, 0x0F, 0x00, 0x10, 0x07, 0x00}, {{NAK, kAck}}},
                });
}

// Other station software reads and sets the selected VFO with 25 00 and 26 00; the main VFO
// answers them, the second VFO keeps selector 01.
TEST(MockTest, SelectedVFOThroughTheVFOCommands) {
  auto m = NewMockWith({});
  RunScript(*m, {
                    {0x25, {0x00}, {{0x25, {0x00, 0x00, 0x40, 0x07, 0x14, 0x00}}}},
                    {0x26, {0x00}, {{0x26, {0x00, 0x01, 0x00, 0x01}}}},
                });
  {
    // Sets of the selected VFO change what the radio operates on: acknowledged, then
    // broadcast as for 05 and 06, so that every controller on the bus learns of them.
    Reader r(*m);
    // 25 00 sets the main VFO to 7,025,000 Hz.
    auto got = Ask(*m, r, 0x25, {0x00, 0x00, 0x50, 0x02, 0x07, 0x00});
    EXPECT_EQ(got, (std::vector<civ::Frame>{ToController(0xB6, ACK, {}),
                                            {0x00, 0xB6, 0x00, {0x00, 0x50, 0x02, 0x07, 0x00}}}));
    // 26 00 sets mode 03, data off and filter 02; the broadcast carries only the mode and filter.
    got = Ask(*m, r, 0x26, {0x00, 0x03, 0x00, 0x02});
    EXPECT_EQ(got, (std::vector<civ::Frame>{ToController(0xB6, ACK, {}),
                                            {0x00, 0xB6, 0x01, {0x03, 0x02}}}));
  }
  // The reads show the main VFO changed and the second VFO untouched at 14,200,000 Hz.
  RunScript(*m, {
                    {0x25, {0x00}, {{0x25, {0x00, 0x00, 0x50, 0x02, 0x07, 0x00}}}},
                    {0x25, {0x01}, {{0x25, {0x01, 0x00, 0x00, 0x20, 0x14, 0x00}}}},
                    {0x04, {}, {{0x04, {0x03, 0x02}}}},
                });
  {
    Reader r(*m);
    // Turns data mode on, checked below through 1A 06.
    auto got = Ask(*m, r, 0x26, {0x00, 0x01, 0x01, 0x01});
    EXPECT_EQ(got, (std::vector<civ::Frame>{ToController(0xB6, ACK, {}),
                                            {0x00, 0xB6, 0x01, {0x01, 0x01}}}));
    // The unselected VFO is no operating change: no broadcast.
    got = Ask(*m, r, 0x25, {0x01, 0x00, 0x00, 0x10, 0x07, 0x00});
    EXPECT_EQ(got, (std::vector<civ::Frame>{ToController(0xB6, ACK, {})}));
    // Puts the second VFO back at 14,200,000 Hz.
    got = Ask(*m, r, 0x25, {0x01, 0x00, 0x00, 0x20, 0x14, 0x00});
    EXPECT_EQ(got, (std::vector<civ::Frame>{ToController(0xB6, ACK, {})}));
  }
  // 26 01 05 sets only the second VFO's mode, so the main mode read by 04 stays 01.
  RunScript(*m, {
                    {0x26, {0x00}, {{0x26, {0x00, 0x01, 0x01, 0x01}}}},
                    {0x1A, {0x06}, {{0x1A, {0x06, 0x01, 0x01}}}},
                    {0x26, {0x01, 0x05}, {{ACK, kAck}}},
                    {0x26, {0x01}, {{0x26, {0x01, 0x05, 0x00, 0x01}}}},
                    {0x04, {}, {{0x04, {0x01, 0x01}}}},
                    {0x25, {0x00, 0x0F, 0x00, 0x10, 0x07, 0x00}, {{NAK, kAck}}},
                });
  // The frequency set through 25 00 is the one the radio operates on.
  Reader r(*m);
  Send(*m, 0xB6, 0x03, {});
  EXPECT_EQ(r.Next(), ToController(0xB6, 0x03, {0x00, 0x50, 0x02, 0x07, 0x00}));
}

TEST(MockTest, SettingsReadBack) {
  auto m = NewMockWith({});
  // Each set is read back. A level read ignores a second byte (0A 99 reads level 0A), and BCD
  // bytes with a nibble of A are refused for levels, filter width and RIT offset. 1A 06 needs
  // three bytes to set, so 1A 06 01 is a read, and the RIT offset 50 01 with sign 01 reads back
  // unchanged. A 27 without a value byte, unknown sub-commands and unserved commands all get a
  // NAK.
  RunScript(*m, {
                    {0x14, {0x01, 0x01, 0x28}, {{ACK, kAck}}},
                    {0x14, {0x01}, {{0x14, {0x01, 0x01, 0x28}}}},
                    {0x14, {0x0A, 0x00, 0x50}, {{ACK, kAck}}},
                    {0x14, {0x0A, 0x99}, {{0x14, {0x0A, 0x00, 0x50}}}},
                    {0x14, {0x01, 0x0A, 0x00}, {{NAK, kAck}}},
                    {0x14, {}, {{NAK, kAck}}},
                    {0x16, {0x22, 0x01}, {{ACK, kAck}}},
                    {0x16, {0x22}, {{0x16, {0x22, 0x01}}}},
                    {0x16, {}, {{NAK, kAck}}},
                    {0x0F, {0x01}, {{ACK, kAck}}},
                    {0x0F, {}, {{0x0F, {0x01}}}},
                    {0x11, {0x20}, {{ACK, kAck}}},
                    {0x11, {}, {{0x11, {0x20}}}},
                    {0x1A, {0x03, 0x25}, {{ACK, kAck}}},
                    {0x1A, {0x03}, {{0x1A, {0x03, 0x25}}}},
                    {0x1A, {0x03, 0x2A}, {{NAK, kAck}}},
                    {0x1A, {0x06, 0x01, 0x01}, {{ACK, kAck}}},
                    {0x1A, {0x06, 0x01}, {{0x1A, {0x06, 0x01, 0x01}}}},
                    {0x1A, {0x05, 0x00, 0x71}, {{NAK, kAck}}},
                    {0x1A, {}, {{NAK, kAck}}},
                    {0x21, {0x00, 0x50, 0x01, 0x01}, {{ACK, kAck}}},
                    {0x21, {0x00}, {{0x21, {0x00, 0x50, 0x01, 0x01}}}},
                    {0x21, {0x00, 0x5A, 0x01, 0x00}, {{NAK, kAck}}},
                    {0x21, {0x01, 0x01}, {{ACK, kAck}}},
                    {0x21, {0x01}, {{0x21, {0x01, 0x01}}}},
                    {0x21, {0x02}, {{0x21, {0x02, 0x00}}}},
                    {0x21, {0x03}, {{NAK, kAck}}},
                    {0x21, {}, {{NAK, kAck}}},
                    {0x27, {0x10}, {{NAK, kAck}}},
                    {0x27, {0x12, 0x01}, {{NAK, kAck}}},
                    {0x17, {'C', 'Q'}, {{NAK, kAck}}},
                    {0x19, {0x00}, {{NAK, kAck}}},
                    {0x00, {}, {{NAK, kAck}}},
                });
}

TEST(MockTest, TransmitAndMeters) {
  auto m = NewMockWith({});
  // Keying needs sub-command 00. Before keying, meter 11 reads 0, 15 reads 200 (02 00), 16 reads
  // 10 (00 10) and the unknown 30 reads 0. After keying, meters 11, 12, 13, 14 and 16 read 200,
  // 30, 50, 50 and 100.
  RunScript(*m, {
                    {0x1C, {0x01}, {{NAK, kAck}}},
                    {0x1C, {}, {{NAK, kAck}}},
                    {0x15, {}, {{NAK, kAck}}},
                    {0x15, {0x11}, {{0x15, {0x11, 0x00, 0x00}}}},
                    {0x15, {0x15}, {{0x15, {0x15, 0x02, 0x00}}}},
                    {0x15, {0x16}, {{0x15, {0x16, 0x00, 0x10}}}},
                    {0x15, {0x30}, {{0x15, {0x30, 0x00, 0x00}}}},
                    {0x1C, {0x00, 0x01}, {{ACK, kAck}}},
                    {0x1C, {0x00}, {{0x1C, {0x00, 0x01}}}},
                    {0x15, {0x11}, {{0x15, {0x11, 0x02, 0x00}}}},
                    {0x15, {0x12}, {{0x15, {0x12, 0x00, 0x30}}}},
                    {0x15, {0x13}, {{0x15, {0x13, 0x00, 0x50}}}},
                    {0x15, {0x14}, {{0x15, {0x14, 0x00, 0x50}}}},
                    {0x15, {0x16}, {{0x15, {0x16, 0x01, 0x00}}}},
                });
  Reader r(*m);
  // Meter 02 draws from the shared generator; twenty reads check that it stays within 40 to 99.
  for (int i = 0; i < 20; ++i) {
    auto got = Ask(*m, r, 0x15, {0x02});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Payload.size(), 3u);
    auto v = civ::DecodeBCD(std::span(got[0].Payload).subspan(1));
    ASSERT_TRUE(v.has_value());
    EXPECT_GE(*v, 40u);
    EXPECT_LE(*v, 99u);
  }
}

TEST(MockTest, AddressingAndSplitWrites) {
  auto m = NewMockWith({});
  Reader r(*m);
  // A frame to 94 is not for the radio, so nothing is answered.
  EXPECT_TRUE(Ask(*m, r, 0x04, {}, 0x94).empty());
  auto got = Ask(*m, r, 0x04, {}, 0x00);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ToController(0xB6, 0x04, {0x01, 0x01}));
  // The request's source does not matter: answers go to E0.
  auto bytes = civ::Frame{0xB6, 0x42, 0x04, {}}.Encode();
  // One byte per write; the scanner holds the partial frame until the last byte completes it.
  for (uint8_t b : bytes) ASSERT_TRUE(m->Write(Bytes{b}).has_value());
  // Read directly, since this answer is the only frame queued.
  EXPECT_EQ(r.Next(), ToController(0xB6, 0x04, {0x01, 0x01}));
}

TEST(MockTest, IC706Refusals) {
  auto m = NewMockWith({.Dialect = "ic706"});
  EXPECT_EQ(m->CIVAddress(), 0x58);
  EXPECT_EQ(m->Describe(), "mock IC-706MKIIG (no hardware)");
  // Empty want lists mark silent refusals. 16 answers only 02, 12, 22, 44 and 46, and stays silent
  // for 47, 48 and 4F. 11 is answered because ic706Refuses passes commands it does not list.
  RunScript(*m, {
                    {0x04, {}, {{0x04, {0x01, 0x01}}}},
                    {0x0F, {}, {{NAK, kAck}}},
                    {0x1A, {0x03}, {{NAK, kAck}}},
                    {0x1C, {0x00}, {{NAK, kAck}}},
                    {0x21, {0x01}, {{NAK, kAck}}},
                    {0x25, {}, {{NAK, kAck}}},
                    {0x26, {}, {{NAK, kAck}}},
                    {0x17, {'C'}, {{NAK, kAck}}},
                    {0x14, {0x0D}, {}},
                    {0x14, {0x01}, {{NAK, kAck}}},
                    {0x14, {}, {{NAK, kAck}}},
                    {0x15, {0x16}, {}},
                    {0x15, {0x11}, {{NAK, kAck}}},
                    {0x16, {0x02}, {{0x16, {0x02, 0x01}}}},
                    {0x16, {0x12}, {{0x16, {0x12, 0x02}}}},
                    {0x16, {0x47}, {}},
                    {0x16, {0x48, 0x01}, {}},
                    {0x16, {0x4F}, {}},
                    {0x16, {0x40}, {{NAK, kAck}}},
                    {0x16, {}, {{NAK, kAck}}},
                    {0x27, {0x11, 0x01}, {}},
                    {0x11, {}, {{0x11, {0x00}}}},
                });
  Reader r(*m);
  // 15 02 is the only meter the ic706 answers; its random value is checked only for shape.
  auto got = Ask(*m, r, 0x15, {0x02});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Cmd, 0x15);
  EXPECT_EQ(got[0].Payload.size(), 3u);
}

// The sweep task runs on a fake clock, so the test decides when each sweep is due.
class MockScopeTest : public ::testing::Test {
 protected:
  // One second over the default 15 sweeps, in whole nanoseconds.
  static constexpr auto kPeriod = std::chrono::nanoseconds(66666666);
  void SetUp() override {
    m_ = NewMockWith({}, clock_);
    r_ = std::make_unique<Reader>(*m_);
    // Waits for the sweep task to park on the clock. This config has no audio rate, so one waiter
    // is all there is.
    clock_.BlockUntilWaiters(1);
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Waiting for the task to park again after each step means the sweep's frames are already
      // queued.
      clock_.Advance(kPeriod);
      clock_.BlockUntilWaiters(1);
    }
  }
  // Scope frames are picked by command 27 with a payload starting 00, which leaves out the ACK and
  // the 04 answer.
  std::vector<civ::Frame> ScopeFramesBeforeNextAnswer() {
    auto got = Ask(*m_, *r_, 0x04, {});
    std::vector<civ::Frame> scope;
    for (auto& f : got) {
      if (f.Cmd == 0x27 && !f.Payload.empty() && f.Payload[0] == 0x00) scope.push_back(f);
    }
    return scope;
  }

  FakeClock clock_;
  std::unique_ptr<Mock> m_;
  std::unique_ptr<Reader> r_;
};

TEST_F(MockScopeTest, ScopeOnAloneSendsNothing) {
  // 27 10 turns only the scope on; without the data output no sweep is sent.
  auto got = Ask(*m_, *r_, 0x27, {0x10, 0x01});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].IsACK());
  Tick(3);
  EXPECT_TRUE(ScopeFramesBeforeNextAnswer().empty());
}

TEST_F(MockScopeTest, SweepsFlowOnlyWhileDataOutputIsOn) {
  // 27 11 01 turns the data output on.
  auto got = Ask(*m_, *r_, 0x27, {0x11, 0x01});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].IsACK());
  Tick();
  std::vector<civ::Frame> sweep;
  // One tick yields exactly one sweep of 11 frames.
  for (int i = 0; i < 11; ++i) sweep.push_back(r_->Next());

  std::vector<uint8_t> bins;
  for (int i = 0; i < 11; ++i) {
    const auto& f = sweep[i];
    ASSERT_EQ(f.To, 0xE0);
    ASSERT_EQ(f.From, 0xB6);
    ASSERT_EQ(f.Cmd, 0x27);
    ASSERT_GE(f.Payload.size(), 4u);
    auto seq = civ::DecodeBCDByte(f.Payload[2]);
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(*seq, i + 1);
    EXPECT_EQ(f.Payload[0], 0x00);
    EXPECT_EQ(f.Payload[1], 0x00);
    EXPECT_EQ(f.Payload[3], 0x11);
    // The encoded size is the payload plus 6: 16 + 6, 4 + 50 + 6 and, for the last frame, 4 + 25 +
    // 6.
    EXPECT_EQ(f.Encode().size(), i == 0 ? 22u : (i == 10 ? 35u : 60u));
    // Bins follow the four header bytes of frames 2 to 11.
    if (i > 0) bins.insert(bins.end(), f.Payload.begin() + 4, f.Payload.end());
  }
  // Sequence 1: centre mode, centre and span, in range.
  EXPECT_EQ(sweep[0].Payload, (Bytes{0x00, 0x00, 0x01, 0x11, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00,
                                     0x00, 0x50, 0x02, 0x00, 0x00, 0x00}));
  ASSERT_EQ(bins.size(), 475u);
  uint8_t lo = *std::min_element(bins.begin(), bins.end());
  uint8_t hi = *std::max_element(bins.begin(), bins.end());
  // The noise floor of 16 and the ceiling of 160 bound every bin.
  EXPECT_GE(lo, 16);
  EXPECT_LE(hi, 160);
  EXPECT_GE(hi, 50);  // the simulated stations show above the noise

  got = Ask(*m_, *r_, 0x27, {0x11, 0x00});
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().IsACK());
  Tick(3);
  EXPECT_TRUE(ScopeFramesBeforeNextAnswer().empty());
}

TEST_F(MockScopeTest, IC706NeverSweeps) {
  // A separate clock and radio for the ic706; the fixture's radio goes unused here.
  FakeClock clock;
  auto m = NewMockWith({.Dialect = "ic706"}, clock);
  Reader r(*m);
  clock.BlockUntilWaiters(1);
  // 27 is silent on the ic706, so the data output never turns on.
  EXPECT_TRUE(Ask(*m, r, 0x27, {0x11, 0x01}).empty());
  clock.Advance(kPeriod * 3);
  // Three periods later, only the 04 answer is queued.
  auto got = Ask(*m, r, 0x04, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Cmd, 0x04);
}

// The sweep period is one second divided by the rate, in whole nanoseconds; a rate so high
// that the division gives nothing still sweeps, once a nanosecond, instead of failing.
TEST(MockSweepRateTest, OneSweepPerPeriod) {
  struct Case {
    int rate;
    std::chrono::nanoseconds period;
  };
  // 0 and -3 fall back to 15 sweeps and 30 gives 33,333,333 ns. Both 1e9 and int max divide to 0
  // ns or less than a whole one, so they are kept at 1 ns.
  for (auto c : std::vector<Case>{{0, 66666666ns},
                                  {-3, 66666666ns},
                                  {30, 33333333ns},
                                  {1'000'000'000, 1ns},
                                  {std::numeric_limits<int>::max(), 1ns}}) {
    SCOPED_TRACE(c.rate);
    FakeClock clock;
    MockConfig cfg;
    cfg.SweepRate = c.rate;
    auto m = NewMockWith(cfg, clock);
    Reader r(*m);
    // Only the sweep task waits, as this config has no audio rate.
    clock.BlockUntilWaiters(1);
    auto got = Ask(*m, r, 0x27, {0x11, 0x01});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].IsACK());
    if (c.period > 1ns) {
      // One nanosecond short of the period, the 04 answer must come alone.
      clock.Advance(c.period - 1ns);
      EXPECT_TRUE(Ask(*m, r, 0x04, {}).size() == 1u) << "swept before the period was up";
    }
    // The final nanosecond makes the sweep due, and its frames arrive in sequence order 1 to 11.
    clock.Advance(1ns);
    for (int seq = 1; seq <= 11; ++seq) {
      auto f = r.Next();
      ASSERT_EQ(f.Cmd, 0x27);
      ASSERT_GE(f.Payload.size(), 3u);
      EXPECT_EQ(civ::DecodeBCDByte(f.Payload[2]).value_or(0), seq);
    }
  }
}

TEST(MockStationsTest, SameBandEveryRun) {
  auto a = NewMockWith({});
  // The dialect changes neither the seed nor the draw order, so both radios get the same stations.
  auto b = NewMockWith({.Dialect = "ic706"});
  ASSERT_EQ(a->Stations().size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    const auto& s = a->Stations()[i];
    // Each station sits in the first 3000 Hz of its 7 kHz slot.
    uint64_t f = 14000000 + 7000 * i;
    EXPECT_GE(s.Hz, f);
    EXPECT_LT(s.Hz, f + 3000);
    EXPECT_GE(s.Amp, 45);
    EXPECT_LT(s.Amp, 125);
    EXPECT_GE(s.Width, 250);
    EXPECT_LT(s.Width, 1150);
    EXPECT_EQ(s.Hz, b->Stations()[i].Hz);
    EXPECT_EQ(s.Amp, b->Stations()[i].Amp);
  }
}

TEST(MockAudioTest, BlocksOf20msNumberedFromOne) {
  // On the system clock, blocks arrive in real time, so Recv waits with a timeout.
  auto m = NewMockWith(AudioAt(16000));
  EXPECT_EQ(m->AudioRate(), 16000);
  auto q = m->AudioFrames();
  ASSERT_TRUE(q);
  std::vector<int16_t> all;
  for (uint32_t want = 1; want <= 5; ++want) {
    auto f = q->Recv({}, 2s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->seq, want);
    EXPECT_EQ(f->rate, 16000);
    // 16,000 Hz times 20 ms gives 320 samples.
    ASSERT_EQ(f->samples.size(), 320u);
    all.insert(all.end(), f->samples.begin(), f->samples.end());
  }
  // A 700 Hz tone of amplitude 2500 in noise of +-600: correlate with the tone.
  double i_sum = 0, q_sum = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    double ph = 2 * std::numbers::pi * 700 * static_cast<double>(k) / 16000;
    i_sum += all[k] * std::sin(ph);
    q_sum += all[k] * std::cos(ph);
    // The 2500 tone plus at most 600 of noise.
    EXPECT_LE(std::abs(all[k]), 3100);
  }
  // For a sine of amplitude A over N samples the correlation magnitude is about A·N/2, so doubling
  // it and dividing by N recovers A while the noise averages out.
  double amplitude = 2 * std::hypot(i_sum, q_sum) / static_cast<double>(all.size());
  EXPECT_NEAR(amplitude, 2500, 150);
  // Transmit audio is accepted and discarded.
  EXPECT_TRUE(m->SendAudio(Bytes(960, 0)).has_value());
}

TEST(MockAudioTest, PlayedAudioIsHeardInTheComingBlocks) {
  FakeClock clock;
  auto m = NewMockWith(AudioAt(8000), clock);
  auto q = m->AudioFrames();
  ASSERT_TRUE(q);
  // 1.5 blocks of a level far above the tone and noise.
  std::vector<int16_t> loud(240, 20000);
  // 240 samples at 160 per block: all of block 1 and the first 80 of block 2.
  m->PlayAudio(loud);
  // Two tasks wait on the clock, the sweep's and the audio's: time may move only once the
  // audio task has parked, or its first block would fall due after the step.
  constexpr size_t kTickers = 2;
  clock.BlockUntilWaiters(kTickers);
  std::vector<int16_t> got;
  for (int i = 0; i < 3; ++i) {
    // Each 20 ms step makes one audio block due. Waiting for both tickers to park again after Recv
    // keeps the next step from racing the audio task.
    clock.Advance(20ms);
    auto f = q->Recv({}, 10s);
    ASSERT_TRUE(f.has_value());
    got.insert(got.end(), f->samples.begin(), f->samples.end());
    clock.BlockUntilWaiters(kTickers);
  }
  ASSERT_EQ(got.size(), 480u);
  // The loud level less the most that tone and noise can take away: 20000 - 3100.
  for (size_t k = 0; k < 240; ++k) EXPECT_GE(got[k], 20000 - 3100) << k;
  for (size_t k = 240; k < 480; ++k) EXPECT_LE(std::abs(got[k]), 3100) << k;
}

// Which of the next `blocks` audio blocks carry a level far above the tone and noise, one
// block per 20 ms of the fake clock (numbered from 1).
std::vector<int> LoudBlocks(FakeClock& clock, Mock& m, int blocks) {
  auto q = m.AudioFrames();
  std::vector<int> loud;
  // The sweep's and the audio's tasks both wait on the clock: time moves only once both are
  // parked, so each step falls due for the audio task.
  constexpr size_t kTickers = 2;
  clock.BlockUntilWaiters(kTickers);
  for (int i = 1; i <= blocks; ++i) {
    clock.Advance(20ms);
    auto f = q->Recv({}, 10s);
    if (!f.has_value()) {
      ADD_FAILURE() << "no block " << i;
      return loud;
    }
    // A block counts as loud only if every sample is, so a block carrying part of the signal is
    // not counted.
    if (std::ranges::all_of(f->samples, [](int16_t v) { return v >= 20000 - 3100; })) {
      loud.push_back(i);
    }
    clock.BlockUntilWaiters(kTickers);
  }
  return loud;
}

TEST(MockAudioTest, RepeatedSignalStartsAtEachPeriodPlusItsDelay) {
  // The fake clock starts on a whole second: the first period to begin is 100 ms later.
  FakeClock clock;
  MockConfig c = AudioAt(8000);
  // 160 samples at 8000 Hz: exactly one block.
  c.Repeat.assign(160, 20000);  // one block
  c.RepeatEvery = 1s;
  c.RepeatDelay = 100ms;
  auto m = NewMockWith(c, clock);
  // The clock starts on a whole second S, so the starting period is the one that began at S - 900
  // ms. Block i is built at S + 20i ms, so the period beginning at S + 100 ms is first met by
  // block 5 and the next, at S + 1100 ms, by block 55.
  EXPECT_EQ(LoudBlocks(clock, *m, 60), (std::vector<int>{5, 55}));
}

TEST(MockAudioTest, RepeatedSignalWaitsForAWholePeriod) {
  // Started 300 ms into a period: nothing until the next one begins.
  FakeClock clock(Time{} + std::chrono::seconds(1704067200) + 300ms);
  MockConfig c = AudioAt(8000);
  c.Repeat.assign(160, 20000);
  c.RepeatEvery = 1s;
  auto m = NewMockWith(c, clock);
  // With no delay, periods begin on whole seconds. Block i falls 300 + 20i ms into the starting
  // period, so the next period begins with block 35 at 1000 ms, and forty blocks end at 1100 ms,
  // before another begins.
  EXPECT_EQ(LoudBlocks(clock, *m, 40), (std::vector<int>{35}));
}

TEST(MockAudioTest, NoAudioWithoutARate) {
  auto m = NewMockWith(AudioAt(0));
  // A rate of 0 creates no queue.
  EXPECT_EQ(m->AudioFrames(), nullptr);
  EXPECT_EQ(m->AudioRate(), 0);
}

TEST(MockCloseTest, EndsReadsWritesAndAudio) {
  auto m = NewMockWith(AudioAt(8000));
  auto q = m->AudioFrames();
  std::optional<Error> read_err;
  // Blocks in Read until Close. Whether it is woken by the stop or finds the stop already
  // requested, the result is end of stream.
  std::thread reader([&] {
    uint8_t buf[16];
    auto n = m->Read(buf);
    if (!n) read_err = n.error();
  });
  // Gives the reader a moment to wait in Recv; the outcome is the same whether or not it has.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(m->Close().has_value());
  reader.join();
  ASSERT_TRUE(read_err.has_value());
  EXPECT_TRUE(Is(*read_err, ErrEndOfStream));
  uint8_t buf[4];
  // Later reads end at once.
  EXPECT_TRUE(Is(m->Read(buf), ErrEndOfStream));
  auto w = m->Write(civ::Frame{0xB6, 0xE0, 0x03, {}}.Encode());
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrClosedPipe));
  // Close joined the audio task, which closes the queue as it exits.
  EXPECT_TRUE(q->closed());
  // A second Close does nothing and still succeeds.
  EXPECT_TRUE(m->Close().has_value());
}

}  // namespace
}  // namespace qm::transport
