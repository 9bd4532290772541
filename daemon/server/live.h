// The live channel's building blocks: the browser's command record and its strict reader, the
// binary frames the server sends, the ids of connections and spectator keys, and the registry
// of open connections (which keeps subscriber slots for operators and closes spectators whose
// key stops working).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/audioframe.h"
#include "base/error.h"
#include "state/snapshot.h"

namespace qm::server {

// First byte of each binary message.
inline constexpr uint8_t kFrameSweep = 1;
inline constexpr uint8_t kFrameAudio = 2;
inline constexpr uint8_t kFrameTXAudio = 3;
inline constexpr size_t kSweepHeaderLen = 25;
inline constexpr size_t kAudioHeaderLen = 11;

// Longest message a browser may send.
inline constexpr size_t kWsReadLimit = 65536;
// Of the session's subscriber slots, spectators may take this many; the rest stay free for
// operators, so a crowd of viewers never locks the station's own operators out.
inline constexpr size_t kMaxSpectators = 24;

// One message from the browser. Members not sent stay zero.
struct Command {
  std::string Type;
  uint64_t Hz = 0;
  std::string Mode;
  uint8_t Filter = 0;
  bool On = false;
  std::string Name;
  uint16_t Value = 0;
  double FValue = 0;
  int64_t Offset = 0;
  int64_t ID = 0;
  std::string Text;
  std::string Call;
};

// Reads a command. Not a JSON object, a member of the wrong type, or a number that does not
// fit its member (a fraction where a whole number is wanted, a negative or too large one) is
// an error: such a message is malformed, never narrowed into a different command.
Result<Command> ParseCommand(std::string_view text);

// The binary messages: the header and a copy of every bin or sample, little-endian.
std::string SweepFrameBytes(const state::SweepFrame& f);
std::string AudioFrameBytes(const AudioFrame& f, uint32_t rate);

// A connection's holder id: 12 random bytes in URL-safe base64 without padding (16
// characters). A failure of the random source is an error.
Result<std::string> NewHolderID(const auth::RandomSource& random);
// A spectator key: 20 random bytes as 40 lower-case hexadecimal digits.
Result<std::string> NewSpectateToken(const auth::RandomSource& random);

// The FT8 operations the live channel drives. Absent until the FT8 station is part of the
// build: then the commands that can fail answer ErrNoFT8 and the others do nothing.
class FT8Commands {
 public:
  virtual ~FT8Commands() = default;
  virtual void SetFT8Monitor(bool on, std::string_view protocol) = 0;
  virtual Status StartFT8CQ(std::string_view slot, std::string_view modifier) = 0;
  virtual Status SendFT8Free(std::string_view text, std::string_view slot) = 0;
  virtual Status EngageFT8(std::string_view text, int64_t parity, int64_t snr, double audio_hz,
                           bool force) = 0;
  virtual void HaltFT8() = 0;
  virtual void ClearFT8Decodes() = 0;
  virtual void SetFT8Hound(bool on) = 0;
  virtual void SetFT8TxLane(int64_t hz) = 0;
  virtual void SetFT8TxAtten(double db) = 0;
  virtual void SetFT8TxEnabled(bool on) = 0;
};

inline constexpr ErrorId ErrNoFT8{"FT8 is not available in this build"};

// The open live-channel connections of one server.
class LiveHub {
 public:
  enum class Admit { kOk, kIDTaken, kFull };

  // Registers a connection under its holder id. A spectator is refused (kFull) when the
  // spectators already fill their share; an id already in use is refused (kIDTaken).
  // `close` ends the connection; it must not wait.
  Admit Add(const std::string& id, bool spectator, std::string key, std::function<void()> close);
  void Remove(const std::string& id);

  // Closes, at once, every spectator whose key is not `token` while links are `on`.
  void Revoke(const std::string& token, bool on);

  size_t Spectators() const;

  // The messages for an event, made once however many connections send them. Nothing for an
  // event kind the channel does not send.
  std::shared_ptr<const std::string> StateMessage(const state::Event& e);
  std::shared_ptr<const std::string> SweepMessage(const state::Event& e);
  std::shared_ptr<const std::string> AudioMessage(const state::Event& e);

 private:
  struct Entry {
    bool spectator = false;
    std::string key;
    std::function<void()> close;
  };
  // Taken alone; never held while calling `close`.
  mutable std::mutex mu_;  // guards conns_ and spectators_
  std::map<std::string, Entry, std::less<>> conns_;
  size_t spectators_ = 0;

  // One encoded message per source object. The source is held, so its address is never
  // reused for another while it is remembered.
  struct Made {
    std::shared_ptr<const void> source;
    std::shared_ptr<const std::string> message;
  };
  std::mutex made_mu_;  // guards the three below and audio_rate_; taken alone
  Made state_, sweep_, audio_;
  uint32_t audio_rate_ = 0;  // the snapshot's audio rate, for frames that carry none
};

}  // namespace qm::server
