// The transmitter's way down: every end of a connection, pause and redial unkeys a held
// transmitter before the link goes.
#include <algorithm>

#include "state/session.h"

namespace qm::state {

void Session::pttWatchdog(std::stop_token stop) {
  // The keepalive and maximum-time checks come with transmit arbitration; what every stop
  // needs already holds: nothing stays keyed once the session stops.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  lock.unlock();
  forceDropIfKeyed();
}

void Session::forceDropIfKeyed() {
  // Ways down can meet (the watchdog ending while a connection tears down): the one that finds
  // the transmitter free must not close the link while the other is still unkeying it.
  std::lock_guard down(downMu);
  std::string holder;
  {
    std::unique_lock lock(mu);
    holder.swap(txHolder);
  }
  // A radio keyed at its own microphone is left alone.
  if (holder.empty()) return;
  auto r = dropPTT();
  if (!r) log.Error("could not unkey the transmitter on the way down", "err", r.error());
}

Status Session::dropPTT() {
  setKeyed(false);
  return writePTT(false);
}

Status Session::writePTT(bool on) {
  std::shared_ptr<transport::Transport> t;
  std::shared_ptr<rigProto> p;
  {
    std::shared_lock lock(mu);
    t = tr;
    p = rig;
  }
  if (!t) return Fail("state: no transport");
  Bytes cmd = p->SetPTT(on);
  if (cmd.empty()) return Fail(errNotSupported);
  // Straight to the radio, past the command queue; under the write lock so it never splits a
  // queued command on the wire.
  std::lock_guard lock(wmu);
  auto r = t->Write(cmd);
  // An unkey is sent twice: a radio that missed one must not stay on the air.
  if (!on) (void)t->Write(cmd);
  if (!r) return Fail(r.error());
  return Ok();
}

void Session::setKeyed(bool on) {
  bool changed;
  {
    std::unique_lock lock(mu);
    changed = st.TXKeyed != on;
    st.TXKeyed = on;
    if (on) st.TXAskBy.clear();
    rebuildOperatorsLocked();
    if (changed && on) {
      txPeakRaw.clear();
      txPowerReplies = 0;
    }
  }
  if (changed) publishState();
}

void Session::rebuildOperatorsLocked() {
  auto ops = std::make_shared<std::vector<Operator>>();
  ops->reserve(presence.size());
  for (const auto& [id, name] : presence) {
    ops->push_back(Operator{name, id, !id.empty() && id == txHolder});
  }
  std::stable_sort(ops->begin(), ops->end(),
                   [](const Operator& a, const Operator& b) { return a.Name < b.Name; });
  st.Operators = std::move(ops);
}

}  // namespace qm::state
