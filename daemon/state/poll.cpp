#include "state/poll.h"

#include <utility>

#include "base/task.h"

namespace qm::state {

void Poller::ReadEverything() {
  CommandPath& cmds = deps_.commands;
  std::shared_ptr<RigProto> p = cmds.Proto();
  civ::Builder bld = cmds.Builder();
  // Queue errors are not the operator's concern here: a question lost to a full queue is only
  // an answer that does not come.
  cmds.SendRaw(p->ReadID()).IgnoreError();
  cmds.SendRaw(p->ReadFreq()).IgnoreError();
  cmds.SendRaw(p->ReadMode()).IgnoreError();
  if (cmds.Allows(rig::KeyPTT)) cmds.SendRaw(p->ReadTX()).IgnoreError();

  // CI-V questions; a text radio refuses them in Send.
  const std::pair<rig::Key, civ::Frame> reads[] = {
      {rig::KeyAttenuator, bld.ReadAttenuator()},
      {rig::KeySplit, bld.ReadSplit()},
      {rig::KeySubFreq, bld.ReadUnselectedFreq()},
      {rig::KeySubMode, bld.ReadUnselectedMode()},
      {rig::KeyRIT, bld.ReadRIT()},
      {rig::KeyXIT, bld.ReadXIT()},
      {rig::KeyRITOffset, bld.ReadRITOffset()},
      {rig::KeyFilterWidth, bld.ReadFilterWidth()},
  };
  for (const auto& [key, frame] : reads) {
    if (cmds.Allows(key)) cmds.Send(frame).IgnoreError();
  }
  for (civ::Level l : civ::AllLevels) {
    if (cmds.Allows(rig::KeyLevel(l))) cmds.Send(bld.ReadLevel(l)).IgnoreError();
  }
  for (civ::Func f : civ::AllFuncs) {
    if (cmds.Allows(rig::KeyFunc(f))) cmds.Send(bld.ReadFunc(f)).IgnoreError();
  }
  // A radio whose scope will not switch on still works; the sweeps simply do not come.
  if (cmds.Allows(rig::KeyScope)) deps_.rig_control.SetScopeStreaming(true).IgnoreError();
}

void Poller::PollLoop(std::stop_token stop) {
  Ticker ticker(deps_.clock, deps_.station.Read().Settings().PollInterval);
  Round round(*this);
  while (ticker.Wait(stop)) round.Tick();
}

void Poller::Housekeeping() {
  {
    auto w = deps_.station.Write();
    deps_.presence.ExpireLocked(w, deps_.clock.Now());
    deps_.presence.RebuildLocked(w);
  }
  deps_.stats.RefreshRate();
  deps_.publisher.PublishState();
}

void Poller::Round::Tick() {
  Ask();
  poller_.Housekeeping();
}

void Poller::Round::Ask() {
  CommandPath& cmds = poller_.deps_.commands;
  std::shared_ptr<RigProto> proto = cmds.Proto();
  const civ::Builder bld = cmds.Builder();
  // Poll questions lost to a full queue are simply asked again at a later tick.
  cmds.SendRaw(proto->ReadFreq()).IgnoreError();
  cmds.SendRaw(proto->ReadMode()).IgnoreError();

  using K = civ::UpdateKind;
  keyed("tx", K::TX, [&] { return cmds.SendRaw(proto->ReadTX()); });
  keyed("unselFreq", K::SubFreq, [&] { return cmds.Send(bld.ReadUnselectedFreq()); });
  keyed("split", K::Split, [&] { return cmds.Send(bld.ReadSplit()); });
  keyed("dataMode", K::DataMode, [&] { return cmds.Send(bld.ReadDataMode()); });

  const civ::Level level = civ::AllLevels[n_ % civ::AllLevels.size()];
  const civ::Func func = civ::AllFuncs[n_ % civ::AllFuncs.size()];
  const std::string levelName = level.String();
  const std::string funcName = func.String();
  bool levelHeld, funcHeld;
  {
    auto r = poller_.deps_.station.Read();
    levelHeld = r.Snap().Levels.contains(levelName);
    funcHeld = r.Snap().Funcs.contains(funcName);
  }
  rotating("l:" + levelName, rig::KeyLevel(level), levelHeld,
           [&] { return cmds.Send(bld.ReadLevel(level)); });
  rotating("f:" + funcName, rig::KeyFunc(func), funcHeld,
           [&] { return cmds.Send(bld.ReadFunc(func)); });

  switch (n_ % 5) {
    case 0:
      keyed("rit", K::RIT, [&] { return cmds.Send(bld.ReadRIT()); });
      break;
    case 1:
      keyed("xit", K::XIT, [&] { return cmds.Send(bld.ReadXIT()); });
      break;
    case 2:
      keyed("ritOffset", K::RITOffset, [&] { return cmds.Send(bld.ReadRITOffset()); });
      break;
    case 3:
      keyed("filterWidth", K::FilterWidth, [&] { return cmds.Send(bld.ReadFilterWidth()); });
      break;
    default:
      keyed("att", K::Atten, [&] { return cmds.Send(bld.ReadAttenuator()); });
      break;
  }
  ++n_;
}

void Poller::Round::keyed(const std::string& key, civ::UpdateKind kind,
                          const std::function<Status()>& ask) {
  // The capability comes first: a report the radio volunteers must not make a feature its
  // profile rules out look answerable.
  if (auto it = PollKeys().find(key);
      it != PollKeys().end() && !poller_.deps_.commands.Allows(it->second)) {
    return;
  }
  bool seen;
  {
    auto r = poller_.deps_.station.Read();
    seen = poller_.deps_.merge.SeenLocked(r, kind);
  }
  if (!seen) {
    if (given_up_.contains(key)) return;
    if (++misses_[key] >= kPollGiveUpAfter) given_up_.insert(key);
  }
  ask().IgnoreError();  // a question lost to a full queue is asked again later
}

void Poller::Round::rotating(const std::string& key, rig::Key cap, bool held,
                             const std::function<Status()>& ask) {
  if (!poller_.deps_.commands.Allows(cap)) {
    given_up_.insert(key);
    held = false;
  }
  if (held) {
    ask().IgnoreError();  // asked again at its next turn
    return;
  }
  if (given_up_.contains(key) || misses_[key] >= kPollGiveUpAfter) return;
  ask().IgnoreError();
  if (++misses_[key] >= kPollGiveUpAfter) given_up_.insert(key);
}

}  // namespace qm::state
