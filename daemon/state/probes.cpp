#include "state/probes.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/chan.h"
#include "base/text.h"

namespace qm::state {

namespace {

// Removes a tap when its probe returns, whichever way.
template <typename Remove>
class TapGuard {
 public:
  explicit TapGuard(Remove remove) : remove_(std::move(remove)) {}
  ~TapGuard() { remove_(); }
  TapGuard(const TapGuard&) = delete;
  TapGuard& operator=(const TapGuard&) = delete;

 private:
  Remove remove_;
};

std::string SendFailed(const Error& e) { return "send failed: " + e.message(); }

}  // namespace

bool AnswersProbe(const civ::Frame& asked, const civ::Frame& got) {
  if (got.From == civ::AddrController) return false;
  // A late answer of another radio (an address scan asks several in turn) must not be taken
  // for this one's.
  if (asked.To != civ::AddrBroadcast && got.From != asked.To) return false;
  if (got.IsNAK() || got.IsACK()) return true;
  if (got.Cmd != asked.Cmd) return false;
  return asked.Payload.empty() || got.Payload.empty() || got.Payload[0] == asked.Payload[0];
}

CATAnswer::CATAnswer(std::string_view command)
    : prefix_(command.substr(0, std::min<size_t>(2, command.size()))) {}

std::optional<std::string> CATAnswer::Feed(std::string_view block) {
  buf_.append(block);
  for (size_t end = buf_.find(';'); end != std::string::npos; end = buf_.find(';')) {
    std::string piece(text::TrimSpace(std::string_view(buf_).substr(0, end)));
    buf_.erase(0, end + 1);
    if (piece.starts_with(prefix_)) return piece + ";";
    if (piece == "?" || piece == "E" || piece == "O") return "rejected (" + piece + ";)";
  }
  return std::nullopt;
}

ProbeResult RadioProbes::Probe(std::string name, const civ::Frame& f, Duration timeout) {
  std::lock_guard one(probe_mu_);
  ProbeResult res{std::move(name), text::HexSpaced(f.Encode()), ""};
  auto tap = std::make_shared<Chan<civ::Frame>>(kProbeTapLen, clock_);
  {
    auto w = station_.Write();
    io_.SetFrameTapLocked(w, tap);
  }
  TapGuard untap([&] {
    auto w = station_.Write();
    io_.SetFrameTapLocked(w, nullptr);
  });
  if (Status sent = commands_.Send(f); !sent) {
    res.Reply = SendFailed(sent.error());
    return res;
  }
  const SteadyTime deadline = DeadlineAfter(clock_.SteadyNow(), timeout);
  while (std::optional<civ::Frame> got = tap->RecvUntil(deadline, {})) {
    if (!AnswersProbe(f, *got)) continue;
    res.Reply = got->IsNAK() ? "NAK" : text::HexSpaced(got->Encode());
    return res;
  }
  res.Reply = "no reply";
  return res;
}

ProbeResult RadioProbes::ProbeASCII(std::string name, std::string_view command, Duration timeout) {
  std::lock_guard one(probe_mu_);
  ProbeResult res{std::move(name), std::string(command), ""};
  auto tap = std::make_shared<Chan<Bytes>>(kProbeTapLen, clock_);
  {
    auto w = station_.Write();
    io_.SetTextTapLocked(w, tap);
  }
  TapGuard untap([&] {
    auto w = station_.Write();
    io_.SetTextTapLocked(w, nullptr);
  });
  if (Status sent = commands_.SendRaw(Bytes(command.begin(), command.end())); !sent) {
    res.Reply = SendFailed(sent.error());
    return res;
  }
  CATAnswer answer(command);
  const SteadyTime deadline = DeadlineAfter(clock_.SteadyNow(), timeout);
  while (std::optional<Bytes> block = tap->RecvUntil(deadline, {})) {
    std::string_view text(reinterpret_cast<const char*>(block->data()), block->size());
    if (auto reply = answer.Feed(text)) {
      res.Reply = std::move(*reply);
      return res;
    }
  }
  // Part of an answer that never ended is no answer.
  res.Reply = "no reply";
  return res;
}

Handshake RadioProbes::HandshakeFacts() const {
  Handshake h;
  std::shared_ptr<transport::Transport> t;
  {
    auto r = station_.Read();
    h.Kind = r.Settings().Kind;
    t = link_.CurrentLocked(r);
  }
  // Asked outside the session lock, as every call into a transport is.
  if (auto* rep = transport::As<transport::HandshakeReporter>(t)) h.Facts = rep->HandshakeFacts();
  return h;
}

}  // namespace qm::state
