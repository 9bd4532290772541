// Tasks and timers.
//
// A task is a std::jthread whose owner stops and joins it. These helpers add what the
// session's loops need on top: a stop source linked to a parent, a ticker that keeps at most
// one pending tick, and a cancellable one-shot timer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace qm {

// A stop source that is also stopped when its parent is: a cancellation of a child scope.
class LinkedStopSource {
 public:
  LinkedStopSource() = default;
  explicit LinkedStopSource(std::stop_token parent) { Link(std::move(parent)); }
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

 private:
  void Link(std::stop_token parent) {
    link_.emplace(std::move(parent), [this] { source_.request_stop(); });
  }

  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// Ticks every `period`. A tick missed while the caller was busy is delivered once at the next
// Wait, never as a burst: at most one tick is ever pending.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period)
      : clock_(clock), period_(period), next_(clock.SteadyNow() + period) {}

  // Waits for the next tick. Returns false when `stop` was requested.
  bool Wait(std::stop_token stop) {
    SteadyTime now = clock_.SteadyNow();
    if (now >= next_) {
      // Take the one pending tick now; the next falls on the following period boundary.
      auto missed = (now - next_) / period_;
      next_ += period_ * (missed + 1);
      return !stop.stop_requested();
    }
    SteadyTime due = next_;
    next_ += period_;
    return clock_.SleepUntil(due, stop);
  }

  // Restarts the ticker with a new period, counting from now.
  void Reset(Duration period) {
    period_ = period;
    next_ = clock_.SteadyNow() + period;
  }

  Duration Period() const { return period_; }

 private:
  Clock& clock_;
  Duration period_;
  SteadyTime next_;
};

// Runs a function once after a delay, on a task of its own, unless stopped first.
// Destroying the timer stops and joins it. The function may re-arm or stop its own timer.
class OneShotTimer {
 public:
  OneShotTimer() = default;
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  ~OneShotTimer() { Stop(); }

  // Arms the timer, replacing (and stopping) any earlier arming.
  void Start(Clock& clock, Duration delay, std::function<void()> fn) {
    Stop();
    std::jthread finished;
    {
      std::lock_guard lock(mu_);
      // Still set only when called from the timer's own function (Stop could not join the
      // task it runs on) or by a Start racing this one. A task cannot join itself: keep it
      // to be joined later from elsewhere.
      if (thread_.joinable()) {
        thread_.request_stop();
        if (thread_.get_id() == std::this_thread::get_id()) {
          finished = std::move(retired_);
          retired_ = std::move(thread_);
        } else {
          finished = std::move(thread_);
        }
      }
      auto pending = std::make_shared<std::atomic<bool>>(true);
      pending_ = pending;
      // The delay counts from the arming, not from whenever the new task first runs: on a
      // fake clock moved meanwhile, or a loaded machine, the two differ.
      const SteadyTime deadline = DeadlineAfter(clock.SteadyNow(), delay);
      thread_ = std::jthread([&clock, deadline, pending, fn = std::move(fn)](std::stop_token st) {
        bool elapsed = clock.SleepUntil(deadline, st);
        pending->store(false);
        if (elapsed) fn();
      });
    }
    // `finished` is joined here, outside the lock, by its destructor.
  }

  // Cancels a pending run and waits for a running one to finish. Safe to call from the
  // timer's own function, which then only cancels.
  void Stop() {
    std::jthread old, retired;
    {
      std::lock_guard lock(mu_);
      bool own = false;
      if (thread_.joinable()) {
        thread_.request_stop();
        own = thread_.get_id() == std::this_thread::get_id();
        if (!own) old = std::move(thread_);
      }
      if (retired_.joinable() && retired_.get_id() != std::this_thread::get_id()) {
        retired = std::move(retired_);
      }
    }
    if (old.joinable()) old.join();
    if (retired.joinable()) retired.join();
  }

  // True while armed and not yet fired or stopped.
  bool Armed() const {
    std::lock_guard lock(mu_);
    return pending_ && pending_->load() && !thread_.get_stop_token().stop_requested();
  }

 private:
  mutable std::mutex mu_;
  std::jthread thread_;
  // A task that re-armed the timer from its own function; it ends right after.
  std::jthread retired_;
  std::shared_ptr<std::atomic<bool>> pending_;
};

// Tasks started one after another that all share one owner: each gets the group's stop token,
// finished ones are joined as new ones start, and StopAndJoin stops and waits for every one.
// Once stopped the group starts nothing more.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { StopAndJoin(); }

  // Starts `fn` on a task of its own; false (and nothing started) once the group is stopped.
  // A task may start others.
  bool Spawn(std::function<void(std::stop_token)> fn) {
    std::vector<std::unique_ptr<Entry>> finished;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->done.load()) {
          finished.push_back(std::move(*it));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      auto e = std::make_unique<Entry>();
      Entry* raw = e.get();
      e->thread = std::jthread([raw, fn = std::move(fn), stop = stop_.get_token()] {
        fn(stop);
        raw->done = true;
      });
      tasks_.push_back(std::move(e));
    }
    // Each has returned from its function; joining only waits for its thread to end.
    for (auto& e : finished) e->thread.join();
    return true;
  }

  // Stops every task and waits for all of them. Must not be called from one of them.
  void StopAndJoin() {
    std::vector<std::unique_ptr<Entry>> all;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      stop_.request_stop();
      all.swap(tasks_);
    }
    for (auto& e : all) e->thread.join();
    // Tasks started by a task being joined went into the list after the swap.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) break;
        all.swap(tasks_);
      }
      for (auto& e : all) e->thread.join();
      all.clear();
    }
  }

  // The token every task of the group gets.
  std::stop_token Token() const { return stop_.get_token(); }

  // Tasks not yet known to have finished.
  size_t Running() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : tasks_) n += e->done.load() ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  mutable std::mutex mu_;
  bool stopped_ = false;                       // guarded by mu_
  std::stop_source stop_;                      // requested once, under mu_
  std::vector<std::unique_ptr<Entry>> tasks_;  // guarded by mu_
};

}  // namespace qm
