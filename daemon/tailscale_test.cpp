#include "tailscale.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in for the Tailscale client: a shell script with `body`, which also records its
// arguments in "args.txt" beside it.
std::string FakeTailscale(const testing::TempDir& dir, const std::string& body) {
  fs::path script = dir.path() / "tailscale";
  std::ofstream out(script);
  out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n" << body << "\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return script.string();
}

TEST(TailscaleStatus, WhatTheClientSaysBecomesASentence) {
  struct Case {
    std::string name;
    std::string body;  // "" : no client at all
    TailscaleStatus want;
  } cases[] = {
      {"not installed",
       "",
       {false, false, "", "Tailscale is not installed, or not where this looked for it."}},
      {"not responding",
       "exit 1",
       {true, false, "", "Tailscale is installed but not responding. Start it and sign in."}},
      {"unreadable", "echo 'not json'", {true, false, "", "Could not read Tailscale's status."}},
      {"wrong member type",
       R"(echo '{"BackendState": 3}')",
       {true, false, "", "Could not read Tailscale's status."}},
      {"stopped",
       R"(echo '{"BackendState":"Stopped","Self":{"DNSName":"shack.tail1a2b.ts.net.","Online":false}}')",
       {true, false, "shack.tail1a2b.ts.net", "Tailscale is stopped. Start it and sign in."}},
      {"needs login",
       R"(echo '{"BackendState":"NeedsLogin"}')",
       {true, false, "", "Tailscale is needslogin. Start it and sign in."}},
      {"running without a name",
       R"(echo '{"BackendState":"Running","Self":{"DNSName":"","Online":true}}')",
       {true, true, "",
        "Tailscale is running but this machine has no name yet. Enable MagicDNS in the admin "
        "console."}},
      {"running",
       R"(echo '{"BackendState":"Running","Self":{"DNSName":"shack.tail1a2b.ts.net.","Online":true},"Peer":{}}')",
       {true, true, "shack.tail1a2b.ts.net", ""}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::string bin = c.body.empty() ? "" : FakeTailscale(dir, c.body);
    TailscaleStatus got = TailscaleStatusOf(bin);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Detail;
    if (!bin.empty()) {
      EXPECT_EQ(Slurp(dir.path() / "args.txt"), "status\n--json\n") << c.name;
    }
  }
  json::Json j = TailscaleStatus{true, true, "a.ts.net", ""};
  EXPECT_EQ(json::Dump(j), R"({"detail":"","dnsName":"a.ts.net","installed":true,"running":true})");
}

TEST(TailscaleBinary, SearchPathFirstThenTheKnownPlaces) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  std::string file = FakeTailscale(dir, "exit 0");
  auto none = [](const std::string&) -> Result<std::string> { return Fail("not found"); };
  auto found = [](const std::string&) -> Result<std::string> {
    return std::string("/on/path/tailscale");
  };
  EXPECT_EQ(TailscaleBinary(found, {file}), "/on/path/tailscale");
  EXPECT_EQ(TailscaleBinary(
                none, {(dir.path() / "missing").string(), (dir.path() / "folder").string(), file}),
            file);
  EXPECT_EQ(TailscaleBinary(none, {(dir.path() / "folder").string()}), "");
}

TEST(TailscaleCert, IssuesIntoAPrivateFolder) {
  testing::TempDir dir;
  std::string bin = FakeTailscale(dir, R"(echo cert > "$3"; echo key > "$5"; echo done)");
  std::string folder = (dir.path() / "certs").string();
  auto files = TailscaleCert(bin, folder, "shack.tail1a2b.ts.net");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_EQ(files->cert, folder + "/shack.tail1a2b.ts.net.crt");
  EXPECT_EQ(files->key, folder + "/shack.tail1a2b.ts.net.key");
  EXPECT_EQ(Slurp(dir.path() / "args.txt"), "cert\n--cert-file\n" + files->cert + "\n--key-file\n" +
                                                files->key + "\nshack.tail1a2b.ts.net\n");
  EXPECT_EQ(Slurp(files->cert), "cert\n");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TailscaleCert, FailuresReadAsSentences) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"https off", "echo 'Error: your Tailnet has HTTPS is not enabled'; exit 1",
       "HTTPS certificates are not enabled for this tailnet. Turn on HTTPS in the Tailscale admin "
       "console under DNS, then try again."},
      {"https off, other words", "echo 'see https://login.tailscale.com/f/enablehttps' >&2; exit 1",
       "HTTPS certificates are not enabled for this tailnet. Turn on HTTPS in the Tailscale admin "
       "console under DNS, then try again."},
      {"permissions", "echo 'Access denied: cert access denied' >&2; exit 1",
       "Tailscale refused for permissions. On Windows, run Quillmoor as administrator once to "
       "issue the certificate."},
      {"other output", "echo '  rate limited, try later  '; exit 2", "rate limited, try later"},
      {"no output", "exit 3", "exit status 3"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::string bin = FakeTailscale(dir, c.body);
    auto files = TailscaleCert(bin, (dir.path() / "certs").string(), "a.ts.net");
    ASSERT_FALSE(files.has_value()) << c.name;
    EXPECT_EQ(files.error().message(), c.want) << c.name;
  }
}

TEST(TailscaleCert, ANameThatIsNoHostNameNeverBecomesAPath) {
  testing::TempDir dir;
  std::string bin = FakeTailscale(dir, "exit 0");
  std::string folder = (dir.path() / "certs").string();
  EXPECT_EQ(TailscaleCert("", folder, "a.ts.net").error().message(), "Tailscale is not installed");
  EXPECT_EQ(TailscaleCert(bin, folder, "").error().message(),
            "no tailnet name to issue a certificate for");
  for (std::string name : {"../../etc/evil", "a/b.ts.net", "..", "a..ts.net", ".ts.net",
                           "-a.ts.net", "a b.ts.net", "a.ts.net/", "x\\y.ts.net"}) {
    auto files = TailscaleCert(bin, folder, name);
    ASSERT_FALSE(files.has_value()) << name;
    EXPECT_NE(files.error().message().find("not a host name"), std::string::npos) << name;
  }
  // Refused before anything ran or was made.
  EXPECT_FALSE(fs::exists(dir.path() / "args.txt"));
  EXPECT_FALSE(fs::exists(folder));
  for (std::string name : {"shack.tail1a2b.ts.net", "a", "x-1.y.ts.net"}) {
    EXPECT_TRUE(UsableTailscaleName(name)) << name;
  }
}

}  // namespace
}  // namespace qm::daemon
