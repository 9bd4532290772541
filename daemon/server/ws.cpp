// The live channel at "/api/ws": one WebSocket per browser, subscribed to the radio session.
// The connection's own thread sends the first snapshot and lists and then pumps session
// events; a second thread reads the browser's commands (an operator's) or throws its messages
// away (a spectator's). Both end together, and the way out always releases the transmitter,
// the operator entry and the subscription.
#include <fmt/format.h>

#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "server/server.h"

namespace qm::server {

// One connection from the handshake's request to its end.
struct Server::LiveConn {
  // Set only once LiveHub::Add admitted the id; the destructor or runLive hands it back.
  std::string holder;  // empty until the registry took it
  // Fixed at the handshake. A spectator's reader throws away whatever it receives, and a spectator
  // gets no preset or macro lists.
  bool spectator = false;
  std::string peer;
  // Taken before admission. A refused or failed connection cancels it in the destructor; a
  // connection that ran cancels it at the end of runLive.
  state::Subscription sub;
  std::shared_ptr<LiveHub> hub;
  // Set by the upgrade's run only after a successful handshake. From then on runLive, not the
  // destructor, gives back the holder and the subscription.
  bool ran = false;  // the connection ran and cleaned up after itself

  std::mutex mu;  // guards ws and close_early; taken alone
  std::shared_ptr<WebSocket> ws;
  bool close_early = false;  // asked to close before the handshake was done

  // Ends the connection, or has it end as soon as it starts. Never waits.
  void Close() {
    std::shared_ptr<WebSocket> w;
    {
      std::lock_guard lock(mu);
      close_early = true;
      w = ws;
    }
    if (w) w->CloseNow();
  }

  // A connection whose handshake failed or never ran gives back what it took.
  ~LiveConn() {
    if (ran) return;
    if (!holder.empty()) hub->Remove(holder);
    if (sub.Cancel) sub.Cancel();
  }
};

namespace {

// The WebSocket close status for "try again later", sent with the refusal when the session or the
// hub has no room.
constexpr uint16_t kCloseTryAgainLater = 1013;

// Encoded once into an immutable shared string, the form Send takes.
std::shared_ptr<const std::string> Message(const json::OrderedJson& j) {
  return std::make_shared<const std::string>(json::Dump(j));
}

std::shared_ptr<const std::string> ErrorMessage(std::string_view text) {
  json::OrderedJson j;
  j["type"] = "error";
  j["error"] = text;
  return Message(j);
}

template <typename T>
std::shared_ptr<const std::string> ListMessage(std::string_view type, const std::vector<T>& items) {
  json::OrderedJson j;
  j["type"] = type;
  j[std::string(type)] = json::OrderedJson::array();
  for (const T& item : items) j[std::string(type)].push_back(item);
  return Message(j);
}

// The host part of an Origin value ("http://host:port" gives "host:port"); "" when it has
// none.
std::string OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

}  // namespace

void Server::handleWS(Request& r, Response& w) const {
  // A plain HTTP request gets 426, with Upgrade headers that name the protocol this path wants.
  if (!r.IsWebSocketUpgrade()) {
    log_.Warn("websocket accept failed", "err", "the request is not a WebSocket handshake");
    w.header.Set("Connection", "Upgrade");
    w.header.Set("Upgrade", "websocket");
    return WriteErr(w, 426, "this path takes WebSocket connections only");
  }
  // The check is skipped in dev mode and for requests without an Origin. The host comparison
  // ignores letter case.
  if (!opts_.Dev && r.header.Has("Origin")) {
    // A page on another site may open a WebSocket to this daemon through the browser, with
    // the browser's cookie: only pages served from the host itself may.
    std::string origin = r.header.Get("Origin");
    if (!text::EqualFold(OriginHost(origin), r.host)) {
      std::string why = fmt::format("request Origin {} is not authorized for Host {}",
                                    text::Quote(origin), text::Quote(r.host));
      log_.Warn("websocket accept failed", "err", why);
      return WriteErr(w, 403, why);
    }
  }

  auto up = std::make_shared<WebSocketUpgrade>();
  up->read_limit = kWsReadLimit;
  // Without a valid spectate key, the connection is an operator's.
  const bool spectator = validSpectate(r);
  auto lc = std::make_shared<LiveConn>();
  lc->spectator = spectator;
  lc->peer = r.remote_addr;
  lc->hub = live_;
  // The subscription is taken first, so a full session is refused with a WebSocket close rather
  // than an HTTP error. lc's destructor then cancels it.
  lc->sub = sess_->Subscribe();
  if (!lc->sub.Accepted) {
    up->refuse = std::make_pair(kCloseTryAgainLater, std::string("too many clients"));
    w.upgrade = std::move(up);
    return;
  }
  // Spectators are registered with the key they came with; an operator is registered with an empty
  // one.
  const std::string key = spectator ? r.QueryValue("key") : "";
  std::weak_ptr<LiveConn> weak = lc;
  // The hub holds this as the connection's close action. The weak pointer does not keep the
  // connection alive, and once the connection is gone the call does nothing.
  auto close = [weak] {
    if (auto p = weak.lock()) p->Close();
  };
  // A holder id names the connection in the operator list and as the transmitter's holder:
  // two connections must never share one, and one the random source could not make is none.
  for (int attempt = 0;; ++attempt) {
    auto id = NewHolderID(opts_.Random);
    if (!id) {
      log_.Error("websocket refused", "err", id.error().message());
      return WriteErr(w, 500, "could not make a connection id");
    }
    // Any answer other than kOk or kFull is retried with a fresh id, three ids at most.
    LiveHub::Admit admit = live_->Add(*id, spectator, key, close);
    if (admit == LiveHub::Admit::kOk) {
      lc->holder = *id;
      break;
    }
    if (admit == LiveHub::Admit::kFull) {
      up->refuse = std::make_pair(kCloseTryAgainLater, std::string("too many clients"));
      w.upgrade = std::move(up);
      return;
    }
    if (attempt == 2) {
      log_.Error("websocket refused", "err", "the random source repeats itself");
      return WriteErr(w, 500, "could not make a connection id");
    }
  }

  // The run function keeps the server and the connection alive until it returns.
  auto self = shared_from_this();
  up->run = [self, lc](Result<std::shared_ptr<WebSocket>> ws) {
    if (!ws) {
      self->log_.Warn("websocket accept failed", "err", ws.error().message());
      return;
    }
    // Set before runLive so that, from here on, the destructor leaves all cleanup to runLive.
    lc->ran = true;
    self->runLive(lc, std::move(*ws));
  };
  w.upgrade = std::move(up);
}

void Server::runLive(const std::shared_ptr<LiveConn>& lc, std::shared_ptr<WebSocket> ws) const {
  {
    std::lock_guard lock(lc->mu);
    lc->ws = ws;
    // Catches a Close that came before the handshake finished and so found ws still empty.
    if (lc->close_early) ws->CloseNow();
  }
  const std::string& holder = lc->holder;
  const std::string role = lc->spectator ? "spectator" : "operator";
  log_.Info("client connected", "peer", lc->peer, "role", role);

  std::stop_source stop;
  // The thread captures by reference, and the join at the end of this function keeps those locals
  // alive while it runs. When reading ends, the stop wakes the event loop below.
  std::jthread reader([&] {
    if (lc->spectator) {
      while (ws->Read(stop.get_token())) {
      }
    } else {
      readCommands(lc, *ws, stop.get_token());
    }
    stop.request_stop();
  });

  auto state_msg = [](const std::string& encoded) {
    return std::make_shared<const std::string>(R"({"type":"state","state":)" + encoded + "}");
  };
  // The full state goes first as kLatest, so a newer state queued behind it can supersede it.
  bool ok = ws->Send(state_msg(state::EncodeState(sess_->Snapshot())), false, WsSendClass::kLatest);
  if (ok && !lc->spectator) {
    ok = ws->Send(ListMessage("presets", sess_->Presets()), false, WsSendClass::kControl) &&
         ws->Send(ListMessage("macros", sess_->CWMacros()), false, WsSendClass::kControl);
  }
  // The loop ends when a Send fails because the connection ended, when the reader has stopped, or
  // when the event queue yields nothing.
  while (ok && !stop.stop_requested()) {
    std::optional<state::Event> e = lc->sub.Events->Recv(stop.get_token());
    if (!e) break;  // stopped, or the session closed the queue
    switch (e->Kind) {
      case state::EventKind::State:
        // An empty message from the hub sends nothing and leaves ok as it was.
        if (auto m = live_->StateMessage(*e)) ok = ws->Send(m, false, WsSendClass::kLatest);
        break;
      case state::EventKind::Sweep:
        if (auto m = live_->SweepMessage(*e)) ok = ws->Send(m, true, WsSendClass::kFrame);
        break;
      case state::EventKind::Audio:
        if (auto m = live_->AudioMessage(*e)) ok = ws->Send(m, true, WsSendClass::kFrame);
        break;
      case state::EventKind::Presets:
        if (e->Presets) {
          ok = ws->Send(ListMessage("presets", *e->Presets), false, WsSendClass::kControl);
        }
        break;
      case state::EventKind::Macros:
        if (e->Macros) {
          ok = ws->Send(ListMessage("macros", *e->Macros), false, WsSendClass::kControl);
        }
        break;
    }
  }

  // The holder's transmitter and presence are released first, then the subscription and the hub
  // entry. CloseNow ends any Read the reader is blocked in, so the join returns.
  sess_->ReleasePTTFor(holder);
  sess_->SetPresence(holder, "");
  log_.Info("client disconnected", "peer", lc->peer, "role", role);
  lc->sub.Cancel();
  live_->Remove(holder);
  stop.request_stop();
  ws->CloseNow();
  reader.join();
}

void Server::readCommands(const std::shared_ptr<LiveConn>& lc, WebSocket& ws,
                          std::stop_token stop) const {
  const std::string& holder = lc->holder;
  while (auto m = ws.Read(stop)) {
    if (m->binary) {
      // A transmit audio frame is the tag byte plus at least two bytes of PCM. A 5-byte message,
      // for example, hands 4 bytes to PushTXAudio. Any other binary message is ignored.
      if (m->data.size() > 2 && static_cast<uint8_t>(m->data[0]) == kFrameTXAudio) {
        auto pcm =
            std::span(reinterpret_cast<const uint8_t*>(m->data.data()) + 1, m->data.size() - 1);
        sess_->PushTXAudio(holder, pcm);
      }
      continue;
    }
    auto c = ParseCommand(m->data);
    if (!c) {
      // The connection stays; should this answer not go out, the next read finds out why.
      ws.Send(ErrorMessage("malformed command"), false, WsSendClass::kControl);
      continue;
    }
    // hello names the client in the presence list and is answered with its holder id. A failed
    // send ends reading, and with it the connection.
    if (c->Type == "hello") {
      sess_->SetPresence(holder, c->Name);
      json::OrderedJson ack;
      ack["type"] = "helloAck";
      ack["id"] = holder;
      if (!ws.Send(Message(ack), false, WsSendClass::kControl)) return;
      continue;
    }
    Status st = apply(holder, *c);
    // A command that succeeds gets no answer. A refusal is reported, and if that report cannot be
    // sent, reading ends.
    if (!st) {
      log_.Debug("command rejected", "type", c->Type, "err", st.error().message());
      if (!ws.Send(ErrorMessage(st.error().message()), false, WsSendClass::kControl)) return;
    }
  }
}

Status Server::apply(const std::string& holder, const Command& c) const {
  const std::string& t = c.Type;
  // Several commands take only the lowest byte: a Value of 0x1234 passes 0x34, that is 52.
  const int64_t low_byte = c.Value & 0xFF;
  // Records the action for the holder only when the command succeeded, and passes the status
  // through unchanged.
  auto noted = [&](Status st, const std::string& note) {
    if (st) sess_->NoteAction(holder, note);
    return st;
  };
  FT8Commands* ft8 = opts_.FT8.get();

  if (t == "ptt") return c.On ? sess_->KeyPTT(holder) : sess_->UnkeyPTT(holder);
  if (t == "pttKeepalive") {
    sess_->KeepalivePTT(holder);
    return Ok();
  }
  if (t == "askTX") {
    sess_->AskTX(holder);
    return Ok();
  }
  if (t == "clientNote") {
    log_.Info("client note", "note", text::TruncateUTF8(c.Text, 200));
    return Ok();
  }
  if (t == "setFreq") {
    // Example: Hz 14074000 is noted as "tuned to 14.0740 MHz".
    return noted(sess_->SetFreq(c.Hz),
                 fmt::format("tuned to {:.4f} MHz", static_cast<double>(c.Hz) / 1e6));
  }
  if (t == "setSubFreq") return sess_->SetSubFreq(c.Hz);
  if (t == "setMode") return noted(sess_->SetMode(c.Mode, c.Filter), "switched to " + c.Mode);
  if (t == "setBand") return noted(sess_->SetBand(c.Name), "jumped to " + c.Name);
  if (t == "setFilterWidth") return sess_->SetFilterWidth(low_byte);
  if (t == "setDataMode") return sess_->SetDataMode(c.On);
  if (t == "setLevel") return sess_->SetLevel(c.Name, c.Value);
  if (t == "setFunc") return sess_->SetFunc(c.Name, low_byte);
  if (t == "setAtten") return sess_->SetAttenuator(low_byte);
  if (t == "setTuner") return sess_->SetTuner(low_byte);
  if (t == "setSplit") return sess_->SetSplit(c.On);
  if (t == "selectVFO") return sess_->SelectVFO(c.On);
  if (t == "equaliseVFO") return sess_->EqualiseVFO();
  if (t == "exchangeVFO") return sess_->ExchangeVFO();
  if (t == "setRIT") return sess_->SetRIT(c.On);
  if (t == "setXIT") return sess_->SetXIT(c.On);
  if (t == "setRITOffset") return sess_->SetRITOffset(c.Offset);
  if (t == "setScope") return sess_->SetScopeStreaming(c.On);
  if (t == "setScopeSpan") return sess_->SetScopeSpan(c.Hz);
  if (t == "setScopeSweep") return sess_->SetScopeSweep(low_byte);
  if (t == "sendCW") return sess_->SendCW(c.Text, c.Call);
  if (t == "sendMacro") return sess_->SendCWMacro(c.ID, c.Call);
  if (t == "abortCW") return sess_->AbortCW();
  if (t == "clearCW") {
    sess_->ClearCWText();
    return Ok();
  }
  if (t == "addMacro") return sess_->AddCWMacro(c.Name, c.Text);
  if (t == "deleteMacro") return sess_->DeleteCWMacro(c.ID);
  if (t == "addPreset") return sess_->AddPreset(c.Name);
  if (t == "deletePreset") return sess_->DeletePreset(c.ID);
  if (t == "recallPreset") return noted(sess_->RecallPreset(c.ID), "recalled a preset");
  // Without an FT8 module, ft8CQ, ft8Free and ft8Engage fail with ErrNoFT8. The setting and stop
  // commands are accepted and do nothing.
  if (t == "setFT8Monitor") {
    if (ft8) ft8->SetFT8Monitor(c.On, c.Mode);
    return Ok();
  }
  if (t == "ft8CQ") return ft8 ? ft8->StartFT8CQ(c.Text, c.Call) : Fail(ErrNoFT8);
  if (t == "ft8Free") return ft8 ? ft8->SendFT8Free(c.Text, c.Mode) : Fail(ErrNoFT8);
  if (t == "ft8Engage") {
    return ft8 ? ft8->EngageFT8(c.Text, c.ID, c.Offset, static_cast<double>(c.Value), c.On)
               : Fail(ErrNoFT8);
  }
  if (t == "ft8Halt") {
    if (ft8) ft8->HaltFT8();
    return Ok();
  }
  if (t == "ft8Clear") {
    if (ft8) ft8->ClearFT8Decodes();
    return Ok();
  }
  if (t == "ft8Hound") {
    if (ft8) ft8->SetFT8Hound(c.On);
    return Ok();
  }
  if (t == "ft8TxLane") {
    if (ft8) ft8->SetFT8TxLane(c.Value);
    return Ok();
  }
  if (t == "ft8TxAtten") {
    if (ft8) ft8->SetFT8TxAtten(c.FValue);
    return Ok();
  }
  if (t == "ft8TxEnabled") {
    if (ft8) ft8->SetFT8TxEnabled(c.On);
    return Ok();
  }
  // reconnect and disconnect only switch the radio link on or off, and both always succeed.
  if (t == "reconnect") {
    sess_->SetLinkEnabled(true);
    return Ok();
  }
  if (t == "disconnect") {
    sess_->SetLinkEnabled(false);
    return Ok();
  }
  if (t == "powerOff") return sess_->PowerOff();
  // readCommands sends this refusal back to the client as an error message.
  return Fail("unknown command: " + t);
}

}  // namespace qm::server
