// Helpers for the web server's tests: a server over an in-memory store with access control on a
// fake clock, and requests sent straight through its handler.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "base/clock.h"
#include "base/log.h"
#include "server/assets.h"
#include "server/server.h"
#include "state/session.h"
#include "store/store.h"

namespace qm::server::testing {

// The small client bundle in testdata/server/webclient, names beginning with "dist/".
std::span<const EmbeddedFile> TestBundle();

struct HarnessOptions {
  bool with_store = true;
  Duration login_delay = Duration::zero();
  // Access control on the system clock instead of the fake one (for the real login delay).
  bool real_clock = false;
  auth::RandomSource random = nullptr;
  // Changes the server options before the server is built.
  std::function<void(Options&)> configure = nullptr;
  bool with_bundle = true;
  // The database file; empty: a private in-memory database.
  std::string db_path = {};
  // Changes the radio session's configuration before the session is built.
  std::function<void(state::Config&)> configure_session = nullptr;
};

class Harness {
 public:
  explicit Harness(HarnessOptions o = {}) {
    logs = std::make_shared<log::MemorySink>();
    logger = log::Logger({logs}, log::Level::kDebug);
    if (o.with_store) {
      auto s = store::Open(o.db_path.empty() ? ":memory:" : o.db_path);
      EXPECT_TRUE(s.has_value());
      db = std::move(*s);
      adapter = std::make_unique<auth::StoreAdapter<store::Store>>(*db);
      auto a = auth::New(*adapter, auth::Options{.clock = o.real_clock ? &SystemClock() : &clock,
                                                 .delay = o.login_delay,
                                                 .random = o.random});
      EXPECT_TRUE(a.has_value());
      access = *a;
    }
    Options opts;
    opts.Logger = logger;
    opts.Store = db.get();
    opts.Auth = access;
    opts.Version = "1.0.0+abcdef0";
    if (o.configure) o.configure(opts);
    FileTree tree = o.with_bundle ? FileTree(TestBundle()).Sub("dist") : FileTree();
    state::Config sc;
    sc.Store = db.get();
    sc.Logger = logger;
    sc.MyCall = "N0CALL";
    if (o.configure_session) o.configure_session(sc);
    session = state::NewSession(nullptr, sc);
    srv = NewServer(session.get(), std::move(tree), std::move(opts));
    handler = srv->Handler();
  }

  // Sends a request through the whole chain. Mutating requests get a JSON content type unless
  // the headers name one (pass {"Content-Type", ""} for none).
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    bool has_type = false;
    for (auto& [k, v] : headers) has_type |= k == "Content-Type";
    if (!has_type && method != "GET" && method != "HEAD") {
      headers.emplace_back("Content-Type", "application/json");
    }
    std::erase_if(headers,
                  [](auto& kv) { return kv.first == "Content-Type" && kv.second.empty(); });
    Request r = MakeRequest(method, target, body, std::move(headers));
    Response w;
    handler(r, w);
    return w;
  }

  // The same with the session cookie.
  Response DoAuthed(const std::string& token, const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return Do(method, target, body, {{"Cookie", std::string(auth::kCookieName) + "=" + token}});
  }

  // Sets the password through the API (none set yet).
  void SetPassword(const std::string& pw) {
    Response w = Do("POST", "/api/password", R"({"current":"","next":")" + pw + R"("})");
    ASSERT_EQ(w.status, 200) << w.body;
  }

  // Logs in and gives the session token from the cookie.
  std::string Login(const std::string& pw) {
    Response w = Do("POST", "/api/login", R"({"password":")" + pw + R"("})");
    EXPECT_EQ(w.status, 200) << w.body;
    std::string cookie = w.header.Get("Set-Cookie");
    std::string prefix = std::string(auth::kCookieName) + "=";
    if (!cookie.starts_with(prefix)) return "";
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }

  FakeClock clock;
  std::shared_ptr<log::MemorySink> logs;
  log::Logger logger;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<auth::StoreAdapter<store::Store>> adapter;
  std::shared_ptr<auth::Auth> access;
  std::unique_ptr<state::Session> session;  // never run: a snapshot without a radio
  std::shared_ptr<Server> srv;
  HandlerFunc handler;
};

}  // namespace qm::server::testing
