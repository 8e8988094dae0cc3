// A powered-on board restored from a snapshot boots again exactly as the first time: every component the
// board attaches takes part, and nothing of the first boot is left for the second.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Board/Board.h"
#include "Board/BoardMachine.h"
#include "Core/Platform.h"
#include "Core/StatusCodeListener.h"
#include "Core/VariableStore.h"
#include "DrivePasswordService.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "MessageChannel.h"
#include "SmiRequestDispatcher.h"
#include "SmmProtocolProxy.h"
#include "TcgService.h"
#include "TempDirectory.h"
#include "TextConsole.h"

namespace {

// One boot's results. The defaulted `==` makes every field take part when boots are compared.
struct BootRecord {
  std::vector<EFI_STATUS> starts;
  std::vector<std::size_t> handlers;
  std::size_t bootProtocols = 0;
  std::size_t smmProtocols = 0;
  std::size_t statusCodes = 0;
  std::size_t variables = 0;
  // What the components themselves keep: a component left out of the restore doubles these.
  std::size_t requestHandlers = 0;
  std::size_t proxies = 0;
  std::size_t tcgEvents = 0;
  std::size_t screens = 0;
  std::size_t phases = 0;
  std::size_t driveRequests = 0;
  std::uint32_t pciConfigAddress = 0;
  bool operator==(const BootRecord&) const = default;
};

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BoardSnapshotTest, DefaultBoardBootsTheSameAfterEachRestore) {
  sim::testing::TempDirectory dir;
  sim::board::MachineOptions options;
  options.stateDir = dir.Path();
  options.imageDir = SIM_IMAGE_DIR;
  sim::board::BoardMachine machine(sim::board::DefaultBoard(), options);
  sim::Platform& platform = machine.Platform();
  // The baseline counts and the snapshot are both taken right after power-on, before any image is
  // dispatched.
  const std::size_t protocolsAtPowerOn = platform.BootDatabase().Snapshot().size();
  const sim::PlatformSnapshot poweredOn = platform.TakeSnapshot();
  // The drive service's state file lives outside the platform's memory. Its contents are kept so
  // the test can check that a restore puts the file back too.
  const std::filesystem::path driveFile = platform.Get<sim::DrivePasswordService>().StateFile();
  const std::string drivesAtPowerOn = ReadText(driveFile);

  std::vector<BootRecord> boots;
  // Boot 0 starts from power-on, and boots 1 and 2 start from restores. Anything a restore leaves
  // behind, or that grows with each round, makes a later record differ from boot 0.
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
    record.requestHandlers = platform.Get<sim::SmiRequestDispatcher>().Registrations().size();
    record.proxies = platform.Get<sim::SmmProtocolProxy>().Proxies().size();
    record.tcgEvents = platform.Get<sim::TcgService>().Events().size();
    record.screens = platform.Get<sim::TextConsole>().Screens().size();
    record.phases = platform.Get<sim::MessageChannel>().Phases().size();
    record.driveRequests = platform.Get<sim::DrivePasswordService>().Requests().size();
    record.pciConfigAddress = platform.Get<sim::PciConfigSpace>().ConfigAddress();
    boots.push_back(record);

    // Restoring at the end of every round means each next boot starts from the snapshot, not from
    // the last boot's state.
    platform.Restore(poweredOn);
    EXPECT_EQ(platform.BootDatabase().Snapshot().size(), protocolsAtPowerOn);
    EXPECT_TRUE(platform.Images().Loaded().empty());
    EXPECT_EQ(ReadText(driveFile), drivesAtPowerOn);  // the drives' store is put back too
  }
  // There is one start per board image, and each must succeed.
  ASSERT_EQ(boots[0].starts.size(), machine.GetBoard().images.size());
  for (const EFI_STATUS status : boots[0].starts) {
    EXPECT_EQ(status, EFI_SUCCESS);
  }
  // These lower bounds keep the equality checks below from passing trivially on zero counts.
  EXPECT_GT(boots[0].bootProtocols, protocolsAtPowerOn);
  EXPECT_GT(boots[0].requestHandlers, 0u);
  EXPECT_GT(boots[0].proxies, 0u);
  EXPECT_GT(boots[0].tcgEvents, 0u);
  EXPECT_GT(boots[0].phases, 0u);
  EXPECT_GT(boots[0].driveRequests, 0u);
  EXPECT_EQ(boots[1], boots[0]);
  EXPECT_EQ(boots[2], boots[0]);
}

}  // namespace
