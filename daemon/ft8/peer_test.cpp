// The message codec against WSJT-X's ft8code, the encoder other stations run: the payload
// bits we send are the ones it sends for the same text, and the bits it sends decode here to
// the text it shows.
#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "ft8/message.h"

namespace qm::ft8 {
namespace {

// What ft8code makes of a message text.
struct PeerCode {
  std::string decoded;  // the text its decoder shows
  std::string type;     // "i3.n3"
  Payload bits{};
};

PeerCode Ft8code(const std::string& message) {
  PeerCode pc;
  process::Options o;
  o.timeout = std::chrono::seconds(60);
  auto out = process::Run("ft8code", {message}, o);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (!out) return pc;
  std::istringstream in(out->out);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // " 1. <message, 38 wide><decoded, 38 wide><'*' when cut short>  <i3.n3> <description>"
  bool parsed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with(" 1. ") && l.size() > 84) {
      pc.decoded = l.substr(42, 38);
      pc.decoded.erase(pc.decoded.find_last_not_of(' ') + 1);
      std::istringstream rest(l.substr(80));
      rest >> pc.type;
      if (pc.type == "*") rest >> pc.type;
    }
    if (l.starts_with("Source-encoded message") && i + 1 < lines.size()) {
      const std::string& b = lines[i + 1];
      EXPECT_GE(b.size(), 77u) << b;
      for (int k = 0; k < 77 && k < static_cast<int>(b.size()); ++k) {
        WriteBits(pc.bits, k, 1, b[static_cast<size_t>(k)] == '1' ? 1 : 0);
      }
      parsed = true;
    }
  }
  EXPECT_TRUE(parsed) << out->out;
  return pc;
}

std::string Bits(const Payload& p) {
  std::string s;
  for (int k = 0; k < 77; ++k) s += ReadBits(p, k, 1) ? '1' : '0';
  return s;
}

void NeedsFt8code() {
  if (!process::Run("ft8code", {"CQ K1ABC FN42"}, {}).has_value()) {
    GTEST_FAIL() << "ft8code (Debian package wsjtx) is needed: scripts/bootstrap installs it";
  }
}

TEST(PeerCodec, WeSendTheBitsThePeerSends) {
  NeedsFt8code();
  const char* messages[] = {
      "CQ K1ABC FN42", "K1ABC W9XYZ -11", "W9XYZ K1ABC R-09", "K1ABC W9XYZ RR73", "K1ABC W9XYZ 73",
      "CQ DX K1ABC FN42", "CQ 123 K1ABC FN42", "CQ K1ABC/P FN42", "K1ABC/R W9XYZ EN37",
      "TNX BOB 73 GL", "CQ PJ4/K1ABC", "<PJ4/K1ABC> W9XYZ R-09", "W9XYZ <PJ4/K1ABC> -11",
      "<YW18FIFA> W9XYZ -11", "CQ 3X1ABC FN42",
      // A CQ, QRZ or DE from a call that would otherwise be hashed carries it in full: in the
      // nonstandard form for a plain CQ (its grid dropped), as free text otherwise.
      "CQ GB70ABC", "CQ YW18FIFA", "CQ GB70ABC IO91", "CQ GB70ABC/P", "QRZ GB70ABC", "DE YW18FIFA",
      "CQ DX GB70ABC",
      // Calls whose call-area digit sits too far in for a base call.
      "CQ 3DA0XYZ", "CQ 3DA0XY", "CQ 3XA1ABC", "<3DA0XYZ> K1ABC -10", "K1ABC <3XA1AB> RR73"};
  for (const char* m : messages) {
    SCOPED_TRACE(m);
    PeerCode peer = Ft8code(m);
    auto table = NewHashTable();
    auto ours = EncodeMessage(m, table.get());
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(Bits(*ours), Bits(peer.bits)) << "the peer sends it as type " << peer.type;
    // And we show what the peer shows for it.
    auto fresh = NewHashTable();
    for (const auto& w : {"K1ABC", "W9XYZ", "PJ4/K1ABC", "YW18FIFA", "3DA0XYZ", "3XA1AB"}) {
      fresh->Save(w);
    }
    auto shown = DecodeMessage(peer.bits, fresh.get());
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, peer.decoded);
  }
}

TEST(PeerCodec, AModifiedCQFromALongCallThatFitsNoFormIsRefused) {
  // Too long for free text and no room for the modifier in the nonstandard form: the peer
  // would cut the text short; we refuse instead of sending something else.
  auto table = NewHashTable();
  EXPECT_FALSE(EncodeMessage("CQ POTA GB70ABC", table.get()));
  EXPECT_FALSE(EncodeMessage("CQ DX PJ4/K1ABC", table.get()));
}

TEST(PeerCodec, WeShowWhatThePeerSends) {
  NeedsFt8code();
  const char* messages[] = {
      // DXpedition: a fox rogers one hound and gives the next its report (even reports only).
      "K1ABC RR73; W9XYZ <KH1/KH7Z> -11", "K1ABC RR73; W9XYZ <KH1/KH7Z> +05",
      "K1ABC RR73; W9XYZ <KH1/KH7Z> -30",
      // ARRL Field Day, up to 16 transmitters and from 17.
      "K1ABC W9XYZ 6A WI", "W9XYZ K1ABC R 2B EMA", "K1ABC W9XYZ 32F DX", "K1ABC W9XYZ R 17C NB",
      "K1ABC/R W9XYZ 1E AB",
      // ARRL RTTY Roundup: state or province, or serial number; with and without "TU;".
      "W9XYZ K1ABC 579 MA", "W9XYZ K1ABC R 559 PEI", "TU; W9XYZ K1ABC 529 0013",
      "TU; W9XYZ K1ABC R 599 7999", "W9XYZ K1ABC/R 569 DC",
      // EU VHF contest: both calls hashed, report, serial and locator.
      "<PA3XYZ> <GM4ABC/P> R 590003 IO91NP", "<PA3XYZ> <G4ABC> 570123 JO22DB",
      "<PA3XYZ> <G4ABC> 592047 RR99XX",
      // Telemetry, printed without leading zeros.
      "123456789ABCDEF012", "0123456789ABCDEF01", "00000000000000ABCD",
      // A base call packed as "3D0..." or "Q..." is shown as it was packed.
      "K1ABC 3D0XY -10", "CQ QA1AB FN42"};
  for (const char* m : messages) {
    SCOPED_TRACE(m);
    PeerCode peer = Ft8code(m);
    ASSERT_NE(peer.type.substr(0, 3), "0.0") << "the peer sent free text";
    // A station that has heard every call of the message.
    auto table = NewHashTable();
    for (const char* call :
         {"K1ABC", "W9XYZ", "KH1/KH7Z", "PA3XYZ", "GM4ABC/P", "G4ABC", "K1ABC/R"}) {
      table->Save(call);
    }
    auto shown = DecodeMessage(peer.bits, table.get());
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, peer.decoded);
  }
  // One that has heard neither hashed call.
  auto table = NewHashTable();
  auto shown = DecodeMessage(Ft8code("<PA3XYZ> <G4ABC> 570123 JO22DB").bits, table.get());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "<...> <...> 570123 JO22DB");
  shown = DecodeMessage(Ft8code("K1ABC RR73; W9XYZ <KH1/KH7Z> -12").bits, table.get());
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "K1ABC RR73; W9XYZ <...> -12");
}

// Every Field Day section and every RTTY Roundup state and province, numbered as the peer
// numbers them.
TEST(PeerCodec, ContestExchangesAreNumberedAsThePeerNumbersThem) {
  NeedsFt8code();
  const char* sections[] = {
      "AB",  "AK",  "AL",  "AR",  "AZ",  "BC",  "CO", "CT",  "DE", "EB",  "EMA", "ENY", "EPA",
      "EWA", "GA",  "GH",  "IA",  "ID",  "IL",  "IN", "KS",  "KY", "LA",  "LAX", "NS",  "MB",
      "MDC", "ME",  "MI",  "MN",  "MO",  "MS",  "MT", "NC",  "ND", "NE",  "NFL", "NH",  "NL",
      "NLI", "NM",  "NNJ", "NNY", "TER", "NTX", "NV", "OH",  "OK", "ONE", "ONN", "ONS", "OR",
      "ORG", "PAC", "PR",  "QC",  "RI",  "SB",  "SC", "SCV", "SD", "SDG", "SF",  "SFL", "SJV",
      "SK",  "SNJ", "STX", "SV",  "TN",  "UT",  "VA", "VI",  "VT", "WCF", "WI",  "WMA", "WNY",
      "WPA", "WTX", "WV",  "WWA", "WY",  "DX",  "PE", "NB"};
  const char* places[] = {"AL", "AK", "AZ", "AR",  "CA", "CO", "CT", "DE", "FL",  "GA", "HI",
                          "ID", "IL", "IN", "IA",  "KS", "KY", "LA", "ME", "MD",  "MA", "MI",
                          "MN", "MS", "MO", "MT",  "NE", "NV", "NH", "NJ", "NM",  "NY", "NC",
                          "ND", "OH", "OK", "OR",  "PA", "RI", "SC", "SD", "TN",  "TX", "UT",
                          "VT", "VA", "WA", "WV",  "WI", "WY", "NB", "NS", "QC",  "ON", "MB",
                          "SK", "AB", "BC", "NWT", "NF", "LB", "NU", "YT", "PEI", "DC"};
  std::vector<std::string> messages;
  for (const char* s : sections) messages.push_back(std::string("K1ABC W9XYZ 3A ") + s);
  for (const char* p : places) messages.push_back(std::string("W9XYZ K1ABC 579 ") + p);
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    PeerCode peer = Ft8code(m);
    ASSERT_EQ(peer.decoded, m) << "the peer does not know this exchange";
    auto shown = DecodeMessage(peer.bits, nullptr);
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(*shown, m);
  }
  // Numbers past the end of either list are no message.
  Payload fd = Ft8code("K1ABC W9XYZ 3A NB").bits;
  WriteBits(fd, 64, 7, 87);
  EXPECT_FALSE(DecodeMessage(fd, nullptr));
  Payload ru = Ft8code("W9XYZ K1ABC 579 DC").bits;
  WriteBits(ru, 61, 13, 8066);
  EXPECT_FALSE(DecodeMessage(ru, nullptr));
}

}  // namespace
}  // namespace qm::ft8
