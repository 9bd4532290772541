// The CW trainer's progress: one JSON document that the trainer page keeps under
// "cw.progress", with a growing "rev" so that an older tab cannot overwrite newer progress.
#include <mutex>

#include "server/server.h"

namespace qm::server {

namespace {

constexpr size_t kTrainerBodyCap = 262144;  // 256 KiB
constexpr std::string_view kProgressKey = "cw.progress";

// One lock for the read-compare-write of every server, so that two saves racing cannot both
// pass the revision check and the older one win. Process-wide because a rebind builds a new
// Server while requests on the old one may still be running.
std::mutex trainerMu;

// A document's "rev" as a number; 0 when missing or not a number.
double Rev(const json::Json& doc) {
  auto it = doc.find("rev");
  if (it == doc.end() || !it->is_number()) return 0;
  return it->get<double>();
}

}  // namespace

void Server::handleTrainer(Request& r, Response& w) const {
  if (store_ == nullptr) return WriteErr(w, 501, "no settings database");
  if (r.method == "GET") {
    auto stored = store_->GetSetting(kProgressKey, "");
    if (!stored) return WriteErr(w, 500, stored.error().message());
    // A stored value that is not JSON (never written by this server) reads as no progress
    // rather than breaking the answer.
    if (stored->empty() || !json::Parse(*stored)) {
      return WriteRawJSON(w, 200, R"({"progress":null})");
    }
    return WriteRawJSON(w, 200, R"({"progress":)" + *stored + "}");
  }
  if (r.method != "PUT") return WriteErr(w, 405, "method not allowed");

  auto body = r.ReadBody(kTrainerBodyCap);
  std::optional<json::Json> incoming;
  if (body) {
    // Moved, not copied: copying a document recurses as deep as it nests, and a browser may
    // send one nested as deeply as the size cap allows.
    if (auto parsed = json::Parse(*body); parsed && parsed->is_object()) {
      incoming = std::move(*parsed);
    }
  }
  if (!incoming) return WriteErr(w, 400, "the progress must be one JSON object");

  std::lock_guard lock(trainerMu);
  auto stored = store_->GetSetting(kProgressKey, "");
  if (!stored) return WriteErr(w, 500, stored.error().message());
  if (!stored->empty()) {
    auto current = json::Parse(*stored);
    if (current && current->is_object() && Rev(*incoming) <= Rev(*current)) {
      return WriteRawJSON(w, 409, R"({"progress":)" + *stored + "}");
    }
  }
  if (auto st = store_->SetSetting(kProgressKey, *body); !st) {
    return WriteErr(w, 500, st.error().message());
  }
  WriteJSON(w, 200, json::Json{{"ok", true}});
}

}  // namespace qm::server
