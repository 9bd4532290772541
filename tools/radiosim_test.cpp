#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "radiosim_options.h"
#include "radiosim_server.h"
#include "transport/mock.h"

namespace qm::tools {
namespace {

using namespace std::chrono_literals;

// The address the radio answers at follows the chosen radio unless one is given.
TEST(RadiosimArgsTest, AddressAndRadio) {
  struct Case {
    std::vector<std::string> args;
    uint8_t want_addr;
    std::string want_describe;
  };
  std::vector<Case> cases = {
      {{}, 0x94, "mock IC-7300 MK2 (no hardware)"},
      {{"-mock-radio", "ic706"}, 0x58, "mock IC-706MKIIG (no hardware)"},
      {{"--mock-radio=ic706"}, 0x58, "mock IC-706MKIIG (no hardware)"},
      {{"-mock-radio", "ic706", "-civ-addr", "0x4E"}, 0x4E, "mock IC-706MKIIG (no hardware)"},
      {{"-civ-addr=0xB6", "-mock-radio", "ic706"}, 0xB6, "mock IC-706MKIIG (no hardware)"},
      {{"-civ-addr", "0xA4"}, 0xA4, "mock IC-7300 MK2 (no hardware)"},
      {{"-mock-radio", "ic7300"}, 0x94, "mock IC-7300 MK2 (no hardware)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto opts = ParseSimArgs(c.args);
    ASSERT_TRUE(opts.has_value()) << opts.error().message();
    EXPECT_FALSE(opts->help);
    auto radio = transport::NewMockWith(opts->radio);
    EXPECT_EQ(radio->CIVAddress(), c.want_addr);
    EXPECT_EQ(radio->Describe(), c.want_describe);
  }
}

TEST(RadiosimArgsTest, RefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"-civ-addr", "0"}, false, "bad CI-V address \"0\""},
      {{"-civ-addr", "0x100"}, false, "bad CI-V address \"0x100\""},
      {{"-civ-addr", "94h"}, false, "bad CI-V address \"94h\""},
      {{"-civ-addr"}, false, "bad CI-V address \"\""},
      {{"-port", "/dev/ttyUSB0"}, true, "unknown option \"-port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto opts = ParseSimArgs(c.args);
    ASSERT_FALSE(opts.has_value());
    EXPECT_EQ(Is(opts.error(), ErrUsage), c.usage);
    EXPECT_EQ(opts.error().message(), c.want);
  }
  for (std::string help : {"-h", "-help", "--help"}) {
    auto opts = ParseSimArgs({help});
    ASSERT_TRUE(opts.has_value()) << help;
    EXPECT_TRUE(opts->help);
  }
}

// Hamlib's rigctl is a real peer: it speaks CI-V to an IC-7300 (model 3073, address 0x94)
// the way much other station software does.
class RigctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rigctl = process::LookPath("rigctl");
    ASSERT_TRUE(rigctl.has_value())
        << "rigctl is not installed (Debian package libhamlib-utils; scripts/bootstrap "
           "installs it)";
    rigctl_ = *rigctl;
    transport::MockConfig cfg;
    cfg.Addr = 0x94;
    std::shared_ptr<transport::Transport> radio = transport::NewMockWith(cfg);
    auto server = PtyServer::Start(radio);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  // Runs one rigctl session with `commands` and gives its output lines.
  std::vector<std::string> Rigctl(std::vector<std::string> commands) {
    std::vector<std::string> args = {"-m", "3073", "-r", server_->path(), "-s", "115200"};
    args.insert(args.end(), commands.begin(), commands.end());
    process::Options opts;
    opts.timeout = 30s;
    auto out = process::Run(rigctl_, args, opts);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return {};
    EXPECT_TRUE(out->Success()) << "rigctl failed: " << out->Check().error().message() << "\n"
                                << out->err;
    std::vector<std::string> lines;
    for (auto& l : text::Split(text::TrimSpace(out->out), "\n")) {
      lines.emplace_back(text::TrimSpace(l));
    }
    return lines;
  }

  std::string rigctl_;
  std::unique_ptr<PtyServer> server_;
};

TEST_F(RigctlTest, ReadsTheSimulatedRadio) {
  EXPECT_EQ(Rigctl({"f", "m"}), (std::vector<std::string>{"14074000", "USB", "2700"}));
}

TEST_F(RigctlTest, SetsFrequencyAndModeThatStayInTheRadio) {
  Rigctl({"F", "7074000", "M", "CW", "500"});
  // A fresh session has no cache: the answers come from the simulated radio.
  EXPECT_EQ(Rigctl({"f", "m"}), (std::vector<std::string>{"7074000", "CW", "500"}));
  Rigctl({"F", "3573000", "M", "LSB", "0"});
  auto got = Rigctl({"f", "m"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "3573000");
  EXPECT_EQ(got[1], "LSB");
}

}  // namespace
}  // namespace qm::tools
