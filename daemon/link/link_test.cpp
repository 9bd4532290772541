#include "link/link.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "civ/frame.h"
#include "icom/fakeradio.h"
#include "icom/testutil.h"
#include "link/audio.h"
#include "link/sweep.h"
#include "sndcard/memory.h"
#include "transport/mock.h"
#include "transport/pty_testutil.h"
#include "transport/serial.h"

namespace qm::link {
namespace {

using namespace std::chrono_literals;
using transport::testing::FakeRadio;
using transport::testing::Pty;
using Bytes = std::vector<uint8_t>;

Bytes FreqReply(uint8_t from) {
  return civ::Frame{0xE0, from, 0x03, {0x00, 0x40, 0x07, 0x14, 0x00}}.Encode();
}

// A CI-V radio at `addr` that answers frequency reads addressed to it or to the broadcast
// address, at `only` baud (any speed when B0).
FakeRadio::Answer CIVRadioAt(uint8_t addr, speed_t only = B0) {
  return [addr, only](const civ::Frame& f, const Pty& pty) {
    if (only != B0 && pty.Speed() != only) return;
    if (f.To == addr || f.To == 0x00) pty.Write(FreqReply(addr));
  };
}

// A CAT radio that answers "ID;" with `reply`, at `only` baud.
FakeRadio::Raw CATRadio(std::string reply, speed_t only) {
  auto text = std::make_shared<std::string>();
  return [text, reply, only](std::span<const uint8_t> bytes, const Pty& pty) {
    text->append(bytes.begin(), bytes.end());
    for (auto pos = text->find("ID;"); pos != std::string::npos; pos = text->find("ID;")) {
      text->erase(0, pos + 3);
      if (pty.Speed() == only) pty.Write(Bytes(reply.begin(), reply.end()));
    }
  };
}

store::RadioConfig Serial(const std::string& port, uint8_t civ = 0, std::string cat = "") {
  auto cfg = store::DefaultConfig();
  cfg.Transport = "serial";
  cfg.SerialPort = port;
  cfg.CIVAddr = civ;
  cfg.CATProtocol = std::move(cat);
  return cfg;
}

store::RadioConfig Mock(int audio_rate = 16000, uint8_t civ = 0) {
  auto cfg = store::DefaultConfig();
  cfg.Transport = "mock";
  cfg.AudioRate = audio_rate;
  cfg.CIVAddr = civ;
  return cfg;
}

// Short waits, and sound cards on the in-memory audio system; the last back end made is kept
// so a test can play the audio threads.
struct TestOptions {
  std::shared_ptr<sndcard::MemoryBackend> backend;
  int cards_opened = 0;
  Options opts;
  TestOptions() {
    opts.DiscoverPer = 40ms;
    opts.DiscoverBudget = 2s;
    opts.CATTestPer = 300ms;
    opts.OpenCard = [this](std::string_view,
                           std::string_view out) -> qm::Result<std::unique_ptr<sndcard::Card>> {
      ++cards_opened;
      backend = std::make_shared<sndcard::MemoryBackend>();
      return sndcard::OpenWith(backend, !out.empty());
    };
  }
};

bool PortIsFree(const std::string& path) { return transport::OpenSerial(path, 115200).has_value(); }

TEST(AudioRateTest, Validation) {
  struct Case {
    int hz;
    bool ok;
  };
  for (auto c : std::vector<Case>{{0, true},
                                  {-1, true},
                                  {8000, true},
                                  {16000, true},
                                  {48000, true},
                                  {7999, false},
                                  {1, false},
                                  {48001, false},
                                  {96000, false},
                                  {2000000000, false}}) {
    auto st = ValidateAudioRate(c.hz);
    EXPECT_EQ(st.has_value(), c.ok) << c.hz;
    if (!st) {
      EXPECT_EQ(st.error().message(), fmt::format("audio rate {} Hz is not supported; choose a "
                                                  "rate from 8000 to 48000 Hz",
                                                  c.hz));
    }
  }
}

TEST(OpenTest, MockTouchesNoPortAndIgnoresTheConfiguredAddress) {
  Pty pty;
  auto holder = transport::OpenSerial(pty.path(), 115200);  // a busy port would make any open fail
  ASSERT_TRUE(holder.has_value());
  struct Case {
    int rate;
    std::string dialect;
    int want_rate;
    uint8_t want_addr;
    std::string want_describe;
  };
  std::vector<Case> cases = {
      {16000, "", 16000, 0xB6, "mock IC-7300 MK2 (no hardware)"},
      {0, "", 16000, 0xB6, "mock IC-7300 MK2 (no hardware)"},
      {8000, "", 8000, 0xB6, "mock IC-7300 MK2 (no hardware)"},
      {48000, "ic706", 48000, 0x58, "mock IC-706MKIIG (no hardware)"},
  };
  for (const auto& c : cases) {
    MockDialect = c.dialect;
    auto cfg = Mock(c.rate, 0x94);
    cfg.SerialPort = pty.path();
    auto t = Open(cfg);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->Describe(), c.want_describe);
    EXPECT_EQ(transport::As<transport::AudioSource>(*t)->AudioRate(), c.want_rate);
    EXPECT_EQ(transport::As<transport::CIVAddressed>(*t)->CIVAddress(), c.want_addr);
    EXPECT_TRUE((*t)->Close().has_value());
  }
  MockDialect = "";
  uint8_t buf[8];
  auto n = (*holder)->ReadFor(buf, 20ms);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(MockFT8Test, RefusesATextTheEncoderCannotCarryAndKeepsTheLast) {
  ASSERT_TRUE(SetMockFT8("CQ K1ABC FN42").has_value());
  auto bad = SetMockFT8("THIS TEXT IS FAR TOO LONG FOR ONE MESSAGE");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("-mock-ft8 \"THIS TEXT", 0), 0u) << bad.error().message();
  // The simulated radio still opens with the message that was accepted.
  auto t = Open(Mock(12000, 0));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_TRUE((*t)->Close().has_value());
  EXPECT_TRUE(SetMockFT8("").has_value());
}

TEST(OpenTest, RefusesAudioRatesNoRadioUses) {
  for (int rate : {4000, 96000, 1000000}) {
    auto t = Open(Mock(rate));
    ASSERT_FALSE(t.has_value()) << rate;
    EXPECT_EQ(t.error().message(), fmt::format("audio rate {} Hz is not supported; choose a rate "
                                               "from 8000 to 48000 Hz",
                                               rate));
  }
  auto lan = store::DefaultConfig();
  lan.Transport = "lan";
  lan.LANHost = "127.0.0.153";  // refused before any dial
  lan.LANUser = "op";
  lan.LANPass = "pw";
  lan.AudioRate = 96000;
  auto t = Open(lan);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().message().starts_with("audio rate 96000 Hz")) << t.error().message();
  // A negative rate is never turned into a huge unsigned one.
  lan.AudioRate = -1;
  t = Open(lan);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "icom: audio rate -1 Hz is not valid; use 0 for no audio");
}

TEST(OpenTest, ConfigurationErrorsComeBackAsTheyAre) {
  auto empty = store::DefaultConfig();
  auto t = Open(empty);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "choose a connection type");
  auto no_port = Serial("");
  t = Open(no_port);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "choose a serial port");
}

TEST(OpenTest, DiscoveryStartsAtTheConfiguredAddress) {
  struct Case {
    uint8_t configured;
    uint8_t first_asked;
  };
  for (auto c : std::vector<Case>{{0, 0xB6}, {0x94, 0x94}}) {
    Pty pty;
    FakeRadio radio(pty, CIVRadioAt(0x94));
    TestOptions to;
    auto t = OpenWith(Serial(pty.path(), c.configured), to.opts);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->Describe(), "serial " + pty.path() + " @ 115200 baud");
    EXPECT_EQ(transport::As<transport::CIVAddressed>(*t)->CIVAddress(), 0x94);
    auto asked = radio.AskedAtLeast(1);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], c.first_asked);
    EXPECT_EQ(transport::As<transport::AudioSource>(*t), nullptr);
    EXPECT_TRUE((*t)->Close().has_value());
  }
}

TEST(OpenTest, CATRadioSkipsDiscovery) {
  Pty pty;
  FakeRadio radio(pty, CIVRadioAt(0x94));
  TestOptions to;
  auto t = OpenWith(Serial(pty.path(), 0x94, "kenwood"), to.opts);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(transport::As<transport::CIVAddressed>(*t)->CIVAddress(), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(radio.BytesSeen(), 0u);
}

TEST(OpenTest, SoundCardOnlyWithAnInputDevice) {
  Pty pty;
  FakeRadio radio(pty, CIVRadioAt(0x94));
  {
    TestOptions to;
    auto cfg = Serial(pty.path());
    cfg.AudioOutDevice = "System default output";
    auto t = OpenWith(cfg, to.opts);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(to.cards_opened, 0);
    EXPECT_EQ(transport::As<transport::AudioSource>(*t), nullptr);
    EXPECT_TRUE((*t)->Close().has_value());
  }
  TestOptions to;
  auto cfg = Serial(pty.path());
  cfg.AudioInDevice = "System default input";
  auto t = OpenWith(cfg, to.opts);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(to.cards_opened, 1);
  EXPECT_EQ((*t)->Describe(), "serial " + pty.path() + " @ 115200 baud + sound card audio");
  auto* src = transport::As<transport::AudioSource>(*t);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->AudioRate(), 48000);
  EXPECT_EQ(transport::As<transport::CIVAddressed>(*t)->CIVAddress(), 0x94);
  // Without an output the transmit audio goes nowhere, quietly.
  EXPECT_TRUE(transport::As<transport::AudioSink>(*t)->SendAudio(Bytes(100, 1)).has_value());
  EXPECT_FALSE(to.backend->Render().has_value());
  EXPECT_TRUE((*t)->Close().has_value());
}

TEST(OpenTest, FailedSoundCardClosesThePort) {
  Pty pty;
  FakeRadio radio(pty, CIVRadioAt(0x94));
  TestOptions to;
  to.opts.OpenCard = [](std::string_view,
                        std::string_view) -> qm::Result<std::unique_ptr<sndcard::Card>> {
    return Fail(Error("sndcard: no default input device"));
  };
  auto cfg = Serial(pty.path());
  cfg.AudioInDevice = "USB Audio CODEC";
  auto t = OpenWith(cfg, to.opts);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "link: serial opened but sound card did not: sndcard: no default input device");
  EXPECT_TRUE(PortIsFree(pty.path()));
}

TEST(WithAudioTest, CarriesCommandsOnThePortAndAudioOnTheCard) {
  Pty pty;
  FakeRadio radio(pty, CIVRadioAt(0xA4));
  TestOptions to;
  auto cfg = Serial(pty.path(), 0xA4);
  cfg.AudioInDevice = "in";
  cfg.AudioOutDevice = "out";
  auto t = OpenWith(cfg, to.opts);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // Commands and replies go through the port.
  auto ask = civ::Frame{0xA4, 0xE0, 0x03, {}}.Encode();
  ASSERT_TRUE((*t)->Write(ask).has_value());
  civ::Scanner scanner;
  std::vector<civ::Frame> frames;
  for (int i = 0; i < 20 && frames.empty(); ++i) {
    uint8_t buf[64];
    auto n = (*t)->Read(buf);
    ASSERT_TRUE(n.has_value());
    frames = scanner.Feed(std::span(buf, *n));
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].From, 0xA4);
  // Captured audio arrives on the card's queue.
  auto frames_q = transport::As<transport::AudioSource>(*t)->AudioFrames();
  ASSERT_TRUE(to.backend->Capture(Bytes{0x10, 0x00}));
  auto f = frames_q->TryRecv();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->samples, std::vector<int16_t>{16});
  // Transmit audio reaches playback once 300 ms is queued.
  Bytes pcm(sndcard::kPrimeBytes, 0x11);
  ASSERT_TRUE(transport::As<transport::AudioSink>(*t)->SendAudio(pcm).has_value());
  auto played = to.backend->Render();
  ASSERT_TRUE(played.has_value());
  EXPECT_EQ(*played, Bytes(sndcard::kBufferBytes, 0x11));
  // Close ends the card, then frees the port.
  EXPECT_TRUE((*t)->Close().has_value());
  EXPECT_TRUE(frames_q->closed());
  EXPECT_FALSE(to.backend->Capturing());
  EXPECT_TRUE(PortIsFree(pty.path()));
}

TEST(ConnectionTest, SilentCIVRadio) {
  Pty pty;
  FakeRadio silent(pty, nullptr);
  TestOptions to;
  to.opts.DiscoverPer = 5ms;
  auto r = TestWith(Serial(pty.path()), to.opts);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Transport, "");
  EXPECT_EQ(r.Error,
            "the port opened but the radio did not answer CI-V at any common address; check the "
            "CI-V baud rate in the radio's menu matches the one chosen here");
  EXPECT_EQ(
      json::Json(r).dump(),
      R"j({"error":"the port opened but the radio did not answer CI-V at any common address; check the CI-V baud rate in the radio's menu matches the one chosen here","ok":false,"transport":""})j");
  json::OrderedJson ordered = r;
  EXPECT_EQ(ordered.size(), 3u);
  EXPECT_TRUE(PortIsFree(pty.path()));
}

TEST(ConnectionTest, Verdicts) {
  struct Case {
    std::string name;
    std::function<store::RadioConfig(const Pty&)> cfg;
    FakeRadio::Answer civ;
    FakeRadio::Raw cat;
    std::string want_json;  // with PORT standing for the pty's path
  };
  std::vector<Case> cases = {
      {"civ radio", [](const Pty& p) { return Serial(p.path()); }, CIVRadioAt(0x94), nullptr,
       R"j({"ok":true,"transport":"serial PORT @ 115200 baud","model":"IC-7300","civAddr":148})j"},
      {"civ radio without a model name", [](const Pty& p) { return Serial(p.path(), 0x42); },
       CIVRadioAt(0x42), nullptr,
       R"j({"ok":true,"transport":"serial PORT @ 115200 baud","civAddr":66})j"},
      {"kenwood", [](const Pty& p) { return Serial(p.path(), 0, "kenwood"); }, nullptr,
       CATRadio("ID021;", B115200),
       R"j({"ok":true,"transport":"serial PORT","model":"Kenwood TS-590"})j"},
      {"silent cat", [](const Pty& p) { return Serial(p.path(), 0, "yaesu"); }, nullptr, nullptr,
       R"j({"ok":false,"transport":"","error":"the port opened but nothing identified itself; check the CAT rate in the radio's menu matches the baud chosen here"})j"},
      {"mock", [](const Pty&) { return Mock(); }, nullptr, nullptr,
       R"j({"ok":true,"transport":"mock IC-7300 MK2 (no hardware)"})j"},
      {"not set up", [](const Pty&) { return store::DefaultConfig(); }, nullptr, nullptr,
       R"j({"ok":false,"transport":"","error":"choose a connection type"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    FakeRadio radio(pty, c.civ, c.cat);
    TestOptions to;
    auto r = TestWith(c.cfg(pty), to.opts);
    std::string want = c.want_json;
    if (auto pos = want.find("PORT"); pos != std::string::npos) want.replace(pos, 4, pty.path());
    EXPECT_EQ(json::OrderedJson(r).dump(), want);
    EXPECT_TRUE(PortIsFree(pty.path()));
  }
}

TEST(ConnectionTest, BusyPortReportsTheOpenError) {
  Pty pty;
  auto holder = transport::OpenSerial(pty.path(), 115200);
  ASSERT_TRUE(holder.has_value());
  TestOptions to;
  for (auto cfg : {Serial(pty.path()), Serial(pty.path(), 0, "kenwood")}) {
    auto r = TestWith(cfg, to.opts);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "transport: open " + pty.path() + ": port is in use by another program");
  }
}

// The network radio's dial reaches the test's fake radio, with short waits.
icom::Env QuickLANEnv(const icom::testing::FakeRadio& radio) {
  return icom::testing::QuickEnv(radio, 200ms, 0ms);
}

store::RadioConfig LAN(const std::string& ip, const std::string& pass = "secret") {
  auto cfg = store::DefaultConfig();
  cfg.Transport = "lan";
  cfg.LANHost = ip;
  cfg.LANUser = "user";
  cfg.LANPass = pass;
  return cfg;
}

TEST(LANTest, ConnectionTestNamesTheRadio) {
  icom::testing::FakeRadio radio;
  TestOptions to;
  to.opts.LANEnv = QuickLANEnv(radio);
  auto r = TestWith(LAN(radio.host()), to.opts);
  EXPECT_EQ(json::OrderedJson(r).dump(),
            R"j({"ok":true,"transport":"LAN 127.0.0.1 (IC-705)","model":"IC-705","civAddr":164})j");
}

TEST(LANTest, OpenGivesTheNetworkLinkWithItsAudio) {
  icom::testing::FakeRadio radio;
  TestOptions to;
  to.opts.LANEnv = QuickLANEnv(radio);
  auto cfg = LAN(radio.host());
  cfg.AudioRate = 8000;
  auto t = OpenWith(cfg, to.opts);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(transport::As<transport::AudioSource>(*t)->AudioRate(), 8000);
  EXPECT_EQ(transport::As<transport::CIVAddressed>(*t)->CIVAddress(), 0xA4);
  EXPECT_TRUE((*t)->Close().has_value());
}

TEST(LANTest, WrongPasswordIsTold) {
  icom::testing::FakeRadio radio;
  TestOptions to;
  to.opts.LANEnv = QuickLANEnv(radio);
  auto r = TestWith(LAN(radio.host(), "wrong"), to.opts);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Transport, "");
  EXPECT_EQ(r.Error, "icom: invalid username or password");
  EXPECT_EQ(r.Error.find("wrong"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Stopping an opening

using Opening = icom::testing::Background<qm::Result<std::shared_ptr<transport::Transport>>>;

// A stop while a network radio sits on the stream request (it accepted the login) ends the
// opening soon, and the radio is logged out and disconnected rather than left holding the
// session.
TEST(StopTest, NetworkRadioIsLoggedOutWhenTheOpeningIsStopped) {
  icom::testing::FakeRadioOptions o;
  o.answerStreamRequest = false;
  icom::testing::FakeRadio radio(o);
  Options opts;
  opts.LANEnv = icom::testing::EnvFor(radio);  // the protocol's own pauses
  Opening opening([&](std::stop_token stop) { return OpenWith(LAN(radio.host()), opts, stop); });
  ASSERT_TRUE(radio.WaitCount(icom::testing::Stream::kControl, icom::testing::IsStreamRequest));
  opening.Stop();
  ASSERT_TRUE(opening.DoneWithin(5s)) << "the stop did not end the opening";
  auto t = opening.Get();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Is(t.error(), ErrOpenStopped)) << t.error().message();
  EXPECT_TRUE(radio.WaitCount(icom::testing::Stream::kControl, icom::testing::IsLogout));
  EXPECT_TRUE(radio.WaitCount(icom::testing::Stream::kControl, icom::testing::IsDisconnect, 2));
}

// A stop during the search for a serial radio's CI-V address ends it before the next address
// is asked, and the port is free again.
TEST(StopTest, SerialAddressDiscoveryEndsAtTheStop) {
  Pty pty;
  FakeRadio silent(pty, nullptr);
  TestOptions to;
  to.opts.DiscoverPer = 300ms;
  to.opts.DiscoverBudget = 30s;
  Opening opening(
      [&](std::stop_token stop) { return OpenWith(Serial(pty.path()), to.opts, stop); });
  ASSERT_FALSE(silent.AskedAtLeast(1).empty());
  opening.Stop();
  ASSERT_TRUE(opening.DoneWithin(5s)) << "the stop did not end the discovery";
  auto t = opening.Get();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Is(t.error(), ErrOpenStopped)) << t.error().message();
  EXPECT_LT(silent.Asked().size(), 21u) << "every address was asked despite the stop";
  EXPECT_TRUE(PortIsFree(pty.path()));
}

TEST(StopTest, StoppedBeforeItBeganOpensNothing) {
  Pty pty;
  FakeRadio radio(pty, CIVRadioAt(0x94));
  TestOptions to;
  std::stop_source stop;
  stop.request_stop();
  for (const auto& cfg : {Serial(pty.path()), Mock()}) {
    auto t = OpenWith(cfg, to.opts, stop.get_token());
    ASSERT_FALSE(t.has_value()) << cfg.Transport;
    EXPECT_TRUE(Is(t.error(), ErrOpenStopped)) << t.error().message();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(radio.BytesSeen(), 0u);
}

TEST(SweepTest, FindsRadiosInPortOrderAndSkipsBusyPorts) {
  Pty civ_port, cat_port, silent_port, busy_port, unnamed_port;
  FakeRadio civ(civ_port, CIVRadioAt(0x94, B19200));
  FakeRadio cat(cat_port, nullptr, CATRadio("ID0670;", B9600));
  FakeRadio silent(silent_port, nullptr);
  FakeRadio busy(busy_port, CIVRadioAt(0xB6));
  FakeRadio unnamed(unnamed_port, CIVRadioAt(0x42, B115200));
  auto holder = transport::OpenSerial(busy_port.path(), 115200);
  ASSERT_TRUE(holder.has_value());

  std::vector<transport::PortInfo> ports;
  for (const Pty* p : {&civ_port, &busy_port, &silent_port, &cat_port, &unnamed_port}) {
    ports.push_back({p->path(), false, "", "", "", ""});
  }
  SweepTimings t;
  t.CIVPer = 10ms;
  t.CATPer = 100ms;
  auto found = SweepPorts(ports, t);

  std::vector<SweepResult> want = {
      {civ_port.path(), 19200, "", 0x94, "IC-7300", 14074000},
      {cat_port.path(), 9600, "yaesu", 0, "Yaesu FT-991A", 0},
      {unnamed_port.path(), 115200, "", 0x42, "Icom", 14074000},
  };
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(found[i].Port, want[i].Port);
    EXPECT_EQ(found[i].Baud, want[i].Baud);
    EXPECT_EQ(found[i].Protocol, want[i].Protocol);
    EXPECT_EQ(found[i].CIVAddr, want[i].CIVAddr);
    EXPECT_EQ(found[i].FreqHz, want[i].FreqHz);
    EXPECT_EQ(found[i].Model, want[i].Model) << i;
  }
  // The port the running link holds was never written to.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(busy.BytesSeen(), 0u);
  // The CAT radio was only asked after every CI-V pass.
  EXPECT_EQ(cat.Asked().size(), 6u * 21u);
}

TEST(SweepTest, ResultJson) {
  SweepResult civ{"/dev/ttyUSB0", 19200, "", 0x94, "IC-7300", 14074000};
  EXPECT_EQ(
      json::OrderedJson(civ).dump(),
      R"j({"port":"/dev/ttyUSB0","baud":19200,"protocol":"","civAddr":148,"model":"IC-7300","freqHz":14074000})j");
  SweepResult cat{"/dev/ttyUSB1", 9600, "kenwood", 0, "Kenwood TS-590", 0};
  EXPECT_EQ(
      json::OrderedJson(cat).dump(),
      R"j({"port":"/dev/ttyUSB1","baud":9600,"protocol":"kenwood","model":"Kenwood TS-590"})j");
}

}  // namespace
}  // namespace qm::link
