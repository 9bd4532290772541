#include "link/link.h"

#include <fmt/format.h>

#include "base/json.h"
#include "cat/cat.h"
#include "civ/commands.h"
#include "ft8/coding.h"
#include "ft8/message.h"
#include "icom/lan.h"
#include "link/audio.h"
#include "transport/mock.h"
#include "transport/probe.h"
#include "transport/serial.h"

namespace qm::link {

std::string MockDialect;

namespace {

std::string mock_ft8;  // set once before the first dial

constexpr uint8_t kDefaultCIVAddr = 0xB6;
constexpr int kMockAudioRate = 16000;

// The mock FT8 station: its message at 1200 Hz, well above the simulated radio's own noise.
constexpr double kMockFT8Hz = 1200;
constexpr double kMockFT8Level = 0.25;

qm::Result<std::vector<int16_t>> MockFT8Audio(std::string_view text, int rate) {
  QM_ASSIGN_OR_RETURN(ft8::Payload payload, ft8::EncodeMessage(text, nullptr));
  return ft8::SynthFT8(payload, kMockFT8Hz, rate, kMockFT8Level);
}

bool IsCAT(const store::RadioConfig& cfg) {
  return cfg.CATProtocol == "kenwood" || cfg.CATProtocol == "yaesu";
}

template <typename J>
void ResultToJson(J& j, const Result& r) {
  j = J::object();
  j["ok"] = r.OK;
  j["transport"] = r.Transport;
  if (!r.Model.empty()) j["model"] = r.Model;
  if (r.CIVAddr != 0) j["civAddr"] = r.CIVAddr;
  if (!r.Error.empty()) j["error"] = r.Error;
}

qm::Result<std::shared_ptr<transport::Transport>> OpenSerialLink(const store::RadioConfig& cfg,
                                                                 const Options& opts,
                                                                 std::stop_token stop) {
  QM_ASSIGN_OR_RETURN(std::shared_ptr<transport::SerialPort> port,
                      transport::OpenSerial(cfg.SerialPort, cfg.Baud));
  if (!IsCAT(cfg)) {
    // Finding no radio is not a failure here: the test and the session report it their way.
    port->DiscoverCIVAddr(cfg.CIVAddr != 0 ? cfg.CIVAddr : kDefaultCIVAddr, opts.DiscoverPer,
                          opts.DiscoverBudget, stop);
  }
  if (stop.stop_requested()) {
    // Nothing was said to the radio that needs taking back; the port only closes.
    port->Close().IgnoreError();
    return Fail(ErrOpenStopped);
  }
  if (cfg.AudioInDevice.empty()) return std::shared_ptr<transport::Transport>(std::move(port));
  auto card = opts.OpenCard(cfg.AudioInDevice, cfg.AudioOutDevice);
  if (!card) {
    port->Close().IgnoreError();  // the sound card's error is the one to report
    return Fail(Error::Wrap("link: serial opened but sound card did not", card.error()));
  }
  return std::shared_ptr<transport::Transport>(
      std::make_shared<WithAudio>(std::move(port), std::move(*card)));
}

}  // namespace

void to_json(json::OrderedJson& j, const Result& r) { ResultToJson(j, r); }
void to_json(json::Json& j, const Result& r) { ResultToJson(j, r); }

Status ValidateAudioRate(int hz) {
  if (hz <= 0) return Ok();
  if (hz < kMinAudioRate || hz > kMaxAudioRate) {
    return Fail(Errorf("audio rate {} Hz is not supported; choose a rate from {} to {} Hz", hz,
                       kMinAudioRate, kMaxAudioRate));
  }
  return Ok();
}

qm::Result<std::shared_ptr<transport::Transport>> OpenLAN(const store::RadioConfig& cfg,
                                                          const icom::Env& env,
                                                          std::stop_token stop) {
  icom::LANConfig lan;
  lan.Host = cfg.LANHost;
  lan.User = cfg.LANUser;
  lan.Pass = cfg.LANPass;
  lan.AudioRate = cfg.AudioRate;
  lan.TXAudio = cfg.TXAudio;
  lan.AllowTX = cfg.AllowTX;
  lan.Timeout = DialTimeout;
  auto link = icom::OpenLAN(lan, env, stop);
  if (!link && Is(link.error(), icom::ErrDialStopped)) return Fail(ErrOpenStopped);
  return link;
}

Status SetMockFT8(std::string_view text) {
  if (!text.empty()) {
    if (auto p = ft8::EncodeMessage(text, nullptr); !p) {
      return Fail(Wrapf(p.error(), "-mock-ft8 \"{}\"", text));
    }
  }
  mock_ft8 = text;
  return Ok();
}

qm::Result<std::shared_ptr<transport::Transport>> Open(const store::RadioConfig& cfg,
                                                       std::stop_token stop) {
  return OpenWith(cfg, Options{}, std::move(stop));
}

qm::Result<std::shared_ptr<transport::Transport>> OpenWith(const store::RadioConfig& cfg,
                                                           const Options& opts,
                                                           std::stop_token stop) {
  QM_RETURN_IF_ERROR(cfg.Validate());
  if (stop.stop_requested()) return Fail(ErrOpenStopped);
  if (cfg.Transport == "lan") {
    QM_RETURN_IF_ERROR(ValidateAudioRate(cfg.AudioRate));
    return OpenLAN(cfg, opts.LANEnv, std::move(stop));
  }
  if (cfg.Transport == "mock") {
    QM_RETURN_IF_ERROR(ValidateAudioRate(cfg.AudioRate));
    transport::MockConfig mc;
    mc.AudioRate = cfg.AudioRate > 0 ? cfg.AudioRate : kMockAudioRate;
    mc.Dialect = MockDialect;
    if (!mock_ft8.empty()) {
      QM_ASSIGN_OR_RETURN(mc.Repeat, MockFT8Audio(mock_ft8, mc.AudioRate));
      mc.RepeatEvery = std::chrono::seconds(30);
      mc.RepeatDelay = std::chrono::milliseconds(500);
    }
    return std::shared_ptr<transport::Transport>(transport::NewMockWith(mc));
  }
  if (cfg.Transport == "serial") return OpenSerialLink(cfg, opts, std::move(stop));
  // Validate refuses every other connection type.
  return Fail(Errorf("unknown connection type {}", cfg.Transport));
}

Result Test(const store::RadioConfig& cfg) { return TestWith(cfg, Options{}); }

Result TestWith(const store::RadioConfig& cfg, const Options& opts) {
  Result out;
  if (cfg.Transport == "serial" && IsCAT(cfg)) {
    auto probe = transport::ProbeCAT(cfg.SerialPort, cfg.Baud, opts.CATTestPer);
    if (!probe) {
      out.Error = probe.error().message();
    } else if (!*probe) {
      out.Error =
          "the port opened but nothing identified itself; check the CAT rate in the radio's "
          "menu matches the baud chosen here";
    } else {
      out.OK = true;
      out.Transport = "serial " + cfg.SerialPort;
      cat::Dialect dialect = (*probe)->Dialect == "kenwood" ? cat::Kenwood : cat::Yaesu;
      out.Model = cat::IdentifyModel(dialect, (*probe)->Ident);
    }
    return out;
  }
  auto link = OpenWith(cfg, opts);
  if (!link) {
    out.Error = link.error().message();
    return out;
  }
  std::shared_ptr<transport::Transport> t = std::move(*link);
  out.OK = true;
  out.Transport = t->Describe();
  if (auto* lan = dynamic_cast<icom::LANTransport*>(t.get())) {
    out.Model = lan->Report().Name;
    out.CIVAddr = lan->Report().CIVAddr;
  } else if (cfg.Transport == "serial") {
    auto* addressed = transport::As<transport::CIVAddressed>(t);
    uint8_t addr = addressed ? addressed->CIVAddress() : 0;
    if (addr == 0) {
      out = Result{};
      out.Error =
          "the port opened but the radio did not answer CI-V at any common address; check the "
          "CI-V baud rate in the radio's menu matches the one chosen here";
    } else {
      out.CIVAddr = addr;
      out.Model = civ::RadioNameForAddr(addr);
    }
  }
  t->Close().IgnoreError();  // the verdict is already made; closing only releases it
  return out;
}

}  // namespace qm::link
