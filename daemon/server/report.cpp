// The radio report download: the full report of a connected radio, or the partial report of
// one whose link never formed. A full report asks the radio its questions one by one and
// takes up to half a minute; it runs on the handler's own thread.
#include "report/report.h"

#include <string>

#include "base/json.h"
#include "report/partial.h"
#include "server/server.h"

namespace qm::server {

void Server::handleRadioReport(Request& r, Response& w) const {
  if (r.method != "GET") return WriteErr(w, 405, "method not allowed");
  const state::State snap = sess_->Snapshot();
  json::OrderedJson body;
  std::string name;
  if (snap.Connected) {
    state::Handshake h = sess_->HandshakeFacts();
    body = report::Build(*sess_, h.Kind, h.Facts);
    name = "quillmoor-radio-report.json";
  } else {
    // The defaults (115200 baud, 16000 Hz audio, IC-7300 MK2), or what is stored when it reads.
    store::RadioConfig rc;
    if (store_ != nullptr) {
      if (auto loaded = store_->LoadConfig()) rc = *loaded;
    }
    body = report::Partial(rc, snap.LinkError);
    name = "quillmoor-radio-report-partial.json";
  }
  w.status = 200;
  w.header.Set("Content-Type", "application/json");
  w.header.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // Radio names and replies are the radio's own bytes: the dump replaces what is not UTF-8.
  w.body = json::Dump(body, 2) + "\n";
}

}  // namespace qm::server
