// The self-update: on the operator's request the newer build is downloaded over HTTPS, checked
// against the manifest's SHA-256 digest, unpacked beside the running build, swapped in (the
// old one kept as "<bundle>.previous" until the next start) and started; the new process then
// asks this one to make way through the takeover handshake.
//
// A build is installed as a folder named "<name>.app" that holds the executable at
// "Contents/MacOS/quillmoor", the same on every system, so that one unpack-and-swap serves
// them all. A program started from anywhere else is replaced by hand.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/log.h"

namespace qm::daemon {

inline constexpr size_t kMaxDownloadBytes = size_t{200} << 20;
// All files of an unpacked build together; a real build is a small fraction of this.
inline constexpr size_t kMaxUnpackedBytes = size_t{1} << 30;
inline constexpr std::string_view kBundleName = "Quillmoor.app";

// The operating system and processor words of this build ("linux", "amd64"), and the name of
// its artifact in the manifest ("linux-amd64.tar.gz"; "macos-arm64.tar.gz" on a Mac).
std::string PlatformOS();
std::string PlatformArch();
std::string PlatformArtifact();

// What the self-update works with; the process's own unless a test says otherwise.
struct SelfUpdateEnv {
  std::string Stem;         // the running build's stem; empty for a development build
  std::string ManifestURL;  // empty: the release service's
  std::string Artifact = PlatformArtifact();
  // The running executable's path, symbolic links resolved.
  std::function<Result<std::string>()> ExecutablePath;
  // Starts the new build without waiting for it.
  std::function<Status(const std::string& program, const std::vector<std::string>& args)> Start;
  std::vector<std::string> Args;  // this process's arguments, without the program name
  // Renames a file or folder (rename(2)); tests make it fail.
  std::function<int(const char* from, const char* to)> Rename;
  http::Options Client;  // transport settings (tests trust their own certificate)
  size_t MaxDownload = kMaxDownloadBytes;
  size_t MaxUnpacked = kMaxUnpackedBytes;
};

// The process's own environment for a self-update.
SelfUpdateEnv ProcessSelfUpdateEnv(std::string stem, std::vector<std::string> args);

// Downloads, checks, installs and starts the newer build; success means it was started.
Status DoSelfUpdate(const log::Logger& logger, const SelfUpdateEnv& env);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// The "*.app" folder that holds `exe` (walking up from its folder), or "".
std::string BundleRoot(std::string_view exe);

struct ExtractLimits {
  size_t MaxFile = kMaxDownloadBytes;
  size_t MaxTotal = kMaxUnpackedBytes;
};

// Unpacks a gzip-compressed tar archive into `folder` and gives the path of the build folder
// in it ("<folder>/Quillmoor.app"). Entries may not leave the folder: a name that does, or a
// symbolic link that points outside, fails the whole unpack. Only folders and regular files
// are written; files get at most mode 0755 (never writable by others).
Result<std::string> ExtractBundle(std::string_view archive, const std::string& folder,
                                  const ExtractLimits& limits = {});

// At start-up: removes what earlier self-updates left ("*.previous" beside the running build
// and in the executable's folder). Does nothing for a program outside a build folder.
void TidyPrevious(const log::Logger& logger, const std::string& exe);

}  // namespace qm::daemon
