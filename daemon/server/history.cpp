/*
 * Pulls the contact history from LoTW and QRZ into the local log, then merges duplicate contacts
 * across the whole store. PullHistory loads the configuration and builds an in-memory Index of
 * every stored contact. It then runs each leg whose credentials are set, LoTW first and QRZ
 * second. Each leg either adds a record the index does not know, marking it as present on that
 * service, or fills empty status and detail fields of the known contact. Those fields are written
 * to the store and to the index's copy together, so the QRZ leg sees what the LoTW leg did.
 * MergeDuplicates runs last, and the counts of all three steps make up the PullSummary.
 */
#include "server/history.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "adif/adif.h"
#include "base/json.h"
#include "base/text.h"
#include "server/pusher.h"

namespace qm::server {
namespace {

// Held for the whole of PullHistory, so two pulls never interleave their reads and writes of the
// same contacts.
std::mutex pull_mu;  // one pull at a time

// The local contacts by their own-bucket duplicate key. Contacts are kept in a deque so that
// the pointers in the map stay valid as contacts are added.
class Index {
 public:
  // Takes the stored contacts by value and moves each one into the deque.
  explicit Index(std::vector<store::QSO> all) {
    for (store::QSO& q : all) Add(std::move(q));
  }
  // The known contact for a record: its keys looked up in order (earlier, own, later bucket).
  store::QSO* Find(const store::QSO& rec) {
    // The keys are tried in the order adif::DedupeKeys gives them, and the first key with an entry
    // decides.
    for (const std::string& key : adif::DedupeKeys(rec)) {
      if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
    }
    return nullptr;
  }
  // When two contacts share a key, the later one in the log's order is the one found.
  void Add(store::QSO q) {
    contacts_.push_back(std::move(q));
    // std::deque::push_back keeps references to existing elements valid, so pointers taken for
    // earlier contacts survive later additions.
    store::QSO* p = &contacts_.back();
    // Only the own-bucket key is stored; Find's extra keys reach contacts stored under the
    // neighbouring buckets.
    by_key_[adif::DedupeKey(*p, adif::BucketOf(p->StartedAt))] = p;
  }

 private:
  std::deque<store::QSO> contacts_;
  std::unordered_map<std::string, store::QSO*> by_key_;
};

// A status counts as unsent when it is empty or holds an "err:" result.
bool Unsent(std::string_view status) { return status.empty() || status.starts_with("err:"); }

void AppendNote(std::string& note, std::string_view text) {
  if (!note.empty()) note += "; ";
  note += text;
}

// Adds a record the log does not hold; refused records are passed over.
void AddNew(store::Store& st, Index& index, store::QSO rec, PullSummary& sum) {
  // Clears any ID the fetched record carried before it goes to the store.
  rec.ID = 0;
  auto added = st.AddQSO(std::move(rec));
  // A refused record is neither counted nor indexed.
  if (!added) return;
  ++sum.New;
  // The stored copy is indexed, so a later record in this pull, in either leg, finds it instead of
  // adding it a second time.
  index.Add(std::move(*added));
}

void LotwLeg(store::Store& st, const store::RadioConfig& cfg, Index& index,
             const std::string& today, std::stop_token stop, PullSummary& sum) {
  auto got = FetchLotwAll(cfg.LotwUser, cfg.LotwPass, Services().LotwBase, std::move(stop));
  if (!got) {
    AppendNote(sum.Note, "LoTW leg failed: " + got.error().message());
    return;
  }
  // An empty answer is not treated as a failure; the records loop simply does nothing, and the
  // note asks for a retry.
  if (got->empty()) {
    AppendNote(sum.Note,
               "LoTW returned nothing, which it does when queried again within minutes; pull "
               "again shortly");
  }
  for (lotw::Confirmation& rec : *got) {
    ++sum.LotwQSOs;
    if (!rec.QSLDate.empty()) ++sum.LotwConfirmed;
    store::QSO* known = index.Find(rec.QSO);
    if (known == nullptr) {
      store::QSO q = std::move(rec.QSO);
      // A contact that only LoTW knows is marked sent to LoTW today and gets its confirmation
      // date, if it has one. Any QRZ and eQSL marks on the fetched record are cleared.
      q.LotwSent = today;
      q.LotwQSL = rec.QSLDate;
      q.QRZLog.clear();
      q.EQSLLog.clear();
      AddNew(st, index, std::move(q), sum);
      continue;
    }
    // Failures to write are passed over: the next pull finds the same contact and tries again.
    bool changed = false;
    // An empty or "err:" sent mark becomes today's date, since LoTW holds the contact.
    if (Unsent(known->LotwSent)) {
      st.SetLotwSent(known->ID, today).IgnoreError();
      known->LotwSent = today;
      changed = true;
    }
    if (!rec.QSLDate.empty() && known->LotwQSL.empty()) {
      st.SetLotwQSL(known->ID, rec.QSLDate).IgnoreError();
      known->LotwQSL = rec.QSLDate;
      changed = true;
    }
    // The grid is the only detail this leg fills, and only when the log has none.
    if (known->Grid.empty() && !rec.QSO.Grid.empty()) {
      known->Grid = rec.QSO.Grid;
      IgnoreError(st.UpdateQSO(*known));
      changed = true;
    }
    // A contact counts once as enriched, however many of its fields changed.
    if (changed) ++sum.Enriched;
  }
}

void QRZLeg(store::Store& st, const store::RadioConfig& cfg, Index& index, const std::string& today,
            std::stop_token stop, PullSummary& sum) {
  auto got = FetchQRZAll(cfg.QRZAPIKey, Services().QRZBase, std::move(stop));
  if (!got) {
    AppendNote(sum.Note, "QRZ leg failed: " + got.error().message());
    return;
  }
  // A cut-short download still processes the records received, and the reason goes into the note.
  if (!got->Cut.empty()) AppendNote(sum.Note, "QRZ leg cut short: " + got->Cut);
  for (store::QSO& rec : got->QSOs) {
    ++sum.QRZQSOs;
    store::QSO* known = index.Find(rec);
    if (known == nullptr) {
      rec.QRZLog = today;
      AddNew(st, index, std::move(rec), sum);
      continue;
    }
    // As in the LoTW leg, a failed write waits for the next pull.
    bool changed = false;
    if (Unsent(known->QRZLog)) {
      st.SetQRZLog(known->ID, today).IgnoreError();
      known->QRZLog = today;
      changed = true;
    }
    bool fields = false;
    // Each of these five fields is copied only when the log's value is empty and QRZ's is not, so
    // locally entered text is never overwritten. A single UpdateQSO then writes all of them.
    for (auto field : {&store::QSO::Name, &store::QSO::QTH, &store::QSO::RSTSent,
                       &store::QSO::RSTRcvd, &store::QSO::Grid}) {
      if ((*known).*field == "" && !(rec.*field).empty()) {
        (*known).*field = rec.*field;
        fields = true;
      }
    }
    if (fields) IgnoreError(st.UpdateQSO(*known));
    if (changed || fields) ++sum.Enriched;
  }
}

// Whether two contacts lie less than one bucket apart.
bool Near(const store::QSO& a, const store::QSO& b) {
  // The absolute gap between the start times; a gap of exactly one bucket is not near.
  const Duration d =
      a.StartedAt > b.StartedAt ? a.StartedAt - b.StartedAt : b.StartedAt - a.StartedAt;
  return d < std::chrono::seconds(adif::kDedupeBucket);
}

// Unlike Unsent, this also lets "skip" yield to a real status from a duplicate.
bool Replaceable(std::string_view status) {
  return status.empty() || status.starts_with("err:") || status == "skip";
}

}  // namespace

// Held in std::function variables so the fetch can be replaced at run time; by default they call
// lotw::FetchAll and qsl::FetchQRZ.
std::function<Result<std::vector<lotw::Confirmation>>(std::string_view, std::string_view,
                                                      std::string_view, std::stop_token)>
    FetchLotwAll =
        [](std::string_view user, std::string_view pass, std::string_view base,
           std::stop_token stop) { return lotw::FetchAll(user, pass, base, std::move(stop)); };
std::function<Result<qsl::QRZLog>(std::string_view, std::string_view, std::stop_token)>
    FetchQRZAll = [](std::string_view key, std::string_view base, std::stop_token stop) {
      return qsl::FetchQRZ(key, base, std::move(stop));
    };

void to_json(json::OrderedJson& j, const PullSummary& s) {
  j = json::OrderedJson{{"lotwQsos", s.LotwQSOs}, {"lotwConfirmed", s.LotwConfirmed},
                        {"qrzQsos", s.QRZQSOs},   {"new", s.New},
                        {"enriched", s.Enriched}, {"merged", s.Merged}};
  // "note" is written only when some leg left one.
  if (!s.Note.empty()) j["note"] = s.Note;
}

Result<PullSummary> PullHistory(store::Store* st, const log::Logger& log, std::stop_token stop) {
  // A null store fails with ErrNoLotw before the lock is taken.
  if (st == nullptr) return Fail(ErrNoLotw);
  std::lock_guard lock(pull_mu);
  QM_ASSIGN_OR_RETURN(store::RadioConfig cfg, st->LoadConfig());
  // LoTW needs both a user and a password, while QRZ needs only its API key. With neither, the
  // pull fails before any contact is read.
  const bool lotw_leg = !cfg.LotwUser.empty() && !cfg.LotwPass.empty();
  const bool qrz_leg = !cfg.QRZAPIKey.empty();
  if (!lotw_leg && !qrz_leg) return Fail(ErrNoHistoryService);

  QM_ASSIGN_OR_RETURN(std::vector<store::QSO> all, st->AllQSOs());
  Index index(std::move(all));
  // Today's date is formatted once from the services clock, so every mark written in this pull
  // carries the same date.
  const std::string today = text::FormatDate8(Services().clock().Now());

  PullSummary sum;
  if (lotw_leg) LotwLeg(*st, cfg, index, today, stop, sum);
  if (qrz_leg) QRZLeg(*st, cfg, index, today, stop, sum);
  // The merge runs even after a failed leg, and it covers the whole store, not only the pulled
  // records.
  sum.Merged = MergeDuplicates(*st, log);
  log.Info("history pull", "lotw", sum.LotwQSOs, "lotwConfirmed", sum.LotwConfirmed, "qrz",
           sum.QRZQSOs, "new", sum.New, "enriched", sum.Enriched, "merged", sum.Merged);
  return sum;
}

int64_t MergeDuplicates(store::Store& st, const log::Logger& log) {
  auto all = st.AllQSOs();
  // A store that cannot be read merges nothing and reports 0.
  if (!all) return 0;

  std::map<std::string, std::vector<store::QSO>> groups;
  std::vector<std::string> order;
  for (store::QSO& q : *all) {
    std::string key = adif::DedupeKey(q, adif::BucketOf(q.StartedAt));
    // `order` keeps keys in the order they are first seen, so groups are processed in the store's
    // contact order rather than the map's sorted order.
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(std::move(q));
  }

  // A contact near a member of the previous bucket's group joins that group.
  for (const std::string& key : order) {
    std::vector<store::QSO>& group = groups[key];
    if (group.empty()) continue;
    // The key ends in '|' followed by the bucket number. The next bucket's key keeps the same
    // prefix with the number plus one, so a key ending "|41" looks for the same prefix ending
    // "|42".
    const size_t bar = key.rfind('|');
    const auto bucket = text::ParseInt(std::string_view(key).substr(bar + 1));
    if (!bucket) continue;
    auto next = groups.find(key.substr(0, bar + 1) + std::to_string(*bucket + 1));
    if (next == groups.end() || next->second.empty()) continue;
    // Only the group's original members are compared, not contacts that joined during this loop;
    // contacts near none of them stay in the next group.
    const size_t members = group.size();
    std::vector<store::QSO> rest;
    for (store::QSO& c : next->second) {
      bool near = false;
      for (size_t i = 0; i < members && !near; ++i) near = Near(c, group[i]);
      if (near) {
        group.push_back(std::move(c));
      } else {
        rest.push_back(std::move(c));
      }
    }
    // The joined contacts leave the next group, and a group emptied this way is skipped when its
    // own key comes up.
    next->second = std::move(rest);
  }

  int64_t deleted = 0;
  for (const std::string& key : order) {
    std::vector<store::QSO>& group = groups[key];
    if (group.size() < 2) continue;
    // The group's first contact in store order is kept. Each duplicate in turn fills only fields
    // that are still empty, so an earlier duplicate's value wins over a later one's.
    store::QSO kept = group.front();
    for (size_t i = 1; i < group.size(); ++i) {
      const store::QSO& dup = group[i];
      for (auto field : {&store::QSO::Name, &store::QSO::QTH, &store::QSO::RSTSent,
                         &store::QSO::RSTRcvd, &store::QSO::Notes, &store::QSO::Grid,
                         &store::QSO::State, &store::QSO::Stx, &store::QSO::Srx}) {
        if ((kept.*field).empty()) kept.*field = dup.*field;
      }
      // A contact logged without a frequency keeps the one its duplicate knows.
      if (kept.FreqHz == 0) kept.FreqHz = dup.FreqHz;
      for (auto status : {&store::QSO::LotwQSL, &store::QSO::LotwSent, &store::QSO::QRZLog,
                          &store::QSO::EQSLLog}) {
        // A duplicate's non-empty status replaces the kept one only when the kept one is empty, an
        // error or "skip".
        if (!(dup.*status).empty() && Replaceable(kept.*status)) kept.*status = dup.*status;
      }
    }
    auto written = st.UpdateQSO(kept);
    // A failed or refused update leaves every contact of the group in place, so no duplicate is
    // deleted before its data has been merged.
    if (!written || !*written) continue;  // the group stays as it was
    // The statuses are worth keeping but not worth keeping a duplicate for.
    st.SetLotwQSL(kept.ID, kept.LotwQSL).IgnoreError();
    st.SetLotwSent(kept.ID, kept.LotwSent).IgnoreError();
    st.SetQRZLog(kept.ID, kept.QRZLog).IgnoreError();
    st.SetEQSLLog(kept.ID, kept.EQSLLog).IgnoreError();
    for (size_t i = 1; i < group.size(); ++i) {
      const store::QSO& dup = group[i];
      auto gone = st.DeleteQSO(dup.ID);
      // Only deletions the store reports as done are counted and logged.
      if (!gone || !*gone) continue;
      ++deleted;
      log.Info("history: duplicate contact merged and deleted", "id", dup.ID, "call", dup.Call,
               "time", dup.StartedAt, "band", adif::BandName(dup.FreqHz), "mode", dup.Mode,
               "keptId", kept.ID);
    }
  }
  return deleted;
}

}  // namespace qm::server
