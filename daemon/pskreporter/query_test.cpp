/*
 * Tests ParseReports on generated and hand-written XML, and tests FetchReports against a local
 * TestServer. Answer(n) builds a document with one activeReceiver and n reports whose fields are
 * derived from the index, so the expected values can be computed. The parse tests check ordering,
 * attribute edge cases, which elements count, and entity handling. The fetch tests check the
 * request target, error statuses, redirects, bad bodies and the timeout.
 */
#include "pskreporter/query.h"

#include <gtest/gtest.h>

#include "base/http_test_server.h"
#include "base/text.h"

namespace qm::pskreporter {
namespace {

using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;

std::string Answer(int n) {
  std::string xml = "<?xml version=\"1.0\"?>\n<receptionReports currentSeconds=\"1\">\n";
  // This root child is not a receptionReport, so ParseReports must skip it.
  xml += "<activeReceiver callsign=\"X\" frequency=\"5\"/>\n";
  for (int i = 0; i < n; ++i) {
    xml += fmt::format(
        "<receptionReport receiverCallsign=\"R{}\" receiverLocator=\"JO22ab\" "
        "senderCallsign=\"W1AW\" frequency=\"{}\" flowStartSeconds=\"{}\" mode=\"FT8\" "
        "sNR=\"{}\"/>\n",
        i, 14074000 + i, 1704067200 + i, -i);
  }
  return xml + "</receptionReports>\n";
}

TEST(QueryTest, ReportsComeNewestFirst) {
  auto got = ParseReports(Answer(3));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // JO22 is the receiverLocator JO22ab cut to four characters.
  const Heard want{"R2", "JO22", 14074002, "FT8", -2, Time{} + std::chrono::seconds(1704067202)};
  EXPECT_EQ((*got)[0], want);
  EXPECT_EQ((*got)[2].Receiver, "R0");
}

TEST(QueryTest, AttributeEdges) {
  // ok says whether the parse must succeed, and want is then the single expected Heard. The
  // negative frequency fails because it is read as uint64_t.
  struct Case {
    const char* name;
    std::string xml;
    bool ok;
    Heard want;
  } cases[] = {
      {"absent and empty numbers are 0",
       "<r><receptionReport receiverCallsign=\"A\" frequency=\"\" mode=\"FT4\"/></r>", true,
       Heard{"A", "", 0, "FT4", 0, Time{}}},
      {"short locator kept whole", "<r><receptionReport receiverLocator=\"JO\"/></r>", true,
       Heard{"", "JO", 0, "", 0, Time{}}},
      {"a frequency that is no number",
       "<r><receptionReport frequency=\"14 MHz\"/></r>",
       false,
       {}},
      {"a negative frequency", "<r><receptionReport frequency=\"-5\"/></r>", false, {}},
      {"not XML", "{\"receptionReport\": []}", false, {}},
      {"cut off", "<r><receptionReport frequency=\"5\"", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseReports(c.xml);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Failing cases check only the shared error prefix, because the rest of the message depends
      // on pugixml's description and offset.
      EXPECT_TRUE(got.error().message().starts_with("pskreporter: ")) << c.name;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0], c.want) << c.name;
  }
}

// The report called deep sits inside <x>, so only the top-level one may be returned.
TEST(QueryTest, OnlyDirectChildrenOfTheRootCount) {
  auto got = ParseReports(
      "<r><x><receptionReport receiverCallsign=\"deep\"/></x>"
      "<receptionReport receiverCallsign=\"top\"/></r>");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Receiver, "top");
}

TEST(QueryTest, ExternalEntitiesAreNeverLoaded) {
  auto got = ParseReports(
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<r><receptionReport receiverCallsign=\"&x;\"/></r>");
  // A parse error passes. A successful parse must show no text from the referenced file in the
  // callsign.
  if (got) {
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Receiver.find("root"), std::string::npos);
  }
}

TEST(QueryTest, FetchAsksForTheLast15MinutesOfTheCall) {
  TestServer srv([](const ServedRequest&) { return Reply{200, {}, Answer(55)}; });
  // Only the base URL is overridden, and the zero Timeout means the default applies.
  auto got = FetchReports({}, "W1AW/P", {srv.URL(""), {}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 55u);
  // With 55 reports in the answer, the last one, R54, comes first.
  EXPECT_EQ(got->front().Receiver, "R54");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The parameters appear in the order given to EncodeQuery, and the slash in the call is escaped.
  EXPECT_EQ(reqs[0].target, "/query?flowStartSeconds=-900&rronly=true&senderCallsign=W1AW%2FP");
}

TEST(QueryTest, FetchFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"server error", Reply{503, {}, Answer(1)},
       "pskreporter: query returned 503 Service Unavailable"},
      // A redirect is an answer other than 200, never followed.
      {"redirect", Reply{302, {{"Location", "http://10.0.0.1/"}}, ""},
       "pskreporter: query returned 302 Found"},
      {"garbage", Reply{200, {}, "<html"}, "pskreporter: "},
  };
  // Each case gets a fresh server that must see exactly one request. For the redirect, this shows
  // that the Location target was never fetched.
  for (const Case& c : cases) {
    TestServer srv([&](const ServedRequest&) { return c.reply; });
    auto got = FetchReports({}, "W1AW", {srv.URL(""), {}});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want))
        << c.name << ": " << got.error().message();
    EXPECT_EQ(srv.Requests().size(), 1u) << c.name;
  }
}

TEST(QueryTest, FetchTimesOut) {
  TestServer srv([](const ServedRequest&) {
    Reply r;
    r.stall = true;
    return r;
  });
  // A 200 ms timeout against a reply that stalls must end in a URL error, not a hang.
  auto got = FetchReports({}, "W1AW", {srv.URL(""), std::chrono::milliseconds(200)});
  ASSERT_FALSE(got);
  EXPECT_TRUE(http::FindURLError(got.error()) != nullptr);
  srv.Stop();
}

}  // namespace
}  // namespace qm::pskreporter
