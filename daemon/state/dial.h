// The dial operation over the station store: each dial reads the stored radio configuration
// afresh, so a saved configuration takes effect at the next dial.
#pragma once

#include <functional>

#include "state/session.h"
#include "store/config.h"
#include "store/store.h"

namespace qm::state {

// Lays options given on the command line over the stored configuration.
using ConfigOverlay = std::function<void(store::RadioConfig&)>;

// A dial operation: loads the radio configuration from `db`, applies `overlay` when given,
// gives ErrNotConfigured when the result names no usable link, and otherwise opens the link
// with the connection factory. `db` must outlive the session.
DialFunc DialStored(store::Store* db, ConfigOverlay overlay = {});

}  // namespace qm::state
