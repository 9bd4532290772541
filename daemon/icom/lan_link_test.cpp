// The running network radio link: the byte stream of CI-V frames, receive audio, the
// keepalives and liveness watch, and the orderly close.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "icom/lan.h"
#include "icom/lan_testutil.h"
#include "testing/wait.h"

namespace qm::icom {
namespace {

using namespace std::chrono_literals;
using namespace qm::icom::testing;
using qm::testing::Eventually;

// ---------------------------------------------------------------------------------------
// The byte stream

TEST(IcomLAN, ReadHandsOverEachFrameWriteSendsOneDatagram) {
  FakeClock clock;  // keeps the keepalives still
  FakeRadio radio;
  auto link = MustDial(radio, Opts(), QuickEnv(radio, 200ms, 0ms, &clock));
  ASSERT_TRUE(link);
  ASSERT_TRUE(radio.WaitCount(Stream::kCIV, IsCIVOpen));

  Bytes zeroLen = CIVData(0, 0, 0, 0, Hex("fe fe e0 a4 fb fd"));
  PutLE16(&zeroLen[17], 0);
  Bytes overLong = CIVData(0, 0, 0, 0, Hex("fe fe e0 a4 fb fd"));
  PutLE16(&overLong[17], 40);
  radio.Send(Stream::kCIV, zeroLen);
  radio.Send(Stream::kCIV, overLong);
  auto frame = Hex("fe fe e0 a4 03 00 40 07 14 00 fd");
  radio.SendCIV(frame);

  uint8_t buf[4];
  std::string got;
  for (size_t want : {4, 4, 3}) {
    auto n = ReadWithin(*link, buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, want);
    got += HexOf(ByteView(buf, *n)) + " ";
  }
  EXPECT_EQ(got, "fe fe e0 a4 03 00 40 07 14 00 fd ");

  auto reading = std::async(std::launch::async, [&] {
    uint8_t big[64];
    auto n = link->Read(big);
    return n ? HexOf(ByteView(big, *n)) : n.error().message();
  });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout) << "waits for the next frame";
  radio.SendCIV(Hex("fe fe e0 a4 fb fd"));
  if (reading.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the frame never reached the reader";
    EXPECT_TRUE(link->Close());  // ends the read
  }
  EXPECT_EQ(reading.get(), "fe fe e0 a4 fb fd");

  auto f1 = Hex("fe fe a4 e0 03 fd");
  auto f2 = Hex("fe fe a4 e0 04 fd");
  ASSERT_EQ(link->Write(f1).value_or(0), 6u);
  ASSERT_EQ(link->Write(f2).value_or(0), 6u);
  ASSERT_TRUE(radio.WaitCount(Stream::kCIV, IsCIVData, 2));
  std::vector<Received> data;
  for (const auto& r : radio.Got(Stream::kCIV)) {
    if (IsCIVData(r)) data.push_back(r);
  }
  EXPECT_EQ(HexOf(*CIVFrameOf(data[0].data)), "fe fe a4 e0 03 fd");
  EXPECT_EQ(HexOf(*CIVFrameOf(data[1].data)), "fe fe a4 e0 04 fd");
  EXPECT_EQ(BE16(&data[0].data[19]), 1);
  EXPECT_EQ(BE16(&data[1].data[19]), 2);
  EXPECT_EQ(data[1].seq(), data[0].seq() + 1);
  EXPECT_TRUE(link->Close());
}

TEST(IcomLAN, CIVSilenceRestartsTheFlowWithTheSharedInnerSequence) {
  FakeClock clock;
  FakeRadio radio;
  Lines log(Log);
  auto link = MustDial(radio, Opts(), QuickEnv(radio, 200ms, 0ms, &clock));
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Write(Hex("fe fe a4 e0 03 fd")));  // inner 1

  // A malformed CI-V datagram is no sign of CI-V life.
  Tick(clock, *link, 1s);
  Bytes zeroLen = CIVData(0, 0, 0, 0, Hex("fe fe e0 a4 fb fd"));
  PutLE16(&zeroLen[17], 0);
  radio.Send(Stream::kCIV, zeroLen);
  Tick(clock, *link, 1s);
  EXPECT_FALSE(log.Has("no CI-V data for")) << "exactly 2 s is not yet silence";
  Tick(clock, *link, 2s);
  ASSERT_TRUE(
      Eventually([&] { return log.Has("no CI-V data for 4s, restarting the stream"); }, 10s));
  ASSERT_TRUE(radio.WaitCount(Stream::kCIV, IsCIVOpen, 2));

  ASSERT_TRUE(link->Write(Hex("fe fe a4 e0 04 fd")));  // inner 3
  ASSERT_TRUE(radio.WaitCount(Stream::kCIV, IsCIVData, 2));
  std::vector<uint16_t> inner;
  for (const auto& r : radio.Got(Stream::kCIV)) {
    if (IsCIVData(r) || IsCIVOpen(r)) inner.push_back(BE16(&r.data[19]));
  }
  EXPECT_EQ(inner, (std::vector<uint16_t>{0, 1, 2, 3}));

  // CI-V data from the radio stops the restarts.
  radio.SendCIV(Hex("fe fe e0 a4 fb fd"));
  uint8_t buf[16];
  ASSERT_TRUE(ReadWithin(*link, buf));
  Tick(clock, *link, 2s);
  EXPECT_EQ(log.Count("no CI-V data for"), 1u);
  EXPECT_TRUE(link->Close());
}

TEST(IcomLAN, ReceiveAudioBecomesFrames) {
  FakeClock clock;
  FakeRadio radio;
  Lines log(Log);
  auto link = MustDial(radio, Opts(16000), QuickEnv(radio, 200ms, 0ms, &clock));
  ASSERT_TRUE(link);
  auto frames = link->AudioFrames();
  ASSERT_NE(frames, nullptr);

  Bytes odd = AudioTX(0, 0, 0, 0, Hex("01 00 02 00"));
  PutBE16(&odd[22], 3);
  radio.Send(Stream::kAudio, odd);
  radio.SendAudio({1, -1, 300});

  auto f = frames->Recv({}, 2s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 2u) << "the datagram's own sequence";
  EXPECT_EQ(f->rate, 16000);
  EXPECT_EQ(f->samples, (std::vector<int16_t>{1, -1, 300}));
  EXPECT_TRUE(
      log.Has("first received audio packet: 30 bytes total, 3 samples, header 1e 00 00 00"));

  EXPECT_TRUE(link->Close());
  ASSERT_TRUE(Eventually([&] { return frames->closed(); }, 10s));
}

// ---------------------------------------------------------------------------------------
// Keepalives and liveness

TEST(IcomLAN, KeepalivesIdlePingAndRenew) {
  FakeClock clock;
  FakeRadio radio;
  Env env = QuickEnv(radio, 200ms, 0ms, &clock);
  env.timings.RenewEvery = 1s;
  auto link = MustDial(radio, Opts(16000), env);
  ASSERT_TRUE(link);
  Tick(clock, *link, 500ms);
  for (Stream s : {Stream::kControl, Stream::kCIV, Stream::kAudio}) {
    ASSERT_TRUE(radio.WaitCount(s, IsPing)) << static_cast<int>(s);
    auto got = radio.Got(s);
    auto ping = std::find_if(got.begin(), got.end(), IsPing);
    EXPECT_EQ(ping->seq(), 1) << "the first ping carries 1";
    EXPECT_TRUE(radio.WaitCount(s, [](const Received& r) { return r.isControl(TypeIdle); }));
  }
  Tick(clock, *link, 500ms);
  ASSERT_TRUE(radio.WaitCount(Stream::kControl, [](const Received& r) {
    return r.isToken(AuthRenew) && LE16(&r.data[23]) == 5;
  })) << "renewal with the next inner sequence after the stream request";
  EXPECT_TRUE(link->Close());
}

TEST(IcomLAN, SilentRadioFailsTheLink) {
  FakeClock clock;
  FakeRadioOptions o;
  o.answerPings = false;
  FakeRadio radio(o);
  auto link = MustDial(radio, Opts(), QuickEnv(radio, 200ms, 0ms, &clock));
  ASSERT_TRUE(link);
  Tick(clock, *link, 8s);
  EXPECT_FALSE(link->Failure()) << "8 s is not yet too long";
  Tick(clock, *link, 1s);
  ASSERT_TRUE(Eventually([&] { return link->Failure().has_value(); }, 10s));
  EXPECT_EQ(link->Failure()->message(), "icom: radio silent for 9s");
  uint8_t buf[8];
  auto r = ReadWithin(*link, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "icom: radio silent for 9s");
  auto w = link->Write(Hex("fe fd"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "icom: radio silent for 9s");

  // Close after the failure still reaches the radio and succeeds.
  EXPECT_TRUE(link->Close());
  EXPECT_TRUE(radio.WaitCount(Stream::kCIV, IsCIVClose));
  EXPECT_TRUE(radio.WaitCount(Stream::kControl, IsLogout));
  EXPECT_TRUE(radio.WaitCount(Stream::kControl, IsDisconnect, 2));
}

TEST(IcomLAN, CIVSilenceDespitePingsDropsTheLinkAfter30s) {
  FakeClock clock;
  FakeRadio radio;
  auto link = MustDial(radio, Opts(), QuickEnv(radio, 200ms, 0ms, &clock));
  ASSERT_TRUE(link);
  for (int i = 0; i < 31; ++i) {
    Tick(clock, *link, 1s);
    // Let the radio's ping answers land before time moves on.
    radio.WaitCount(Stream::kControl, IsPing, static_cast<size_t>(2 * (i + 1)), 500ms);
  }
  EXPECT_FALSE(link->Failure()) << "pings are signs of life: " << link->Failure()->message();
  Tick(clock, *link, 1s);
  ASSERT_TRUE(Eventually([&] { return link->Failure().has_value(); }, 10s));
  EXPECT_EQ(link->Failure()->message(),
            "icom: CI-V stream silent for 32s despite restarts; dropping the link to redial");
  // Restarts at 4, 6, ..., 30 s, after the opening at dial time.
  EXPECT_EQ(radio.Count(Stream::kCIV, IsCIVOpen), 15u);
  EXPECT_TRUE(link->Close());
}

TEST(IcomLAN, TokenRenewalsMustBeConfirmed) {
  auto isRenewal = [](const Received& r) { return r.isToken(AuthRenew); };
  auto isPingReply = [](const Received& r) {
    return r.data.size() == SizePing && r.type() == TypePing && r.data[16] == 1;
  };
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm);
    FakeClock clock;
    FakeRadioOptions o;
    // The test answers each renewal itself, so that it knows when the link has read the answer.
    o.confirmRenewals = false;
    FakeRadio radio(o);
    Env env = QuickEnv(radio, 200ms, 0ms, &clock);
    env.timings.RenewEvery = 1s;
    env.timings.RenewExpiry = 5s;
    env.timings.CIVGiveUpAfter = 1h;
    auto link = MustDial(radio, Opts(), env);
    ASSERT_TRUE(link);
    for (int i = 0; i < 8 && !link->Failure(); ++i) {
      Tick(clock, *link, 1s);
      if (link->Failure()) break;
      // The login's own renewal counts too.
      ASSERT_TRUE(radio.WaitCount(Stream::kControl, isRenewal, static_cast<size_t>(i + 2), 10s));
      // A token packet with any other magic does not count as a confirmation.
      Bytes answer(SizeToken, 0);
      PutHeader(answer, TypeIdle, 0, 0, 0);
      answer[21] = confirm ? AuthRenew : AuthConfirm;
      radio.Send(Stream::kControl, answer);
      // The link reads its control stream in order: once it has answered a ping sent after the
      // answer, it has taken the answer in, and time may move on.
      radio.SendRaw(Stream::kControl, PingRequest(static_cast<uint16_t>(i + 1), 0, 0));
      ASSERT_TRUE(radio.WaitCount(Stream::kControl, isPingReply, static_cast<size_t>(i + 1), 10s));
    }
    if (confirm) {
      EXPECT_FALSE(link->Failure()) << link->Failure()->message();
    } else {
      ASSERT_TRUE(link->Failure());
      EXPECT_EQ(link->Failure()->message(),
                "icom: no token renewal confirmed for 6s; reconnecting before the radio "
                "expires the session");
    }
    EXPECT_TRUE(link->Close());
  }
}

TEST(IcomLAN, StatusPacketDroppingTheSessionFailsTheLink) {
  FakeClock clock;
  FakeRadio radio;
  auto link = MustDial(radio, Opts(), QuickEnv(radio, 200ms, 0ms, &clock));
  ASSERT_TRUE(link);
  Bytes status(SizeStatus, 0);
  PutHeader(status, TypeIdle, 0, 0, 0);
  status[64] = 1;
  radio.Send(Stream::kControl, status);
  uint8_t buf[8];
  auto r = ReadWithin(*link, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "icom: radio disconnected us");
  EXPECT_TRUE(link->Close());
}

// ---------------------------------------------------------------------------------------
// Close

TEST(IcomLAN, CloseStopsTheFlowLogsOutAndDisconnectsInOrder) {
  FakeRadio radio;
  auto link = MustDial(radio, Opts(16000), EnvFor(radio));
  ASSERT_TRUE(link);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(link->Close());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 560ms);

  auto second = std::chrono::steady_clock::now();
  EXPECT_TRUE(link->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - second, 50ms);

  ASSERT_TRUE(radio.WaitCount(Stream::kControl, IsDisconnect, 2));
  auto first = [&](Stream s, bool (*match)(const Received&)) -> uint64_t {
    for (const auto& r : radio.Got(s)) {
      if (match(r)) return r.order;
    }
    ADD_FAILURE() << "missing packet on stream " << static_cast<int>(s);
    return 0;
  };
  uint64_t civClose = first(Stream::kCIV, IsCIVClose);
  uint64_t logout = first(Stream::kControl, IsLogout);
  uint64_t civDisc = first(Stream::kCIV, IsDisconnect);
  uint64_t audioDisc = first(Stream::kAudio, IsDisconnect);
  uint64_t ctlDisc = first(Stream::kControl, IsDisconnect);
  EXPECT_LT(civClose, logout);
  EXPECT_LT(logout, civDisc);
  EXPECT_LT(civDisc, audioDisc);
  EXPECT_LT(audioDisc, ctlDisc);
  EXPECT_EQ(radio.Count(Stream::kCIV, IsDisconnect), 2u);
  EXPECT_EQ(radio.Count(Stream::kAudio, IsDisconnect), 2u);

  uint8_t buf[8];
  auto r = ReadWithin(*link, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEndOfStream));
  auto w = link->Write(Hex("fe fd"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosedPipe));
}

// A radio keyed through the link is unkeyed before the link lets go of it, whatever state the
// link is in: a failed link still has working sockets, and a radio left transmitting is the
// worst way to leave it.
TEST(IcomLAN, CloseUnkeysARadioLeftKeyed) {
  const Bytes on = Hex("fe fe a4 e0 1c 00 01 fd");
  const Bytes off = Hex("fe fe a4 e0 1c 00 00 fd");
  struct Case {
    const char* name;
    bool key;
    bool failLink;
    bool unkeyFirst;  // the session's own unkey, on the failed link
    size_t offs;      // unkeys the radio receives in all
  };
  const Case cases[] = {
      {"keyed, link healthy", true, false, false, 2},
      {"keyed, radio disconnected us", true, true, false, 2},
      {"unkeyed by the session after the failure", true, true, true, 1},
      {"never keyed", false, false, false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;  // keeps the keepalives still
    FakeRadio radio;
    auto link = MustDial(radio, Opts(), QuickEnv(radio, 200ms, 0ms, &clock));
    ASSERT_TRUE(link);
    if (tc.key) {
      ASSERT_TRUE(link->Write(on));
    }
    if (tc.failLink) {
      Bytes status(SizeStatus, 0);
      PutHeader(status, TypeIdle, 0, 0, 0);
      status[64] = 1;
      radio.Send(Stream::kControl, status);
      uint8_t buf[8];
      ASSERT_FALSE(ReadWithin(*link, buf));
      // Any other command is refused on a failed link.
      auto refused = link->Write(Hex("fe fe a4 e0 03 fd"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "icom: radio disconnected us");
    }
    if (tc.unkeyFirst) {
      ASSERT_TRUE(link->Write(off));
    }
    EXPECT_TRUE(link->Close());
    ASSERT_TRUE(radio.WaitCount(Stream::kCIV, IsCIVClose, 1));
    size_t offs = 0;
    uint64_t lastOff = 0, civClose = 0;
    for (const auto& r : radio.Got(Stream::kCIV)) {
      if (auto f = CIVFrameOf(r.data); f && Bytes(f->begin(), f->end()) == off) {
        ++offs;
        lastOff = r.order;
      }
      if (IsCIVClose(r) && civClose == 0) civClose = r.order;
    }
    EXPECT_EQ(offs, tc.offs);
    if (offs > 0) {
      EXPECT_LT(lastOff, civClose) << "unkeyed before the CI-V flow stops";
    }
  }
}

}  // namespace
}  // namespace qm::icom
