// The network radio code's two process-wide reporting hooks.
//
// `Log` receives the informational lines of the link (capabilities, stream set-up, audio
// start, run-dries); `Trace` receives a line per packet and per protocol event. The process
// host installs the functions behind them; while a hook holds no function its lines are
// never even formatted, so tracing costs nothing when it is off.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace qm::icom {

class Hook {
 public:
  using Fn = std::function<void(std::string_view line)>;

  constexpr Hook() = default;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Installs `fn`, or silences the hook when `fn` is empty.
  void Set(Fn fn) {
    std::shared_ptr<const Fn> next;
    if (fn) next = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard lock(mu_);
    fn_ = std::move(next);
  }

  bool Enabled() const { return Load() != nullptr; }

  // Formats the line and hands it to the installed function, if any.
  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    auto fn = Load();
    if (!fn) return;
    (*fn)(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<const Fn> Load() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Fn> fn_;
};

// Informational lines; the process host writes each as an info record "icom: <line>".
inline Hook Log;
// Per-packet trace lines; installed only when the operator asks for verbose output.
inline Hook Trace;

}  // namespace qm::icom
