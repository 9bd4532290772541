#include "base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/http_test_server.h"
#include "base/text.h"
#include "testing/net.h"
#include "testing/wait.h"

namespace qm::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::ServedRequest;
using testing::TestServer;
using namespace std::chrono_literals;

Reply Echo(const ServedRequest& req) {
  Reply r;
  r.status = 201;
  r.headers = {{"X-Seen-Method", req.method}, {"X-Seen-Target", req.target}};
  r.body = req.body;
  return r;
}

TEST(HttpClientTest, GetAndPostRoundTripWithHeaders) {
  TestServer server(Echo);
  Client client;

  Request get;
  get.url = server.URL("/report?qso_query=1");
  get.headers = {{"X-Quillmoor-Instance", "tok123"}};
  auto got = client.Do(get);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->StatusLine(), "201 Created");
  EXPECT_EQ(got->Header("x-seen-method"), "GET");
  EXPECT_EQ(got->Header("X-Seen-Target"), "/report?qso_query=1");
  EXPECT_EQ(got->body, "");
  EXPECT_FALSE(got->truncated);

  auto posted = client.Post(server.URL("/api/shutdown"), "application/json", "{}");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->Header("X-Seen-Method"), "POST");
  EXPECT_EQ(posted->body, "{}");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("X-Quillmoor-Instance"), "tok123");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quillmoor");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Content-Length"), "2");
  EXPECT_EQ(reqs[1].Header("Expect"), std::nullopt);
}

TEST(HttpClientTest, OtherMethodsAndBinaryBodies) {
  TestServer server(Echo);
  Client client;
  std::string binary("a\0b\r\n\xff", 6);
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"PUT", binary}, Case{"DELETE", ""}, Case{"PATCH", "x"}}) {
    Request r;
    r.method = c.method;
    r.url = server.URL("/thing");
    r.body = c.body;
    auto resp = client.Do(r);
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().message();
    EXPECT_EQ(resp->Header("X-Seen-Method"), c.method);
    EXPECT_EQ(resp->body, c.body) << c.method;
  }
}

TEST(HttpClientTest, FormBodyArrivesSortedAndEscaped) {
  TestServer server(Echo);
  Form form{{"password", "p&ss=w rd"}, {"login", "n0call"}, {"qso_qsl", "yes"}};
  form.Add("login", "second");
  EXPECT_EQ(form.Encode(), "login=n0call&login=second&password=p%26ss%3Dw+rd&qso_qsl=yes");
  form.Set("login", "k1abc");
  EXPECT_EQ(form.Encode(), "login=k1abc&password=p%26ss%3Dw+rd&qso_qsl=yes");

  auto resp = Client().Post(server.URL("/api"), std::string(kFormContentType), form.Encode());
  ASSERT_TRUE(resp) << resp.error().message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  auto parsed = text::ParseQuery(reqs[0].body);
  ASSERT_TRUE(parsed);
  using KV = std::pair<std::string, std::string>;
  EXPECT_THAT(*parsed, ::testing::ElementsAre(KV{"login", "k1abc"}, KV{"password", "p&ss=w rd"},
                                              KV{"qso_qsl", "yes"}));
}

TEST(HttpClientTest, MultipartBodyHasFieldsAndFileInOrder) {
  Multipart fixed("XyZ");
  fixed.AddField("EQSL_USER", "n0call");
  fixed.AddFile("Filename", "quillmoor.adi", "Quillmoor upload\n<eoh>\n<call:4>K1AB<eor>\n");
  EXPECT_EQ(fixed.ContentType(), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(fixed.Body(),
            "--XyZ\r\nContent-Disposition: form-data; name=\"EQSL_USER\"\r\n\r\nn0call\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"Filename\"; "
            "filename=\"quillmoor.adi\"\r\nContent-Type: application/octet-stream\r\n\r\n"
            "Quillmoor upload\n<eoh>\n<call:4>K1AB<eor>\n\r\n--XyZ--\r\n");

  // Fresh boundaries differ; a name with a quote cannot end its parameter early.
  Multipart a, b;
  EXPECT_NE(a.Boundary(), b.Boundary());
  EXPECT_EQ(a.Boundary().size(), 60u);
  a.AddField("EQSL_USER", "n0call");
  a.AddField("EQSL_PSWD", "se\"cret");
  a.AddFile("na\"me", "quillmoor.adi", "record\n");
  EXPECT_THAT(a.Body(), HasSubstr("name=\"na\\\"me\""));

  TestServer server(Echo);
  auto resp = Client().Post(server.URL("/qslcard/ImportADIF.cfm"), a.ContentType(), a.Body());
  ASSERT_TRUE(resp) << resp.error().message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "multipart/form-data; boundary=" + a.Boundary());
  EXPECT_EQ(reqs[0].body, a.Body());
  // The parts as a reader splits them: three parts between the delimiters, then the close.
  auto pieces = text::Split(reqs[0].body, "--" + a.Boundary());
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[2],
            "\r\nContent-Disposition: form-data; name=\"EQSL_PSWD\"\r\n\r\nse\"cret\r\n");
  EXPECT_EQ(pieces[4], "--\r\n");
}

TEST(HttpClientTest, BodyIsCutAtTheCap) {
  std::string big(300000, 'x');
  big[0] = 'A';
  TestServer server([&](const ServedRequest&) { return Reply{200, {}, big}; });

  Client client(Options{.max_body = 1000});
  auto capped = client.Get(server.URL());
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(capped->status, 200);
  EXPECT_EQ(capped->body, big.substr(0, 1000));
  EXPECT_TRUE(capped->truncated);

  // The request's own cap wins over the client's; a body that fits exactly is whole.
  Request exact;
  exact.url = server.URL();
  exact.max_body = big.size();
  auto whole = client.Do(exact);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_FALSE(whole->truncated);
}

TEST(HttpClientTest, TotalTimeLimitCoversAStalledServer) {
  for (bool headers_first : {false, true}) {
    TestServer server([&](const ServedRequest&) {
      Reply r;
      r.body = "never";
      r.stall = !headers_first;
      r.stall_before_body = headers_first;
      return r;
    });
    Client client(Options{.timeout = 300ms});
    auto start = std::chrono::steady_clock::now();
    auto resp = client.Get(server.URL("/slow?key=SECRETKEY"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), ErrURL));
    EXPECT_TRUE(Is(resp.error(), ErrTimeout)) << resp.error().message();
    EXPECT_THAT(resp.error().message(), Not(HasSubstr("SECRETKEY")));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(HttpClientTest, StopTokenCancelsPromptly) {
  TestServer server([](const ServedRequest&) { return Reply{.stall = true}; });
  Client client(Options{.timeout = std::chrono::seconds(60)});
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::jthread canceller([&] {
    // Cancel only once the request is waiting on the server.
    if (!qm::testing::Eventually([&] { return !server.Requests().empty(); }, 20s)) {
      ADD_FAILURE() << "the request never reached the server";
    }
    std::this_thread::sleep_for(20ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto resp = client.Get(server.URL(), stop.get_token());
  // Counted from the stop, not from the start: reaching the server is not what is measured,
  // and a loaded machine can take most of a second for that alone.
  auto took = std::chrono::steady_clock::now() - stopped_at.load();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_TRUE(Is(resp.error(), ErrURL));
  EXPECT_EQ(resp.error().message(), "Get: context canceled");
  EXPECT_LT(took, 900ms);  // well inside the library's one-second progress interval

  // Already stopped: nothing is sent.
  auto none = client.Get(server.URL("/second"), stop.get_token());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClientTest, FollowsRedirectsUnlessTold) {
  TestServer server([](const ServedRequest& req) {
    if (req.target == "/old") return Reply{302, {{"Location", "/new?x=1"}}, "moved"};
    if (req.target == "/loop") return Reply{302, {{"Location", "/loop"}}, ""};
    return Reply{200, {{"X-Final", "yes"}}, "here " + req.method};
  });
  auto followed = Client().Get(server.URL("/old"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here GET");
  EXPECT_EQ(followed->Header("X-Final"), "yes");
  EXPECT_EQ(followed->Header("Location"), std::nullopt);  // only the final response's headers

  // A POST answered with 302 goes on as a GET, as browsers do.
  auto posted = Client().Post(server.URL("/old"), "text/plain", "body");
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->body, "here GET");

  auto kept = Client(Options{.follow_redirects = false}).Get(server.URL("/old"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->Header("Location"), "/new?x=1");
  EXPECT_EQ(kept->body, "moved");

  auto looped = Client(Options{.max_redirects = 3}).Get(server.URL("/loop"));
  ASSERT_FALSE(looped);
  EXPECT_TRUE(Is(looped.error(), ErrURL));
}

TEST(HttpClientTest, HTTPSOnlyRefusesPlainHTTPBeforeSending) {
  TestServer server([](const ServedRequest&) { return Reply{200, {}, "here"}; });
  auto refused = Client(Options{.https_only = true}).Get(server.URL("/manifest"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrURL)) << refused.error().message();
  EXPECT_TRUE(server.Requests().empty());
  // The same client without the switch reaches it.
  EXPECT_EQ(Client().Get(server.URL("/manifest"))->body, "here");
}

TEST(HttpClientTest, FailureTextNeverCarriesTheAddress) {
  std::string url = "http://n0call:hunter22@127.0.0.1:" + std::to_string(qm::testing::FreePort()) +
                    "/lotwuser/lotwreport.adi?login=n0call&password=s3cr3tpass&qso_query=1";
  auto resp = Client().Get(url);
  ASSERT_FALSE(resp);
  const Error& err = resp.error();
  std::string text = err.message();
  EXPECT_TRUE(Is(err, ErrURL));
  EXPECT_THAT(text, ::testing::StartsWith("Get: "));
  for (std::string_view secret :
       {std::string_view(url), std::string_view("s3cr3tpass"), std::string_view("hunter22"),
        std::string_view("lotwreport"), std::string_view("password=")}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }

  // What a service client builds from it: prefix, operation word and the cause.
  Error wrapped = Wrapf(err, "outer");
  Error rewritten = WithoutURL("lotw", wrapped);
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(rewritten.message(), "lotw: Get failed: " + err.cause()->message());
  EXPECT_FALSE(Is(rewritten, ErrURL));
  // Anything else comes back unchanged.
  EXPECT_EQ(WithoutURL("qrz", Error("qrz: unreadable reply")).message(), "qrz: unreadable reply");

  // The library's detail text is dropped for its generic one when it quotes any part of the
  // address (here a query value that happens to equal the host).
  auto quoted = Client().Get("http://127.0.0.1:" + std::to_string(qm::testing::FreePort()) +
                             "/?key=127.0.0.1");
  ASSERT_FALSE(quoted);
  ASSERT_NE(quoted.error().cause(), nullptr);
  EXPECT_EQ(quoted.error().cause()->message(), "Couldn't connect to server");

  // A request that cannot even be built says so without the address either.
  auto bad = Client().Get("http://127.0.0.1/a b?password=s3cr3tpass");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("s3cr3tpass")));
}

TEST(HttpClientTest, RefusesRequestsThatCouldSmuggleHeadersOrSchemes) {
  TestServer server(Echo);
  Request split;
  split.url = server.URL();
  split.headers = {{"X-Token", "a\r\nX-Injected: 1"}};
  EXPECT_FALSE(Client().Do(split));
  Request bad_name;
  bad_name.url = server.URL();
  bad_name.headers = {{"X Token", "a"}};
  EXPECT_FALSE(Client().Do(bad_name));
  Request bad_method;
  bad_method.method = "GET /x";
  bad_method.url = server.URL();
  EXPECT_FALSE(Client().Do(bad_method));
  EXPECT_TRUE(server.Requests().empty());

  auto file = Client().Get("file:///etc/passwd");
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrURL));
  // A redirect to another scheme is not followed either.
  TestServer redirector([](const ServedRequest&) {
    return Reply{302, {{"Location", "file:///etc/passwd"}}, ""};
  });
  auto redirected = Client().Get(redirector.URL());
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(Is(redirected.error(), ErrURL));
}

TEST(HttpClientTest, LoopbackNeverGoesThroughAProxy) {
  TestServer server(Echo);
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(qm::testing::FreePort());
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  std::vector<Env> saved;
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("http_proxy", dead_proxy.c_str(), 1);
  setenv("HTTPS_PROXY", dead_proxy.c_str(), 1);
  setenv("NO_PROXY", "example.invalid", 1);
  unsetenv("no_proxy");
  auto resp = Client().Post(server.URL("/local"), "text/plain", "direct");
  for (const auto& e : saved) {
    if (e.old) {
      setenv(e.name, e.old->c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "direct");
}

TEST(HttpClientTest, OperationWordsAndStatusTexts) {
  EXPECT_EQ(OperationWord("GET"), "Get");
  EXPECT_EQ(OperationWord("POST"), "Post");
  EXPECT_EQ(OperationWord("delete"), "Delete");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(299), "");
  Response r;
  r.status = 400;
  EXPECT_EQ(r.StatusLine(), "400 Bad Request");
  r.reason = "Nope";
  EXPECT_EQ(r.StatusLine(), "400 Nope");
  r.status = 299;
  r.reason.clear();
  EXPECT_EQ(r.StatusLine(), "299");
}

TEST(HttpClientTest, ConcurrentRequestsShareNothing) {
  TestServer server(Echo);
  Client client;
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto resp = client.Post(server.URL("/n"), "text/plain", std::to_string(i));
      if (resp && resp->body == std::to_string(i)) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace qm::http
