/*
 * Records mono 16-bit PCM audio to a WAV file. Create opens the file and writes a 44-byte header
 * stating zero data bytes. Write appends little-endian samples at offset 44 plus the bytes already
 * written, and Close rewrites the header with the final length before closing. Every member runs
 * under mu_, so Write and Close can come from different threads. The first block with a nonzero
 * rate fixes the file's rate; a later block at a different rate, or one that would pass the size
 * cap, sets ended_early_ and stops all further writes.
 */
#include "audiorecord.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/error.h"

namespace qm::daemon {

namespace {

// Appends the low `bytes` bytes of v, least significant first: v=0x1234 with bytes=2 appends 0x34,
// then 0x12.
void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Writes all of `data` at `offset`; short writes are continued.
Status WriteAllAt(int fd, const char* data, size_t n, off_t offset) {
  while (n > 0) {
    // pwrite leaves the file position alone, so rewriting the header at 0 and writing samples at
    // 44 and beyond never disturb each other.
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      // An interrupted call is retried at the same offset.
      if (errno == EINTR) continue;
      return Fail(Errorf("write: {}", ErrnoText(errno)));
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return Ok();
}

}  // namespace

std::string WAVHeader(int rate, uint32_t data_bytes) {
  // A negative rate is written as 0.
  const uint32_t r = rate > 0 ? static_cast<uint32_t>(rate) : 0;
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // The RIFF size counts everything after its own 8 bytes: the 36 header bytes plus the data, so
  // 32000 data bytes give 32036.
  PutLE(h, data_bytes + 36, 4);
  h += "WAVE";
  h += "fmt ";
  PutLE(h, 16, 4);
  PutLE(h, 1, 2);  // PCM
  PutLE(h, 1, 2);  // mono
  PutLE(h, r, 4);
  // Byte rate is rate × 2, because each mono 16-bit frame is 2 bytes; the next two fields are
  // block align 2 and 16 bits per sample.
  PutLE(h, r * 2, 4);
  PutLE(h, 2, 2);
  PutLE(h, 16, 2);
  h += "data";
  PutLE(h, data_bytes, 4);
  return h;
}

Result<std::unique_ptr<WAVRecorder>> WAVRecorder::Create(const std::string& path, int rate,
                                                         uint64_t max_data_bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errorf("could not create {}: open {}: {}", path, path, ErrnoText(errno)));
  // Never more than the header's 32-bit sizes can state, and whole samples only.
  uint64_t cap = std::min(max_data_bytes, kMaxWAVDataBytes) & ~uint64_t{1};
  std::unique_ptr<WAVRecorder> r(new WAVRecorder(fd, rate, cap));
  {
    std::lock_guard lock(r->mu_);
    if (Status st = r->writeHeader(0); !st) {
      ::close(fd);
      // Marking the recorder closed stops the destructor from closing fd again.
      r->fd_ = -1;
      r->closed_ = true;
      return Fail(st.error());
    }
  }
  return r;
}

WAVRecorder::~WAVRecorder() {
  if (!closed_) Close().IgnoreError();  // the owner closes first and reports; this is the net
}

Status WAVRecorder::writeHeader(uint64_t data_bytes) {
  std::string h = WAVHeader(rate_, static_cast<uint32_t>(data_bytes));
  return WriteAllAt(fd_, h.data(), h.size(), 0);
}

void WAVRecorder::Write(int rate, std::span<const int16_t> samples) {
  std::lock_guard lock(mu_);
  if (closed_ || !ended_early_.empty() || samples.empty()) return;
  if (rate > 0) {
    if (!started_) {
      rate_ = rate;
    } else if (rate != rate_) {
      // One file has one rate: audio at another rate would play at the wrong speed.
      ended_early_ = fmt::format("the audio rate changed from {} Hz to {} Hz", rate_, rate);
      return;
    }
  }
  started_ = true;
  uint64_t bytes = samples.size() * 2;
  // With a cap of 1000, 320-byte blocks give 320, 640 and 960; the fourth block would reach 1280,
  // so it is refused and the recording ends.
  if (samples_ * 2 + bytes > max_data_bytes_) {
    ended_early_ = "the recording reached the largest size a WAV file can hold";
    return;
  }
  std::vector<char> buf(bytes);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The cast to uint16_t keeps the two's-complement bits, so -1 is written as 0xFF 0xFF.
    auto v = static_cast<uint16_t>(samples[i]);
    buf[2 * i] = static_cast<char>(v & 0xFF);
    buf[2 * i + 1] = static_cast<char>(v >> 8);
  }
  off_t at = static_cast<off_t>(44 + samples_ * 2);
  // samples_ grows only on success, so after a failed write the next block goes to the same
  // offset.
  if (WriteAllAt(fd_, buf.data(), buf.size(), at)) samples_ += samples.size();
}

Status WAVRecorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  Status st = writeHeader(samples_ * 2);
  // An error from writing the header takes precedence over an error from close.
  if (::close(fd_) != 0 && st) st = Fail(Errorf("close: {}", ErrnoText(errno)));
  fd_ = -1;
  return st;
}

double WAVRecorder::Seconds() const {
  std::lock_guard lock(mu_);
  // A rate of 0 gives 0 seconds rather than a division by zero.
  if (rate_ <= 0) return 0;
  return static_cast<double>(samples_) / rate_;
}

int WAVRecorder::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

std::string WAVRecorder::EndedEarly() const {
  std::lock_guard lock(mu_);
  return ended_early_;
}

}  // namespace qm::daemon
