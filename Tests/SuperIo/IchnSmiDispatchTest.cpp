// The chip's SMI through the SMI controller and the ICHn dispatch protocol: only the serial-IRQ handlers
// run, in SMM; an SMI raised inside SMM waits; snapshots cover both.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "IchnSmiDispatch.h"
#include "Machine/SuperIo/SuperIoChip.h"

namespace {

// One handler invocation: the type it was called for and whether SMM was active at the time.
struct Call {
  EFI_SMM_ICHN_SMI_TYPE type;
  bool inSmm;
};
std::vector<Call> gCalls;

EFI_STATUS EFIAPI Handler(EFI_HANDLE, EFI_SMM_ICHN_DISPATCH_CONTEXT* context) {
  gCalls.push_back({context->Type, sim::SmmMode::Active()});
  // A non-success status, so the test can check that the dispatcher logs what the handler
  // returned.
  return EFI_DEVICE_ERROR;
}

class IchnSmiDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    sim::PlatformConfig config;
    config.stateInMemory = true;
    platform_ = std::make_unique<sim::Platform>(config);
    sim::Smm::Install(*platform_);
    smi_ = &sim::SmiController::Install(*platform_);
    ichn_ = &sim::IchnSmiDispatch::Install(*platform_);
    // The chip's SMI line is wired to the controller as a serial-IRQ SMI.
    chip_ = std::make_unique<sim::SuperIoChip>(platform_->Io(), sim::SuperIoConfig{},
                                               [this] { smi_->Raise({.source = sim::SmiSource::SerialIrq}); });
    void* found = nullptr;
    ASSERT_EQ(platform_->BootServices()->LocateProtocol(const_cast<EFI_GUID*>(&gEfiSmmIchnDispatchProtocolGuid),
                                                        nullptr, &found),
              EFI_SUCCESS);
    protocol_ = static_cast<EFI_SMM_ICHN_DISPATCH_PROTOCOL*>(found);
  }
  void TearDown() override {
    chip_.reset();
    platform_.reset();
  }
  // The two register writes come before the message is posted; after a snapshot restore the chip's
  // SMI is disabled again, so the sequence has to be repeated.
  void EnableAndPost() {
    const auto& config = chip_->Config();
    platform_->Io().Write(config.messageBlockBase + 10, 1, 0x08);
    platform_->Io().Write(config.eventBlockBase + 21, 1, 0x40);
    chip_->SetMessageWaiting(true);
  }

  std::unique_ptr<sim::Platform> platform_;
  sim::SmiController* smi_ = nullptr;
  sim::IchnSmiDispatch* ichn_ = nullptr;
  std::unique_ptr<sim::SuperIoChip> chip_;
  EFI_SMM_ICHN_DISPATCH_PROTOCOL* protocol_ = nullptr;
};

TEST_F(IchnSmiDispatchTest, SerialIrqSmiRunsTheTypeFiveHandlersInSmm) {
  EFI_SMM_ICHN_DISPATCH_CONTEXT serial{IchnSerialIrq};
  EFI_SMM_ICHN_DISPATCH_CONTEXT rtc{IchnRtcAlarm};
  EFI_HANDLE serialHandle = nullptr;
  EFI_HANDLE rtcHandle = nullptr;
  ASSERT_EQ(protocol_->Register(protocol_, Handler, &serial, &serialHandle), EFI_SUCCESS);
  // The RTC-alarm registration is the control: posting the message must not run it.
  ASSERT_EQ(protocol_->Register(protocol_, Handler, &rtc, &rtcHandle), EFI_SUCCESS);
  EXPECT_NE(serialHandle, rtcHandle);

  EnableAndPost();
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].type, IchnSerialIrq);
  EXPECT_TRUE(gCalls[0].inSmm);
  ASSERT_EQ(ichn_->Log().size(), 1u);
  EXPECT_EQ(ichn_->Log()[0].status, EFI_DEVICE_ERROR);

  // The acknowledge, written inside SMM with the message still waiting, raises the next SMI after RSM.
  smi_->AddHandler("ack", [this](const sim::SmiCause&) {
    platform_->Io().Write(chip_->Config().eventBlockBase + 16, 1, 1);
    if (gCalls.size() == 2) {
      chip_->SetMessageWaiting(false);
    }
  });
  platform_->Io().Write(chip_->Config().eventBlockBase + 16, 1, 1);
  EXPECT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[2].type, IchnSerialIrq);

  ASSERT_EQ(protocol_->UnRegister(protocol_, serialHandle), EFI_SUCCESS);
  // The handle is no longer valid once it has been removed.
  EXPECT_EQ(protocol_->UnRegister(protocol_, serialHandle), EFI_INVALID_PARAMETER);
  EFI_SMM_ICHN_DISPATCH_CONTEXT bogus{static_cast<EFI_SMM_ICHN_SMI_TYPE>(40)};
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(protocol_->Register(protocol_, Handler, &bogus, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->Register(protocol_, nullptr, &serial, &handle), EFI_INVALID_PARAMETER);
  // With the serial handler gone, the new SMI runs no handler; the RTC registration does not match
  // a serial-IRQ SMI.
  chip_->SetMessageWaiting(true);
  EXPECT_EQ(gCalls.size(), 3u);
}

TEST_F(IchnSmiDispatchTest, SnapshotPutsChipAndRegistrationsBack) {
  // Taken before any registration or chip set-up, so restoring it must undo both.
  const sim::PlatformSnapshot clean = platform_->TakeSnapshot();
  EFI_SMM_ICHN_DISPATCH_CONTEXT serial{IchnSerialIrq};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(protocol_->Register(protocol_, Handler, &serial, &handle), EFI_SUCCESS);
  EnableAndPost();
  ASSERT_EQ(gCalls.size(), 1u);

  platform_->Restore(clean);
  EXPECT_TRUE(ichn_->Registrations().empty());
  EXPECT_TRUE(ichn_->Log().empty());
  EXPECT_FALSE(chip_->MessageWaiting());
  EXPECT_FALSE(chip_->SmiEnabled());
  EnableAndPost();
  EXPECT_EQ(gCalls.size(), 1u);  // nothing registered any more
}

}  // namespace
