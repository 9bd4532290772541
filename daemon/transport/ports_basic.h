// The serial-port list and the labels shown in port menus.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::transport {

// One serial port as listed. The USB fields are filled when the port sits on a USB adapter.
struct PortInfo {
  std::string Name;
  bool IsUSB = false;
  std::string VID;      // four hexadecimal digits as the device gives them
  std::string PID;      // four hexadecimal digits
  std::string Serial;   // the adapter's serial number
  std::string Product;  // the adapter's product name

  // The text of port menus: the name, and for a USB port its product and ids, with a hint
  // when the adapter is one that Icom radios carry.
  std::string Label() const;
  // Whether the ids are those of an Icom radio's own USB port or of the USB bridge that
  // Icom radios use (10C4:EA60).
  bool LooksLikeIcom() const;
};

// The serial ports' device paths, in name order.
Result<std::vector<std::string>> ListPorts();
// One PortInfo per ListPorts entry, in the same order, with the USB details where known.
Result<std::vector<PortInfo>> ListPortsDetailed();

// The same lists taken from another device folder and sysfs tree; for tests.
Result<std::vector<std::string>> ListPortsIn(std::string_view dev_dir);
Result<std::vector<PortInfo>> ListPortsDetailedIn(std::string_view dev_dir,
                                                  std::string_view sys_class_tty);

}  // namespace qm::transport
