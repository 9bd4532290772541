/*
 * Lists serial ports by scanning a device folder for names with a known tty prefix, and can add
 * USB ids read from a sysfs tty tree. The detailed list takes the plain list first, then calls
 * FillUSB once per port. Label and LooksLikeIcom read only fields already filled. A listing
 * failure is an error, while missing sysfs data just leaves a port non-USB.
 */
#include "transport/ports_basic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/text.h"

namespace qm::transport {
namespace fs = std::filesystem;

namespace {

// Device names of USB serial adapters, radios' own USB ports and on-board UARTs.
constexpr std::array<std::string_view, 3> kPortPrefixes = {"ttyUSB", "ttyACM", "ttyAMA"};

// The name must be strictly longer than the prefix, so a bare "ttyUSB" is rejected, while any
// suffix after it, not only digits, is accepted.
bool IsPortName(std::string_view name) {
  for (auto prefix : kPortPrefixes) {
    if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
  }
  return false;
}

std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened, or an empty one, yields an empty string, so a missing serial or
  // product file leaves that field empty.
  if (!in || !std::getline(in, line)) return "";
  return std::string(text::TrimSpace(line));
}

// Fills the USB fields from sysfs: the tty's device link leads into the USB device's tree,
// and the first ancestor with an idVendor file is the USB device itself.
void FillUSB(PortInfo& info, const fs::path& sys_class_tty) {
  std::error_code ec;
  fs::path base = fs::path(info.Name).filename();
  // canonical resolves the device link; a tty folder without one, such as an on-board UART's,
  // fails here and the port stays non-USB.
  fs::path dev = fs::canonical(sys_class_tty / base / "device", ec);
  if (ec) return;
  // Checks the resolved folder and at most five of its ancestors, stopping early at the filesystem
  // root, where parent_path returns the same path.
  for (int depth = 0; depth < 6 && !dev.empty(); ++depth) {
    if (fs::exists(dev / "idVendor", ec)) {
      info.IsUSB = true;
      info.VID = ReadLine(dev / "idVendor");
      info.PID = ReadLine(dev / "idProduct");
      info.Serial = ReadLine(dev / "serial");
      info.Product = ReadLine(dev / "product");
      return;
    }
    if (dev == dev.parent_path()) break;
    dev = dev.parent_path();
  }
}

}  // namespace

std::string PortInfo::Label() const {
  if (!IsUSB) return Name;
  std::string label = fmt::format("{}  {} (VID:PID {}:{})", Name,
                                  Product.empty() ? "USB serial device" : Product, VID, PID);
  if (LooksLikeIcom()) label += "  <-- likely the radio";
  return label;
}

bool PortInfo::LooksLikeIcom() const {
  // Only all-upper or all-lower spellings match, so "Ea60" does not; a 0C26 vendor matches with
  // any PID.
  if (VID == "0C26" || VID == "0c26") return true;
  return (VID == "10C4" || VID == "10c4") && (PID == "EA60" || PID == "ea60");
}

Result<std::vector<std::string>> ListPortsIn(std::string_view dev_dir) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(dev_dir), ec);
  if (ec) return Fail(Errorf("transport: list serial ports in {}: {}", dev_dir, ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("transport: list serial ports in {}: {}", dev_dir, ec.message()));
    std::string base = it->path().filename().string();
    if (IsPortName(base)) names.push_back(it->path().string());
  }
  // Sorts whole paths as text, so /dev/ttyACM0 comes before /dev/ttyUSB0, and ttyUSB10 comes
  // before ttyUSB2.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<PortInfo>> ListPortsDetailedIn(std::string_view dev_dir,
                                                  std::string_view sys_class_tty) {
  QM_ASSIGN_OR_RETURN(auto names, ListPortsIn(dev_dir));
  std::vector<PortInfo> out;
  out.reserve(names.size());
  for (auto& name : names) {
    PortInfo info;
    info.Name = std::move(name);
    FillUSB(info, fs::path(sys_class_tty));
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<std::string>> ListPorts() { return ListPortsIn("/dev"); }

Result<std::vector<PortInfo>> ListPortsDetailed() {
  return ListPortsDetailedIn("/dev", "/sys/class/tty");
}

}  // namespace qm::transport
