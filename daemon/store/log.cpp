#include "store/log.h"

#include <array>
#include <variant>

#include "base/bandplan.h"
#include "base/json.h"
#include "base/text.h"
#include "store/store.h"

namespace qm::store {
namespace {

using sqlite::Stmt;

constexpr std::string_view kSelectQSO =
    "SELECT id, call, freq_hz, mode, rst_sent, rst_rcvd, name, qth, notes, started_at, "
    "lotw_qsl, qrz_log, eqsl_log, operator, lotw_sent, grid, stx, srx, state FROM qsos";

Result<QSO> ScanQSO(const Stmt& s) {
  QSO q;
  q.ID = s.ColumnInt64(0);
  q.Call = s.ColumnText(1);
  QM_ASSIGN_OR_RETURN(q.FreqHz, s.ColumnUnsigned(2, UINT64_MAX));
  q.Mode = s.ColumnText(3);
  q.RSTSent = s.ColumnText(4);
  q.RSTRcvd = s.ColumnText(5);
  q.Name = s.ColumnText(6);
  q.QTH = s.ColumnText(7);
  q.Notes = s.ColumnText(8);
  q.StartedAt = sqlite::ParseTimeText(s.ColumnText(9));
  q.LotwQSL = s.ColumnText(10);
  q.QRZLog = s.ColumnText(11);
  q.EQSLLog = s.ColumnText(12);
  q.Operator = s.ColumnText(13);
  q.LotwSent = s.ColumnText(14);
  q.Grid = s.ColumnText(15);
  q.Stx = s.ColumnText(16);
  q.Srx = s.ColumnText(17);
  q.State = s.ColumnText(18);
  return q;
}

// Reads every row of a prepared contact query.
Result<std::vector<QSO>> ReadQSOs(Stmt& stmt) {
  std::vector<QSO> out;
  for (;;) {
    QM_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return out;
    QM_ASSIGN_OR_RETURN(QSO q, ScanQSO(stmt));
    out.push_back(std::move(q));
  }
}

using Arg = std::variant<std::string, int64_t, uint64_t>;

qm::Status BindArgs(Stmt& stmt, const std::vector<Arg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    QM_RETURN_IF_ERROR(std::visit([&](const auto& v) { return stmt.Bind(index, v); }, args[i]));
  }
  return Ok();
}

template <typename J>
void WriteQSO(J& j, const QSO& q) {
  j = J::object();
  j["id"] = q.ID;
  j["call"] = q.Call;
  j["freqHz"] = q.FreqHz;
  j["mode"] = q.Mode;
  j["rstSent"] = q.RSTSent;
  j["rstRcvd"] = q.RSTRcvd;
  j["name"] = q.Name;
  j["qth"] = q.QTH;
  j["notes"] = q.Notes;
  j["startedAt"] = json::TimeValue(q.StartedAt);
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("lotwQsl", q.LotwQSL);
  optional("qrzLog", q.QRZLog);
  optional("eqslLog", q.EQSLLog);
  optional("operator", q.Operator);
  optional("grid", q.Grid);
  optional("lotwSent", q.LotwSent);
  optional("stx", q.Stx);
  optional("srx", q.Srx);
  optional("state", q.State);
}

}  // namespace

std::string NormaliseCall(std::string_view call) { return text::ToUpper(text::TrimSpace(call)); }

void to_json(json::OrderedJson& j, const QSO& q) { WriteQSO(j, q); }
void to_json(json::Json& j, const QSO& q) {
  json::OrderedJson o;
  WriteQSO(o, q);
  j = json::Json(o);
}

qm::Status FromJson(const json::Json& j, QSO& q) {
  QM_RETURN_IF_ERROR(json::Get(j, "id", q.ID));
  QM_RETURN_IF_ERROR(json::Get(j, "call", q.Call));
  QM_RETURN_IF_ERROR(json::Get(j, "freqHz", q.FreqHz));
  QM_RETURN_IF_ERROR(json::Get(j, "mode", q.Mode));
  QM_RETURN_IF_ERROR(json::Get(j, "rstSent", q.RSTSent));
  QM_RETURN_IF_ERROR(json::Get(j, "rstRcvd", q.RSTRcvd));
  QM_RETURN_IF_ERROR(json::Get(j, "name", q.Name));
  QM_RETURN_IF_ERROR(json::Get(j, "qth", q.QTH));
  QM_RETURN_IF_ERROR(json::Get(j, "notes", q.Notes));
  QM_RETURN_IF_ERROR(json::Get(j, "startedAt", q.StartedAt));
  QM_RETURN_IF_ERROR(json::Get(j, "lotwQsl", q.LotwQSL));
  QM_RETURN_IF_ERROR(json::Get(j, "qrzLog", q.QRZLog));
  QM_RETURN_IF_ERROR(json::Get(j, "eqslLog", q.EQSLLog));
  QM_RETURN_IF_ERROR(json::Get(j, "operator", q.Operator));
  QM_RETURN_IF_ERROR(json::Get(j, "grid", q.Grid));
  QM_RETURN_IF_ERROR(json::Get(j, "lotwSent", q.LotwSent));
  QM_RETURN_IF_ERROR(json::Get(j, "stx", q.Stx));
  QM_RETURN_IF_ERROR(json::Get(j, "srx", q.Srx));
  return json::Get(j, "state", q.State);
}

Result<QSO> Store::prepareQSO(QSO q) {
  q.Call = NormaliseCall(q.Call);
  if (q.Call.empty()) return Fail("a contact needs a callsign");
  if (IsZero(q.StartedAt)) q.StartedAt = clock_.Now();
  return q;
}

Result<QSO> Store::insertQSO(QSO q, std::optional<sqlite::Stmt>* kept) {
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: add QSO")); };
  std::optional<sqlite::Stmt> local;
  std::optional<sqlite::Stmt>& stmt = kept != nullptr ? *kept : local;
  if (stmt) {
    stmt->Reset();
  } else {
    auto prepared = db_.Prepare(
        "INSERT INTO qsos (call, freq_hz, mode, rst_sent, rst_rcvd, name, qth, notes, "
        "started_at, lotw_qsl, qrz_log, eqsl_log, operator, lotw_sent, grid, stx, srx, state) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!prepared) return fail(prepared.error());
    stmt.emplace(std::move(*prepared));
  }
  auto st = stmt->BindAll(q.Call, q.FreqHz, q.Mode, q.RSTSent, q.RSTRcvd, q.Name, q.QTH, q.Notes,
                          sqlite::TimeText(q.StartedAt), q.LotwQSL, q.QRZLog, q.EQSLLog, q.Operator,
                          q.LotwSent, text::ToUpper(q.Grid), q.Stx, q.Srx, text::ToUpper(q.State));
  if (!st) return fail(st.error());
  if (auto run = stmt->Run(); !run) return fail(run.error());
  q.ID = db_.LastInsertRowId();
  return q;
}

Result<QSO> Store::AddQSO(QSO q) {
  QM_ASSIGN_OR_RETURN(q, prepareQSO(std::move(q)));
  std::lock_guard lock(mu_);
  return insertQSO(std::move(q));
}

qm::Status Store::WithLogBatch(const std::function<qm::Status(LogBatch&)>& fn) {
  std::lock_guard lock(mu_);
  auto fail = [](std::string_view step, const Error& e) {
    return Fail(Wrapf(e, "store: log batch: {}", step));
  };
  if (auto st = db_.Exec("BEGIN IMMEDIATE"); !st) return fail("begin", st.error());
  LogBatch batch(*this);
  qm::Status result = fn(batch);
  if (result && batch.broken_) result = fail("savepoint", Error("could not be rolled back"));
  if (result) {
    if (auto st = db_.Exec("COMMIT"); !st) result = fail("commit", st.error());
  }
  if (!result) {
    // After a failed COMMIT SQLite may already have rolled back on its own; a second
    // rollback then reports that no transaction is active, which leaves the same state.
    db_.Exec("ROLLBACK").IgnoreError();
  }
  return result;
}

Result<QSO> LogBatch::Add(QSO q) {
  QM_ASSIGN_OR_RETURN(q, store_.prepareQSO(std::move(q)));
  if (broken_) return Fail("store: add QSO: the batch is being undone");
  if (auto st = run(savepoint_, "SAVEPOINT qso"); !st) {
    return Fail(Wrapf(st.error(), "store: add QSO"));
  }
  auto added = store_.insertQSO(std::move(q), &insert_);
  if (!added) {
    if (!run(rollback_, "ROLLBACK TO qso") || !run(release_, "RELEASE qso")) broken_ = true;
    return added;
  }
  if (auto st = run(release_, "RELEASE qso"); !st) {
    broken_ = true;
    return Fail(Wrapf(st.error(), "store: add QSO"));
  }
  return added;
}

Result<std::vector<QSO>> LogBatch::All() { return store_.allQSOs(); }

qm::Status LogBatch::run(std::optional<sqlite::Stmt>& stmt, std::string_view sql) {
  if (stmt) {
    stmt->Reset();
  } else {
    QM_ASSIGN_OR_RETURN(sqlite::Stmt prepared, store_.db_.Prepare(sql));
    stmt.emplace(std::move(prepared));
  }
  return stmt->Run();
}

Result<bool> Store::UpdateQSO(QSO q) {
  q.Call = NormaliseCall(q.Call);
  if (q.Call.empty()) return Fail("a contact needs a callsign");
  if (IsZero(q.StartedAt)) return Fail("a contact needs its time");

  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: update QSO")); };
  auto stmt = db_.Prepare(
      "UPDATE qsos SET call=?, freq_hz=?, mode=?, started_at=?, operator=?, rst_sent=?, "
      "rst_rcvd=?, name=?, qth=?, notes=?, grid=?, stx=?, srx=?, state=? WHERE id=?");
  if (!stmt) return fail(stmt.error());
  auto st = stmt->BindAll(q.Call, q.FreqHz, q.Mode, sqlite::TimeText(q.StartedAt), q.Operator,
                          q.RSTSent, q.RSTRcvd, q.Name, q.QTH, q.Notes, text::ToUpper(q.Grid),
                          q.Stx, q.Srx, text::ToUpper(q.State), q.ID);
  if (!st) return fail(st.error());
  if (auto run = stmt->Run(); !run) return fail(run.error());
  return db_.Changes() > 0;
}

Result<bool> Store::DeleteQSO(int64_t id) {
  std::lock_guard lock(mu_);
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: delete QSO")); };
  auto stmt = db_.Prepare("DELETE FROM qsos WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindAll(id); !st) return fail(st.error());
  if (auto st = stmt->Run(); !st) return fail(st.error());
  return db_.Changes() > 0;
}

qm::Status Store::SetLotwQSL(int64_t id, std::string_view date) {
  return setStatus("UPDATE qsos SET lotw_qsl = ? WHERE id = ?", id, date);
}
qm::Status Store::SetQRZLog(int64_t id, std::string_view status) {
  return setStatus("UPDATE qsos SET qrz_log = ? WHERE id = ?", id, status);
}
qm::Status Store::SetEQSLLog(int64_t id, std::string_view status) {
  return setStatus("UPDATE qsos SET eqsl_log = ? WHERE id = ?", id, status);
}
qm::Status Store::SetLotwSent(int64_t id, std::string_view status) {
  return setStatus("UPDATE qsos SET lotw_sent = ? WHERE id = ?", id, status);
}

Result<QSOSearch> Store::SearchQSOs(std::string_view query, std::string_view band,
                                    std::string_view mode, int limit, int offset) {
  if (limit <= 0) limit = 50;

  // Only fixed condition texts go into the SQL; every value the caller gave is a parameter.
  std::string where;
  std::vector<Arg> args;
  auto add = [&](std::string_view condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  std::string_view q = text::TrimSpace(query);
  if (!q.empty()) {
    add("(call LIKE ? OR name LIKE ? OR qth LIKE ?)");
    // GCC 12 at -O3 reports a possible overlap when "%" is put in front of a fresh string,
    // which cannot happen (a known false positive of that compiler).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    args.emplace_back("%" + text::ToUpper(q) + "%");
    args.emplace_back("%" + std::string(q) + "%");
    args.emplace_back("%" + std::string(q) + "%");
#pragma GCC diagnostic pop
  }
  if (auto b = bandplan::FindBand(band)) {
    add("freq_hz BETWEEN ? AND ?");
    args.emplace_back(b->LowHz);
    args.emplace_back(b->HighHz);
  }
  std::string m = text::ToUpper(text::TrimSpace(mode));
  if (!m.empty()) {
    // Modes are stored as given ("ft8" as well as "FT8"), so the exact match compares in
    // upper case; LIKE already ignores ASCII case.
    add("(upper(mode) = ? OR mode LIKE ?)");
    args.emplace_back(m);
    args.emplace_back(m + "-%");
  }

  std::lock_guard lock(mu_);
  QSOSearch out;
  {
    auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: count QSOs")); };
    auto stmt = db_.Prepare("SELECT COUNT(*) FROM qsos" + where);
    if (!stmt) return fail(stmt.error());
    if (auto st = BindArgs(*stmt, args); !st) return fail(st.error());
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    if (*row) out.total = stmt->ColumnInt64(0);
  }
  auto fail = [&](const Error& e) { return Fail(Wrapf(e, "store: search QSOs")); };
  auto stmt = db_.Prepare(std::string(kSelectQSO) + where +
                          " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?");
  if (!stmt) return fail(stmt.error());
  args.emplace_back(static_cast<int64_t>(limit));
  args.emplace_back(static_cast<int64_t>(offset));
  if (auto st = BindArgs(*stmt, args); !st) return fail(st.error());
  QM_ASSIGN_OR_RETURN(out.qsos, ReadQSOs(*stmt));
  return out;
}

Result<std::vector<QSO>> Store::AllQSOs() {
  std::lock_guard lock(mu_);
  return allQSOs();
}

Result<std::vector<QSO>> Store::allQSOs() {
  auto stmt = db_.Prepare(std::string(kSelectQSO) + " ORDER BY started_at ASC, id ASC");
  if (!stmt) return Fail(Wrapf(stmt.error(), "store: export QSOs"));
  return ReadQSOs(*stmt);
}

Result<bool> Store::WorkedBefore(std::string_view call, std::string_view band,
                                 std::string_view mode) {
  const auto b = bandplan::FindBand(band);
  if (!b) return false;
  std::lock_guard lock(mu_);
  // The mode compares in upper case on both sides: a contact logged as "ft8" counts.
  QM_ASSIGN_OR_RETURN(auto stmt, db_.Prepare("SELECT COUNT(*) FROM qsos WHERE call = ? AND "
                                             "upper(mode) = ? AND freq_hz BETWEEN ? AND ? "
                                             "LIMIT 1"));
  QM_RETURN_IF_ERROR(stmt.BindAll(NormaliseCall(call), text::ToUpper(mode), b->LowHz, b->HighHz));
  QM_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row && stmt.ColumnInt64(0) > 0;
}

}  // namespace qm::store
