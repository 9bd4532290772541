// Asking the radio: the full read right after connecting. The periodic poll and meter tasks
// and the CW practice input start with every connection and, until they are filled in, only
// wait for the connection to end.
#include "state/session.h"

namespace qm::state {

namespace {

void WaitForStop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace

void Session::readEverything() {
  std::shared_ptr<rigProto> p = proto();
  civ::Builder bld = builder();
  // Queue errors are not the operator's concern here: the next poll asks again.
  (void)sendRaw(p->ReadID());
  (void)sendRaw(p->ReadFreq());
  (void)sendRaw(p->ReadMode());
  if (allows(rig::KeyPTT)) (void)sendRaw(p->ReadTX());

  // CI-V questions; a text radio refuses them in send.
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
    if (allows(key)) (void)send(frame);
  }
  for (civ::Level l : civ::AllLevels) {
    if (allows(rig::KeyLevel(l))) (void)send(bld.ReadLevel(l));
  }
  for (civ::Func f : civ::AllFuncs) {
    if (allows(rig::KeyFunc(f))) (void)send(bld.ReadFunc(f));
  }
  if (allows(rig::KeyScope)) (void)SetScopeStreaming(true);
}

Status Session::SetScopeStreaming(bool on) {
  if (!allows(rig::KeyScope)) return Fail(errNotSupported);
  civ::Builder bld = builder();
  QM_RETURN_IF_ERROR(send(bld.ScopeOn(on)));
  QM_RETURN_IF_ERROR(send(bld.ScopeDataOutput(on)));
  {
    std::unique_lock lock(mu);
    st.Scope.Streaming = on;
    st.UpdatedAt = clock.Now();
  }
  publishState();
  return Ok();
}

void Session::pollLoop(std::stop_token stop) { WaitForStop(stop); }

void Session::meterLoop(std::stop_token stop) { WaitForStop(stop); }

void Session::practiceLoop(std::stop_token stop) { WaitForStop(stop); }

}  // namespace qm::state
