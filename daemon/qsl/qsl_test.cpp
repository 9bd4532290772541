// The QRZ Logbook and eQSL clients against loopback stand-ins that answer with pages in the
// services' formats.
#include "qsl/qsl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "base/http_client.h"
#include "base/http_test_server.h"
#include "base/text.h"
#include "testing/net.h"

namespace qm::qsl {
namespace {

using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Decodes the request body as a form into a map; a later repeat of a key overwrites the earlier
// one. A body that does not parse fails the test and gives an empty map.
std::map<std::string, std::string> FormOf(const ServedRequest& req) {
  std::map<std::string, std::string> out;
  auto pairs = text::ParseQuery(req.body);
  EXPECT_TRUE(pairs) << req.body;
  if (pairs) {
    for (auto& [k, v] : *pairs) out[k] = v;
  }
  return out;
}

constexpr std::string_view kRecord = "<call:4>W1AW <freq:9>14.074000 <mode:3>FT8 <eor>";

// error is the exact expected message, and unavailable tells whether that error must carry
// ErrUnavailable.
struct ReplyCase {
  std::string name;
  int status;
  std::string body;
  std::string error;  // empty: success
  bool unavailable = false;
};

// Covers success under any HTTP status, duplicates in REASON or EXTENDED, the fallback text, the
// 160-byte cut, and the 503 page that alone must be marked unavailable.
TEST(QRZPush, RepliesAreReadByTheirContent) {
  const std::string long_reason(300, 'r');
  const std::vector<ReplyCase> cases = {
      {"ok", 200, "RESULT=OK&LOGID=130877825&COUNT=1", ""},
      {"status instead of result", 200, "STATUS=OK", ""},
      {"ok whatever the HTTP status", 404, "RESULT=OK", ""},
      {"duplicate", 200,
       "RESULT=FAIL&REASON=Unable to add QSO to database: DUPLICATE qso&EXTENDED=", ""},
      {"duplicate in the extended text", 200, "RESULT=FAIL&REASON=&EXTENDED=duplicate+record", ""},
      {"auth without a reason", 200, "RESULT=AUTH", "qrz logbook: rejected"},
      {"auth with a reason", 200, "RESULT=AUTH&REASON=invalid%20api%20key&EXTENDED=x",
       "qrz logbook: invalid api key"},
      {"fail with an escaped reason", 200, "RESULT=FAIL&REASON=wrong+band%0Asecond line",
       "qrz logbook: wrong band"},
      {"fail with the extended text", 200, "RESULT=FAIL&EXTENDED=bad+date",
       "qrz logbook: bad date"},
      {"long reason cut to 160 bytes", 200, "RESULT=FAIL&REASON=" + long_reason,
       "qrz logbook: " + long_reason.substr(0, 160)},
      {"html page", 200, "\n<html>\n<head><title>Oops</title></head></html>",
       "qrz logbook: unrecognised reply \"<html>\""},
      {"empty reply", 200, "", "qrz logbook: unrecognised reply \"\""},
      {"unknown result", 200, "RESULT=MAYBE", "qrz logbook: unrecognised reply \"RESULT=MAYBE\""},
      {"service down", 503, "<html>Service Unavailable</html>",
       "qrz logbook: unrecognised reply \"<html>Service Unavailable</html>\"", true},
  };
  for (const ReplyCase& c : cases) {
    // A fresh server for each case; the handler reads the case by reference while that iteration
    // runs.
    TestServer server(
        [&](const ServedRequest&) { return Reply{.status = c.status, .body = c.body}; });
    Status got = PushQRZ("KEY-1234", kRecord, server.URL("/api"));
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      EXPECT_EQ(Is(got.error(), ErrUnavailable), c.unavailable) << c.name;
    }
  }
}

// The '&' in the key checks that the form encoding escapes it, since FormOf must decode it back to
// "AB&CD-12".
TEST(QRZPush, PostsTheKeyActionAndRecordAsAForm) {
  TestServer server([](const ServedRequest&) { return Reply{.body = "RESULT=OK"}; });
  ASSERT_TRUE(PushQRZ("AB&CD-12", kRecord, server.URL("/api")));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(FormOf(reqs[0]),
            (std::map<std::string, std::string>{
                {"ACTION", "INSERT"}, {"ADIF", std::string(kRecord)}, {"KEY", "AB&CD-12"}}));
}

// The request goes to a port from FreePort. The test expects a transport error that FindURLError
// recognises and whose message does not contain the API key.
TEST(QRZPush, TransportFailureIsPassedOn) {
  const std::string base = "http://127.0.0.1:" + std::to_string(qm::testing::FreePort()) + "/api";
  Status got = PushQRZ("KEY-1234", kRecord, base);
  ASSERT_FALSE(got);
  EXPECT_NE(http::FindURLError(got.error()), nullptr);
  EXPECT_THAT(got.error().message(), Not(HasSubstr("KEY-1234")));
}

// "Bad record: Duplicate" counts as sent because duplicate is checked before error. "Password
// incorrect" hits the login check before the general error check. A 200 page with no known phrase
// is unrecognised but not unavailable, unlike the 502 page.
TEST(EQSLPush, PagesAreReadByTheirContent) {
  const std::vector<ReplyCase> cases = {
      {"added", 200, "<HTML><BODY>Result: 1 out of 1 records added<BR></BODY></HTML>", ""},
      {"duplicate", 200, "Warning: Y=2024 M=03 D=01 W1AW 20M FT8 Bad record: Duplicate<BR>", ""},
      {"unknown user", 200, "<BODY>Error: No such Username/Password found<BR></BODY>",
       "eqsl: username or password incorrect"},
      {"wrong password", 200, "Error: Password incorrect", "eqsl: username or password incorrect"},
      {"bad date", 200, "<BODY>\nError:  Bad QSO_DATE in record 1\n<BR>\n</BODY>",
       "eqsl: Bad QSO_DATE in record 1"},
      {"error without the colon word", 200, "ERROR - upload refused\nmore",
       "eqsl: ERROR - upload refused"},
      {"error with nothing after it", 200, "Error:   \n", "eqsl: rejected"},
      {"anything else", 200, "<html>Welcome to eQSL</html>", "eqsl: unrecognised reply"},
      {"service down", 502, "<html>Bad Gateway</html>", "eqsl: unrecognised reply", true},
  };
  for (const ReplyCase& c : cases) {
    TestServer server(
        [&](const ServedRequest&) { return Reply{.status = c.status, .body = c.body}; });
    Status got = PushEQSL("n0call", "pw", kRecord, server.URL("/qslcard/ImportADIF.cfm"));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      EXPECT_EQ(Is(got.error(), ErrUnavailable), c.unavailable) << c.name;
    }
  }
}

// The space in the password shows that multipart fields are sent unescaped. The fields must appear
// in the order user, password, file, and the file content must end just before the closing
// boundary.
TEST(EQSLPush, PostsUserPasswordAndTheRecordAsAFile) {
  TestServer server([](const ServedRequest&) { return Reply{.body = "1 records added"}; });
  ASSERT_TRUE(PushEQSL("n0call", "p w", kRecord, server.URL("/qslcard/ImportADIF.cfm")));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string ctype = reqs[0].Header("Content-Type").value_or("");
  ASSERT_THAT(ctype, ::testing::StartsWith("multipart/form-data; boundary="));
  // The boundary is everything after the first '=' in the Content-Type header.
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  const std::string& body = reqs[0].body;
  const size_t user = body.find("name=\"EQSL_USER\"\r\n\r\nn0call\r\n");
  const size_t pass = body.find("name=\"EQSL_PSWD\"\r\n\r\np w\r\n");
  const size_t file = body.find("name=\"Filename\"; filename=\"quillmoor.adi\"");
  const size_t content =
      body.find("Content-Type: application/octet-stream\r\n\r\nQuillmoor upload\n<eoh>\n" +
                std::string(kRecord) + "\n\r\n--" + boundary + "--");
  ASSERT_NE(user, std::string::npos) << body;
  ASSERT_NE(pass, std::string::npos) << body;
  ASSERT_NE(file, std::string::npos) << body;
  ASSERT_NE(content, std::string::npos) << body;
  EXPECT_LT(user, pass);
  EXPECT_LT(pass, file);
  EXPECT_LT(file, content);

  // A fresh boundary for every upload.
  ASSERT_TRUE(PushEQSL("n0call", "p w", kRecord, server.URL("/qslcard/ImportADIF.cfm")));
  // A different Content-Type header on the second request means a different boundary.
  EXPECT_NE(server.Requests()[1].Header("Content-Type"), ctype);
}

// One page of a QRZ fetch: `n` records numbered from `first_id`, escaped as the service
// escapes them.
// `lean` pages carry nothing but the call and the record number.
std::string Page(int64_t first_id, int n, bool lean = false) {
  std::string adif;
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(first_id + i);
    // Calls run W000 to W999 by position. The tag is written in upper case to exercise the
    // case-folded search, and its length field is the digit count of the ID.
    adif += fmt::format("<call:4>W{:03}{}<APP_QRZLOG_LOGID:{}>{}<eor>\n", i % 1000,
                        lean ? "" : "<band:3>20m<mode:3>FT8<qso_date:8>20240301<time_on:4>1200",
                        id.size(), id);
  }
  // Only '<' and '>' are escaped, which is all that FetchQRZ needs UnescapeHTML to undo here.
  std::string escaped;
  for (char c : adif) {
    if (c == '<') {
      escaped += "&lt;";
    } else if (c == '>') {
      escaped += "&gt;";
    } else {
      escaped += c;
    }
  }
  // FetchQRZ counts the parsed records itself; COUNT is not read.
  return fmt::format("RESULT=OK&COUNT={}&ADIF={}", n, escaped);
}

// Returns -99 when the number does not parse, a value that matches no handler branch.
int64_t AfterLogID(const ServedRequest& req) {
  const std::string option = FormOf(req)["OPTION"];
  const std::string prefix = "MAX:500,AFTERLOGID:";
  EXPECT_THAT(option, ::testing::StartsWith(prefix));
  return text::ParseInt(option.substr(prefix.size())).value_or(-99);
}

// The first page holds IDs 1001 to 1500, so the second request asks after 1500. Its 499 records
// are a short page and end the run with 999 records, the last call being W498.
TEST(QRZFetch, PagesOf500ThenOf499) {
  TestServer server([](const ServedRequest& req) {
    const int64_t after = AfterLogID(req);
    if (after == 0) return Reply{.body = Page(1001, 500)};
    if (after == 1500) return Reply{.body = Page(1501, 499)};
    return Reply{.body = "RESULT=FAIL&REASON=unexpected request"};
  });
  auto got = FetchQRZ("KEY-1", server.URL("/api"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->QSOs.size(), 999u);
  EXPECT_EQ(got->Cut, "");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(FormOf(reqs[0])["ACTION"], "FETCH");
  EXPECT_EQ(FormOf(reqs[0])["KEY"], "KEY-1");
  EXPECT_EQ(got->QSOs.front().Call, "W000");
  EXPECT_EQ(got->QSOs.back().Call, "W498");
}

TEST(QRZFetch, HowARunEnds) {
  // The last answer repeats so that a run which keeps asking still gets replies and shows up in
  // the request count.
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // answers in order; the last repeats
    size_t requests;
    std::optional<size_t> records;  // nullopt: an error
    std::string error_or_cut;
  };
  // "full page without newer numbers" returns IDs 1 to 500 twice: the max stays 500, and the full
  // second page sets Cut after 1000 records. "bare fail after a full page" is an error because it
  // is not the first request.
  const std::vector<Case> cases = {
      {"no log entries", {"RESULT=FAIL&REASON=No log entries found"}, 1, 0, ""},
      {"bare fail to the first request", {"RESULT=FAIL"}, 1, 0, ""},
      {"empty payload", {"RESULT=OK&COUNT=0&ADIF=  \n "}, 1, 0, ""},
      {"no log entries after a full page",
       {Page(1, 500), "RESULT=FAIL&REASON=no log entries found"},
       2,
       500,
       ""},
      {"bare fail after a full page",
       {Page(1, 500), "RESULT=FAIL"},
       2,
       std::nullopt,
       "qrz logbook: fetch rejected"},
      {"refusal midway",
       {Page(1, 500), "RESULT=AUTH&REASON=invalid api key"},
       2,
       std::nullopt,
       "qrz logbook: invalid api key"},
      {"unreadable reply", {"<html>oops</html>"}, 1, std::nullopt, "qrz logbook: fetch rejected"},
      {"full page without newer numbers",
       {Page(1, 500), Page(1, 500)},
       2,
       1000,
       "QRZ Logbook sent a full page without newer record numbers; stopped after 1000 records"},
      {"short page without numbers", {"RESULT=OK&ADIF=&lt;call:4&gt;W1AW&lt;eor&gt;"}, 1, 1, ""},
  };
  for (const Case& c : cases) {
    std::atomic<size_t> n{0};
    TestServer server([&](const ServedRequest&) {
      // n++ is atomic; min holds the index at the last answer once the list runs out.
      const size_t i = std::min(n++, c.pages.size() - 1);
      return Reply{.body = c.pages[i]};
    });
    auto got = FetchQRZ("KEY-1", server.URL("/api"));
    EXPECT_EQ(server.Requests().size(), c.requests) << c.name;
    if (!c.records) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error_or_cut) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->QSOs.size(), *c.records) << c.name;
    EXPECT_EQ(got->Cut, c.error_or_cut) << c.name;
  }
}

// Each page starts right after the requested number, so every request advances by 500. The 200th
// and last asks after 199 × 500 = 99,500; lean pages keep the 100,000 records small.
TEST(QRZFetch, StopsAt200PagesAndSaysSo) {
  TestServer server([](const ServedRequest& req) {
    const int64_t after = AfterLogID(req);
    return Reply{.body = Page(after + 1, 500, /*lean=*/true)};
  });
  auto got = FetchQRZ("KEY-1", server.URL("/api"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(server.Requests().size(), 200u);
  EXPECT_EQ(got->QSOs.size(), 100000u);
  EXPECT_EQ(got->Cut,
            "stopped after 200 pages (100000 records); the rest of the logbook was not read");
  EXPECT_EQ(AfterLogID(server.Requests().back()), 199 * 500);
}

TEST(QSLText, Helpers) {
  EXPECT_EQ(FirstLine("  one\r\ntwo", "fb"), "one");
  EXPECT_EQ(FirstLine(" \n ", "fb"), "fb");
  EXPECT_EQ(FirstLine(std::string(200, 'x'), "").size(), 160u);
  EXPECT_EQ(AfterWord("a Error: b Error: c", "Error:"), " b Error: c");
  EXPECT_EQ(AfterWord("no word", "Error:"), "no word");

  using P = std::vector<std::pair<std::string, std::string>>;
  // The second RESULT and the undecodable BAD pair are dropped, X keeps an empty value, and '+'
  // and %21 are decoded.
  EXPECT_EQ(ParseReply("RESULT=OK&RESULT=FAIL&BAD=%zz&X&REASON=a+b%21"),
            (P{{"RESULT", "OK"}, {"X", ""}, {"REASON", "a b!"}}));

  // Covers single-pass decoding, hex in either case, UTF-8 output for é, U+FFFD for &#0; and past
  // 0x10FFFF, and references left literal.
  const std::vector<std::pair<std::string, std::string>> html = {
      {"&lt;call:4&gt;W1AW&lt;eor&gt;", "<call:4>W1AW<eor>"},
      {"a &amp;amp; b", "a &amp; b"},
      {"&#60;&#x3E;&#X3c;&quot;&apos;&#39;", "<><\"''"},
      {"&#233;t&#xE9;", "\xc3\xa9t\xc3\xa9"},
      {"&#0; &#x110000;", "\xef\xbf\xbd \xef\xbf\xbd"},
      {"&unknown; & &# &lt", "&unknown; & &# &lt"},
  };
  for (const auto& [in, want] : html) EXPECT_EQ(UnescapeHTML(in), want) << in;

  // The "x" has no digits and the twenty nines do not fit int64, so both are skipped.
  EXPECT_EQ(LogIDs("<app_qrzlog_logid:3>123<APP_QRZLOG_LOGID:2>45 <App_QrzLog_LogId:1>x"
                   "<app_qrzlog_logid:20>99999999999999999999<app_qrzlog_logid:1>7"),
            (std::vector<int64_t>{123, 45, 7}));
}

}  // namespace
}  // namespace qm::qsl
