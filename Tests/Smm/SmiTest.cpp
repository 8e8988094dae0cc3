// SMM mode and the SMI entry: a write to APM_CNT enters SMM with the caller's registers in the save
// state, runs the root handlers, and hands back what they left there; SMIs raised inside SMM wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "SmmTestDriverProtocol.h"

namespace {

using sim::operator==;

class SmiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name uses the process id and the test name, so concurrent runs and separate
    // tests never share state files.
    stateDir_ =
        std::filesystem::temp_directory_path() / ("smi-test-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(stateDir_);
    platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{stateDir_, SIM_IMAGE_DIR});
    smm_ = &sim::Smm::Install(*platform_);
    // Installed after the SMM core on the same platform. Both pointers refer to objects owned by
    // platform_ and are not used after TearDown.
    smi_ = &sim::SmiController::Install(*platform_);
  }
  void TearDown() override {
    // The platform is destroyed before its directory is deleted, so nothing is still using the
    // state files when they are removed.
    platform_.reset();
    std::filesystem::remove_all(stateDir_);
  }

  std::filesystem::path stateDir_;
  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
  sim::SmiController* smi_ = nullptr;
};

TEST_F(SmiTest, ApmWriteRunsTheHandlersInSmmWithTheCallersRegisters) {
  struct Seen {
    sim::SmiCause cause;
    bool inSmm;
    UINT32 eax;
    UINT32 ebx;
  };
  std::vector<Seen> seen;
  smi_->AddHandler("first", [&](const sim::SmiCause& cause) {
    const auto& state = smm_->SaveState();
    seen.push_back({cause, sim::SmmMode::Active(), state.EAX, state.EBX});
    // Changes made to the save state inside a handler are what the caller sees in its registers
    // after the SMI.
    smm_->SaveState().EBX = 0xC0FFEE;  // a result handed back in a register
  });
  // Runs after "first" on the same SMI and adds to the caller's ECX: 7 becomes 8.
  smi_->AddHandler("second", [&](const sim::SmiCause&) { smm_->SaveState().ECX += 1; });

  smi_->Registers().eax = 0x12345600;
  smi_->Registers().ebx = 0x40001000;
  smi_->Registers().ecx = 7;
  EXPECT_FALSE(sim::SmmMode::Active());
  // The data byte goes to 0xB3 first. The command write to 0xB2 is what raises the SMI.
  platform_->Io().Write(0xB3, 1, 0x5A);
  platform_->Io().Write(0xB2, 1, 0x62);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cause.source, sim::SmiSource::Software);
  EXPECT_EQ(seen[0].cause.command, 0x62);
  EXPECT_EQ(seen[0].cause.data, 0x5A);
  EXPECT_TRUE(seen[0].inSmm);
  // The command lands in AL: 0x12345600 with command 0x62 becomes 0x12345662.
  EXPECT_EQ(seen[0].eax, 0x12345662u);  // AL carried the command
  EXPECT_EQ(seen[0].ebx, 0x40001000u);
  EXPECT_FALSE(sim::SmmMode::Active());
  EXPECT_EQ(smi_->Registers().ebx, 0xC0FFEEu);
  EXPECT_EQ(smi_->Registers().ecx, 8u);
  EXPECT_EQ(smi_->Taken(), 1u);
  // A 16-bit read at 0xB2 returns 0xB3 in the high byte: 0x5A and 0x62 read as 0x5A62.
  EXPECT_EQ(platform_->Io().Read(0xB2, 2), 0x5A62u);

  // A 16-bit write sets APM_STS with the same access, before the SMI is taken.
  platform_->Io().Write(0xB2, 2, 0x0163);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].cause.command, 0x63);
  EXPECT_EQ(seen[1].cause.data, 0x01);
  // APM_STS alone raises nothing.
  platform_->Io().Write(0xB3, 1, 0x02);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(SmiTest, NestedScopesKeepTheSaveStateAndSmisRaisedInSmmWait) {
  std::vector<std::string> order;
  smi_->AddHandler("nested", [&](const sim::SmiCause& cause) {
    order.push_back("smi " + std::to_string(cause.command) + " depth " + std::to_string(sim::SmmMode::Depth()));
    if (cause.command == 1) {
      sim::CpuRegisters other{.eax = 0xDEAD};
      {
        // Enters SMM a second time with other registers, but the outer SMI's save state stays
        // current.
        sim::SmmMode inner(*smm_, &other);
        EXPECT_EQ(sim::SmmMode::Depth(), 2);
        EXPECT_EQ(smm_->SaveState().EAX & 0xFF, 1u);  // the outer SMI's state is kept
        // Written inside the inner scope, yet it reaches the caller's EDX once the outer SMI
        // returns, because the save state is still the outer one.
        smm_->SaveState().EDX = 0x77;
      }
      EXPECT_TRUE(sim::SmmMode::Active());
      EXPECT_EQ(other.eax, 0xDEADu);      // an inner scope restores nothing
      platform_->Io().Write(0xB2, 1, 2);  // latched until this one resumes
      // Both the port write and this Raise are latched while the handler runs. They are taken in
      // the order raised, each at depth 1, after "end 1".
      smi_->Raise({.source = sim::SmiSource::SerialIrq, .command = 3});
      order.push_back("end 1");
    }
  });

  platform_->Io().Write(0xB2, 1, 1);
  const std::vector<std::string> expected = {"smi 1 depth 1", "end 1", "smi 2 depth 1", "smi 3 depth 1"};
  EXPECT_EQ(order, expected);
  // Counts the first SMI plus the two that waited: 3.
  EXPECT_EQ(smi_->Taken(), 3u);
  EXPECT_FALSE(sim::SmmMode::Active());
  EXPECT_EQ(smi_->Registers().edx, 0x77u);
}

TEST_F(SmiTest, AnSmiRaisedFromAnotherSmmScopeIsTakenWhenItEnds) {
  int taken = 0;
  smi_->AddHandler("count", [&](const sim::SmiCause&) { ++taken; });
  {
    // A plain SMM scope with no SMI behind it still holds back a raised SMI until the scope
    // closes.
    sim::SmmMode mode(*smm_);
    smi_->Raise({});
    EXPECT_EQ(taken, 0);
  }
  EXPECT_EQ(taken, 1);
}

TEST_F(SmiTest, HandlersThatKeepRaisingSmisAreCutOff) {
  // Each SMI raises two more, so without a limit the queue would keep growing.
  smi_->AddHandler("storm", [&](const sim::SmiCause&) {
    smi_->Raise({});
    smi_->Raise({});
  });
  smi_->Raise({});
  EXPECT_GT(smi_->Dropped(), 0u);
  // Some raises are dropped, and no more than kMaxPending + 1 SMIs are taken: the first one plus
  // at most a full queue.
  EXPECT_LE(smi_->Taken(), sim::SmiController::kMaxPending + 1);
  EXPECT_FALSE(sim::SmmMode::Active());
}

TEST_F(SmiTest, TheSmramCopysEntryPointRunsInSmm) {
  std::vector<bool> inSmmAtInstall;
  // Each listener records whether SMM was active when a copy of the driver installed its state
  // protocol.
  platform_->SmmDatabase().AddInstallListener([&](EFI_HANDLE, const EFI_GUID& guid) {
    if (guid == gSmmTestDriverSmmStateGuid) {
      inSmmAtInstall.push_back(sim::SmmMode::Active());
    }
  });
  platform_->BootDatabase().AddInstallListener([&](EFI_HANDLE, const EFI_GUID& guid) {
    if (guid == gSmmTestDriverBootStateGuid) {
      inSmmAtInstall.push_back(sim::SmmMode::Active());
    }
  });
  platform_->Dispatch({"SmmTestDriver"});
  // The boot-time copy installs after its Register call returns.
  EXPECT_EQ(inSmmAtInstall, (std::vector<bool>{true, false}));
  EXPECT_FALSE(sim::SmmMode::Active());
}

}  // namespace
