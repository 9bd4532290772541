#include <gtest/gtest.h>

#include "server/server.h"
#include "server/testutil.h"

namespace qm::server {
namespace {

using testing::Harness;
using testing::HarnessOptions;

TEST(HostAllowed, Table) {
  struct Case {
    std::string host;
    std::vector<std::string> extra;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:7300", {}, true},
      {"192.168.1.20", {}, true},
      {"[::1]:7300", {}, true},
      {"[fe80::1%eth0]:7300", {}, true},
      {"localhost", {}, true},
      {"LocalHost:7300", {}, true},
      {"localhost.", {}, true},
      {"localhost.:7300", {}, true},
      {"", {}, false},
      {":7300", {}, false},
      {"shack:7300", {}, false},
      {"shack:7300", {"shack"}, true},
      {"SHACK.example.org", {"shack.example.org."}, true},
      {"radio.home.arpa:7300", {".home.arpa"}, true},
      {"a.b.home.arpa", {".home.arpa"}, true},
      {"home.arpa", {".home.arpa"}, false},
      {"evilhome.arpa", {".home.arpa"}, false},
      {"evil.example", {"", "."}, false},
      // A bracketed address without a port is no address literal.
      {"[::1]", {}, false},
      {"[::1]", {"[::1]"}, true},
      // Not a dotted quad the address parser takes: a name like any other.
      {"192.168.001.20", {}, false},
      {"1.2.3", {}, false},
      {"1.2.3.4.5", {}, false},
      {"256.1.1.1", {}, false},
      {"rebind.attacker.example:7300", {"shack"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, c.extra), c.want) << c.host;
  }
}

TEST(IsMutating, Table) {
  struct Case {
    const char* method;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"GET", "/api/state", false}, {"HEAD", "/api/state", false}, {"OPTIONS", "/api/log", false},
      {"POST", "/api/login", true}, {"PUT", "/api/trainer", true}, {"DELETE", "/api/log", true},
      {"POST", "/spectate", false}, {"POST", "/api", false},       {"PATCH", "/api/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMutating(MakeRequest(c.method, c.target)), c.want) << c.method << " " << c.target;
  }
}

TEST(Guard, RefusesUnknownHostWithPlainText) {
  Harness h;
  Response w = h.Do("GET", "/api/health", "", {{"Host", "shack:7300"}});
  EXPECT_EQ(w.status, 421);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "host not allowed; reach Quillmoor by IP address or a configured name\n");

  // The client's pages are guarded the same way.
  EXPECT_EQ(h.Do("GET", "/", "", {{"Host", "shack"}}).status, 421);
}

TEST(Guard, AllowedHostsAndDevSwitch) {
  Harness listed({.configure = [](Options& o) { o.AllowedHosts = {"shack", ".home.arpa"}; }});
  EXPECT_EQ(listed.Do("GET", "/api/health", "", {{"Host", "shack:7300"}}).status, 200);
  EXPECT_EQ(listed.Do("GET", "/api/health", "", {{"Host", "x.home.arpa"}}).status, 200);
  EXPECT_EQ(listed.Do("GET", "/api/health", "", {{"Host", "home.arpa"}}).status, 421);

  Harness dev({.configure = [](Options& o) { o.Dev = true; }});
  EXPECT_EQ(dev.Do("GET", "/api/health", "", {{"Host", "anything.example"}}).status, 200);
  // The JSON rule is off too.
  EXPECT_EQ(dev.Do("POST", "/api/health", "", {{"Content-Type", "text/plain"}}).status, 200);
}

TEST(Guard, MutatingRequestNeedsJSONBeforeLogin) {
  Harness h;
  h.SetPassword("secret1");
  // No content type: refused by the guard before the access gate is asked.
  Response w = h.Do("POST", "/api/logout", "", {{"Content-Type", ""}});
  EXPECT_EQ(w.status, 415);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "expected application/json\n");

  EXPECT_EQ(h.Do("POST", "/api/logout", "", {{"Content-Type", "text/plain"}}).status, 415);
  EXPECT_EQ(h.Do("POST", "/api/logout", "", {{"Content-Type", "Application/JSON"}}).status, 415);
  // A JSON type with parameters passes the guard and meets the gate.
  EXPECT_EQ(
      h.Do("POST", "/api/logout", "", {{"Content-Type", "application/json; charset=utf-8"}}).status,
      401);
  // A GET never needs a body type, and paths outside the API are never mutating.
  EXPECT_EQ(h.Do("GET", "/api/auth").status, 200);
  Response page = h.Do("POST", "/spectate", "", {{"Content-Type", ""}});
  EXPECT_EQ(page.status, 405);
  EXPECT_EQ(page.body, "method not allowed\n");
}

}  // namespace
}  // namespace qm::server
