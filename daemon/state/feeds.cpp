// The spot feeds the session runs beside the radio link.
#include "state/session.h"

namespace qm::state {

void Session::syncRBN(bool, const std::string&) {
  // The Reverse Beacon Network client is not part of this build yet.
}

void Session::syncCluster(bool, const std::string&, const std::string&) {
  // The DX-cluster client is not part of this build yet.
}

}  // namespace qm::state
