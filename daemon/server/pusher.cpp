#include "server/pusher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "adif/adif.h"
#include "base/http_client.h"
#include "base/text.h"
#include "health/health.h"
#include "lotw/report.h"
#include "lotw/tqsl.h"
#include "qsl/qsl.h"
#include "server/history.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kPushBatch = 20;
constexpr Duration kRest = 30min;
constexpr Duration kCycleGap = 60s;

// One lock per service (see the header for the order).
std::mutex qrz_mu;
std::mutex eqsl_mu;
std::mutex lotw_upload_mu;

std::atomic<bool> cert_pass_warned{false};

constexpr std::string_view kUploadHeader = "Quillmoor LoTW upload\n<adif_ver:5>3.1.4\n<eoh>\n";

std::string Today8(const Clock& clock) { return text::FormatDate8(clock.Now()); }

std::string DashedDate(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// "YYYY-MM-DD" as a day, or nullopt.
std::optional<std::chrono::sys_days> ParseDashedDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  const auto y = text::ParseInt(s.substr(0, 4));
  const auto m = text::ParseInt(s.substr(5, 2));
  const auto d = text::ParseInt(s.substr(8, 2));
  if (!y || !m || !d || *y < 0 || *m < 0 || *d < 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)),
                                        std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// A fresh private folder for one TQSL upload, removed with its content when the run ends.
class UploadDir {
 public:
  static Result<UploadDir> Make() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return Fail(Errorf("lotw: temporary folder: {}", ec.message()));
    std::string pattern = (tmp / "quillmoor-lotw-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Fail(Errorf("lotw: make the upload folder: {}", ErrnoText(errno)));
    }
    return UploadDir(fs::path(pattern));
  }
  UploadDir(UploadDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
  UploadDir& operator=(UploadDir&&) = delete;
  ~UploadDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);  // nothing left behind is worth failing for
  }
  const fs::path& path() const { return path_; }

 private:
  explicit UploadDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Writes `content` to a new file readable by its owner only, whatever the file-creation mask.
Status WritePrivateFile(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("lotw: write {}: {}", path.string(), ErrnoText(errno)));
  Status st = Ok();
  if (::fchmod(fd, 0600) != 0)
    st = Fail(Errorf("lotw: write {}: {}", path.string(), ErrnoText(errno)));
  size_t done = 0;
  while (st && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Errorf("lotw: write {}: {}", path.string(), ErrnoText(errno)));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && st)
    st = Fail(Errorf("lotw: write {}: {}", path.string(), ErrnoText(errno)));
  return st;
}

// One service's part of a push: sends, and writes the outcome to the contact, the health
// registry and the log. Gives whether the request failed.
template <typename Send, typename SetStatus>
bool PushTo(std::string_view health_name, std::string_view warning, const store::QSO& q,
            const std::string& old_status, const std::string& today, const log::Logger& log,
            Send send, SetStatus set_status) {
  Status sent = send();
  if (sent) {
    health::Notef(health_name, nullptr, "pushed {}", q.Call);
    // A status that cannot be stored is sent again next cycle; the service takes a duplicate.
    set_status(today).IgnoreError();
    return false;
  }
  health::Notef(health_name, &sent.error(), "");
  log.Warn(warning, "call", q.Call, "err", sent.error());
  if (CountsAsAttempt(sent.error())) {
    // As above: a lost status only costs an extra attempt.
    set_status(ErrStatus(old_status, sent.error())).IgnoreError();
  }
  return true;
}

void Sleep(Clock& clock, Duration d, std::stop_token stop) {
  if (d <= Duration::zero()) return;
  // Woken early only by a stop, which the caller checks next.
  static_cast<void>(clock.SleepFor(d, std::move(stop)));
}

}  // namespace

bool IsSetupErr(const Error& err) {
  return Is(err, ErrNoTQSL) || Is(err, ErrNoLotw) || Is(err, ErrNoHistoryService);
}

LogServices& Services() {
  static LogServices services;
  return services;
}

bool CountsAsAttempt(const Error& err) {
  return http::FindURLError(err) == nullptr && !Is(err, qsl::ErrUnavailable) &&
         !Is(err, lotw::ErrUnreachable) && !Is(err, lotw::ErrProgram);
}

int64_t ErrAttempts(std::string_view status) {
  if (!status.starts_with("err:")) return 0;
  std::string_view s = status.substr(4);
  auto blanks = [&s] {
    size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  if (!blanks() || !s.starts_with("try")) return 1;
  s.remove_prefix(3);
  if (!blanks()) return 1;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t digits = i;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // A count beyond any real number of attempts is held, not wrapped.
    if (n < INT64_MAX / 10 - 1) n = n * 10 + (s[i] - '0');
  }
  if (i == digits) return 1;
  return negative ? -n : n;
}

bool Pushable(std::string_view status) {
  if (status.empty()) return true;
  return status.starts_with("err:") && ErrAttempts(status) < 5;
}

std::string ErrStatus(std::string_view previous, const Error& err) {
  return fmt::format("err: try {}: {}", ErrAttempts(previous) + 1, err.message());
}

void ForgetCertPassWarning() { cert_pass_warned.store(false); }

PushOutcome PushOnce(store::Store* st, const log::Logger& log, bool try_qrz, bool try_eqsl,
                     std::stop_token stop) {
  PushOutcome out;
  if (st == nullptr) return out;
  auto cfg = st->LoadConfig();
  if (!cfg) return out;
  const bool use_qrz = try_qrz && !cfg->QRZAPIKey.empty();
  const bool use_eqsl = try_eqsl && !cfg->EQSLUser.empty() && !cfg->EQSLPass.empty();
  if (!use_qrz && !use_eqsl) return out;

  std::unique_lock qrz_lock(qrz_mu, std::defer_lock);
  std::unique_lock eqsl_lock(eqsl_mu, std::defer_lock);
  if (use_qrz) qrz_lock.lock();
  if (use_eqsl) eqsl_lock.lock();

  auto all = st->AllQSOs();
  if (!all) return out;
  const LogServices svc = Services();
  Clock& clock = svc.clock();
  size_t requests = 0;
  for (auto it = all->rbegin(); it != all->rend(); ++it) {
    if (requests >= kPushBatch || stop.stop_requested()) break;
    const store::QSO& q = *it;
    const bool due_qrz = use_qrz && Pushable(q.QRZLog);
    const bool due_eqsl = use_eqsl && Pushable(q.EQSLLog);
    if (!due_qrz && !due_eqsl) continue;

    const std::string record = adif::Record(q, cfg->MyCall, cfg->MyGrid);
    const std::string today = Today8(clock);
    if (due_qrz) {
      ++requests;
      out.QRZFailed |= PushTo(
          "QRZ Logbook", "qrz logbook push failed", q, q.QRZLog, today, log,
          [&] { return qsl::PushQRZ(cfg->QRZAPIKey, record, svc.QRZBase, stop); },
          [&](const std::string& s) { return st->SetQRZLog(q.ID, s); });
    }
    if (due_eqsl) {
      ++requests;
      out.EQSLFailed |= PushTo(
          "eQSL", "eqsl push failed", q, q.EQSLLog, today, log,
          [&] { return qsl::PushEQSL(cfg->EQSLUser, cfg->EQSLPass, record, svc.EQSLBase, stop); },
          [&](const std::string& s) { return st->SetEQSLLog(q.ID, s); });
    }
    Sleep(clock, svc.PushPause, stop);
  }
  if (requests > 0) log.Info("qsl push cycle", "requests", requests);
  return out;
}

Result<LotwUploadCounts> LotwUploadOnce(store::Store* st, const log::Logger& log,
                                        std::stop_token stop) {
  // Held for the whole run: an upload that starts meanwhile sees this one's statuses.
  std::lock_guard lock(lotw_upload_mu);
  if (st == nullptr) return Fail(ErrNoTQSL);
  auto cfg = st->LoadConfig();
  if (!cfg || cfg->LotwLocation.empty()) return Fail(ErrNoTQSL);
  const std::string tqsl = lotw::FindTQSL(cfg->TQSLPath);
  if (tqsl.empty()) return Fail(ErrNoTQSL);

  QM_ASSIGN_OR_RETURN(std::vector<store::QSO> all, st->AllQSOs());
  std::vector<store::QSO> batch;
  for (store::QSO& q : all) {
    if (batch.size() >= kLotwBatch) break;
    if (Pushable(q.LotwSent)) batch.push_back(std::move(q));
  }
  if (batch.empty()) return LotwUploadCounts{};

  if (!cfg->LotwCertPass.empty() && !cert_pass_warned.exchange(true)) {
    log.Warn(
        "lotw upload: TQSL takes the certificate password only on its command line, where other "
        "users of this computer can read it in the process list; a certificate without a "
        "password avoids this");
  }

  QM_ASSIGN_OR_RETURN(UploadDir dir, UploadDir::Make());
  std::string content(kUploadHeader);
  for (const store::QSO& q : batch) {
    content += adif::Record(q, cfg->MyCall, cfg->MyGrid);
    content += '\n';
  }
  const fs::path file = dir.path() / "upload.adi";
  QM_RETURN_IF_ERROR(WritePrivateFile(file, content));

  const LogServices svc = Services();
  auto result = lotw::Upload(tqsl, cfg->LotwLocation, cfg->LotwCertPass, file.string(),
                             {.timeout = svc.TQSLTimeout, .stop = stop});
  health::Notef("LoTW upload", result, "{} signed and sent", batch.size());
  if (!result) {
    if (CountsAsAttempt(result.error())) {
      // TQSL signs the file as a whole, so every contact of it shares the failure. A status
      // that cannot be stored only costs an extra attempt later.
      for (const store::QSO& q : batch) {
        st->SetLotwSent(q.ID, ErrStatus(q.LotwSent, result.error())).IgnoreError();
      }
    }
    return std::unexpected(std::move(result.error()));
  }
  const std::string today = Today8(svc.clock());
  for (const store::QSO& q : batch) {
    // Sent again next run if lost; TQSL then skips it as already uploaded.
    st->SetLotwSent(q.ID, today).IgnoreError();
  }
  log.Info("lotw upload", "qsos", batch.size(), "allDuplicates", result->AllDuplicates);
  return LotwUploadCounts{.Sent = static_cast<int64_t>(batch.size()), .Pending = 0};
}

Result<SyncCounts> LotwSyncStore(store::Store* st, const log::Logger& log, std::stop_token stop) {
  if (st == nullptr) return Fail(ErrNoLotw);
  auto cfg = st->LoadConfig();
  if (!cfg || cfg->LotwUser.empty() || cfg->LotwPass.empty()) return Fail(ErrNoLotw);

  const LogServices svc = Services();
  Clock& clock = svc.clock();
  // From the day before the last sync, so a confirmation that came late that day is seen.
  std::string since;
  if (auto last = st->GetSetting("lotw.lastSync", "")) {
    if (auto day = ParseDashedDate(*last)) since = DashedDate(*day - std::chrono::days(1));
  }

  auto confs = lotw::Fetch(cfg->LotwUser, cfg->LotwPass, since, svc.LotwBase, stop);
  if (!confs) {
    health::Notef("LoTW sync", &confs.error(), "");
    return std::unexpected(std::move(confs.error()));
  }
  QM_ASSIGN_OR_RETURN(std::vector<store::QSO> all, st->AllQSOs());

  struct Slot {
    int64_t id = 0;
    bool confirmed = false;
  };
  std::unordered_map<std::string, Slot> index;
  for (const store::QSO& q : all) {
    index[adif::DedupeKey(q, adif::BucketOf(q.StartedAt))] = {q.ID, !q.LotwQSL.empty()};
  }

  const std::string today = Today8(clock);
  int64_t matched = 0;
  for (const lotw::Confirmation& c : *confs) {
    for (const std::string& key : adif::DedupeKeys(c.QSO)) {
      auto it = index.find(key);
      if (it == index.end()) continue;
      Slot& slot = it->second;
      if (!slot.confirmed) {
        if (st->SetLotwQSL(slot.id, c.QSLDate.empty() ? today : c.QSLDate)) {
          ++matched;
          // A second confirmation of the same contact neither writes nor counts again.
          slot.confirmed = true;
        }
      }
      break;
    }
  }

  const auto now_day = std::chrono::floor<std::chrono::days>(clock.Now());
  // Failing to remember the date only makes the next sync ask for more.
  st->SetSetting("lotw.lastSync", DashedDate(now_day)).IgnoreError();
  const auto total = static_cast<int64_t>(confs->size());
  log.Info("LoTW sync", "reported", total, "newlyConfirmed", matched);
  health::Notef("LoTW sync", nullptr, "{} reported, {} newly confirmed", total, matched);
  return SyncCounts{.Matched = matched, .Total = total};
}

PushOutcome QSLPushTask::Cycle(std::stop_token stop) {
  Clock& clock = Services().clock();
  const SteadyTime now = clock.SteadyNow();
  const bool try_qrz = !qrz_rest_until_ || now > *qrz_rest_until_;
  const bool try_eqsl = !eqsl_rest_until_ || now > *eqsl_rest_until_;
  PushOutcome out = PushOnce(st_, log_, try_qrz, try_eqsl, std::move(stop));
  const SteadyTime after = clock.SteadyNow();
  if (out.QRZFailed) qrz_rest_until_ = after + kRest;
  if (out.EQSLFailed) eqsl_rest_until_ = after + kRest;
  return out;
}

bool LotwUploadTask::Cycle(std::stop_token stop) {
  Clock& clock = Services().clock();
  if (rest_until_ && clock.SteadyNow() <= *rest_until_) return false;
  auto r = LotwUploadOnce(st_, log_, std::move(stop));
  if (!r && !Is(r.error(), ErrNoTQSL)) {
    log_.Warn("lotw upload", "err", r.error());
    rest_until_ = clock.SteadyNow() + kRest;
  }
  return true;
}

std::unique_ptr<BackgroundTasks> StartQSLPush(store::Store* st, log::Logger log) {
  auto tasks = std::make_unique<BackgroundTasks>();
  tasks->Add(std::jthread([st, log](std::stop_token stop) {
    Clock& clock = Services().clock();
    QSLPushTask task(st, log);
    if (!clock.SleepFor(20s, stop)) return;
    do {
      task.Cycle(stop);
    } while (!stop.stop_requested() && clock.SleepFor(kCycleGap, stop));
  }));
  tasks->Add(std::jthread([st, log](std::stop_token stop) {
    Clock& clock = Services().clock();
    LotwUploadTask task(st, log);
    if (!clock.SleepFor(25s, stop)) return;
    do {
      task.Cycle(stop);
    } while (!stop.stop_requested() && clock.SleepFor(kCycleGap, stop));
  }));
  return tasks;
}

std::unique_ptr<BackgroundTasks> StartLotwAutoSync(store::Store* st, log::Logger log) {
  auto tasks = std::make_unique<BackgroundTasks>();
  tasks->Add(std::jthread([st, log](std::stop_token stop) {
    Clock& clock = Services().clock();
    if (!clock.SleepFor(30s, stop)) return;
    while (true) {
      // A request cut short by the process stopping is not worth a warning.
      auto r = LotwSyncStore(st, log, stop);
      if (stop.stop_requested()) return;
      if (!r && !Is(r.error(), ErrNoLotw)) log.Warn("LoTW auto-sync", "err", r.error());
      if (!clock.SleepFor(10min, stop)) return;
      auto p = PullHistory(st, log, stop);
      if (stop.stop_requested()) return;
      if (!p && !IsSetupErr(p.error())) log.Warn("history reconcile", "err", p.error());
      if (!clock.SleepFor(24h, stop)) return;
    }
  }));
  return tasks;
}

}  // namespace qm::server
