/*
 * Downloads a new build, checks it, unpacks it beside the running app bundle, swaps it in and
 * starts it. DoSelfUpdate reads the release manifest over HTTPS, goes on only when Compare accepts
 * its stem, and picks this platform's artifact URL and SHA-256 digest. It then downloads with a
 * size cap, verifies the digest, and finds the enclosing .app of the canonical executable.
 * ExtractBundle unpacks the tar.gz into a temporary folder, refusing paths and links that lead
 * outside it and counting bytes against per-file and total limits. The old bundle is renamed to
 * ".previous", the new one takes its place, and TidyPrevious removes such relics on a later start.
 */
#include "selfupdate.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/process.h"
#include "base/text.h"
#include "update/update.h"

namespace qm::daemon {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Directory part of a slash path, for example "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string Parent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Last component, or the whole string when there is no slash: "/x/Quillmoor.app" gives
// "Quillmoor.app".
std::string Base(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Creates `dir` and any missing parents inside `root` with mode 0755.
Status MakeDirs(const std::string& dir) {
  // Errors go to `ec` instead of throwing. Only `dir` itself is then chmod-ed to 0755, not parents
  // created on the way.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("mkdir {}: {}", dir, ec.message()));
  if (::chmod(dir.c_str(), 0755) != 0) return Fail(Errorf("chmod {}: {}", dir, ErrnoText(errno)));
  return Ok();
}

// Owns one libarchive read handle, freed when the reader leaves scope; Err prefixes libarchive's
// last error message with `what`.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  Error Err(std::string_view what) const {
    const char* msg = archive_error_string(a);
    return Errorf("{}: {}", what, msg != nullptr ? msg : "unknown error");
  }
};

// Writes one regular file's data from the archive, counting it against the limits.
Status WriteEntry(ArchiveReader& r, const std::string& target, mode_t mode, const std::string& name,
                  const ExtractLimits& limits, size_t& total) {
  QM_RETURN_IF_ERROR(MakeDirs(Parent(target)));
  // O_NOFOLLOW refuses a symlink at the final component, and O_TRUNC lets a later entry with the
  // same name overwrite an earlier one.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("open {}: {}", target, ErrnoText(errno)));
  // Closes the descriptor on every early return; it is set to -1 after the explicit close so the
  // descriptor is not closed twice.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  size_t written = 0;
  char buf[64 * 1024];
  for (;;) {
    // Returns bytes of the current entry only, and 0 at that entry's end.
    la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
    if (n < 0) return Fail(r.Err("tar"));
    if (n == 0) break;
    written += static_cast<size_t>(n);
    total += static_cast<size_t>(n);
    // Limits are checked after a chunk is counted but before it is written: with MaxFile of 1 MiB
    // and full 64 KiB chunks, the 17th chunk brings `written` to 1114112 and fails unwritten.
    if (written > limits.MaxFile) {
      return Fail(Errorf("archive entry too large: {}", name));
    }
    if (total > limits.MaxTotal) {
      // `>> 20` turns bytes into whole MiB, rounding down.
      return Fail(Errorf("the archive unpacks to more than {} MiB", limits.MaxTotal >> 20));
    }
    const char* p = buf;
    auto left = static_cast<size_t>(n);
    // Repeats until the whole chunk is out, since write may take fewer bytes or be interrupted by
    // a signal.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Errorf("write {}: {}", target, ErrnoText(errno)));
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // The mode asked for, not what the creation mask left of it.
  if (::fchmod(fd, mode) != 0) return Fail(Errorf("chmod {}: {}", target, ErrnoText(errno)));
  // A failing close is reported as an error, not ignored.
  int c = ::close(fd);
  closer.fd = -1;
  if (c != 0) return Fail(Errorf("close {}: {}", target, ErrnoText(errno)));
  return Ok();
}

// Expects a path already cleaned, so any way out of the folder shows as a leading ".." or "/".
bool Escapes(std::string_view cleaned) {
  return cleaned.starts_with("..") || cleaned.starts_with("/");
}

}  // namespace

std::string PlatformOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string PlatformArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

// For example macOS on arm64 gives "macos-arm64.tar.gz" and Linux on x86_64 "linux-amd64.tar.gz".
std::string PlatformArtifact() {
  std::string os = PlatformOS() == "darwin" ? "macos" : PlatformOS();
  return os + "-" + PlatformArch() + ".tar.gz";
}

// Wires the process's own executable lookup, detached start and rename; the client, manifest URL,
// artifact and size limits are not set here.
SelfUpdateEnv ProcessSelfUpdateEnv(std::string stem, std::vector<std::string> args) {
  SelfUpdateEnv env;
  env.Stem = std::move(stem);
  env.ExecutablePath = [] { return process::ExecutablePath(); };
  env.Start = [](const std::string& program, const std::vector<std::string>& a) {
    return process::StartDetached(program, a);
  };
  env.Args = std::move(args);
  env.Rename = [](const char* from, const char* to) { return ::rename(from, to); };
  return env;
}

// EVP_Digest fills 32 bytes for SHA-256, each written as two lowercase hex digits, giving 64
// characters.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Walks up from the executable's directory to the nearest component ending in ".app":
// "/A/Quillmoor.app/Contents/MacOS/quillmoor" gives "/A/Quillmoor.app". It gives "" when the walk
// reaches "/" or "." first.
std::string BundleRoot(std::string_view exe) {
  std::string dir = Parent(exe);
  for (;;) {
    std::string name = Base(dir);
    if (name.size() >= 4 && name.ends_with(".app")) return dir;
    std::string up = Parent(dir);
    if (up == dir || dir == "/" || dir == ".") return "";
    dir = up;
  }
}

Result<std::string> ExtractBundle(std::string_view archive_bytes, const std::string& folder,
                                  const ExtractLimits& limits) {
  // 0x1f 0x8b is the gzip magic, checked before libarchive is given the bytes.
  if (archive_bytes.size() < 2 || static_cast<uint8_t>(archive_bytes[0]) != 0x1f ||
      static_cast<uint8_t>(archive_bytes[1]) != 0x8b) {
    return Fail("gzip: invalid header");
  }
  ArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_memory(r.a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return Fail(r.Err("gzip"));
  }
  size_t total = 0;
  archive_entry* e = nullptr;
  int rc;
  // Any result other than ARCHIVE_OK ends the loop, and only ARCHIVE_EOF counts as a clean end.
  while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    std::string cleaned = text::CleanPath(name);
    if (Escapes(cleaned)) return Fail(Errorf("archive path escapes: {}", name));
    std::string target = cleaned == "." ? folder : folder + "/" + cleaned;
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      // Links are not installed; one that would lead outside marks the archive as hostile.
      const char* to = archive_entry_symlink(e);
      std::string dest = to != nullptr ? to : "";
      // The link target is resolved from the link's own directory, so "bin/x" pointing to
      // "../../etc" cleans to "../etc" and is rejected.
      if (dest.starts_with("/") || Escapes(text::CleanPath(Parent(cleaned) + "/" + dest))) {
        return Fail(Errorf("archive link escapes: {} -> {}", name, dest));
      }
      continue;
    }
    if (type == AE_IFDIR) {
      QM_RETURN_IF_ERROR(MakeDirs(target));
      continue;
    }
    // Hard links, devices, fifos and other kinds are skipped without error.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    // Readable by all, never writable by others, executable as the archive says.
    auto mode = static_cast<mode_t>(((archive_entry_perm(e) & 0777) | 0644) & 0755);
    QM_RETURN_IF_ERROR(WriteEntry(r, target, mode, name, limits, total));
  }
  if (rc != ARCHIVE_EOF) return Fail(r.Err("tar"));
  // The bundle must sit at the archive's top level under kBundleName.
  std::string bundle = folder + "/" + std::string(kBundleName);
  std::error_code ec;
  if (!fs::exists(bundle, ec)) return Fail(Errorf("the archive held no {}", kBundleName));
  return bundle;
}

Status DoSelfUpdate(const log::Logger& logger, const SelfUpdateEnv& env) {
  // An empty stem means the build carries no release identity to compare.
  if (env.Stem.empty()) return Fail("this is a development build; update it with git");
  // The manifest and the build it names are trusted only from the release service itself.
  http::Options manifest_client = update::ManifestClient();
  manifest_client.https_only = true;
  manifest_client.insecure_skip_verify = env.Client.insecure_skip_verify;
  auto m = update::Fetch(env.ManifestURL, manifest_client);
  if (!m) return Fail(Wrapf(m.error(), "could not read the release manifest"));
  if (!update::Compare(env.Stem, m->Stem, m->Date, m->Version, m->Hash, m->Page)) {
    return Fail("this is already the newest build");
  }
  auto url = m->Downloads.find(env.Artifact);
  auto want = m->SHA256.find(env.Artifact);
  // Both a download URL and a digest must exist and be non-empty for this artifact.
  if (url == m->Downloads.end() || url->second.empty() || want == m->SHA256.end() ||
      want->second.empty()) {
    return Fail(
        Errorf("the manifest has no verified download for {}/{}", PlatformOS(), PlatformArch()));
  }

  logger.Info("self-update: downloading", "url", url->second);
  http::Options dl = env.Client;
  dl.timeout = 300s;
  dl.follow_redirects = true;
  dl.https_only = true;
  dl.max_body = env.MaxDownload;
  QM_ASSIGN_OR_RETURN(http::Response resp, http::Client(dl).Get(url->second));
  // The client stops at max_body and flags the response instead of failing.
  if (resp.truncated) {
    return Fail(Errorf("the download is larger than {} MiB", env.MaxDownload >> 20));
  }
  std::string got = Sha256Hex(resp.body);
  if (got != want->second) {
    return Fail(Errorf("download digest mismatch: manifest {}, file {}", want->second.substr(0, 12),
                       got.substr(0, 12)));
  }

  if (!env.ExecutablePath) return Fail("cannot find executable path");
  auto exe = env.ExecutablePath();
  if (!exe || exe->empty()) return Fail("cannot find executable path");
  std::error_code ec;
  // Symlinks are resolved so the real bundle is replaced; on failure the empty path makes
  // BundleRoot return "".
  std::string resolved = fs::canonical(*exe, ec).string();
  if (ec) resolved.clear();
  std::string bundle = BundleRoot(resolved);
  if (bundle.empty()) return Fail("not running from Quillmoor.app; replace the binary by hand");

  // The temporary folder sits beside the bundle so the renames below stay on one filesystem, where
  // rename works.
  std::string tmpl = Parent(bundle) + "/quillmoor-update-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("mkdtemp {}: {}", tmpl, ErrnoText(errno)));
  }
  const std::string tmp = tmpl;
  // Cleanup errors land in `ec` and are not reported.
  auto drop_tmp = [&] { fs::remove_all(tmp, ec); };
  auto fresh =
      ExtractBundle(resp.body, tmp, {.MaxFile = env.MaxDownload, .MaxTotal = env.MaxUnpacked});
  if (!fresh) {
    drop_tmp();
    return Fail(fresh.error());
  }

  // The injected Rename is used when set; otherwise the plain system call.
  auto rename = [&](const std::string& from, const std::string& to) {
    return env.Rename ? env.Rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  };
  const std::string previous = bundle + ".previous";
  // A leftover ".previous" is cleared first, since a directory cannot be renamed onto a non-empty
  // one.
  fs::remove_all(previous, ec);
  if (rename(bundle, previous) != 0) {
    Error err = Errorf("rename {} {}: {}", bundle, previous, ErrnoText(errno));
    drop_tmp();
    return Fail(err);
  }
  if (rename(*fresh, bundle) != 0) {
    Error err = Errorf("rename {} {}: {}", *fresh, bundle, ErrnoText(errno));
    // The running build goes back where it was.
    if (rename(previous, bundle) != 0) {
      logger.Error("self-update: could not put the running build back", "err", ErrnoText(errno),
                   "path", previous);
    }
    drop_tmp();
    return Fail(err);
  }
  // The fresh bundle has moved out by now, so this removes only the emptied temporary folder.
  drop_tmp();

  logger.Info("self-update: starting the new build; this one will make way");
  std::vector<std::string> args = env.Args;
  // The new build is started with "-open no" added after the caller's arguments.
  args.push_back("-open");
  args.push_back("no");
  std::string program = bundle + "/Contents/MacOS/quillmoor";
  if (Status st = env.Start(program, args); !st) {
    return Fail(Wrapf(st.error(), "the new build did not start"));
  }
  return Ok();
}

// Removes the bundle's ".previous" and any entry ending in ".previous" in the executable's
// directory.
void TidyPrevious(const log::Logger& logger, const std::string& exe) {
  std::string bundle = BundleRoot(exe);
  if (bundle.empty()) return;  // no self-update ever ran from here
  std::error_code ec;
  auto remove = [&](const fs::path& p) {
    fs::remove_all(p, ec);
    // Logged only when removal reported no error; `ec` is shared across calls.
    if (!ec) logger.Debug("removed update relic", "name", p.filename().string());
  };
  if (fs::exists(bundle + ".previous", ec)) remove(bundle + ".previous");
  fs::directory_iterator it(Parent(exe), ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().filename().string().ends_with(".previous")) remove(entry.path());
  }
}

}  // namespace qm::daemon
