// What the session does for the digital modes: the FT8 transmit settings it loads, the PSK
// Reporter switch and the decode-sharing task. The clients themselves come with the digital
// modes; until then starting one does nothing.
#include <charconv>
#include <condition_variable>

#include "state/session.h"

namespace qm::state {

namespace {

// A number as the settings hold it: an optional "+", then the number and nothing else.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void Session::loadFT8TxAtten() {
  store::Store* db;
  {
    std::shared_lock lock(mu);
    db = cfg.Store;
  }
  if (db == nullptr) return;
  if (auto text = db->GetSetting("ft8.txAttenDB", ""); text) {
    // NaN and infinities fail the range test.
    if (auto v = ParseNumber<double>(*text); v && *v >= 0 && *v <= 30) {
      std::unique_lock lock(mu);
      st.FT8TxAttenDb = *v;
    }
  }
  if (auto text = db->GetSetting("ft8.txLaneHz", ""); text) {
    if (auto v = ParseNumber<int64_t>(*text); v && (*v == 0 || (*v >= 200 && *v <= 2900))) {
      std::unique_lock lock(mu);
      st.FT8TxLaneHz = static_cast<int>(*v);
    }
  }
}

void Session::syncPSK(bool on, const std::string& call, const std::string& locator) {
  bool stopped = false;
  {
    std::unique_lock lock(mu);
    const bool want = on && !call.empty() && !locator.empty();
    st.PSKOn = want;
    const bool running = psk != nullptr;
    if (want == running) return;
    if (!want) {
      if (pskCancel) pskCancel->request_stop();
      pskCancel.reset();
      psk.reset();
      st.PSKSpots.reset();
      stopped = true;
    }
    // Starting needs the PSK Reporter client, which is not part of this build yet.
  }
  if (stopped) publishState();
}

void Session::reporterLoop(std::stop_token stop) {
  // The upload to the decode-sharing service comes with the digital modes; until then the
  // task only lives as long as the supervisor.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace qm::state
