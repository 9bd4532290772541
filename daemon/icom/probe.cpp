#include "icom/probe.h"

#include "icom/hooks.h"
#include "icom/login.h"
#include "icom/packet.h"

namespace qm::icom {

Result<std::optional<LANProbeResult>> ProbeLAN(std::string_view host, int port, Duration timeout,
                                               const Env& env) {
  Clock& clock = env.Clk();
  QM_ASSIGN_OR_RETURN(DialedSocket d, DialControl(host, port, clock));
  UDPConn& conn = *d.conn;
  LANProbeResult res;
  res.Addr = conn.remote().String();
  res.LocalSID = d.LocalSID;

  Bytes ayt = Control(TypeAreYouThere, 0, d.LocalSID, 0);
  SteadyTime start = clock.SteadyNow();
  for (int i = 0; i < 2; ++i) {
    if (auto w = conn.Write(ayt); !w) return Fail(Wrapf(w.error(), "icom: send to {}", res.Addr));
  }
  SteadyTime deadline = clock.SteadyNow() + timeout;
  conn.SetReadDeadline(deadline);

  Bytes buf(2048);
  while (clock.SteadyNow() < deadline) {
    auto n = conn.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrTimeout)) return std::optional<LANProbeResult>();
      return Fail(Wrapf(n.error(), "icom: read from {}", res.Addr));
    }
    ByteView pkt(buf.data(), *n);
    if (!IsControl(pkt, TypeIAmHere)) continue;
    res.RTT = clock.SteadyNow() - start;
    res.RadioSID = BE32(&pkt[8]);
    // Let the radio drop the half-opened session at once rather than time it out.
    // A radio that misses it times the half-open session out by itself.
    conn.Write(Control(TypeDisconnect, 1, d.LocalSID, res.RadioSID)).IgnoreError();
    return std::optional<LANProbeResult>(res);
  }
  return std::optional<LANProbeResult>();
}

Status ForceDisconnectAuth(std::string_view host, std::string_view user, std::string_view password,
                           Duration timeout, const Env& env) {
  if (user.empty() || password.empty()) return ForceDisconnect(host, timeout, env);
  QM_ASSIGN_OR_RETURN(auto s, DialSession(host, timeout, env));
  auto login = s->Authenticate(user, password, kClientName, timeout);
  if (login) {
    s->Logout();
    env.Clk().SleepFor(env.timings.CloseSettle);
    return Ok();
  }
  Trace("could not log in to clear the session ({}), sending a bare disconnect",
        login.error().message());
  if (s->LoggedIn()) {
    s->Logout();
  } else {
    s->Disconnect();
  }
  env.Clk().SleepFor(env.timings.CloseSettle);
  // The disconnect may or may not have cleared the radio; the operator needs to know the
  // credentials were not accepted (or the radio did not answer).
  return std::unexpected(login.error());
}

Status ForceDisconnect(std::string_view host, Duration timeout, const Env& env) {
  Clock& clock = env.Clk();
  QM_ASSIGN_OR_RETURN(DialedSocket d, DialControl(host, env.controlPort, clock));
  Session s(std::move(d.conn), d.LocalSID, env.timings);
  s.conn().SetReadDeadline(clock.SteadyNow() + timeout);
  QM_RETURN_IF_ERROR(
      s.SendUntracked("are-you-there", Control(TypeAreYouThere, 0, s.LocalSID(), 0)));
  for (;;) {
    auto pkt = s.Receive();
    if (!pkt) return Fail(Wrapf(pkt.error(), "icom: radio did not answer"));
    if (IsControl(*pkt, TypeIAmHere)) {
      s.SetRemoteSID(BE32(&(*pkt)[8]));
      break;
    }
  }
  s.Disconnect();
  clock.SleepFor(env.timings.CloseSettle);
  return Ok();
}

}  // namespace qm::icom
