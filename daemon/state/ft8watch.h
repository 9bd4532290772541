// The FT8/FT4 receiver inside the session: the receive task that collects the received audio
// of the current UTC slot (averaged down to 12 kHz when the radio's rate is a multiple of
// it), notices each slot boundary, and starts a decode task for the slot just ended. A decode
// task runs the fast pass, hands its records to publication and to the slot work (which may
// transmit in the new slot), then runs the deep pass and hands what only it found to the late
// work.
//
// The session's receive-audio task touches only the audio queue and the muted flag; the rest
// belongs to the receive task, except the hash table, which carries its own lock and is shared
// by the decode tasks and the transmit path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "ft8/apriori.h"
#include "ft8/message.h"
#include "ft8/monitor.h"
#include "state/snapshot.h"

namespace qm::state {

// The FT8 receiver's audio queue holds this many blocks.
inline constexpr size_t kFT8AudioQueueLen = 256;
// The receiver's own rate, to which multiples of it are averaged down.
inline constexpr int kFT8DecodeRate = 12000;
// The newest records the snapshot keeps.
inline constexpr size_t kFT8MaxDecodes = 80;

// One block of received audio as the radio delivered it.
struct FT8Block {
  int Rate = 0;  // Hz; 0: unknown, taken to be the rate the receiver already uses
  std::vector<int16_t> Samples;
};

// The audio of one UTC slot, gathered at the receiver's rate.
class SlotCollector {
 public:
  // Collects the slot holding `now` from a source at `sourceRate` Hz (0 or less: 12 kHz).
  SlotCollector(Duration slot, int sourceRate, Time now);

  // A slot that ended, with its samples (as -1 to 1) at `Rate`.
  struct Ended {
    Time Start;
    Time Next;  // start of the slot that follows
    int Rate = 0;
    std::vector<double> Samples;
  };
  // When `t` lies in another slot than the one collected, hands that one over and starts an
  // empty one for `t`.
  std::optional<Ended> Boundary(Time t);
  // Appends a block. A block at another source rate than before starts the slot's audio
  // afresh at that rate: samples of two rates never mix.
  void Append(std::span<const int16_t> samples, int sourceRate);

  int SourceRate() const { return source_rate_; }
  int Rate() const { return rate_; }
  int Decimate() const { return decimate_; }
  Time SlotStart() const { return slot_start_; }
  size_t Capacity() const { return max_; }

 private:
  void setRate(int sourceRate);

  Duration slot_;
  int source_rate_ = 0;
  int rate_ = 0;
  int decimate_ = 1;
  size_t max_ = 0;  // one slot and one second of samples
  Time slot_start_;
  std::vector<double> buf_;
  std::vector<int16_t> carry_;  // an incomplete group awaiting the next block
};

// What a receive task calls on its owner.
struct FT8WatchHooks {
  // Stamps the records (publication time, radio frequency) and shows them.
  std::function<void(std::vector<FT8Decode>& records)> Publish;
  // The fast pass's records and the start of the slot that follows; may transmit in it.
  std::function<void(const std::vector<FT8Decode>& records, Time next)> SlotWork;
  // The deep pass's extra records.
  std::function<void(const std::vector<FT8Decode>& records)> LateWork;
  // Runs a decode task on a task the owner keeps and joins.
  std::function<void(std::function<void(std::stop_token)>)> Spawn;
};

struct FT8Watch {
  // Starts a receiver for `protocol`, its audio first taken to come at `sourceRate` Hz.
  FT8Watch(ft8::Protocol protocol, int sourceRate, Clock& clock);

  std::shared_ptr<ft8::HashTable> Hash = ft8::NewHashTable();
  ft8::Protocol Protocol = ft8::ProtocolFT8;
  Duration SlotDur;
  int InitialRate = kFT8DecodeRate;
  // Received sample blocks; the receive-audio task offers a copy of each without waiting and
  // the block is lost when the queue is full.
  std::shared_ptr<Chan<FT8Block>> In;
  // Ends the receive task.
  std::stop_source Stop;
  // Set by the FT8 transmitter while it transmits: no audio is offered meanwhile.
  std::atomic<bool> Muted{false};
  Clock& Clk;
  // The a-priori hypotheses for the next decode (own call, partner); may be empty.
  std::function<std::vector<ft8::APHypothesis>()> Apx;

  // The receive task: until Stop (or `stop`) is requested.
  void Run(std::stop_token stop, const FT8WatchHooks& hooks);

  // One ended slot: fast pass, publish, slot work, deep pass, publish, late work.
  void DecodeSlot(const SlotCollector::Ended& slot, const FT8WatchHooks& hooks) const;

  // A decode as a record of the slot starting at `slotStart`.
  FT8Decode RecordOf(const ft8::Decoded& d, Time slotStart) const;
};

}  // namespace qm::state
