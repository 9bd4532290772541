// A bounded, closable queue between tasks.
//
// Producers never wait: TrySend drops the new item when the queue is full, and
// SendDropOldest makes room by dropping the oldest. Receivers wait with a stop token and
// an optional time-out. Close wakes every receiver; items already queued can still be taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace qm {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity, Clock& clock = SystemClock())
      : capacity_(capacity), clock_(clock) {}

  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `item` unless the queue is full or closed. Never waits.
  bool TrySend(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Queues `item`, dropping the oldest item when full. Returns false when an item was
  // dropped to make room or the queue is closed. Never waits.
  bool SendDropOldest(T item) {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (capacity_ == 0) return false;
      while (items_.size() >= capacity_) {
        items_.pop_front();
        dropped = true;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return !dropped;
  }

  // Waits for an item. Gives nothing when stopped, or closed and empty.
  std::optional<T> Recv(std::stop_token stop = {}) {
    return RecvUntil(SteadyTime::max(), std::move(stop));
  }

  // Waits at most `timeout` for an item.
  std::optional<T> Recv(std::stop_token stop, Duration timeout) {
    return RecvUntil(DeadlineAfter(clock_.SteadyNow(), timeout), std::move(stop));
  }

  std::optional<T> RecvUntil(SteadyTime deadline, std::stop_token stop) {
    std::unique_lock lock(mu_);
    clock_.WaitUntil(lock, cv_, deadline, stop, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  // Takes an item if one is queued. Never waits.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Takes everything queued. Never waits.
  std::vector<T> Drain() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    return out;
  }

  // Refuses further items and wakes every receiver.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qm
