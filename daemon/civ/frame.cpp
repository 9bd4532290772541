#include "civ/frame.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace qm::civ {

std::vector<uint8_t> Frame::Encode() const {
  std::vector<uint8_t> out;
  out.reserve(Payload.size() + 6);
  out.push_back(kPreamble);
  out.push_back(kPreamble);
  out.push_back(To);
  out.push_back(From);
  out.push_back(Cmd);
  out.insert(out.end(), Payload.begin(), Payload.end());
  out.push_back(kTerminus);
  return out;
}

std::string Frame::String() const {
  return fmt::format("CI-V to={:02x} from={:02x} cmd={:02x} payload={}", To, From, Cmd,
                     text::HexSpaced(Payload));
}

namespace {

// Index of the first FE FE pair at or after `from`, or npos.
size_t FindPreamble(const std::vector<uint8_t>& b, size_t from) {
  for (size_t i = from; i + 1 < b.size(); ++i) {
    if (b[i] == kPreamble && b[i + 1] == kPreamble) return i;
  }
  return std::string::npos;
}

}  // namespace

std::vector<Frame> Scanner::Feed(std::span<const uint8_t> data) {
  buf_.insert(buf_.end(), data.begin(), data.end());
  std::vector<Frame> frames;
  // `start` marks consumed bytes; they are erased once at the end so that a large buffer
  // full of small frames is not shifted once per frame.
  size_t start = 0;
  auto finish = [&] {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start));
    return std::move(frames);
  };
  for (;;) {
    size_t at = FindPreamble(buf_, start);
    if (at == std::string::npos) {
      size_t left = buf_.size() - start;
      if (left > 1) {
        // A trailing FE may be the first half of the next preamble.
        if (buf_.back() == kPreamble) {
          start = buf_.size() - 1;
        } else {
          start = buf_.size();
        }
      }
      return finish();
    }
    if (at > start) {
      ++Desyncs;
      start = at;
      continue;
    }
    size_t body = start + 2;
    while (body < buf_.size() && buf_[body] == kPreamble) ++body;
    size_t end = body;
    bool cut = false;
    for (; end < buf_.size(); ++end) {
      if (buf_[end] == kTerminus) break;
      if (buf_[end] == kPreamble && end + 1 < buf_.size() && buf_[end + 1] == kPreamble) {
        cut = true;
        break;
      }
    }
    if (cut) {
      ++Desyncs;
      start = end;
      continue;
    }
    if (end == buf_.size()) {
      if (buf_.size() - start <= kMaxFrame) return finish();
      ++Desyncs;
      start += 2;
      continue;
    }
    if (end - body < 3) {
      ++Desyncs;
    } else {
      Frame f;
      f.To = buf_[body];
      f.From = buf_[body + 1];
      f.Cmd = buf_[body + 2];
      f.Payload.assign(buf_.begin() + static_cast<std::ptrdiff_t>(body + 3),
                       buf_.begin() + static_cast<std::ptrdiff_t>(end));
      frames.push_back(std::move(f));
    }
    start = end + 1;
  }
}

}  // namespace qm::civ
