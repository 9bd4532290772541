// The self-update: the manifest and the build come only over HTTPS and only when the digest
// matches; the unpack refuses hostile archives (made with Python's tarfile) and masks modes;
// the swap keeps the running build when it cannot finish; the start-up clean-up.
#include "selfupdate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/http_test_server.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// Reads the whole file as bytes. A missing file reads as an empty string, so comparisons fail
// instead of throwing.
std::string FileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates any missing parent folders first, so callers can write deep paths in a fresh temporary
// folder.
void PutFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A tiny HTTPS server on 127.0.0.1 with a certificate made by the openssl tool: each
// connection carries one GET, answered from a table of paths.
class TLSServer {
 public:
  // Makes a one-day self-signed certificate whose subject names the loopback address. The socket
  // binds port zero, so the kernel picks a free port, which getsockname then reads back.
  explicit TLSServer(const TempDir& dir) {
    std::string key = dir.File("tls-key.pem"), cert = dir.File("tls-cert.pem");
    auto made =
        process::Run("openssl",
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                     {.timeout = 30s});
    EXPECT_TRUE(made && made->Success()) << (made ? made->err : made.error().message());
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, after ctx_, fd_ and port_ are set, because the loop reads them from its own
    // thread.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // The thread is stopped and joined before the socket is closed and the context freed, since the
  // loop still uses both until it exits.
  ~TLSServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  // Adds or replaces the body for a path under the lock, because the serving thread reads the
  // table at the same time.
  void Serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Gives a copy of every requested path in arrival order, including those answered 404.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // The 50 ms poll timeout bounds how long a stop request waits. Each accepted connection serves
  // one request and is then closed.
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A five-second receive timeout keeps a silent client from stalling the handshake or the
      // read forever.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }
  // Reads until the blank line that ends the headers and ignores any request body.
  void answer(SSL* ssl) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // The path lies after the first four characters up to the next space: "GET /version.json
    // HTTP/1.1" gives "/version.json".
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::string body;
    int status = 404;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(path);
      if (auto it = bodies_.find(path); it != bodies_.end()) {
        body = it->second;
        status = 200;
      }
    }
    // Content-Length and "Connection: close" tell the client where the body ends. The reason
    // phrase is arbitrary.
    std::string out =
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
                    body.size()) +
        body;
    size_t at = 0;
    while (at < out.size()) {
      // Writes in slices of at most 64 KiB because SSL_write takes an int length, and it loops on
      // partial writes.
      int n = SSL_write(ssl, out.data() + at,
                        static_cast<int>(std::min<size_t>(out.size() - at, 1 << 16)));
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // Mutable so the const Asked can lock it. It guards both bodies_ and asked_.
  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> asked_;
  std::jthread thread_;
};

// A gzip-compressed tar archive written by Python's tarfile. Each entry: name, type ("file",
// "dir", "symlink", "hardlink"), content or link target, mode.
struct TarEntry {
  // Entries default to a regular file with mode 0644. For links, `data` holds the target.
  std::string name;
  std::string type = "file";
  std::string data = "";
  int mode = 0644;
};

// The entries travel to the script as JSON in argv[2], and the archive path is argv[1]. Every call
// writes the same file in `dir`, so a later call overwrites an earlier archive.
std::string MakeArchive(const TempDir& dir, const std::vector<TarEntry>& entries) {
  json::Json list = json::Json::array();
  for (const TarEntry& e : entries) {
    list.push_back({{"name", e.name}, {"type", e.type}, {"data", e.data}, {"mode", e.mode}});
  }
  std::string out = dir.File("build.tar.gz");
  static constexpr const char* kScript = R"(
import io, json, sys, tarfile
entries = json.loads(sys.argv[2])
with tarfile.open(sys.argv[1], "w:gz") as t:
    for e in entries:
        info = tarfile.TarInfo(e["name"])
        info.mode = e["mode"]
        data = None
        if e["type"] == "dir":
            info.type = tarfile.DIRTYPE
        elif e["type"] == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = e["data"]
        elif e["type"] == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = e["data"]
        else:
            data = e["data"].encode()
            info.size = len(data)
        t.addfile(info, io.BytesIO(data) if data is not None else None)
)";
  auto r =
      process::Run("/usr/bin/python3", {"-c", kScript, out, json::Dump(list)}, {.timeout = 30s});
  EXPECT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
  return FileText(out);
}

// The 0777 and 0666 modes check that the unpack masks them. The link inside the bundle checks that
// links are not installed.
const std::vector<TarEntry> kGoodBuild = {
    {.name = "Quillmoor.app", .type = "dir", .mode = 0777},
    {.name = "Quillmoor.app/Contents/MacOS/quillmoor", .data = "#!new build\n", .mode = 0777},
    {.name = "Quillmoor.app/Contents/Resources/notes.txt", .data = "notes", .mode = 0666},
    {.name = "Quillmoor.app/Contents/Resources/current", .type = "symlink", .data = "notes.txt"},
};

// Checks a fixed expected digest and that even empty input yields all 64 digits.
TEST(Sha256Hex, LowerCaseHex) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("").size(), 64u);
}

// Nested bundles resolve to the innermost one, relative paths stay relative, "/.app" counts even
// though the name is only the suffix, and "/app" without the dot does not.
TEST(BundleRoot, TheNearestAppFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/Quillmoor.app/Contents/MacOS/quillmoor", "/Applications/Quillmoor.app"},
      {"/opt/x/Other.app/Contents/MacOS/quillmoor", "/opt/x/Other.app"},
      {"/a/b.app/c/d.app/e/quillmoor", "/a/b.app/c/d.app"},
      {"/usr/bin/quillmoor", ""},
      {"quillmoor", ""},
      {"rel/Q.app/Contents/MacOS/quillmoor", "rel/Q.app"},
      {"/.app/quillmoor", "/.app"},
      {"/app/quillmoor", ""},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(BundleRoot(exe), want) << exe;
}

// A 0777 file becomes 0755, a 0666 file becomes 0644, and the 0777 folder becomes 0755.
TEST(ExtractBundle, UnpacksFoldersAndFilesWithSafeModes) {
  TempDir dir;
  std::string archive = MakeArchive(dir, kGoodBuild);
  fs::create_directory(dir.path() / "out");
  auto got = ExtractBundle(archive, dir.File("out"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, dir.File("out") + "/Quillmoor.app");
  fs::path exe = dir.path() / "out/Quillmoor.app/Contents/MacOS/quillmoor";
  EXPECT_EQ(FileText(exe), "#!new build\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "never writable by others";
  ASSERT_EQ(::stat((dir.path() / "out/Quillmoor.app/Contents/Resources/notes.txt").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir.path() / "out/Quillmoor.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A link inside the build is not installed.
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(dir.path() / "out/Quillmoor.app/Contents/Resources/current")));
}

// Each case gets its own temporary folder, so the check for "evil" beside "out" sees only that
// case's writes. The link cases climb above "out" or point to an absolute path.
TEST(ExtractBundle, RefusesHostileArchives) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {{{.name = "../evil", .data = "x"}}, "archive path escapes: ../evil"},
      {{{.name = "Quillmoor.app/../../evil", .data = "x"}},
       "archive path escapes: Quillmoor.app/../../evil"},
      {{{.name = "/etc/evil", .data = "x"}}, "archive path escapes: /etc/evil"},
      {{{.name = "Quillmoor.app/x", .type = "symlink", .data = "../../../etc/passwd"}},
       "archive link escapes: Quillmoor.app/x -> ../../../etc/passwd"},
      {{{.name = "Quillmoor.app/x", .type = "symlink", .data = "/etc/passwd"}},
       "archive link escapes: Quillmoor.app/x -> /etc/passwd"},
      {{{.name = "Other/readme", .data = "x"}}, "the archive held no Quillmoor.app"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string archive = MakeArchive(dir, c.entries);
    fs::create_directory(dir.path() / "out");
    auto got = ExtractBundle(archive, dir.File("out"));
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
    // Nothing was written outside the folder.
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }

  // Input that is not gzip fails on its header before any folder is made; here "out" was never
  // even created.
  TempDir dir;
  auto plain = ExtractBundle("not gzip at all", dir.File("out"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "gzip: invalid header");
}

// A hard link is left out instead of failing the unpack, even when it names a file outside the
// folder.
TEST(ExtractBundle, HardLinksAreSkipped) {
  TempDir dir;
  std::vector<TarEntry> entries = kGoodBuild;
  entries.push_back({.name = "Quillmoor.app/hard", .type = "hardlink", .data = "/etc/passwd"});
  std::string archive = MakeArchive(dir, entries);
  fs::create_directory(dir.path() / "out");
  ASSERT_TRUE(ExtractBundle(archive, dir.File("out")).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "out/Quillmoor.app/hard"));
}

// Each entry holds 3000 bytes. A 2000-byte file limit stops at the first entry. With a 5000-byte
// file limit each entry passes, but the 6000-byte total exceeds 5000. The total limit is reported
// in whole MiB, so 5000 bytes reads as 0.
TEST(ExtractBundle, SizeLimits) {
  TempDir dir;
  std::string archive =
      MakeArchive(dir, {{.name = "Quillmoor.app/a", .data = std::string(3000, 'a')},
                        {.name = "Quillmoor.app/b", .data = std::string(3000, 'b')}});
  fs::create_directory(dir.path() / "out");
  auto big_file = ExtractBundle(archive, dir.File("out"), {.MaxFile = 2000, .MaxTotal = 100000});
  ASSERT_FALSE(big_file.has_value());
  EXPECT_EQ(big_file.error().message(), "archive entry too large: Quillmoor.app/a");
  auto big_total = ExtractBundle(archive, dir.File("out"), {.MaxFile = 5000, .MaxTotal = 5000});
  ASSERT_FALSE(big_total.has_value());
  EXPECT_EQ(big_total.error().message(), "the archive unpacks to more than 0 MiB");
}

// An installed build in a temporary folder, a release service over HTTPS that offers a newer
// one, and a starter that records what it was asked to start.
struct Install {
  // Members are built in declaration order, so dir comes before the paths and the server that use
  // it.
  TempDir dir;
  fs::path bundle = dir.path() / "apps" / "Quillmoor.app";
  fs::path exe = bundle / "Contents" / "MacOS" / "quillmoor";
  TLSServer server{dir};
  std::vector<std::string> started;  // program, then arguments
  SelfUpdateEnv env;
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
  log::Logger logger{{logs}, log::Level::kDebug};

  // The served archive matches the manifest's digest and the manifest's default stem differs from
  // env.Stem, so an unchanged Install describes a valid update.
  Install() {
    PutFile(exe, "#!old build\n");
    std::string archive = MakeArchive(dir, kGoodBuild);
    server.Serve("/build.tar.gz", archive);
    ServeManifest(Sha256Hex(archive), server.URL("/build.tar.gz"));
    env.Stem = "quillmoor-1.0.0-2026-12-01-1a2b3c4";
    env.ManifestURL = server.URL("/version.json");
    env.Artifact = "linux-amd64.tar.gz";
    env.ExecutablePath = [this] { return Result<std::string>(exe.string()); };
    // Records the program and its arguments instead of spawning anything.
    env.Start = [this](const std::string& program, const std::vector<std::string>& args) {
      started = {program};
      started.insert(started.end(), args.begin(), args.end());
      return Ok();
    };
    env.Args = {"-listen", "127.0.0.1:7300"};
    // The test service's certificate is its own; the transport is still TLS.
    env.Client.insecure_skip_verify = true;
  }

  // Downloads and digests are keyed by artifact name. Passing env.Stem as `stem` makes the
  // manifest describe the running build.
  void ServeManifest(const std::string& digest, const std::string& url,
                     const std::string& stem = "quillmoor-1.0.1-2026-12-05-9f9f9f9") {
    json::OrderedJson m;
    m["version"] = "1.0.1";
    m["date"] = "2026-12-05";
    m["hash"] = "9f9f9f9";
    m["stem"] = stem;
    m["page"] = "https://example.org/release";
    m["downloads"] = {{"linux-amd64.tar.gz", url}};
    m["sha256"] = {{"linux-amd64.tar.gz", digest}};
    server.Serve("/version.json", json::Dump(m));
  }

  // True when the old executable is intact, no ".previous" bundle exists, nothing was started and
  // no update folders remain.
  bool Untouched() {
    return FileText(exe) == "#!old build\n" && !fs::exists(bundle.string() + ".previous") &&
           started.empty() && Leftovers() == 0;
  }
  // Counts entries beside the bundle whose names begin with "quillmoor-update-".
  int Leftovers() {
    int n = 0;
    for (auto& e : fs::directory_iterator(bundle.parent_path())) {
      n += e.path().filename().string().starts_with("quillmoor-update-");
    }
    return n;
  }
};

// The new build gets this process's arguments followed by "-open no". The manifest and the archive
// are each fetched once, in that order.
TEST(SelfUpdate, InstallsTheNewBuildAndStartsIt) {
  Install in;
  Status st = DoSelfUpdate(in.logger, in.env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(FileText(in.exe), "#!new build\n");
  EXPECT_EQ(FileText(in.bundle.string() + ".previous/Contents/MacOS/quillmoor"), "#!old build\n");
  EXPECT_EQ(in.Leftovers(), 0);
  EXPECT_EQ(in.started, (std::vector<std::string>{in.exe.string(), "-listen", "127.0.0.1:7300",
                                                  "-open", "no"}));
  EXPECT_EQ(in.server.Asked(), (std::vector<std::string>{"/version.json", "/build.tar.gz"}));
  EXPECT_TRUE(in.logs->Contains("self-update: downloading"));
  EXPECT_TRUE(in.logs->Contains("self-update: starting the new build; this one will make way"));

  // The next start-up clears what the update left behind.
  TidyPrevious(in.logger, in.exe.string());
  EXPECT_FALSE(fs::exists(in.bundle.string() + ".previous"));
  EXPECT_TRUE(in.logs->Contains("removed update relic"));
  EXPECT_TRUE(fs::exists(in.exe));
}

// Each case starts from a fresh Install, changes one thing and expects the error to begin with the
// given text and nothing on disk to change.
TEST(SelfUpdate, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Install&)> arrange;
    std::string error;  // the start of the error
  };
  const Case cases[] = {
      {"development build", [](Install& in) { in.env.Stem = ""; },
       "this is a development build; update it with git"},
      {"newest already",
       [](Install& in) { in.ServeManifest("00", in.server.URL("/build.tar.gz"), in.env.Stem); },
       "this is already the newest build"},
      {"no artifact", [](Install& in) { in.env.Artifact = "plan9-mips.tar.gz"; },
       "the manifest has no verified download for " + PlatformOS() + "/" + PlatformArch()},
      {"upper-case digest",
       [](Install& in) {
         // The digest of a rebuilt good archive is shown in upper case, and the update still
         // reports a mismatch.
         std::string d = Sha256Hex(MakeArchive(in.dir, kGoodBuild));
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         in.ServeManifest(d, in.server.URL("/build.tar.gz"));
       },
       "download digest mismatch: manifest "},
      {"wrong digest",
       [](Install& in) { in.ServeManifest(std::string(64, '0'), in.server.URL("/build.tar.gz")); },
       "download digest mismatch: manifest 000000000000, file "},
      {"not in a bundle",
       [](Install& in) {
         fs::path loose = in.dir.path() / "bin" / "quillmoor";
         PutFile(loose, "x");
         in.env.ExecutablePath = [loose] { return Result<std::string>(loose.string()); };
       },
       "not running from Quillmoor.app; replace the binary by hand"},
      {"unknown executable",
       [](Install& in) {
         in.env.ExecutablePath = [] { return Result<std::string>(Fail("no /proc")); };
       },
       "cannot find executable path"},
      {"hostile archive",
       [](Install& in) {
         // The digest matches, so the update reaches the unpack, which refuses the archive.
         // Untouched then shows the partial work was removed.
         std::string evil = MakeArchive(in.dir, {{.name = "../../evil", .data = "x"}});
         in.server.Serve("/evil.tar.gz", evil);
         in.ServeManifest(Sha256Hex(evil), in.server.URL("/evil.tar.gz"));
       },
       "archive path escapes: ../../evil"},
  };
  for (const Case& c : cases) {
    Install in;
    c.arrange(in);
    Status st = DoSelfUpdate(in.logger, in.env);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.error))
        << c.name << ": " << st.error().message();
    EXPECT_TRUE(in.Untouched()) << c.name;
  }
}

// One plain HTTP server serves both halves. Its empty request log proves that neither the manifest
// nor the build was fetched over plain HTTP.
TEST(SelfUpdate, OnlyOverHTTPS) {
  // A manifest from a plain HTTP address is never read.
  Install in;
  http::testing::TestServer plain([&](const http::testing::ServedRequest&) {
    return http::testing::Reply{.status = 200, .body = "{}"};
  });
  in.env.ManifestURL = plain.URL("/version.json");
  Status st = DoSelfUpdate(in.logger, in.env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("could not read the release manifest: "))
      << st.error().message();
  EXPECT_TRUE(plain.Requests().empty());

  // Nor a build from one, even when the manifest came over HTTPS.
  Install in2;
  std::string archive = MakeArchive(in2.dir, kGoodBuild);
  in2.ServeManifest(Sha256Hex(archive), plain.URL("/build.tar.gz"));
  Status st2 = DoSelfUpdate(in2.logger, in2.env);
  ASSERT_FALSE(st2);
  // A plain download address fails as a URL error before any connection is made.
  EXPECT_TRUE(Is(st2.error(), http::ErrURL)) << st2.error().message();
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_TRUE(in2.Untouched());
}

// The first rename moves the running bundle aside, the second fails as a cross-device move, and
// the third puts the running bundle back.
TEST(SelfUpdate, AFailedSwapPutsTheRunningBuildBack) {
  Install in;
  int calls = 0;
  in.env.Rename = [&](const char* from, const char* to) {
    // The running build moves aside; the new one cannot take its place.
    if (++calls == 2) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  Status st = DoSelfUpdate(in.logger, in.env);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cross-device"), std::string::npos) << st.error().message();
  // Three calls confirm the failure triggered exactly one restoring rename.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(in.Untouched());
}

// A loose executable leaves its folder's ".previous" files alone. Inside a bundle, TidyPrevious
// removes both the executable's ".previous" and the bundle's, and logs each by name.
TEST(TidyPrevious, OnlyInsideABuildFolder) {
  TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger({sink}, log::Level::kDebug);
  fs::path loose = dir.path() / "bin" / "quillmoor";
  PutFile(loose, "x");
  PutFile(dir.path() / "bin" / "keep.previous", "x");
  TidyPrevious(logger, loose.string());
  EXPECT_TRUE(fs::exists(dir.path() / "bin" / "keep.previous"));

  fs::path exe = dir.path() / "Q.app" / "Contents" / "MacOS" / "quillmoor";
  PutFile(exe, "x");
  PutFile(dir.path() / "Q.app" / "Contents" / "MacOS" / "quillmoor.previous", "old");
  PutFile(dir.path() / "Q.app.previous" / "Contents" / "MacOS" / "quillmoor", "old");
  TidyPrevious(logger, exe.string());
  EXPECT_FALSE(fs::exists(dir.path() / "Q.app" / "Contents" / "MacOS" / "quillmoor.previous"));
  EXPECT_FALSE(fs::exists(dir.path() / "Q.app.previous"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(sink->Contains("msg=\"removed update relic\" name=quillmoor.previous"));
}

}  // namespace
}  // namespace qm::daemon
