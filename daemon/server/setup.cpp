#include "server/setup.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "icom/packet.h"
#include "lotw/tqsl.h"
#include "server/profiles.h"
#include "server/server.h"
#include "state/snapshot.h"

namespace qm::server {
namespace {
namespace setupimpl {

using namespace std::chrono_literals;

constexpr size_t kConfigBodyCap = 65536;
constexpr size_t kScanBodyCap = 4096;
constexpr size_t kProfilesBodyCap = 4096;
constexpr size_t kProfileNameMax = 40;  // bytes of UTF-8
// The widest IPv4 network a scan takes: 4096 addresses, a few seconds of probing.
constexpr int kWidestScanBits = 20;

constexpr std::string_view kTryNetwork = "try 192.168.1.0/24";

// A process-wide slot for a one-at-a-time operation: taken without waiting, given back when
// the holder goes out of scope.
class Slot {
 public:
  bool TryTake() { return !taken_.exchange(true); }
  void Give() { taken_.store(false); }

 private:
  std::atomic<bool> taken_{false};
};

class SlotHold {
 public:
  explicit SlotHold(Slot& s) : slot_(s), held_(s.TryTake()) {}
  ~SlotHold() {
    if (held_) slot_.Give();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Slot& slot_;
  bool held_;
};

Slot& ScanSlot() {
  static Slot s;
  return s;
}

Slot& ProbeSlot() {
  static Slot s;
  return s;
}

// Serialises the read-change-write of the stored configuration and of the profile set, so
// that two browsers saving at once never lose one's change or mix their secrets.
std::mutex& ChangeMu() {
  static std::mutex mu;
  return mu;
}

// The first JSON value of a body; whatever follows it is not read.
Result<json::Json> FirstValue(std::string_view body) {
  json::Json out;
  nlohmann::detail::json_sax_dom_parser<json::Json> sax(out, /*allow_exceptions=*/false);
  bool ok = json::Json::sax_parse(body.begin(), body.end(), &sax, json::Json::input_format_t::json,
                                  /*strict=*/false);
  if (!ok || out.is_discarded()) return Fail("json: invalid JSON");
  return out;
}

// A configuration from a JSON object, onto an empty record.
Result<store::RadioConfig> ConfigFrom(const json::Json& j) {
  if (!j.is_object()) return Fail("json: a configuration must be an object");
  store::RadioConfig rc = EmptyConfig();
  QM_RETURN_IF_ERROR(store::FromJson(j, rc));
  return rc;
}

Result<store::RadioConfig> ReadConfigBody(Request& r) {
  QM_ASSIGN_OR_RETURN(std::string body, r.ReadBody(kConfigBodyCap));
  QM_ASSIGN_OR_RETURN(json::Json j, FirstValue(body));
  return ConfigFrom(j);
}

// The stored configuration as far as it can be read.
struct Stored {
  store::RadioConfig config;   // the defaults with every field that could be read
  std::optional<Error> error;  // why the record did not load whole
  bool readable = true;        // false: not one field of the record could be read
};

Stored LoadStored(store::Store& st) {
  auto loaded = st.LoadConfig();
  if (loaded) return Stored{*loaded, std::nullopt, true};
  Stored out{store::DefaultConfig(), loaded.error(), false};
  // One bad field (a wrong type left by another version, say) must not hide the others,
  // the passwords above all: each key is read on its own.
  auto raw = st.GetSetting("radio.config", "");
  if (!raw) return out;
  auto doc = json::Parse(*raw);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, value] : doc->items()) {
    json::Json one = json::Json::object();
    one[key] = value;
    store::RadioConfig next = out.config;
    if (store::FromJson(one, next)) out.config = std::move(next);
  }
  out.readable = true;
  return out;
}

// After the stored record failed to load, the browser may not have seen every stored
// password, so a secret it leaves empty keeps the stored value rather than clearing it.
void KeepStoredSecrets(store::RadioConfig& next, const store::RadioConfig& stored) {
  for (auto field : {&store::RadioConfig::LANPass, &store::RadioConfig::QRZPass,
                     &store::RadioConfig::QRZAPIKey, &store::RadioConfig::EQSLPass,
                     &store::RadioConfig::LotwPass, &store::RadioConfig::LotwCertPass}) {
    if ((next.*field).empty()) next.*field = stored.*field;
  }
}

json::OrderedJson ProfileSummary(const store::RadioConfig& rc) {
  json::OrderedJson j;
  j["transport"] = rc.Transport;
  if (!rc.SerialPort.empty()) j["serialPort"] = rc.SerialPort;
  if (!rc.LANHost.empty()) j["lanHost"] = rc.LANHost;
  if (!rc.Model.empty()) j["model"] = rc.Model;
  return j;
}

}  // namespace setupimpl
}  // namespace

SetupOps DefaultSetupOps() {
  using namespace std::chrono_literals;
  SetupOps o;
  o.ListPorts = [] { return transport::ListPortsDetailed(); };
  o.LocalPrefixes = [] { return icom::LocalPrefixes(); };
  o.ScanLAN = [](const icom::Prefix& p) { return icom::ScanLAN(p, icom::PortControl, 1500ms, 96); };
  o.Sweep = [] { return link::Sweep(); };
  o.Test = [](const store::RadioConfig& c) { return link::Test(c); };
  o.SweepSettle = 500ms;
  return o;
}

SetupOps& CurrentSetupOps() {
  static SetupOps ops = DefaultSetupOps();
  return ops;
}

store::RadioConfig EmptyConfig() {
  store::RadioConfig rc;
  rc.Baud = 0;
  rc.AudioRate = 0;
  rc.Model.clear();
  return rc;
}

store::RadioConfig CarrySecrets(const store::RadioConfig& incoming,
                                const store::RadioConfig& stored) {
  store::RadioConfig out = incoming.MergeSecrets(stored);
  if (incoming.LANPass == store::kSecretMarker &&
      (incoming.LANHost != stored.LANHost || incoming.LANUser != stored.LANUser)) {
    out.LANPass.clear();
  }
  return out;
}

bool SameTarget(const store::RadioConfig& a, const store::RadioConfig& b) {
  if (a.Transport != b.Transport) return false;
  if (a.Transport == "lan") return a.LANHost == b.LANHost;
  if (a.Transport == "mock") return true;
  if (a.Transport == "serial") return a.SerialPort == b.SerialPort;
  return false;
}

Status CheckTQSLPath(std::string_view path) {
  if (path.empty()) return Ok();
  auto checked = lotw::CheckTQSL(path);
  if (!checked) return Fail(checked.error());
  return Ok();
}

Status ValidateSetup(const store::RadioConfig& next, const store::RadioConfig& stored,
                     bool trusted_peer) {
  QM_RETURN_IF_ERROR(next.Validate());
  if (!trusted_peer && !next.TQSLPath.empty() && next.TQSLPath != stored.TQSLPath) {
    return Fail(
        "the TQSL program can be changed only from this computer, or once a password protects "
        "this interface");
  }
  return CheckTQSLPath(next.TQSLPath);
}

std::string CompactRTT(Duration rtt) {
  return text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(rtt));
}

// --- the endpoints ---

bool Server::trustedPeer(const Request& r) const {
  return LoopbackPeer(r.remote_addr) || (auth_ != nullptr && auth_->Enabled());
}

void Server::applyConfig(const store::RadioConfig& rc, bool redial) const {
  if (opts_.Reconfigure) {
    opts_.Reconfigure(rc, redial);
  } else {
    sess_->Reconfigure(rc, redial);
  }
}

void Server::handleConfig(Request& r, Response& w) const {
  using namespace setupimpl;
  if (store_ == nullptr) {
    return WriteErr(w, 503, "this daemon is running without a settings database");
  }
  if (r.method == "GET") {
    Stored stored = LoadStored(*store_);
    if (stored.error) log_.Warn("stored configuration is unreadable", "err", *stored.error);
    return WriteJSON(w, 200, json::OrderedJson(stored.config.Redacted()));
  }
  if (r.method != "PUT") return WriteErr(w, 405, "method not allowed");
  auto incoming = ReadConfigBody(r);
  if (!incoming) return WriteErr(w, 400, "could not read the settings");

  std::lock_guard lock(ChangeMu());
  Stored stored = LoadStored(*store_);
  if (!stored.readable) {
    // Nothing of the stored record can be read, its passwords included: writing over it
    // would lose them for good.
    return WriteErr(w, 500,
                    fmt::format("the stored settings cannot be read, and saving over them would "
                                "lose the stored passwords: {}",
                                stored.error->message()));
  }
  store::RadioConfig next = CarrySecrets(*incoming, stored.config);
  if (stored.error) KeepStoredSecrets(next, stored.config);
  if (auto st = ValidateSetup(next, stored.config, trustedPeer(r)); !st) {
    return WriteErr(w, 400, st.error().message());
  }
  if (auto st = store_->SaveConfig(next); !st) return WriteErr(w, 500, st.error().message());
  log_.Info("configuration updated", "transport", next.Transport, "allowTx", next.AllowTX);
  applyConfig(next, !next.LinkEquals(stored.config));
  WriteJSON(w, 200, json::OrderedJson(next.Redacted()));
}

void Server::handlePorts(Request&, Response& w) const {
  auto ports = CurrentSetupOps().ListPorts();
  if (!ports) return WriteErr(w, 500, ports.error().message());
  json::OrderedJson out = json::OrderedJson::array();
  for (const transport::PortInfo& p : *ports) {
    json::OrderedJson e;
    e["name"] = p.Name;
    e["label"] = p.Label();
    if (!p.Product.empty()) e["product"] = p.Product;
    e["likelyRadio"] = p.LooksLikeIcom();
    out.push_back(std::move(e));
  }
  WriteJSON(w, 200, out);
}

void Server::handleScan(Request& r, Response& w) const {
  using namespace setupimpl;
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  SlotHold hold(ScanSlot());
  if (!hold) return WriteErr(w, 429, "a scan is already running");

  std::string cidr;
  if (auto body = r.ReadBody(kScanBodyCap)) {
    auto j = FirstValue(*body);
    // A body that does not read, or a "cidr" that is not text, asks for the local networks.
    if (j && j->is_object() && !json::Get(*j, "cidr", cidr)) cidr.clear();
  }
  std::vector<icom::Prefix> prefixes;
  if (cidr.empty() || cidr == "auto") {
    prefixes = CurrentSetupOps().LocalPrefixes();
  } else {
    auto p = icom::Prefix::Parse(cidr);
    if (!p) return WriteErr(w, 400, fmt::format("that is not a network, {}", kTryNetwork));
    // Every address of the network is probed: an IPv6 network, or a wide IPv4 one, would
    // keep the scan (and its slot) busy for as good as ever.
    if (p->v6) {
      return WriteErr(w, 400, fmt::format("only IPv4 networks can be scanned, {}", kTryNetwork));
    }
    if (p->bits < kWidestScanBits) {
      return WriteErr(w, 400,
                      fmt::format("that network is too large to scan (at most /{}), {}",
                                  kWidestScanBits, kTryNetwork));
    }
    prefixes.push_back(*p);
  }

  json::OrderedJson out = json::OrderedJson::array();
  for (const icom::Prefix& p : prefixes) {
    if (p.v6 || p.bits < kWidestScanBits) continue;
    auto found = CurrentSetupOps().ScanLAN(p);
    if (!found) continue;
    for (const icom::LANProbeResult& radio : *found) {
      auto hp = text::SplitHostPort(radio.Addr);
      json::OrderedJson e;
      e["host"] = hp ? hp->host : radio.Addr;
      e["rtt"] = CompactRTT(radio.RTT);
      out.push_back(std::move(e));
    }
  }
  WriteJSON(w, 200, out);
}

void Server::handleProbe(Request& r, Response& w) const {
  using namespace setupimpl;
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  SlotHold hold(ProbeSlot());
  if (!hold) return WriteErr(w, 429, "a sweep is already running");

  // The sweep opens every serial port in turn. A session on a serial radio lets go of its
  // port for the sweep, also while it is still dialling or waiting to dial again, or it
  // could take a port back in the middle of the sweep. A link the operator paused stays
  // paused and is not switched on afterwards; network and simulated radios hold no port.
  state::State snap = sess_->Snapshot();
  bool pause = !snap.Paused && snap.TransportKind != "lan" && snap.TransportKind != "mock";
  struct Resume {
    state::Session* session;
    bool on;
    ~Resume() {
      if (on) session->SetLinkEnabled(true);
    }
  } resume{sess_, pause};  // after the answer is made, before the slot is given back
  if (pause) {
    sess_->SetLinkEnabled(false);
    std::this_thread::sleep_for(CurrentSetupOps().SweepSettle);
  }
  auto found = CurrentSetupOps().Sweep();
  if (!found) return WriteErr(w, 500, found.error().message());
  json::OrderedJson out;
  out["found"] = found->empty() ? json::OrderedJson(nullptr) : json::OrderedJson(*found);
  WriteJSON(w, 200, out);
}

void Server::handleTest(Request& r, Response& w) const {
  using namespace setupimpl;
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  auto body = ReadConfigBody(r);
  if (!body) return WriteErr(w, 400, "could not read the settings");
  store::RadioConfig cfg = *body;
  if (store_ != nullptr) {
    store::RadioConfig stored = LoadStored(*store_).config;
    if (SameTarget(cfg, stored)) {
      cfg = cfg.MergeSecrets(stored);
    } else if (cfg.LANPass == store::kSecretMarker) {
      // Another radio never gets the stored radio's password.
      cfg.LANPass.clear();
    }
  }
  if (sess_->Snapshot().Connected) {
    store::RadioConfig current = store_ != nullptr ? LoadStored(*store_).config : EmptyConfig();
    if (SameTarget(cfg, current)) {
      // The radio under test is the one the session holds: opening it again would fail, and
      // the live link already proves it works.
      link::Result res;
      res.OK = true;
      res.Transport = sess_->Snapshot().Transport;
      return WriteJSON(w, 200, json::OrderedJson(res));
    }
  }
  WriteJSON(w, 200, json::OrderedJson(CurrentSetupOps().Test(cfg)));
}

void Server::handleProfiles(Request& r, Response& w) const {
  using namespace setupimpl;
  if (store_ == nullptr) return WriteErr(w, 501, "no settings database");
  if (r.method == "GET") {
    json::OrderedJson list = json::OrderedJson::object();
    for (const auto& [name, rc] : loadProfiles()) list[name] = ProfileSummary(rc);
    return WriteJSON(w, 200, json::OrderedJson{{"profiles", std::move(list)}});
  }
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");

  std::string action, name;
  std::optional<store::RadioConfig> given;
  {
    auto body = r.ReadBody(kProfilesBodyCap);
    auto j = body ? FirstValue(*body) : Result<json::Json>(Fail(body.error()));
    bool ok = j && j->is_object() && json::Get(*j, "action", action) && json::Get(*j, "name", name);
    if (ok && j->contains("config") && !(*j)["config"].is_null()) {
      auto rc = ConfigFrom((*j)["config"]);
      if (rc) {
        given = std::move(*rc);
      } else {
        ok = false;
      }
    }
    if (!ok) return WriteErr(w, 400, "could not read the request");
  }
  if (name.empty() || name.size() > kProfileNameMax) {
    return WriteErr(w, 400, "a profile needs a name up to 40 characters");
  }

  std::lock_guard lock(ChangeMu());
  Profiles profiles = loadProfiles();
  if (action == "save") {
    auto stored = store_->LoadConfig();
    if (!stored) return WriteErr(w, 500, stored.error().message());
    profiles[name] = given ? CarrySecrets(*given, *stored) : *stored;
  } else if (action == "apply") {
    auto it = profiles.find(name);
    if (it == profiles.end()) return WriteErr(w, 404, "no profile by that name");
    const store::RadioConfig& profile = it->second;
    // Applying puts the profile in force exactly as a saved configuration would be, so it
    // passes the same checks.
    if (auto st = ValidateSetup(profile, LoadStored(*store_).config, trustedPeer(r)); !st) {
      return WriteErr(w, 400, st.error().message());
    }
    if (auto st = store_->SaveConfig(profile); !st) return WriteErr(w, 500, st.error().message());
    log_.Info("profile applied", "name", name, "transport", profile.Transport);
    applyConfig(profile, true);
    json::OrderedJson out;
    out["ok"] = true;
    out["config"] = profile.Redacted();
    return WriteJSON(w, 200, out);
  } else if (action == "delete") {
    profiles.erase(name);
  } else {
    return WriteErr(w, 400, "action must be save, apply or delete");
  }
  if (auto st = saveProfiles(profiles); !st) return WriteErr(w, 500, st.error().message());
  WriteJSON(w, 200, json::OrderedJson{{"ok", true}});
}

}  // namespace qm::server
