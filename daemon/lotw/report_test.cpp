// The LoTW report client against a loopback stand-in that answers in the service's format:
// the query it sends, how it reads a report and its QSL dates, and what its failures say.
#include "lotw/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/http_test_server.h"
#include "base/text.h"
#include "testing/net.h"

namespace qm::lotw {
namespace {

using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPath = "/lotwuser/lotwreport.adi";

// A report as the service writes one: a header, then records with upper-case tags.
const std::string kReport =
    "ARRL Logbook of the World Status Report\n"
    "<PROGRAMID:4>LoTW\n<APP_LoTW_NUMREC:3>3\n<eoh>\n"
    "<CALL:5>K1ABC\n<BAND:3>20M\n<FREQ:8>14.07400\n<MODE:3>FT8\n<QSO_DATE:8>20240301\n"
    "<TIME_ON:6>120000\n<QSL_RCVD:1>Y\n<QSLRDATE:8:D>20240305\n<eor>\n"
    "<CALL:0>\n<BAND:3>40M\n<MODE:2>CW\n<QSO_DATE:8>20240302\n<TIME_ON:4>0100\n"
    "<QSLRDATE:8>20240399\n<eor>\n"
    "<CALL:4>W2XY\n<BAND:3>40M\n<MODE:2>CW\n<QSO_DATE:8>20240302\n<TIME_ON:4>0100\n<eor>\n"
    "<call:5>N3DEF\n<band:3>15m\n<mode:3>SSB\n<qso_date:8>20240303\n<time_on:4>1530\n"
    "<qslrdate:10> 20240310 \n<eor>\n";

// Decodes a request's query into a map. A target without '?' gives an empty map. A query that does
// not parse fails the test and returns an empty map.
std::map<std::string, std::string> QueryOf(const ServedRequest& req) {
  std::map<std::string, std::string> out;
  const size_t q = req.target.find('?');
  if (q == std::string::npos) return out;
  auto pairs = text::ParseQuery(std::string_view(req.target).substr(q + 1));
  EXPECT_TRUE(pairs) << req.target;
  if (pairs) {
    for (auto& [k, v] : *pairs) out[k] = v;
  }
  return out;
}

TEST(LotwReportQuery, KeysForEachKindOfRequest) {
  TestServer server([](const ServedRequest&) { return Reply{.body = "<eoh>"}; });
  const std::string base = server.URL(kPath);
  ASSERT_TRUE(Fetch("n0call", "p&ss word", "2024-03-01", base));
  ASSERT_TRUE(Fetch("n0call", "pw", "", base));
  ASSERT_TRUE(FetchAll("n0call", "pw", base));

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target.substr(0, r.target.find('?')), kPath);
  }
  using Q = std::map<std::string, std::string>;
  // Fetch with a date sends qso_qsl=yes plus qso_qslsince. Fetch without a date leaves
  // qso_qslsince out. FetchAll sends qso_qsl=no and a fixed received-since date instead.
  EXPECT_EQ(QueryOf(reqs[0]), (Q{{"login", "n0call"},
                                 {"password", "p&ss word"},
                                 {"qso_query", "1"},
                                 {"qso_qsl", "yes"},
                                 {"qso_qsldetail", "yes"},
                                 {"qso_qslsince", "2024-03-01"}}));
  // Written in byte order of the keys, values escaped.
  EXPECT_EQ(reqs[0].target.substr(reqs[0].target.find('?') + 1),
            "login=n0call&password=p%26ss+word&qso_qsl=yes&qso_qsldetail=yes&qso_qslsince="
            "2024-03-01&qso_query=1");
  EXPECT_EQ(QueryOf(reqs[1]), (Q{{"login", "n0call"},
                                 {"password", "pw"},
                                 {"qso_query", "1"},
                                 {"qso_qsl", "yes"},
                                 {"qso_qsldetail", "yes"}}));
  EXPECT_EQ(QueryOf(reqs[2]), (Q{{"login", "n0call"},
                                 {"password", "pw"},
                                 {"qso_query", "1"},
                                 {"qso_qsl", "no"},
                                 {"qso_qsldetail", "yes"},
                                 {"qso_qsorxsince", "1900-01-01"}}));
}

// kReport holds four records, but the second has a zero-length call, so three come back. Its
// 20240399 date is dropped along with it rather than shifting onto W2XY.
TEST(LotwReport, RecordsWithTheirQSLDates) {
  TestServer server([](const ServedRequest&) { return Reply{.body = kReport}; });
  auto got = Fetch("n0call", "pw", "", server.URL(kPath));
  ASSERT_TRUE(got) << got.error().message();
  // The record whose call is empty is not returned and takes no date, so the records after
  // it keep their own.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].QSO.Call, "K1ABC");
  EXPECT_EQ((*got)[0].QSO.FreqHz, 14074000u);
  EXPECT_EQ((*got)[0].QSLDate, "20240305");  // capitals and a type after the length
  EXPECT_EQ((*got)[1].QSO.Call, "W2XY");
  EXPECT_EQ((*got)[1].QSLDate, "");
  EXPECT_EQ((*got)[2].QSO.Call, "N3DEF");
  EXPECT_EQ((*got)[2].QSLDate, "20240310");  // white space around it removed
}

// Each case checks one rule of QSLDates. Text before <eoh> is dropped. A length that is zero,
// unreadable or runs past its record gives an empty date. A trailing piece with a call still
// counts as a record. A body with no call gives no entries at all.
TEST(LotwReport, QSLDatesReadTheDeclaredLength) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no header", "<call:3>K1A<qslrdate:8>20240101<eor>", {"20240101"}},
      {"header fields are not a record",
       "<call:3>HDR<qslrdate:8>19990101<eoh><call:3>K1A<eor>",
       {""}},
      {"length beyond the record", "<call:3>K1A<qslrdate:30>2024<eor><call:3>K2B<eor>", {"", ""}},
      {"zero length", "<call:3>K1A<qslrdate:0><eor>", {""}},
      {"unreadable length", "<call:3>K1A<qslrdate:x>20240101<eor>", {""}},
      {"text after the last record", "<call:3>K1A<eor>\n<call:3>K2B", {"", ""}},
      {"no records", "<html>Service unavailable</html>", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QSLDates(c.body), c.want) << c.name;
  }
}

// The wrong-login check ignores letter case, and it wins even when the page also holds a record.
TEST(LotwReport, WrongLoginInAnyLetterCase) {
  for (const std::string page : {"Username/password incorrect", "PASSWORD INCORRECT",
                                 "<b>Password Incorrect</b> <call:3>K1A<eor>"}) {
    TestServer server([&](const ServedRequest&) { return Reply{.body = page}; });
    auto got = FetchAll("n0call", "pw", server.URL(kPath));
    ASSERT_FALSE(got) << page;
    EXPECT_EQ(got.error().message(), "lotw: username or password incorrect");
  }
}

// The HTTP status is never examined: a 500 page without records reads as a report with none.
TEST(LotwReport, AnErrorPageIsAnEmptyReport) {
  TestServer server([](const ServedRequest&) {
    return Reply{.status = 500, .body = "<html><body>Internal error</body></html>"};
  });
  auto got = Fetch("n0call", "pw", "2024-01-01", server.URL(kPath));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

// FreePort gives a port with nothing listening, so the connection fails. The message must keep its
// prefix but leave out the address, whose query carries the login and password.
TEST(LotwReport, TransportFailureNeverShowsTheAddress) {
  // Nothing listens on the port: the connection is refused.
  const std::string base =
      "http://127.0.0.1:" + std::to_string(qm::testing::FreePort()) + std::string(kPath);
  auto got = FetchAll("n0call", "s3cretpw", base);
  ASSERT_FALSE(got);
  const std::string msg = got.error().message();
  EXPECT_THAT(msg, ::testing::StartsWith("lotw: Get failed: "));
  EXPECT_THAT(msg, Not(HasSubstr("s3cretpw")));
  EXPECT_THAT(msg, Not(HasSubstr("n0call")));
  EXPECT_THAT(msg, Not(HasSubstr("lotwreport")));
}

}  // namespace
}  // namespace qm::lotw
