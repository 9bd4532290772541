#include "rbn/client.h"

#include "base/text.h"

namespace qm::rbn {

void Client::Run(std::stop_token stop) {
  if (!text::VisibleASCIIWord(Call)) {
    // Written as it is, a line break in the call would send the server a command of its own.
    Log.Warn("rbn: callsign refused; it must be one word of visible characters", "call",
             text::Quote(Call));
    return;
  }
  const std::string addr = Addr.empty() ? std::string(kDefaultAddr) : Addr;
  tcp::Redial(
      stop, Timing, [&] { return follow(stop, addr); },
      [&](const Status& res) {
        if (!res) Log.Debug("rbn: connection ended", "err", res.error());
      });
}

Status Client::follow(std::stop_token stop, const std::string& addr) {
  qm::Clock& clock = Timing.ClockOrSystem();
  tcp::FollowOptions o;
  o.addr = addr;
  const std::string hello = Call + "\r\n";
  o.hello = hello;
  Timing.Apply(o);
  o.connected = [&] { Log.Info("rbn: connected, watching for spots", "call", Call); };
  o.line = [&](std::string_view raw) {
    // Skimmer software is free to send Latin-1; browsers get valid text.
    std::string line = text::Latin1Repaired(raw);
    if (auto s = ParseSpot(line, Call, clock.Now()); s && OnSpot) OnSpot(*s);
  };
  return tcp::FollowLines(stop, o);
}

}  // namespace qm::rbn
