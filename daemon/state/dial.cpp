#include "state/dial.h"

#include "link/link.h"

namespace qm::state {

DialFunc DialStored(store::Store* db, ConfigOverlay overlay) {
  return [db, overlay = std::move(overlay)](
             std::stop_token) -> Result<std::shared_ptr<transport::Transport>> {
    store::RadioConfig rc = store::DefaultConfig();
    if (db != nullptr) {
      auto loaded = db->LoadConfig();
      if (!loaded) return Fail(loaded.error());
      rc = std::move(*loaded);
    }
    if (overlay) overlay(rc);
    if (!rc.Configured()) return Fail(ErrNotConfigured);
    return link::Open(rc);
  };
}

}  // namespace qm::state
