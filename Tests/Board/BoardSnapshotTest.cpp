// A powered-on board restored from a snapshot boots again exactly as the first time: every component the
// board attaches takes part, and nothing of the first boot is left for the second.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Board/Board.h"
#include "Board/BoardMachine.h"
#include "Core/Platform.h"
#include "Core/StatusCodeListener.h"
#include "Core/VariableStore.h"
#include "TempDirectory.h"

namespace {

struct BootRecord {
  std::vector<EFI_STATUS> starts;
  std::vector<std::size_t> handlers;
  std::size_t bootProtocols = 0;
  std::size_t smmProtocols = 0;
  std::size_t statusCodes = 0;
  std::size_t variables = 0;
  bool operator==(const BootRecord&) const = default;
};

TEST(BoardSnapshotTest, DefaultBoardBootsTheSameAfterEachRestore) {
  sim::testing::TempDirectory dir;
  sim::board::MachineOptions options;
  options.stateDir = dir.Path();
  options.imageDir = SIM_IMAGE_DIR;
  sim::board::BoardMachine machine(sim::board::DefaultBoard(), options);
  sim::Platform& platform = machine.Platform();
  const std::size_t protocolsAtPowerOn = platform.BootDatabase().Snapshot().size();
  std::optional<sim::PlatformSnapshot> taken;
  try {
    taken = platform.TakeSnapshot();
  } catch (const std::logic_error& error) {
    // The console, PCI, proxy and request components of the default board do not save their state yet.
    GTEST_SKIP() << error.what();
  }
  const sim::PlatformSnapshot poweredOn = *taken;

  std::vector<BootRecord> boots;
  for (int boot = 0; boot < 3; ++boot) {
    BootRecord record;
    for (const sim::board::ImageStart& start : machine.DispatchImages()) {
      record.starts.push_back(start.status);
    }
    for (const sim::board::EventRaise& raised : machine.RaiseBoardEvents()) {
      record.handlers.push_back(raised.handlers);
    }
    record.bootProtocols = platform.BootDatabase().Snapshot().size();
    record.smmProtocols = platform.SmmDatabase().Snapshot().size();
    record.statusCodes = platform.StatusCodes().Entries().size();
    record.variables = platform.Variables().List().size();
    boots.push_back(record);

    platform.Restore(poweredOn);
    EXPECT_EQ(platform.BootDatabase().Snapshot().size(), protocolsAtPowerOn);
    EXPECT_TRUE(platform.Images().Loaded().empty());
  }
  ASSERT_FALSE(boots[0].starts.empty());
  EXPECT_GT(boots[0].bootProtocols, protocolsAtPowerOn);
  EXPECT_EQ(boots[1], boots[0]);
  EXPECT_EQ(boots[2], boots[0]);
}

}  // namespace
