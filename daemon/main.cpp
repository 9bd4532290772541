// The quillmoor executable: the process host over the web client built into it.
#include <span>

#include "host.h"

namespace qm::server {
// Generated from web/dist at build time (empty when the client was not built).
std::span<const EmbeddedFile> WebBundle();
}  // namespace qm::server

int main(int argc, char** argv) { return qm::daemon::Main(argc, argv, qm::server::WebBundle()); }
