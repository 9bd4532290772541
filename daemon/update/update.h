// The update check: the running build's stem against the release manifest that the release
// service publishes, and the decision whether the published build is newer.
//
// A build stem reads "quillmoor-1.0.0-2026-12-01-1a2b3c4": product, version, build date and
// source revision. A development build has none and never looks for updates.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace qm::update {

// The release service's manifest.
inline constexpr std::string_view kManifestURL = "https://releases.quillmoor.net/version.json";
// Manifests are small; anything past this is cut and then fails to parse.
inline constexpr size_t kManifestCap = 64 * 1024;

struct Manifest {
  std::string Version;
  std::string Date;
  std::string Hash;
  std::string Stem;
  std::string Page;
  std::map<std::string, std::string> Downloads;  // artifact name to address
  std::map<std::string, std::string> SHA256;     // artifact name to lower-case hex digest
};
// Reads a manifest: a JSON object whose keys above are text (absent ones stay empty).
Result<Manifest> ParseManifest(std::string_view text);

// A newer published build.
struct Available {
  std::string Version;
  std::string Date;
  std::string Hash;
  std::string Page;
  bool operator==(const Available&) const = default;
};

// The client a manifest fetch uses: 15 s in all, redirects followed, the body cut at 64 KiB.
http::Options ManifestClient();

// GETs and parses the manifest at `url` (the release service's when empty) with `client`.
// A stop ends the request at once.
Result<Manifest> Fetch(std::string url, const http::Options& client = ManifestClient(),
                       std::stop_token stop = {});

// The update check: nothing without a request for a build whose stem does not begin with
// "quillmoor-"; otherwise the manifest's build when it is newer.
Result<std::optional<Available>> Check(std::string_view own_stem, std::string url = "",
                                       const http::Options& client = ManifestClient(),
                                       std::stop_token stop = {});

// Whether the manifest's build is newer than the own stem's: another stem, another revision,
// and a build date no earlier than the own one.
std::optional<Available> Compare(std::string_view own_stem, std::string_view their_stem,
                                 std::string_view their_date, std::string_view their_version,
                                 std::string_view their_hash, std::string_view page);

}  // namespace qm::update
