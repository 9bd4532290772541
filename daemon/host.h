// The process host: the program's life from the command line to the exit status. It sets up
// logging, opens the station store, builds access control and the radio session with its dial
// operation, starts the session and the web server, prints the banner and waits for the stop
// signal; then it takes everything down in a fixed order within fixed time limits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "base/error.h"
#include "base/log.h"
#include "options.h"
#include "rigctld/server.h"
#include "server/assets.h"
#include "server/server.h"
#include "state/session.h"
#include "store/config.h"
#include "store/store.h"
#include "transport/transport.h"

namespace qm::daemon {

// The release number, "+" and the seven hexadecimal digits of the source revision the build
// came from: "1.0.0+1a2b3c4" (see buildinfo.h).
std::string Version();
// The build stem of a published build; empty for a development build (which cannot update
// itself).
std::string BuildStem();

// The whole life of the process for parsed options: returns the process's result (an error
// means exit status 1). `bundle` holds the web client's files (names beginning "dist/").
Status Run(const Options& opts, std::span<const server::EmbeddedFile> bundle);

// main(): parses the command line, runs, prints "quillmoor: <error>" and gives the exit status.
int Main(int argc, char** argv, std::span<const server::EmbeddedFile> bundle);

// Where the station store lives: `given` (-db), or "quillmoor.db" in the application folder.
// None, with a warning logged, when there is no user configuration folder or it cannot be made:
// the process then runs without a store.
std::optional<std::string> StorePath(const std::string& given, const log::Logger& logger,
                                     const Getenv& getenv = ProcessGetenv);
// Opens the station store at `path`.
Result<std::unique_ptr<store::Store>> OpenStoreAt(const std::string& path,
                                                  const log::Logger& logger);
// The station store at `path`, or the default "quillmoor.db" in the application folder. With
// no user configuration folder (or one that cannot be made) the process runs without a store:
// no store and no error.
Result<std::unique_ptr<store::Store>> OpenStore(const std::string& path, const log::Logger& logger,
                                                const Getenv& getenv = ProcessGetenv);

// The radio configuration the process starts from: the stored one (the defaults when there is
// no store or it cannot be read) with the options laid over it.
store::RadioConfig ConfigInHand(store::Store* db, const FlagOverrides& flags,
                                const log::Logger& logger, const Getenv& getenv = ProcessGetenv);

// Opens a radio link for a configuration, giving up when the stop is raised; link::Open in
// the process, a fake in tests.
using LinkOpener = std::function<Result<std::shared_ptr<transport::Transport>>(
    const store::RadioConfig&, std::stop_token)>;

// The dial operation the session calls before every connection: the stored configuration read
// afresh with the options laid over it (the configuration in hand when there is no store or it
// cannot be read); state::ErrNotConfigured when no radio is set up; else the opened link. The
// session's stop reaches every wait of the opening.
state::DialFunc NewDial(store::RadioConfig in_hand, store::Store* db, FlagOverrides flags,
                        LinkOpener open, Getenv getenv = ProcessGetenv);

// The -mock-services test hook: every outside service the browser reaches through the daemon
// at paths of one loopback HTTP server, so end-to-end tests run with no real network.
struct MockServices {
  std::string QRZ;           // the callbook's XML address: base + "/qrz/xml/current/"
  std::string POTA;          // base + "/pota"
  std::string Reporter;      // decode sharing: base + "/reporter"
  std::string PSKQuery;      // PSK Reporter's query service: base + "/psk"
  std::string PSKCollector;  // PSK Reporter's collector: the server's host and port (UDP)
};
// The addresses under `base` ("http://127.0.0.1:PORT"). Only a plain-HTTP loopback address is
// taken: the hook sends the stored callbook password along, which must not leave the machine.
Result<MockServices> MockServicesAt(std::string_view base);
// The first PSK Reporter query under the hook, instead of 90 s after reporting starts.
inline constexpr Duration kMockPSKFirstQuery = std::chrono::seconds(2);

// The session's configuration from the configuration in hand.
state::Config SessionConfig(const store::RadioConfig& rc, const Options& opts, store::Store* db,
                            state::DialFunc dial, const log::Logger& logger);

// Remote access by host name needs a password.
inline constexpr std::string_view ErrHostnameFlag =
    "-hostname enables remote access, which requires a password; set one in the interface "
    "first, on the LAN";
inline constexpr std::string_view ErrHostnameStored =
    "remote access by name requires a password; set one in the interface first, on the LAN";

class WebServer;

// The remote-access hook that applies new web-server settings: saves them, moves the rigctld
// bridge (when there is one) to their port, then rebinds the web server. Settings that do not
// bind are not kept: the previously saved ones are written back and the bridge returns to
// their port (at once when the change is refused, or when the same-address swap fails later),
// so the next start-up does not fail on them. Without a store nothing can be saved: an error.
Status ApplyServerConfig(WebServer& ws, rigctld::Server* bridge, store::Store* db,
                         const log::Logger& logger, const store::ServerConfig& next);

// Whether access control is on: an object exists and a password is set.
bool AuthEnabled(const std::shared_ptr<auth::Auth>& a);

// The local URL (the last one naming localhost, else the first, else "http://localhost") and
// at most two network URLs (those not naming localhost).
struct URLGroups {
  std::string local;
  std::vector<std::string> network;
};
URLGroups SplitURLs(const std::vector<std::string>& urls);

// The start-up text for the terminal.
std::string Banner(const std::vector<std::string>& urls, bool configured);

// Whether the program runs from inside an application bundle ("*.app/Contents/MacOS/").
bool DesktopLaunch();
bool DesktopLaunchPath(std::string_view exe);

// Starts the platform's browser opener with the URL, without waiting for it.
Status OpenBrowser(const std::string& url);

}  // namespace qm::daemon
