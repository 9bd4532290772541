// logbench: the contact log at the size of a long-active station.
//
// Generates an ADIF file of N contacts (100,000 by default) spread over ten years, bands and
// modes, imports it through the import endpoint into a new database file, then times the list
// searches the log page makes (by call, band and mode, and a page deep into the past), the ADIF
// and Cabrillo downloads and the backup, and prints each time with the peak resident memory.
// A second import of the same file shows the cost of a file that is already in the log.
//
//   logbench [--contacts 100000] [--dir /tmp]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "args.h"
#include "base/log.h"
#include "base/text.h"
#include "server/http.h"
#include "server/server.h"
#include "state/session.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::bench::ParseNumber;

constexpr const char* kBands[][2] = {
    {"160m", "1.840"}, {"80m", "3.573"},  {"40m", "7.074"},  {"30m", "10.136"}, {"20m", "14.074"},
    {"17m", "18.100"}, {"15m", "21.074"}, {"12m", "24.915"}, {"10m", "28.074"}, {"6m", "50.313"}};
constexpr const char* kModes[] = {"FT8", "FT8", "FT8", "CW", "SSB", "FT4", "RTTY"};

std::string Item(std::string_view name, std::string_view value) {
  std::string out = "<";
  out.append(name).append(":").append(std::to_string(value.size())).append(">");
  out.append(value).append(" ");
  return out;
}

std::string MakeFile(int n) {
  std::mt19937 rng(1);
  std::string out = "Generated for logbench\n<ADIF_VER:5>3.1.4 <PROGRAMID:8>logbench <EOH>\n";
  const char prefixes[][3] = {"W", "K", "N", "DL", "G", "JA", "VK", "F", "EA", "OH"};
  const auto start = std::chrono::sys_days(std::chrono::year(2015) / 1 / 1);
  for (int i = 0; i < n; ++i) {
    const auto& band = kBands[rng() % std::size(kBands)];
    std::string call = std::string(prefixes[rng() % std::size(prefixes)]) +
                       std::to_string(rng() % 10) + static_cast<char>('A' + rng() % 26) +
                       static_cast<char>('A' + rng() % 26) + static_cast<char>('A' + rng() % 26);
    // One contact every 45 minutes on average across ten years, a few at the same moment.
    const auto at = start + std::chrono::minutes(static_cast<int64_t>(i) * 52 + rng() % 7);
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(at - day);
    // Room for any int the compiler can imagine, so no output is ever cut.
    char date[32], time[32];
    std::snprintf(date, sizeof date, "%04d%02u%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    std::snprintf(time, sizeof time, "%02d%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
    out += Item("CALL", call) + Item("BAND", band[0]) + Item("FREQ", band[1]) +
           Item("MODE", kModes[rng() % std::size(kModes)]) + Item("QSO_DATE", date) +
           Item("TIME_ON", time) + Item("RST_SENT", "-10") + Item("RST_RCVD", "-12");
    if (i % 5 == 0) out += Item("NAME", "Operator " + std::to_string(i));
    if (i % 50 == 0) out += Item("STX_STRING", "001") + Item("SRX_STRING", "002");
    out += "<EOR>\n";
  }
  return out;
}

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int contacts = 100000;
  std::string dir = std::filesystem::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    if (key == "--contacts") {
      auto v = ParseNumber(argv[i + 1]);
      if (!v || *v < 1) {
        std::fprintf(stderr, "--contacts needs a positive whole number\n");
        return 2;
      }
      contacts = *v;
    } else if (key == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: logbench [--contacts N] [--dir DIR]\n");
      return 2;
    }
  }
  const std::string path = dir + "/logbench-" + std::to_string(getpid()) + ".db";
  auto db = qm::store::Open(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  qm::state::Config sc;
  sc.Store = db->get();
  sc.MyCall = "K9XYZ";
  sc.Logger = qm::log::Logger({}, qm::log::Level::kError);
  auto session = qm::state::NewSession(nullptr, sc);
  qm::server::Options opts;
  opts.Store = db->get();
  opts.Logger = sc.Logger;
  auto srv = qm::server::NewServer(session.get(), qm::server::FileTree(), std::move(opts));
  auto handler = srv->Handler();

  int failures = 0;
  auto run = [&](const char* what, const std::string& method, const std::string& target,
                 std::string body = "") {
    qm::server::Request r = qm::server::MakeRequest(method, target, std::move(body),
                                                    {{"Content-Type", "application/json"}});
    qm::server::Response w;
    const auto t0 = Clock::now();
    handler(r, w);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::string summary = w.body.size() > 80 ? std::to_string(w.body.size()) + " bytes"
                                             : std::string(qm::text::TrimSpace(w.body));
    std::printf("%-34s %9.1f ms  status %d  %s\n", what, ms, w.status, summary.c_str());
    if (w.status != 200) ++failures;
    return ms;
  };

  const auto g0 = Clock::now();
  std::string file = MakeFile(contacts);
  std::printf("generated %d contacts, %zu bytes of ADIF in %.1f ms\n", contacts, file.size(),
              std::chrono::duration<double, std::milli>(Clock::now() - g0).count());

  run("import", "POST", "/api/log/import", file);
  run("import again (all skipped)", "POST", "/api/log/import", file);
  run("search by call (\"W1A\")", "GET", "/api/log?q=W1A");
  run("search by band (20m)", "GET", "/api/log?band=20m");
  run("search by mode (CW)", "GET", "/api/log?mode=CW");
  run("search by call, band and mode", "GET", "/api/log?q=DL&band=40m&mode=FT8");
  run("page at offset 90000 (oldest)", "GET", "/api/log?limit=500&offset=90000");
  run("list everything (all=1)", "GET", "/api/log?all=1");
  run("ADIF export", "GET", "/api/log.adi");
  run("Cabrillo export", "GET", "/api/log.cbr");
  run("backup", "GET", "/api/backup");
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(PeakRSSKiB()) / 1024.0);

  srv.reset();
  session.reset();
  (*db)->Close().IgnoreError();  // the file is removed next
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  return failures == 0 ? 0 : 1;
}
