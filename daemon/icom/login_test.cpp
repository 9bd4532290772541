#include "icom/login.h"

#include <gtest/gtest.h>

#include "icom/fakeradio.h"
#include "icom/hooks.h"
#include "icom/testutil.h"

namespace qm::icom {
namespace {

using namespace std::chrono_literals;
using testing::Caps;
using testing::FakeRadio;
using testing::FakeRadioOptions;
using testing::IsDisconnect;
using testing::IsLogout;
using testing::QuickEnv;
using testing::Received;
using testing::Stream;

TEST(IcomLogin, FullDialogueThenLogout) {
  FakeRadio radio;
  auto res = Login(radio.host(), "user", "secret", kClientName, 2s, QuickEnv(radio, 200ms, 5ms));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->ConnectionType, "FTTH");
  EXPECT_EQ(testing::HexOf(res->AuthID), "a1 a2 a3 a4 a5 a6");
  ASSERT_EQ(res->Radios.size(), 1u);
  EXPECT_EQ(res->Radios[0].Name, "IC-705");
  EXPECT_EQ(res->Radios[0].CIVAddr, 0xA4);
  EXPECT_GT(res->RTT, Duration::zero());

  ASSERT_TRUE(radio.WaitCount(Stream::kControl, IsDisconnect, 2));
  auto got = radio.Got(Stream::kControl);
  ASSERT_EQ(got.size(), 8u);
  uint32_t local = got[0].sentID();
  // are-you-there and are-you-ready go untracked with their fixed sequences.
  EXPECT_TRUE(got[0].isControl(TypeAreYouThere));
  EXPECT_EQ(got[0].seq(), 0);
  EXPECT_EQ(got[0].rcvdID(), 0u);
  EXPECT_TRUE(got[1].isControl(TypeAreYouReady));
  EXPECT_EQ(got[1].seq(), 1);
  EXPECT_EQ(got[1].rcvdID(), radio.sid(Stream::kControl));
  // login 1, confirm 2, renew 3, logout 4: both the send and the inner sequences.
  struct Want {
    size_t size;
    uint16_t seq;
    uint16_t inner;
    uint8_t magic;
  } wants[] = {
      {SizeLogin, 1, 1, 0}, {SizeToken, 2, 2, 2}, {SizeToken, 3, 3, 5}, {SizeToken, 4, 4, 1}};
  for (size_t i = 0; i < 4; ++i) {
    const Received& r = got[2 + i];
    EXPECT_EQ(r.data.size(), wants[i].size) << i;
    EXPECT_EQ(r.seq(), wants[i].seq) << i;
    EXPECT_EQ(LE16(&r.data[23]), wants[i].inner) << i;
    if (wants[i].magic) {
      EXPECT_EQ(r.data[21], wants[i].magic) << i;
    }
    EXPECT_EQ(r.sentID(), local);
  }
  EXPECT_EQ(std::string(got[2].data.begin() + 96, got[2].data.begin() + 105), "quillmoor");
  for (size_t i = 6; i < 8; ++i) {
    EXPECT_TRUE(IsDisconnect(got[i]));
    EXPECT_EQ(got[i].seq(), 0);
  }
}

TEST(IcomLogin, CapabilitiesAfterTheTokensOrNever) {
  {
    FakeRadioOptions o;
    o.caps = Caps::kAfter;
    FakeRadio radio(o);
    Env env = QuickEnv(radio, 200ms, 5ms);
    env.timings.CapsWait = 3s;  // they come at once; the wait ends with them
    auto res = Login(radio.host(), "user", "secret", kClientName, 2s, env);
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_EQ(res->Radios.size(), 1u);
  }
  {
    FakeRadioOptions o;
    o.caps = Caps::kNever;
    FakeRadio radio(o);
    auto start = std::chrono::steady_clock::now();
    auto res = Login(radio.host(), "user", "secret", kClientName, 2s, QuickEnv(radio, 200ms, 5ms));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->Radios.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "waits for late capabilities";
  }
}

TEST(IcomLogin, RefusedCredentialsAreRecognisedByIdentity) {
  FakeRadio radio;
  auto res = Login(radio.host(), "user", "wrong", kClientName, 2s, QuickEnv(radio, 200ms, 5ms));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrBadCredentials));
  EXPECT_EQ(res.error().message(), "icom: invalid username or password");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(radio.Count(Stream::kControl, [](const Received& r) { return r.data.size() == 64; }),
            0u)
      << "no token packets after a refusal";
}

TEST(IcomLogin, SilentRadioTimesOut) {
  FakeRadioOptions o;
  o.answerControl = false;
  FakeRadio radio(o);
  auto res = Login(radio.host(), "user", "secret", kClientName, 150ms, QuickEnv(radio, 200ms, 5ms));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrTimeout));
  EXPECT_EQ(res.error().message().rfind("icom: no reply to are-you-there: read udp ", 0), 0u)
      << res.error().message();
}

TEST(IcomLogin, TraceLinesFollowTheDialogue) {
  std::vector<std::string> lines;
  std::mutex mu;
  Trace.Set([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  FakeRadio radio;
  auto res = Login(radio.host(), "user", "secret", kClientName, 2s, QuickEnv(radio, 200ms, 5ms));
  Trace.Set(nullptr);
  ASSERT_TRUE(res);
  std::lock_guard lock(mu);
  auto has = [&](std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("local 127.0.0.1:"));
  EXPECT_TRUE(has("send  16 bytes (are-you-there): 10 00 00 00 03 00 00 00"));
  EXPECT_TRUE(has("send 128 bytes (login, seq 1): 80 00 00 00 00 00 01 00"));
  EXPECT_TRUE(has("radio session 0x5A5A0001, round trip "));
  EXPECT_TRUE(has("recv  96 bytes: "));
}

TEST(IcomConnect, NamesTheStreamPortsAndDevice) {
  FakeRadioOptions o;
  o.namedCIV = 50012;
  o.namedAudio = 50013;
  o.deviceName = "IC-705 LAN";
  FakeRadio radio(o);
  auto res = Connect(radio.host(), "user", "secret", kClientName, 2s, QuickEnv(radio, 200ms, 5ms));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Ports.CIV, 50012);
  EXPECT_EQ(res->Ports.Audio, 50013);
  EXPECT_EQ(res->Ports.DeviceName, "IC-705 LAN");
  EXPECT_EQ(res->Login.Radios.size(), 1u);

  ASSERT_TRUE(radio.WaitCount(Stream::kControl, IsDisconnect, 2));
  auto req = radio.Got(Stream::kControl);
  auto it = std::find_if(req.begin(), req.end(),
                         [](const Received& r) { return r.data.size() == SizeConnInfo; });
  ASSERT_NE(it, req.end());
  EXPECT_EQ(LE16(&it->data[23]), 4) << "inner sequence after the login";
  EXPECT_EQ(it->data[32], 0x30) << "the radio's identity";
  EXPECT_EQ(std::string(it->data.begin() + 64, it->data.begin() + 70), "IC-705");
  EXPECT_EQ(it->data[112], 0) << "no audio";
  EXPECT_EQ(BE32(&it->data[124]), 50002u);
  EXPECT_EQ(BE32(&it->data[132]), 300u);
  // The logout after the stream request uses the auth ID of the stream reply.
  EXPECT_EQ(radio.Count(Stream::kControl, IsLogout), 1u);
}

TEST(IcomConnect, RefusedLoginStillDisconnects) {
  FakeRadio radio;
  auto res = Connect(radio.host(), "user", "nope", kClientName, 2s, QuickEnv(radio, 200ms, 5ms));
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrBadCredentials));
  ASSERT_TRUE(radio.WaitCount(Stream::kControl, IsDisconnect, 2));
  EXPECT_EQ(radio.Count(Stream::kControl, IsLogout), 0u) << "no auth ID, no token logout";
}

TEST(IcomConnect, WithoutCapabilitiesStreamsCannotBeRequested) {
  FakeRadioOptions o;
  o.caps = Caps::kNever;
  FakeRadio radio(o);
  auto res = Connect(radio.host(), "user", "secret", kClientName, 2s, QuickEnv(radio, 200ms, 5ms));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "icom: radio never sent a capabilities packet, so its identity is unknown and "
            "streams cannot be requested");
  EXPECT_TRUE(radio.WaitCount(Stream::kControl, IsLogout));
  EXPECT_TRUE(radio.WaitCount(Stream::kControl, IsDisconnect, 2));
}

// The logout must reach the radio even though the read deadline ran out while waiting for
// the stream ports.
TEST(IcomConnect, UnansweredStreamRequestStillLogsOut) {
  FakeRadioOptions o;
  o.answerStreamRequest = false;
  FakeRadio radio(o);
  auto res =
      Connect(radio.host(), "user", "secret", kClientName, 600ms, QuickEnv(radio, 200ms, 5ms));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "icom: radio never named the stream ports");
  EXPECT_TRUE(radio.WaitCount(Stream::kControl, IsLogout));
  EXPECT_TRUE(radio.WaitCount(Stream::kControl, IsDisconnect, 2));
}

TEST(IcomConnect, RefusedStreamRequest) {
  FakeRadioOptions o;
  o.refuseAudio = true;
  FakeRadio radio(o);
  auto s = DialSession(radio.host(), 2s, QuickEnv(radio, 200ms, 5ms));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Authenticate("user", "secret", kClientName, 2s));
  StreamConfig cfg;
  cfg.EnableRX = true;
  auto ports = (*s)->RequestStreams(cfg, 2s);
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().message(),
            "icom: radio refused the stream request; this usually clears after power cycling the "
            "radio");
  (*s)->Logout();
}

TEST(IcomDial, LocalSessionIDFromAddressAndPort) {
  // 192.168.1.40, port 50001: c=1, d=40.
  EXPECT_EQ(LocalSID(SockAddr::V4(0xC0A80128, 50001), SockAddr::V4(0xC0A80101, 50001)),
            0x0128C351u);
  // An unspecified local address is replaced by the one the host would send from.
  EXPECT_EQ(LocalSID(SockAddr::V4(0, 50001), SockAddr::V4(0x7F000005, 50001)),
            0x0001C351u);  // 127.0.0.1
}

}  // namespace
}  // namespace qm::icom
