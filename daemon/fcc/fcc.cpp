/*
 * Maps a callsign to the two-letter state code of its licence, using a gzip-compressed table of
 * fixed 8-byte records that is compiled into the program. StateFor unpacks that table once, under
 * a call_once guard, and keeps the result in a function-local static that every later call shares.
 * If unpacking fails, every later lookup returns an empty string. Unpack inflates the stream and
 * refuses any result that is not a whole number of records. Lookup normalises the callsign into a
 * 6-byte key and binary-searches the sorted records for it.
 */
#include "fcc/fcc.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace qm::fcc {

namespace {

// The table shipped with this build: no callsigns are listed, so decodes carry no place.
// A build with licence data puts its packed records here.
constexpr uint8_t kPacked[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
                               0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

}  // namespace

// Inflates in 64 KiB passes, appending whatever each pass produced, until zlib reports the end of
// the stream or an error.
std::optional<std::vector<uint8_t>> Unpack(std::span<const uint8_t> packed) {
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // zlib's input pointer is not const, but inflate only reads through it, so the const_cast leaves
  // the caller's bytes unchanged.
  zs.next_in = const_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  std::vector<uint8_t> out;
  uint8_t chunk[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    // When the input is used up but the output chunk still has room and zlib has not reported the
    // end, no more input can arrive; marking this as a data error ends the loop with a failure,
    // which covers a truncated stream.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // the stream ended before its end marker
    }
  }
  inflateEnd(&zs);
  // A bad stream and a stray tail are rejected alike; for example, 43 inflated bytes leave 43 % 8
  // = 3 and give nullopt.
  if (rc != Z_STREAM_END || out.size() % kRecSize != 0) return std::nullopt;
  return out;
}

std::string Lookup(std::span<const uint8_t> records, std::string_view call) {
  size_t b = 0, e = call.size();
  while (b < e && std::isspace(static_cast<unsigned char>(call[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(call[e - 1]))) --e;
  const size_t len = e - b;
  // Only 3 to 6 characters survive the trim: "W1" (2) and "KD9XYZA" (7) are rejected before the
  // search.
  if (len < 3 || len > 6) return "";
  char key[6];
  // Space padding matches the record layout, so "w1aw" becomes the key "W1AW  " and compares
  // equal, byte for byte, to the stored callsign.
  std::memset(key, ' ', sizeof key);
  for (size_t i = 0; i < len; ++i) {
    key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(call[b + i])));
  }
  const size_t n = records.size() / kRecSize;
  size_t lo = 0, hi = n;
  // A lower-bound search finds the first record not below the key; it depends on the records being
  // sorted by their raw callsign bytes, as memcmp orders them.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(records.data() + mid * kRecSize, key, 6) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo == n means the key sorts after every record, and a mismatch at lo means the key falls
  // between two records.
  if (lo == n || std::memcmp(records.data() + lo * kRecSize, key, 6) != 0) return "";
  const uint8_t* rec = records.data() + lo * kRecSize;
  // Bytes 6 and 7 of the matched record are the state code, returned as they are stored.
  return std::string(reinterpret_cast<const char*>(rec + 6), 2);
}

std::string StateFor(std::string_view call) {
  static std::once_flag once;
  static std::optional<std::vector<uint8_t>> table;
  // call_once makes concurrent first calls wait for the single unpack instead of racing on the
  // shared static.
  std::call_once(once, [] { table = Unpack(kPacked); });
  if (!table) return "";
  return Lookup(*table, call);
}

}  // namespace qm::fcc
