#include "cluster/client.h"

#include "base/text.h"

namespace qm::cluster {

void Client::Run(std::stop_token stop) {
  health::Registry& registry = Health != nullptr ? *Health : health::Default();
  if (!text::VisibleASCIIWord(Call)) {
    // Written as it is, a line break in the call would send the node a command of its own.
    Error err(fmt::format("cluster: callsign {} refused; it must be one word of visible characters",
                          text::Quote(Call)));
    Log.Warn("cluster: callsign refused; it must be one word of visible characters", "call",
             text::Quote(Call));
    registry.Note(kHealthName, &err, "");
    return;
  }
  const std::string addr = Addr.empty() ? std::string(kDefaultAddr) : Addr;
  tcp::Redial(
      stop, Timing, [&] { return follow(stop, addr); },
      [&](const Status& res) {
        registry.Notef(kHealthName, res, "following {}", addr);
        if (!res) Log.Debug("cluster: connection ended", "err", res.error());
      });
}

Status Client::follow(std::stop_token stop, const std::string& addr) {
  qm::Clock& clock = Timing.ClockOrSystem();
  health::Registry& registry = Health != nullptr ? *Health : health::Default();
  bool connected = false;
  tcp::FollowOptions o;
  o.addr = addr;
  const std::string hello = Call + "\r\n";
  o.hello = hello;
  Timing.Apply(o);
  o.connected = [&] {
    connected = true;
    Log.Info("cluster: connected", "node", addr, "call", Call);
    registry.Notef(kHealthName, nullptr, "connected to {}", addr);
  };
  o.line = [&](std::string_view raw) {
    // Nodes pass on whatever their users typed, Latin-1 included; browsers get valid text.
    std::string line = text::Latin1Repaired(raw);
    if (auto s = ParseSpot(line, clock.Now()); s && OnSpot) OnSpot(*s);
  };
  Status res = tcp::FollowLines(stop, o);
  if (connected && OnDisconnect) OnDisconnect();
  return res;
}

}  // namespace qm::cluster
