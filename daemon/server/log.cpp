// The contact-log endpoints: browsing, adding, editing and deleting contacts, the ADIF and
// Cabrillo downloads, the ADIF import, and the merge that import and restore share.
#include "server/log.h"

#include <charconv>
#include <string>
#include <unordered_set>

#include "adif/adif.h"
#include "base/text.h"
#include "server/logfiles.h"
#include "server/server.h"

namespace qm::server {
namespace {

constexpr size_t kContactBodyCap = 32 * 1024;
constexpr size_t kImportCap = 64 * 1024 * 1024;
constexpr int kDefaultPage = 50;
constexpr int kMaxPage = 500;

constexpr std::string_view kNoLog = "no database, so no log";

// A decimal integer with an optional sign; nullopt for anything else or a value out of range.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The duplicate key of a contact without its time: call, band and folded mode.
std::string TimelessKey(const store::QSO& q) {
  return q.Call + "|" + adif::BandName(q.FreqHz) + "|" + adif::FoldMode(q.Mode);
}

std::string OwnKey(const store::QSO& q) { return adif::DedupeKey(q, adif::BucketOf(q.StartedAt)); }

// Reads a contact from a JSON body onto an empty record.
Result<store::QSO> ReadContact(Request& r) {
  QM_ASSIGN_OR_RETURN(std::string body, r.ReadBody(kContactBodyCap));
  QM_ASSIGN_OR_RETURN(json::Json j, json::Parse(body));
  store::QSO q;
  QM_RETURN_IF_ERROR(store::FromJson(j, q));
  return q;
}

void Attachment(Response& w, std::string_view filename, std::string body) {
  w.status = 200;
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
  w.header.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
  w.body = std::move(body);
}

}  // namespace

Result<MergeCounts> MergeQSOs(store::Store& st, const std::vector<store::QSO>& qsos,
                              const log::Logger& log, const MergeStep& step) {
  MergeCounts n;
  Status merged = st.WithLogBatch([&](store::LogBatch& batch) -> Status {
    QM_ASSIGN_OR_RETURN(std::vector<store::QSO> existing, batch.All());
    // One key per logged contact, for its own bucket: a newcomer looks in its own bucket and
    // both neighbours, so two contacts up to one bucket apart meet.
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> timeless;
    keys.reserve(existing.size() + qsos.size());
    for (const store::QSO& q : existing) {
      keys.insert(OwnKey(q));
      timeless.insert(TimelessKey(q));
    }
    existing = {};

    bool reported = false;
    for (size_t i = 0; i < qsos.size(); ++i) {
      // Compared as the store will keep it, so "w1aw " in a file meets the logged "W1AW".
      store::QSO q = qsos[i];
      q.Call = store::NormaliseCall(q.Call);
      bool known = false;
      if (!q.Call.empty()) {
        if (IsZero(q.StartedAt)) {
          // The store stamps an undated contact with the moment it is added, so no time of
          // a later import can match it: the call, band and mode alone decide.
          known = timeless.contains(TimelessKey(q));
        } else {
          for (const std::string& k : adif::DedupeKeys(q)) known = known || keys.contains(k);
        }
      }
      if (known) {
        ++n.Skipped;
      } else if (auto added = batch.Add(std::move(q))) {
        ++n.Imported;
        // The key of the contact as stored, with every default the store filled in.
        keys.insert(OwnKey(*added));
        timeless.insert(TimelessKey(*added));
      } else {
        if (batch.Broken()) return Fail(added.error());
        ++n.Failed;
        if (!reported) {
          reported = true;
          log.Warn("import: insert failed", "call", qsos[i].Call, "err", added.error().message());
        }
      }
      if (step) QM_RETURN_IF_ERROR(step(i + 1));
    }
    return Ok();
  });
  if (!merged) return Fail(merged.error());
  return n;
}

Result<MergeCounts> Server::mergeQSOs(const std::vector<store::QSO>& qsos) const {
  return MergeQSOs(*store_, qsos, log_);
}

json::OrderedJson Server::annotate(const store::QSO& q) const {
  json::OrderedJson row = q;
  std::string place = q.State;
  if (place.empty() && opts_.StateFor) place = opts_.StateFor(q.Call);
  if (!place.empty()) row["place"] = place;
  return row;
}

void Server::handleLog(Request& r, Response& w) const {
  if (store_ == nullptr) return WriteErr(w, 501, kNoLog);

  if (r.method == "GET") {
    std::vector<store::QSO> qsos;
    int64_t total = 0;
    if (r.QueryValue("all") == "1") {
      auto all = store_->AllQSOs();
      if (!all) return WriteErr(w, 500, all.error().message());
      qsos = std::move(*all);
      total = static_cast<int64_t>(qsos.size());
    } else {
      int limit = ParseDecimal<int>(r.QueryValue("limit")).value_or(0);
      if (limit < 1 || limit > kMaxPage) limit = kDefaultPage;
      int offset = ParseDecimal<int>(r.QueryValue("offset")).value_or(0);
      auto found = store_->SearchQSOs(r.QueryValue("q"), r.QueryValue("band"), r.QueryValue("mode"),
                                      limit, offset);
      if (!found) return WriteErr(w, 500, found.error().message());
      qsos = std::move(found->qsos);
      total = found->total;
    }
    json::OrderedJson rows = json::OrderedJson::array();
    for (const store::QSO& q : qsos) rows.push_back(annotate(q));
    json::OrderedJson out;
    out["qsos"] = std::move(rows);
    out["total"] = total;
    return WriteJSON(w, 200, out);
  }

  if (r.method == "POST") {
    auto q = ReadContact(r);
    if (!q) return WriteErr(w, 400, "could not read the request");
    if (q->FreqHz == 0 || q->Mode.empty()) {
      // A contact logged by hand while on the air is on the radio's frequency and mode.
      state::State now = sess_->Snapshot();
      if (q->FreqHz == 0) q->FreqHz = now.FreqHz;
      if (q->Mode.empty()) q->Mode = now.Mode;
    }
    auto added = store_->AddQSO(std::move(*q));
    if (!added) return WriteErr(w, 400, added.error().message());
    return WriteJSON(w, 200, json::OrderedJson(*added));
  }

  if (r.method == "PUT") {
    auto q = ReadContact(r);
    if (!q) return WriteErr(w, 400, "could not read the request");
    auto found = store_->UpdateQSO(*q);
    if (!found) return WriteErr(w, 400, found.error().message());
    // An edit of a contact that is gone (deleted in another tab) must not look saved.
    if (!*found) return WriteErr(w, 404, "no contact with that id");
    return WriteJSON(w, 200, json::OrderedJson(*q));
  }

  if (r.method == "DELETE") {
    auto id = ParseDecimal<int64_t>(r.QueryValue("id"));
    if (!id) return WriteErr(w, 400, "which contact?");
    auto found = store_->DeleteQSO(*id);
    if (!found) return WriteErr(w, 500, found.error().message());
    if (!*found) return WriteErr(w, 404, "no contact with that id");
    return WriteJSON(w, 200, json::Json{{"ok", true}});
  }

  WriteErr(w, 405, "method not allowed");
}

void Server::handleLogExport(Request&, Response& w) const {
  if (store_ == nullptr) return WriteErr(w, 501, kNoLog);
  auto all = store_->AllQSOs();
  if (!all) return WriteErr(w, 500, all.error().message());
  state::State now = sess_->Snapshot();
  Attachment(w, "quillmoor.adi", ADIFExport(*all, now.MyCall, now.MyGrid));
}

void Server::handleLogCabrillo(Request&, Response& w) const {
  if (store_ == nullptr) return WriteErr(w, 501, kNoLog);
  auto all = store_->AllQSOs();
  if (!all) return WriteErr(w, 500, all.error().message());
  Attachment(w, "quillmoor.cbr", CabrilloLog(*all, sess_->Snapshot().MyCall));
}

void Server::handleLogImport(Request& r, Response& w) const {
  if (r.method != "POST") return WriteErr(w, 405, "method not allowed");
  if (store_ == nullptr) return WriteErr(w, 501, kNoLog);
  auto body = r.ReadBody(kImportCap);
  if (!body) return WriteErr(w, 400, "could not read the whole file; try the upload again");
  std::vector<store::QSO> qsos = adif::Parse(*body);
  *body = {};
  if (r.QueryValue("fresh") != "1") {
    // Contacts from another logger were most likely uploaded from there already.
    for (store::QSO& q : qsos) q.QRZLog = q.EQSLLog = q.LotwSent = "skip";
  }
  if (qsos.empty()) return WriteErr(w, 400, "no contacts found in that file; is it ADIF?");
  auto n = mergeQSOs(qsos);
  if (!n) return WriteErr(w, 500, n.error().message());
  log_.Info("ADIF import", "records", qsos.size(), "imported", n->Imported, "skipped", n->Skipped,
            "failed", n->Failed);
  json::OrderedJson out;
  out["imported"] = n->Imported;
  out["skipped"] = n->Skipped;
  out["failed"] = n->Failed;
  WriteJSON(w, 200, out);
}

}  // namespace qm::server
