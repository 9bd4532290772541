/*
 * Checks port labels and the Icom id match against literal cases, and checks listing against a
 * fake device folder and sysfs tree built under the temp directory. FakeSysfs gives each test a
 * fresh root named by process id and test name, and clears it before and after the test. AddUSB
 * lays out a USB device folder with the tty's device link pointing some levels below it, which
 * FillUSB must climb back up.
 */
#include "transport/ports_basic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qm::transport {
namespace {
namespace fs = std::filesystem;

TEST(PortInfoTest, Label) {
  struct Case {
    PortInfo info;
    std::string want;
  };
  // The first case carries Icom ids but is not USB, so its label is the bare name; the fourth
  // differs from the bridge's ids only in PID, so it gets no hint.
  std::vector<Case> cases = {
      {{"/dev/ttyS0", false, "10c4", "EA60", "", ""}, "/dev/ttyS0"},
      {{"/dev/ttyUSB0", true, "10c4", "EA60", "", ""},
       "/dev/ttyUSB0  USB serial device (VID:PID 10c4:EA60)  <-- likely the radio"},
      {{"/dev/ttyACM0", true, "0C26", "0042", "123", "IC-7300"},
       "/dev/ttyACM0  IC-7300 (VID:PID 0C26:0042)  <-- likely the radio"},
      {{"/dev/ttyUSB1", true, "10C4", "EA61", "", "CP2102"},
       "/dev/ttyUSB1  CP2102 (VID:PID 10C4:EA61)"},
      {{"/dev/ttyUSB2", true, "0403", "6001", "A1", "FT232R USB UART"},
       "/dev/ttyUSB2  FT232R USB UART (VID:PID 0403:6001)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.info.Label(), c.want);
}

TEST(PortInfoTest, LooksLikeIcomTakesOnlyExactCases) {
  struct Case {
    std::string vid, pid;
    bool want;
  };
  // Matches are exact strings: a trailing space, an extra character or a mixed-case PID fails.
  std::vector<Case> cases = {
      {"0C26", "0000", true},  {"0c26", "ffff", true}, {"10C4", "EA60", true},
      {"10c4", "ea60", true},  {"10c4", "EA60", true}, {"10C4", "EA61", false},
      {"10C4", "Ea60", false}, {"0C26 ", "", false},   {"0c26x", "", false},
      {"0403", "6001", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    PortInfo info{"/dev/ttyUSB0", true, c.vid, c.pid, "", ""};
    EXPECT_EQ(info.LooksLikeIcom(), c.want) << c.vid << ":" << c.pid;
  }
}

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qm-ports-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes anything left under the same root by an earlier run that did not reach TearDown.
    fs::remove_all(root_);
    fs::create_directories(dev());
    fs::create_directories(tty());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dev() const { return root_ / "dev"; }
  fs::path tty() const { return root_ / "sys/class/tty"; }

  void Touch(const fs::path& p, const std::string& content = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // A USB device folder holding an interface that holds the tty, as the kernel lays it out
  // for a usb-serial adapter; `levels` is how far below the USB device the tty's device is.
  void AddUSB(const std::string& tty_name, const std::string& vid, const std::string& pid,
              const std::string& serial, const std::string& product, int levels) {
    fs::path usb = root_ / "sys/devices/usb1" / tty_name;
    Touch(usb / "idVendor", vid + "\n");
    Touch(usb / "idProduct", pid + "\n");
    if (!serial.empty()) Touch(usb / "serial", serial + "\n");
    if (!product.empty()) Touch(usb / "product", product + "\n");
    fs::path device = usb;
    // With levels 2 the link ends at usb/sub0/sub1, so FillUSB finds idVendor two parents up.
    for (int i = 0; i < levels; ++i) device /= "sub" + std::to_string(i);
    fs::create_directories(device);
    fs::create_directories(tty() / tty_name);
    fs::create_directory_symlink(device, tty() / tty_name / "device");
  }

  fs::path root_;
};

TEST_F(FakeSysfs, ListsSerialPortsInNameOrder) {
  // "tty1", "ttyS0" and "console" lack a known prefix, and "ttyUSB" is only the prefix itself, so
  // just three names survive.
  for (auto name : {"ttyUSB1", "ttyACM0", "ttyUSB0", "tty1", "ttyS0", "console", "ttyUSB"}) {
    Touch(dev() / name);
  }
  auto names = ListPortsIn(dev().string());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names,
            (std::vector<std::string>{(dev() / "ttyACM0").string(), (dev() / "ttyUSB0").string(),
                                      (dev() / "ttyUSB1").string()}));
}

TEST_F(FakeSysfs, DetailedListReadsUSBIdsFromSysfs) {
  Touch(dev() / "ttyUSB0");
  Touch(dev() / "ttyACM0");
  Touch(dev() / "ttyAMA0");
  AddUSB("ttyUSB0", "10c4", "ea60", "IC-7300 03001234", "", 2);
  AddUSB("ttyACM0", "0c26", "0036", "", "IC-705", 1);
  fs::create_directories(tty() / "ttyAMA0");  // an on-board UART: no USB device above it

  auto ports = ListPortsDetailedIn(dev().string(), tty().string());
  ASSERT_TRUE(ports.has_value()) << ports.error().message();
  // Ports come sorted as ttyACM0, ttyAMA0, ttyUSB0, which fixes the indexes used below.
  ASSERT_EQ(ports->size(), 3u);
  const auto& acm = (*ports)[0];
  EXPECT_EQ(acm.Name, (dev() / "ttyACM0").string());
  EXPECT_TRUE(acm.IsUSB);
  EXPECT_EQ(acm.VID, "0c26");
  EXPECT_EQ(acm.PID, "0036");
  EXPECT_EQ(acm.Product, "IC-705");
  // No serial file was written for this adapter, so the field reads empty.
  EXPECT_EQ(acm.Serial, "");
  const auto& ama = (*ports)[1];
  EXPECT_FALSE(ama.IsUSB);
  EXPECT_EQ(ama.Label(), ama.Name);
  const auto& usb = (*ports)[2];
  EXPECT_TRUE(usb.IsUSB);
  EXPECT_EQ(usb.Serial, "IC-7300 03001234");
  // No product file exists, so the label falls back to the generic name, and lowercase 10c4:ea60
  // still counts as the bridge.
  EXPECT_EQ(usb.Label(),
            usb.Name + "  USB serial device (VID:PID 10c4:ea60)  <-- likely the radio");
}

TEST_F(FakeSysfs, MissingDeviceFolderIsAnError) {
  // The missing folder fails when the directory iterator is constructed, before any entry is read.
  auto names = ListPortsIn((root_ / "nope").string());
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(names.error().message().starts_with("transport: list serial ports in "));
}

}  // namespace
}  // namespace qm::transport
