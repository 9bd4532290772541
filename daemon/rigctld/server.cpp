#include "rigctld/server.h"

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/tcp.h"
#include "base/text.h"
#include "rigctld/protocol.h"

namespace qm::rigctld {

// One listener and its tasks. Its connections keep the listener's context: cancelling it
// wakes them and they end.
struct Server::Listening {
  struct Client {
    std::unique_ptr<tcp::Conn> conn;
    std::jthread task;
    std::atomic<bool> done{false};
  };

  std::unique_ptr<tcp::Listener> ln;
  std::stop_source cancel;
  std::jthread keepalive;
  std::jthread acceptor;
  std::mutex clients_mu;      // guards clients
  std::list<Client> clients;  // guarded by clients_mu

  // Joins the connections whose task has ended and forgets them. Under clients_mu.
  void reapLocked() {
    for (auto it = clients.begin(); it != clients.end();) {
      if (it->done.load()) {
        it->task.join();
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Server::Server(std::shared_ptr<Radio> radio, log::Logger log, Clock& clock)
    : radio_(std::move(radio)), log_(std::move(log)), clock_(clock) {}

Server::~Server() {
  std::lock_guard lock(mu_);
  if (current_) retire(*current_);
  current_.reset();
}

std::unique_ptr<Server> New(std::shared_ptr<Radio> radio, log::Logger log) {
  return std::make_unique<Server>(std::move(radio), std::move(log));
}

Status Server::Listen(int port) {
  std::lock_guard lock(mu_);
  if (current_) {
    retire(*current_);
    current_.reset();
  }
  if (port < 1) return Ok();
  auto ln = tcp::Listener::Listen(fmt::format("127.0.0.1:{}", port));
  if (!ln) return Fail(Wrapf(ln.error(), "rigctld"));
  auto l = std::make_unique<Listening>();
  l->ln = std::move(*ln);
  const std::string addr = l->ln->Addr();
  std::stop_token ctx = l->cancel.get_token();
  l->keepalive = std::jthread([this, ctx] { keepalive(ctx); });
  l->acceptor = std::jthread([this, ctx, raw = l.get()] { accept(ctx, *raw); });
  current_ = std::move(l);
  log_.Info("rigctld bridge listening", "addr", addr);
  return Ok();
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->ln->Addr() : std::string();
}

void Server::retire(Listening& l) {
  // Wakes the keepalive task and every connection; the listener is woken by hand.
  l.cancel.request_stop();
  l.ln->Interrupt();
  l.acceptor.join();
  // The acceptor has ended, so the list no longer grows.
  std::list<Listening::Client> clients;
  {
    std::lock_guard lock(l.clients_mu);
    clients.swap(l.clients);
  }
  for (auto& c : clients) c.task.join();
  // Last, so that its unkey comes after every connection's last key.
  l.keepalive.join();
}

void Server::accept(std::stop_token ctx, Listening& l) {
  for (;;) {
    auto conn = l.ln->Accept();
    // Accepting fails once the listener was closed; it never logs.
    if (!conn) return;
    std::lock_guard lock(l.clients_mu);
    l.reapLocked();
    Listening::Client& c = l.clients.emplace_back();
    c.conn = std::move(*conn);
    c.task = std::jthread([this, ctx, &c] {
      serve(ctx, *c.conn);
      c.conn.reset();  // closes it now: a client that quit sees the end at once
      c.done.store(true);
    });
  }
}

void Server::keepalive(std::stop_token ctx) {
  Ticker tick(clock_, kKeepaliveInterval);
  while (tick.Wait(ctx)) {
    bool keyed;
    {
      std::lock_guard lock(keyed_mu_);
      keyed = keyed_;
    }
    if (keyed) radio_->KeepalivePTT(kHolder);
  }
  // The listener is going: nothing renews the key any more, so it is given back now rather
  // than left to lapse.
  setKeyed(false).IgnoreError();  // the unkey's outcome changes nothing here: the key is off
}

void Server::serve(std::stop_token ctx, tcp::Conn& conn) {
  std::stop_callback wake(ctx, [&conn] { conn.Interrupt(); });
  tcp::LineReader lines(conn, kMaxLine);
  for (;;) {
    auto line = lines.Next(SteadyTime::max());
    // End of input, a read failure, a line over the limit or a stopped bridge.
    if (!line || !*line || ctx.stop_requested()) break;
    std::string_view l = text::TrimSpace(**line);
    if (l.empty()) continue;
    if (LooksLikeHTTP(l)) {
      // A web page made a browser send a request here; nothing in it is a command.
      log_.Warn("rigctld: closed a connection that sent an HTTP request", "addr", conn.Addr());
      break;
    }
    std::optional<std::string> reply = answer(l);
    if (!reply) break;
    if (!conn.Write(*reply)) break;
  }
  // Whichever connection keyed, the key is shared: any connection that ends releases it.
  setKeyed(false).IgnoreError();  // a failed unkey leaves nothing to do: the key is off here
}

Status Server::setKeyed(bool on) {
  bool recorded_on = false;
  {
    std::unique_lock lock(keyed_mu_);
    keyed_cv_.wait(lock, [&] { return !changing_; });
    if (!on && !keyed_) return Ok();
    recorded_on = keyed_;
    changing_ = true;
  }
  // Recorded as keyed, but the session may have dropped the key since (its longest
  // transmission ran out, the link went): only a key still on the air counts as held.
  // Otherwise the session is asked again, rather than a transmitter that is off being
  // reported as keyed.
  if (on && recorded_on && radio_->Snapshot().Transmitting) {
    {
      std::lock_guard lock(keyed_mu_);
      changing_ = false;
    }
    keyed_cv_.notify_all();
    return Ok();
  }
  Status st = on ? radio_->KeyPTT(kHolder) : radio_->UnkeyPTT(kHolder);
  {
    std::lock_guard lock(keyed_mu_);
    // A refused key is not recorded, so the next key request asks the session again. An
    // unkey is recorded whatever its outcome: the bridge no longer wants the key, and renewing
    // it would only keep a holding alive that it asked to end.
    keyed_ = on && st.has_value();
    changing_ = false;
  }
  keyed_cv_.notify_all();
  return st;
}

namespace {

bool Named(std::string_view cmd, std::string_view short_form, std::string_view long_form) {
  return (!short_form.empty() && cmd == short_form) || cmd == long_form;
}

std::string Line(std::string_view s) { return std::string(s) + "\n"; }

}  // namespace

std::optional<std::string> Server::answer(std::string_view line) {
  const std::vector<std::string> fields = text::Fields(line);
  const std::string_view cmd = fields[0];
  const bool has_arg = fields.size() > 1;
  const std::string_view arg = has_arg ? std::string_view(fields[1]) : std::string_view();
  auto outcome = [](const Status& st) { return Rprt(st ? kRprtOK : kRprtRejected); };

  if (Named(cmd, "q", "\\quit")) return std::nullopt;
  if (Named(cmd, "f", "\\get_freq")) return fmt::format("{}\n", radio_->Snapshot().FreqHz);
  if (Named(cmd, "F", "\\set_freq")) {
    FreqArg f = ParseFreq(arg);
    if (f.Refusal != 0) return Rprt(f.Refusal);
    return outcome(radio_->SetFreq(f.Hz));
  }
  if (Named(cmd, "m", "\\get_mode")) {
    rigctld::Snapshot s = radio_->Snapshot();
    int width = s.FilterWidthHz != 0 ? s.FilterWidthHz : 2400;
    return fmt::format("{}\n{}\n", HamlibMode(s.Mode, s.DataMode), width);
  }
  if (Named(cmd, "M", "\\set_mode")) {
    std::optional<ModeSetting> m = RadioMode(arg);
    if (!m) return Rprt(kRprtInvalidParam);
    // The passband argument is not used: the radio keeps its own filter.
    if (Status st = radio_->SetMode(m->Mode, 0); !st) return Rprt(kRprtRejected);
    return outcome(radio_->SetDataMode(m->DataMode));
  }
  if (Named(cmd, "t", "\\get_ptt")) return Line(radio_->Snapshot().Transmitting ? "1" : "0");
  if (Named(cmd, "T", "\\set_ptt")) {
    if (!has_arg) return Rprt(kRprtInvalidParam);
    return outcome(setKeyed(arg != "0"));
  }
  if (Named(cmd, "v", "\\get_vfo")) return Line("VFOA");
  if (Named(cmd, "V", "\\set_vfo")) return Rprt(kRprtOK);
  if (Named(cmd, "s", "\\get_split_vfo")) {
    return fmt::format("{}\nVFOB\n", radio_->Snapshot().Split ? 1 : 0);
  }
  if (Named(cmd, "S", "\\set_split_vfo")) {
    if (!has_arg) return Rprt(kRprtInvalidParam);
    // The transmit-VFO argument is not used: split always transmits on the other VFO.
    return outcome(radio_->SetSplit(arg != "0"));
  }
  if (Named(cmd, "i", "\\get_split_freq")) return fmt::format("{}\n", radio_->Snapshot().SubFreqHz);
  if (Named(cmd, "_", "\\get_info")) return Line("Quillmoor");
  // The bridge takes no VFO arguments, and says so when asked.
  if (Named(cmd, "", "\\chk_vfo")) return Line("0");
  if (Named(cmd, "", "\\get_lock_mode")) return Line("0");
  if (Named(cmd, "", "\\get_powerstat")) return Line("1");
  if (Named(cmd, "", "\\set_powerstat")) return Rprt(kRprtOK);
  if (Named(cmd, "", "\\dump_state")) return std::string(DumpState());
  return Rprt(kRprtUnavailable);
}

}  // namespace qm::rigctld
