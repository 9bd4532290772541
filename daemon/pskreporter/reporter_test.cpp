/*
 * Tests the reporter's queue, duplicate window, flush batching, sequence numbers, template
 * schedule and send loop against a local UDP listener in the collector's place. A fake clock and a
 * private health registry keep results independent of real time and of process state. Parse reads
 * each received datagram back into the calls, receiver, sequence number and domain id it carries.
 * The last test writes the same datagrams into a pcap file and checks that Wireshark's
 * command-line dissector reads every field of them.
 */
#include "pskreporter/reporter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "testing/temp_dir.h"
#include "testing/udp.h"

namespace qm::pskreporter {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A fixed starting instant, so every report time and clock step below is an exact offset from it.
const Time kStart = Time{} + std::chrono::seconds(1704067200);

using Collector = testing::UDPListener;

// What a test reads back from one message.
struct Parsed {
  uint32_t seq = 0;
  uint32_t domain = 0;
  // True when any set in the message has id 2 or 3, the IPFIX template and options template set
  // ids.
  bool templates = false;
  std::string receiver;
  std::vector<std::string> calls;
};

// Big-endian reads, as IPFIX carries every number in network byte order; the caller must keep
// at..at+3 inside b.
uint32_t Get32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Reads a string with a one-byte length prefix at `at` and moves `at` past it; the n bytes after
// the prefix must lie inside b.
std::string Field(const Bytes& b, size_t& at) {
  const size_t n = b.at(at);
  std::string s(b.begin() + static_cast<ptrdiff_t>(at + 1),
                b.begin() + static_cast<ptrdiff_t>(at + 1 + n));
  at += 1 + n;
  return s;
}

Parsed Parse(const Bytes& b) {
  Parsed p;
  // Version 10 marks IPFIX, and the header's length must equal the datagram size, so a short or
  // padded send fails here.
  EXPECT_EQ(Get16(b, 0), 10);
  EXPECT_EQ(Get16(b, 2), b.size());
  p.seq = Get32(b, 8);
  p.domain = Get32(b, 12);
  // Sets start after the 16-byte message header; each set has a 4-byte header of id and length,
  // and the length counts that header.
  size_t at = 16;
  while (at + 4 <= b.size()) {
    const uint16_t id = Get16(b, at);
    const uint16_t len = Get16(b, at + 2);
    const size_t end = at + len;
    size_t r = at + 4;
    if (id == 2 || id == 3) p.templates = true;
    // The receiver record's first field is the own call, which the tests expect to be W1AW.
    if (id == kReceiverSetID) p.receiver = Field(b, r);
    if (id == kSenderSetID) {
      // A record is at least 14 bytes; padding is at most 3.
      while (end - r >= 14) {
        // Record layout read here: call, 4-byte frequency, 1-byte SNR, one fixed byte, mode, one
        // fixed byte, locator, 4-byte time; with all three strings empty that is 1+4+1+1+1+1+1+4 =
        // 14 bytes.
        p.calls.push_back(Field(b, r));
        // Skips frequency, SNR and the fixed byte, leaving r on the mode's length prefix.
        r += 4 + 1 + 1;
        Field(b, r);
        r += 1;
        Field(b, r);
        r += 4;
      }
    }
    EXPECT_GT(len, 0);
    // A zero length would never move `at` forward, so the loop stops here instead of spinning.
    if (len == 0) break;
    at = end;
  }
  return p;
}

// Builds a report with SNR -10 and locator FN42; callers vary call, frequency in Hz, time and mode
// to hit or miss the duplicate key.
Report R(std::string call, uint64_t hz = 14074000, Time at = kStart, std::string mode = "FT8") {
  return Report{std::move(call), hz, -10, std::move(mode), "FN42", at};
}

// Each test gets a reporter from New, so DomainID is a fresh draw, then points its address at the
// local listener, its health at a registry on the fake clock, and its timing at that clock.
struct Fixture {
  FakeClock clock{kStart};
  health::Registry registry{clock};
  Collector collector;
  std::shared_ptr<Reporter> rep;

  Fixture() {
    rep = New("W1AW", "FN43", log::Logger());
    rep->Addr = collector.Addr();
    rep->Health = &registry;
    rep->Timing.Clock = &clock;
  }

  // Looks the reporter's entry up by its health name; nullopt means no flush has reported anything
  // yet.
  std::optional<health::Status> Health() const {
    for (const auto& s : registry.Snapshot()) {
      if (s.Name == "PSK Reporter") return s;
    }
    return std::nullopt;
  }
};

TEST(ReporterTest, NewAimsAtTheCollector) {
  auto rep = New("W1AW", "FN43", log::Logger());
  // Host and port are joined from kCollectorHost and kCollectorPort.
  EXPECT_EQ(rep->Addr, "report.pskreporter.info:4739");
  EXPECT_EQ(rep->Call, "W1AW");
  EXPECT_EQ(rep->Locator, "FN43");
  EXPECT_EQ(rep->Antenna, "");
  EXPECT_EQ(rep->Queued(), 0u);
  // Two reporters drawing the same 32-bit id by chance is a one in four billion event.
  EXPECT_NE(New("W1AW", "FN43", log::Logger())->DomainID, rep->DomainID);
}

// Each case starts a fresh reporter with K1ABC on 14074000 Hz FT8 at kStart, then adds a second
// report. The key is call, mode and whole MHz, so 14999999 Hz still falls in 14 and is dropped
// while 7074000 Hz falls in 7 and is kept. A report exactly 300 s later is kept, so the window
// excludes its end.
TEST(ReporterTest, DuplicateWindow) {
  struct Case {
    const char* name;
    Report second;
    size_t queued;
  } cases[] = {
      {"same station 299 s later", R("K1ABC", 14074000, kStart + 299s), 1},
      {"same station exactly 300 s later", R("K1ABC", 14074000, kStart + 300s), 2},
      {"same whole MHz", R("K1ABC", 14999999, kStart + 10s), 1},
      {"another band at once", R("K1ABC", 7074000, kStart + 1s), 2},
      {"another mode at once", R("K1ABC", 14074000, kStart + 1s, "FT4"), 2},
      {"another call at once", R("K1ABD", 14074000, kStart), 2},
  };
  for (const Case& c : cases) {
    auto rep = New("W1AW", "FN43", log::Logger());
    rep->Add(R("K1ABC"));
    rep->Add(c.second);
    EXPECT_EQ(rep->Queued(), c.queued) << c.name;
  }
}

// Had the dropped report at 200 s reset the key's time, the one at 300 s would be only 100 s after
// it and be dropped too, leaving 1 queued.
TEST(ReporterTest, DroppedDuplicateDoesNotMoveTheWindow) {
  auto rep = New("W1AW", "FN43", log::Logger());
  rep->Add(R("K1ABC", 14074000, kStart));
  rep->Add(R("K1ABC", 14074000, kStart + 200s));  // dropped; the window still counts from 0
  rep->Add(R("K1ABC", 14074000, kStart + 300s));
  EXPECT_EQ(rep->Queued(), 2u);
}

// 301 distinct calls: the 301st is refused by the queue cap, and the 300 kept go out as 300 / 25 =
// 12 datagrams of 25 each, in the order they were added.
TEST(ReporterTest, QueueHoldsAtMost300AndEmptiesAtEachFlush) {
  Fixture f;
  for (int i = 0; i < 301; ++i) f.rep->Add(R("K" + std::to_string(i)));
  EXPECT_EQ(f.rep->Queued(), 300u);
  f.rep->Flush();
  EXPECT_EQ(f.rep->Queued(), 0u);
  std::vector<std::string> calls;
  for (int m = 0; m < 12; ++m) {
    auto msg = f.collector.Next();
    ASSERT_TRUE(msg) << "datagram " << m;
    Parsed p = Parse(*msg);
    EXPECT_EQ(p.calls.size(), 25u);
    calls.insert(calls.end(), p.calls.begin(), p.calls.end());
  }
  ASSERT_EQ(calls.size(), 300u);
  EXPECT_EQ(calls.front(), "K0");
  EXPECT_EQ(calls.back(), "K299");
  EXPECT_FALSE(f.collector.Next(100ms)) << "the 301st report went out";
  ASSERT_TRUE(f.Health());
  EXPECT_TRUE(f.Health()->OK);
  // Detail counts the reports flushed, not the datagrams sent.
  EXPECT_EQ(f.Health()->Detail, "300 stations reported");
}

// The header's sequence number is the running count of sender records, this message's own
// included: 10 after the first flush, then 10+25 = 35, 60 and 70 for the second flush's 60 reports
// in 25, 25 and 10. Only the first datagram of a flush carries templates, and the second flush is
// still one of the first three.
TEST(ReporterTest, SequenceNumbersCountEverySenderRecordSoFar) {
  Fixture f;
  for (int i = 0; i < 10; ++i) f.rep->Add(R("A" + std::to_string(i)));
  f.rep->Flush();
  auto first = f.collector.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(Parse(*first).seq, 10u);
  EXPECT_EQ(Parse(*first).calls.size(), 10u);

  for (int i = 0; i < 60; ++i) f.rep->Add(R("B" + std::to_string(i)));
  f.rep->Flush();
  struct Want {
    uint32_t seq;
    size_t reports;
    bool templates;
  } wants[] = {{35, 25, true}, {60, 25, false}, {70, 10, false}};
  for (const Want& w : wants) {
    auto msg = f.collector.Next();
    ASSERT_TRUE(msg) << w.seq;
    Parsed p = Parse(*msg);
    EXPECT_EQ(p.seq, w.seq);
    EXPECT_EQ(p.calls.size(), w.reports) << w.seq;
    EXPECT_EQ(p.templates, w.templates) << w.seq;
    EXPECT_EQ(p.receiver, "W1AW");
    EXPECT_EQ(p.domain, f.rep->DomainID);
  }
  EXPECT_EQ(f.Health()->Detail, "60 stations reported");
}

// Flushes at 300, 600 and 900 s send templates with nothing queued; the fourth, at 1200 s, sends
// nothing. At 4500 s the templates are exactly 3600 s old, not strictly more than kTemplateEvery,
// so only the report goes; at 4501 s they are due again.
TEST(ReporterTest, TemplatesOnTheFirstThreeFlushesThenAfterMoreThanAnHour) {
  Fixture f;
  for (int i = 0; i < 3; ++i) {
    f.clock.Advance(300s);
    f.rep->Flush();
    auto msg = f.collector.Next();
    ASSERT_TRUE(msg) << "flush " << i;
    // A template-only datagram: the 16-byte header, then sets of 44, 68 and 28 bytes, the two
    // templates and the receiver record.
    EXPECT_EQ(msg->size(), 16u + 44 + 68 + 28);
    EXPECT_TRUE(Parse(*msg).templates);
    EXPECT_TRUE(f.Health()->OK);
    EXPECT_EQ(f.Health()->Detail, "0 stations reported");
  }
  // Nothing queued and no templates due: nothing is sent.
  f.clock.Advance(300s);
  f.rep->Flush();
  EXPECT_FALSE(f.collector.Next(100ms));

  // The templates last went out 300 s ago; exactly an hour after them they are not due yet.
  f.clock.Advance(3300s);
  f.rep->Add(R("K1ABC", 14074000, f.clock.Now()));
  f.rep->Flush();
  auto atHour = f.collector.Next();
  ASSERT_TRUE(atHour);
  EXPECT_FALSE(Parse(*atHour).templates);

  f.clock.Advance(1s);
  f.rep->Add(R("K1ABD", 14074000, f.clock.Now()));
  f.rep->Flush();
  auto later = f.collector.Next();
  ASSERT_TRUE(later);
  EXPECT_TRUE(Parse(*later).templates);
  EXPECT_EQ(Parse(*later).calls, std::vector<std::string>{"K1ABD"});
}

// Runs Run on its own thread; each BlockUntilWaiters(1) waits for the loop to be waiting on the
// fake clock before the clock is advanced.
TEST(ReporterTest, SendLoopSchedule) {
  Fixture f;
  f.rep->Add(R("K1ABC"));
  std::jthread loop([&](std::stop_token st) { f.rep->Run(st); });
  f.clock.BlockUntilWaiters(1);
  // 89 s, then one more: the first flush fires at exactly 90 s and not before.
  f.clock.Advance(89s);
  EXPECT_FALSE(f.collector.Next(100ms)) << "sent before 90 s";
  f.clock.Advance(1s);
  auto first = f.collector.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(Parse(*first).calls, std::vector<std::string>{"K1ABC"});

  // Then every 300 s; the second flush still carries templates though nothing was heard.
  f.clock.BlockUntilWaiters(1);
  f.clock.Advance(299s);
  EXPECT_FALSE(f.collector.Next(100ms));
  f.clock.Advance(1s);
  auto second = f.collector.Next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(Parse(*second).calls.empty());

  // A stop flushes once more.
  f.clock.BlockUntilWaiters(1);
  // Added while the loop waits for its next scheduled flush, so only the flush at stop can carry
  // it.
  f.rep->Add(R("K1ABD", 14074000, f.clock.Now()));
  loop.request_stop();
  loop.join();
  auto last = f.collector.Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(Parse(*last).calls, std::vector<std::string>{"K1ABD"});
}

// A stop before the first flush ends Run without any send, so no health entry is ever made.
TEST(ReporterTest, StopWithinTheFirst90SecondsSendsNothing) {
  Fixture f;
  f.rep->Add(R("K1ABC"));
  std::jthread loop([&](std::stop_token st) { f.rep->Run(st); });
  f.clock.BlockUntilWaiters(1);
  f.clock.Advance(60s);
  loop.request_stop();
  loop.join();
  EXPECT_FALSE(f.collector.Next(100ms));
  EXPECT_FALSE(f.Health());
}

// An address without a port cannot be sent to, so the flush fails. The queue is emptied all the
// same and its one report is still counted, which is why the next datagram has sequence number 1
// and no records; it goes out at all only because the second flush carries templates.
TEST(ReporterTest, UnreachableCollectorIsNotedAndTheBatchLost) {
  Fixture f;
  f.rep->Addr = "no-port-here";
  f.rep->Add(R("K1ABC"));
  f.rep->Flush();
  ASSERT_TRUE(f.Health());
  EXPECT_FALSE(f.Health()->OK);
  EXPECT_FALSE(f.Health()->Detail.empty());
  EXPECT_EQ(f.rep->Queued(), 0u);
  // Nothing is re-queued: the next flush to a working collector carries only templates.
  f.rep->Addr = f.collector.Addr();
  f.rep->Flush();
  auto msg = f.collector.Next();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(Parse(*msg).calls.empty());
  EXPECT_EQ(Parse(*msg).seq, 1u);
}

// --- The same datagrams read by Wireshark's IPFIX dissector --------------------------------

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A pcap file of raw IPv4 packets (link type 101), each a UDP datagram from 127.0.0.1:40000 to
// 127.0.0.1:`port` carrying one captured message.
std::string Pcap(const std::vector<Bytes>& msgs, int port) {
  std::string f;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
  };
  // Global header: the magic number written little-endian so readers learn the byte order, then
  // version, zero time zone and accuracy, snapshot length 65535 and the link type.
  le32(0xA1B2C3D4);
  f += std::string("\x02\x00\x04\x00", 4);  // version 2.4, little-endian
  le32(0);
  le32(0);
  le32(65535);
  le32(101);
  // Capture times start at kStart's seconds and rise by one per packet.
  uint32_t ts = 1704067200;
  for (const Bytes& m : msgs) {
    std::string pkt;
    // IPv4 total length: a 20-byte header without options, the 8-byte UDP header, then the
    // message.
    const uint16_t total = static_cast<uint16_t>(20 + 8 + m.size());
    pkt += std::string("\x45\x00", 2);
    Put16(pkt, total);
    pkt += std::string("\x00\x01\x00\x00\x40\x11\x00\x00", 8);
    pkt += std::string("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
    // The usual IPv4 header checksum: sum the ten 16-bit words while the checksum field is still
    // zero, fold carries back into the low 16 bits, and store the complement in bytes 10 and 11.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) {
      sum += (static_cast<uint8_t>(pkt[i]) << 8) | static_cast<uint8_t>(pkt[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t check = static_cast<uint16_t>(~sum);
    pkt[10] = static_cast<char>(check >> 8);
    pkt[11] = static_cast<char>(check);
    Put16(pkt, 40000);
    Put16(pkt, static_cast<uint16_t>(port));
    // UDP length covers its own 8-byte header plus the payload.
    Put16(pkt, static_cast<uint16_t>(8 + m.size()));
    Put16(pkt, 0);  // no UDP checksum
    pkt.append(m.begin(), m.end());
    // Per-packet record: seconds, zero microseconds, then captured and original length, equal
    // since nothing is cut.
    le32(ts++);
    le32(0);
    le32(static_cast<uint32_t>(pkt.size()));
    le32(static_cast<uint32_t>(pkt.size()));
    f += pkt;
  }
  return f;
}

// Every value of `key` anywhere under `j`, as text.
void Collect(const json::OrderedJson& j, std::string_view key, std::vector<std::string>& out) {
  // tshark's JSON nests each protocol's fields, so the search recurses into every object and
  // array; with --no-duplicate-keys a repeated field becomes an array of values, so arrays under
  // the key are flattened.
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == key) {
        if (it->is_string()) {
          out.push_back(it->get<std::string>());
        } else if (it->is_array()) {
          for (const auto& v : *it) {
            if (v.is_string()) out.push_back(v.get<std::string>());
          }
        }
      }
      // Recurses into a matched value as well, so the same key nested below itself is still found.
      Collect(*it, key, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) Collect(v, key, out);
  }
}

std::vector<std::string> Values(const json::OrderedJson& j, std::string_view key) {
  std::vector<std::string> out;
  Collect(j, key, out);
  return out;
}

// Thirty reports with frequencies one hertz apart and SNRs from -20 upward give every record
// distinct bytes and make two datagrams of 25 and 5. Without tshark the test fails rather than
// skips.
TEST(ReporterTest, WiresharkReadsTheMessages) {
  if (!process::LookPath("tshark")) {
    GTEST_FAIL() << "tshark (Debian package tshark) is needed: scripts/bootstrap installs it";
  }
  Fixture f;
  for (int i = 0; i < 30; ++i) {
    Report r = R("K" + std::to_string(i) + "ABC", 14074000 + static_cast<uint64_t>(i), kStart);
    r.SNR = -20 + i;
    f.rep->Add(r);
  }
  f.rep->Flush();
  std::vector<Bytes> msgs;
  for (int i = 0; i < 2; ++i) {
    auto m = f.collector.Next();
    ASSERT_TRUE(m);
    msgs.push_back(*m);
  }
  testing::TempDir dir;
  const std::string file = dir.File("reports.pcap");
  {
    std::ofstream out(file, std::ios::binary);
    out << Pcap(msgs, f.collector.Port());
  }
  process::Options po;
  po.timeout = 2min;
  po.max_output = size_t{16} << 20;
  // A home of its own so the dissector reads no one's saved preferences.
  po.env = {{"HOME", dir.path().string()}};
  auto run =
      process::Run("tshark",
                   {"-r", file, "-d", "udp.port==" + std::to_string(f.collector.Port()) + ",cflow",
                    "-T", "json", "--no-duplicate-keys"},
                   po);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Success()) << run->err;
  // Parsed without exceptions; a discarded value means tshark printed something other than JSON.
  auto doc = json::OrderedJson::parse(run->out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << run->out.substr(0, 2000);
  ASSERT_TRUE(doc.is_array());
  // One array entry per captured packet.
  ASSERT_EQ(doc.size(), 2u);

  const auto& first = doc[0];
  EXPECT_EQ(Values(first, "cflow.version"), std::vector<std::string>{"10"});
  EXPECT_EQ(Values(first, "cflow.len"), std::vector<std::string>{std::to_string(msgs[0].size())});
  // 25: the first message's count already includes its own records.
  EXPECT_EQ(Values(first, "cflow.sequence"), std::vector<std::string>{"25"});
  EXPECT_EQ(Values(first, "cflow.od_id"),
            std::vector<std::string>{std::to_string(f.rep->DomainID)});
  EXPECT_EQ(Values(first, "cflow.flowset_id"),
            (std::vector<std::string>{"3", "2", "39314", "39315"}));
  // Both templates are read as what they are: an options template of four fields with one
  // scope field, and a template of eight, all under the collector's enterprise number but the
  // IANA time field.
  EXPECT_EQ(Values(first, "cflow.template_id"), (std::vector<std::string>{"39314", "39315"}));
  EXPECT_EQ(Values(first, "cflow.template_ipfix_total_field_count"), std::vector<std::string>{"4"});
  EXPECT_EQ(Values(first, "cflow.template_ipfix_scope_field_count"), std::vector<std::string>{"1"});
  EXPECT_EQ(Values(first, "cflow.template_field_count"), std::vector<std::string>{"8"});
  // 4 + 8 = 12 template fields, less the one IANA time field, gives 11 enterprise numbers.
  EXPECT_EQ(Values(first, "cflow.template_ipfix_field_pen"), std::vector<std::string>(11, "30351"));
  EXPECT_EQ(Values(first, "cflow.template_ipfix_field_type"), std::vector<std::string>{"150"});

  // Every sender record is read through its template, field by field, in both messages.
  const auto entries = Values(doc, "cflow.enterprise_private_entry");
  // Seven enterprise fields per sender record, across both messages in record order; each record's
  // eighth field, the time, is counted separately below.
  ASSERT_EQ(entries.size(), 30u * 7);
  // Formats bytes as lowercase hex pairs joined by colons, the form in which tshark prints these
  // raw values.
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : ":", c);
    return out;
  };
  for (size_t i = 0; i < 30; ++i) {
    // Frequency is a 4-byte big-endian number and SNR a single signed byte, -20 + i.
    const uint32_t hz = 14074000 + static_cast<uint32_t>(i);
    const char freq[] = {static_cast<char>(hz >> 24), static_cast<char>(hz >> 16),
                         static_cast<char>(hz >> 8), static_cast<char>(hz)};
    const char snr[] = {static_cast<char>(-20 + static_cast<int>(i))};
    EXPECT_EQ(entries[7 * i], hex("K" + std::to_string(i) + "ABC")) << i;
    EXPECT_EQ(entries[7 * i + 1], hex(std::string_view(freq, 4))) << i;
    EXPECT_EQ(entries[7 * i + 2], hex(std::string_view(snr, 1))) << i;
    EXPECT_EQ(entries[7 * i + 3], "00") << i;
    EXPECT_EQ(entries[7 * i + 4], hex("FT8")) << i;
    EXPECT_EQ(entries[7 * i + 5], "01") << i;
    EXPECT_EQ(entries[7 * i + 6], hex("FN42")) << i;
  }
  EXPECT_EQ(Values(doc, "cflow.abstimestart").size(), 30u);

  // What the dissector has to say: it keeps no template whose every field has a variable
  // length, so it cannot show the receiver record; and its sequence rule is the standard's
  // count of records before the message, which the collector does not use.
  for (const std::string& m : Values(doc, "_ws.expert.message")) {
    EXPECT_TRUE(m == "Data (24 bytes), no template found" ||
                m.starts_with("Unexpected flow sequence"))
        << m;
  }
  // 30 = 25 + 5 records so far, again counting the message's own.
  EXPECT_EQ(Values(doc[1], "cflow.sequence"), std::vector<std::string>{"30"});
}

}  // namespace
}  // namespace qm::pskreporter
