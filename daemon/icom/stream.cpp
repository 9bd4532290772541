#include "icom/stream.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "icom/hooks.h"

namespace qm::icom {

std::string HexHead(ByteView b, size_t max) {
  return text::HexSpaced(b.first(std::min(b.size(), max)));
}

session::session(std::unique_ptr<UDPConn> conn, uint32_t localSID, const Timings& timings)
    : conn_(std::move(conn)), timings_(timings), localSID(localSID) {}

AuthBytes session::CurrentAuthID() const {
  std::lock_guard lock(mu);
  return authID;
}

void session::SetAuthID(const AuthBytes& id) {
  std::lock_guard lock(mu);
  authID = id;
}

uint16_t session::NextInnerSeq() {
  std::lock_guard lock(mu);
  return innerSeq++;
}

void session::SetSendSeqForTest(uint16_t seq) {
  std::lock_guard lock(mu);
  sendSeq = seq;
}

Status session::sendTracked(std::string_view label, Bytes pkt) {
  std::lock_guard lock(mu);
  if (pkt.size() > HeaderLen) lastDataAt = clock().SteadyNow();
  uint16_t seq = sendSeq;
  PutLE16(&pkt[6], seq);
  txBuf.insert_or_assign(seq, pkt);
  sendSeq = static_cast<uint16_t>(sendSeq + 1);
  if (txBuf.size() > kResendWindow) {
    std::erase_if(txBuf, [seq](const auto& entry) {
      return static_cast<uint16_t>(seq - entry.first) > kResendWindow;
    });
  }
  Trace("send {:3d} bytes ({}, seq {}): {}", pkt.size(), label, seq, HexHead(pkt));
  auto written = conn_->Write(pkt);
  if (!written) return std::unexpected(written.error());
  return Ok();
}

Status session::sendUntracked(std::string_view label, ByteView pkt) {
  Trace("send {:3d} bytes ({}): {}", pkt.size(), label, HexHead(pkt));
  auto written = conn_->Write(pkt);
  if (!written) return std::unexpected(written.error());
  return Ok();
}

void session::resend(uint16_t seq) {
  std::optional<Bytes> stored;
  {
    std::lock_guard lock(mu);
    ++resends;
    if (auto it = txBuf.find(seq); it != txBuf.end()) stored = it->second;
  }
  if (stored) {
    Trace("retransmitting seq {} on request", seq);
    (void)conn_->Write(*stored);
    return;
  }
  // The radio waits for this sequence; an idle packet stamped with it closes the gap.
  Trace("radio asked for seq {} we don't have; sending stamped idle", seq);
  Bytes idle = Control(TypeIdle, seq, LocalSID(), RemoteSID());
  (void)conn_->Write(idle);
  (void)conn_->Write(idle);
}

void session::requestRetransmit(uint16_t seq) {
  Trace("requesting retransmit of {}", seq);
  (void)sendUntracked("rx-retransmit-req", Control(TypeRetransmit, seq, LocalSID(), RemoteSID()));
}

Result<Bytes> session::receive() {
  for (;;) {
    Bytes buf(kReceiveBufferSize);
    auto n = conn_->Read(buf);
    if (!n) {
      // An ICMP port-unreachable answering one of our datagrams says nothing about the next
      // one; a UDP stream carries on. The read deadline still bounds the wait.
      if (Is(n.error(), ErrConnRefused)) {
        Trace("ignoring transient socket error: {}", n.error().message());
        continue;
      }
      return std::unexpected(n.error());
    }
    buf.resize(*n);
    Trace("recv {:3d} bytes: {}", buf.size(), HexHead(buf));

    if (buf.size() == SizePing && LE16(&buf[4]) == TypePing) {
      if (onAlive) onAlive();
      if (buf[16] != 0) continue;  // a reply to one of our pings
      auto reply = PingReply(LE16(&buf[6]), LocalSID(), RemoteSID(), ByteView(buf).subspan(17));
      if (reply) (void)sendUntracked("ping-reply", *reply);
      continue;
    }
    if (IsControl(buf, TypeRetransmit)) {
      resend(LE16(&buf[6]));
      continue;
    }
    if (auto seqs = ParseRetransmitRange(buf)) {
      for (uint16_t s : *seqs) resend(s);
      continue;
    }
    if (!rx) {
      rx.emplace(
          clock(), [this](uint16_t s) { requestRetransmit(s); }, timings_);
    }
    if (buf.size() >= HeaderLen) rx->observe(LE16(&buf[6]));
    rx->pump();
    if (IsControl(buf, TypeIdle)) continue;
    return buf;
  }
}

bool session::quietFor(Duration d) const {
  std::lock_guard lock(mu);
  return !lastDataAt || clock().SteadyNow() - *lastDataAt >= d;
}

int64_t session::resendCount() const {
  std::lock_guard lock(mu);
  return resends;
}

Status session::handshake(Duration timeout) {
  Bytes ayt = Control(TypeAreYouThere, 0, LocalSID(), 0);
  QM_RETURN_IF_ERROR(sendUntracked("are-you-there", ayt));
  (void)sendUntracked("are-you-there", ayt);
  SteadyTime deadline = clock().SteadyNow() + timeout;

  bool haveRemote = false;
  while (clock().SteadyNow() < deadline) {
    QM_ASSIGN_OR_RETURN(Bytes pkt, receive());
    if (IsControl(pkt, TypeIAmHere)) {
      SetRemoteSID(BE32(&pkt[8]));
      haveRemote = true;
      break;
    }
  }
  if (!haveRemote) return Fail("icom: no reply to are-you-there");

  Bytes ready = Control(TypeAreYouReady, 1, LocalSID(), RemoteSID());
  QM_RETURN_IF_ERROR(sendUntracked("are-you-ready", ready));
  (void)sendUntracked("are-you-ready", ready);
  while (clock().SteadyNow() < deadline) {
    QM_ASSIGN_OR_RETURN(Bytes pkt, receive());
    if (IsControl(pkt, TypeAreYouReady)) return Ok();
  }
  return Fail("icom: no reply to are-you-ready");
}

void session::disconnect() {
  Bytes pkt = Control(TypeDisconnect, 0, LocalSID(), RemoteSID());
  (void)sendUntracked("disconnect", pkt);
  (void)sendUntracked("disconnect", pkt);
}

}  // namespace qm::icom
