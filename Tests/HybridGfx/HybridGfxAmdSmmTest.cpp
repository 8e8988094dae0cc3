// HybridGfxAmdSmm dispatched (after the AMD ACPI driver): the graphics-init search and DgpuInfoProtocol
// with the AMD area's masks and the AMD video query.
#include <Protocol/DgpuInfo.h>

#include "GfxFixture.h"

namespace gfx_test {
namespace {

// Set in the constructor, before any Boot, so that the fixture brings up the SMM side the driver
// registers into.
class AmdSmmTest : public GfxTest {
 protected:
  AmdSmmTest() { withSmm_ = true; }

  DGPU_INFO_PROTOCOL* DgpuInfo() {
    // The protocol is looked for in the SMM database; the boot database only holds a marker, which
    // is checked separately.
    const auto found = platform_->SmmDatabase().LocateProtocol(gDgpuInfoProtocolGuid);
    return found ? static_cast<DGPU_INFO_PROTOCOL*>(*found) : nullptr;
  }
};

TEST_F(AmdSmmTest, OnlyAnAmdGpuFoundFirstIsPublished) {
  Boot(AmdMachine(), {}, {}, {"HybridGfxAmdAcpi", "HybridGfxAmdSmm"});
  RaiseSmmEvent(gGfxInitEventGuid);
  EXPECT_EQ(DgpuInfo(), nullptr) << "the integrated controller comes first and the driver looks no further";
  // A second event does not retry the search either.
  RaiseSmmEvent(gGfxInitEventGuid);
  EXPECT_EQ(DgpuInfo(), nullptr);

  auto amdFirst = AmdMachine();
  // Dropping the third function, the integrated controller, leaves the AMD GPU as the first
  // display controller.
  amdFirst.erase(amdFirst.begin() + 2);
  Boot(amdFirst, {}, {}, {"HybridGfxAmdAcpi", "HybridGfxAmdSmm"});
  RaiseSmmEvent(gGfxInitEventGuid);
  DGPU_INFO_PROTOCOL* info = DgpuInfo();
  ASSERT_NE(info, nullptr);
  sim::SmmMode inSmm(*smm_);  // the record and its members are SMM's
  EXPECT_TRUE(platform_->BootDatabase().LocateProtocol(gDgpuInfoProtocolGuid).has_value());
  EXPECT_EQ(info->GpuAddress, 0x00010000u);
  EXPECT_EQ(info->GpuVendorId, 0x1002);
  EXPECT_EQ(info->GpuDeviceId, 0x6840);
  EXPECT_EQ(info->GpuInfoWord, 0x68);
  EXPECT_EQ(info->DgpuUnsupported(), EFI_UNSUPPORTED);

  UINT64 value = 0;
  EXPECT_EQ(info->QueryVideoValue(&value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x100u) << "BX 0x0200 halved";

  AMD_GFX_NVS_AREA* area = AmdArea();
  UINT16 first = 0xAAAA;
  UINT16 second = 0xAAAA;
  area->DisplayMaskA = 0x1001;
  EXPECT_EQ(info->GetDisplayMasks(&first, &second), EFI_UNSUPPORTED) << "state byte 0";
  notify_->SetState(1);
  // With state 1, DisplayMaskA 0x1001 comes out as 0x0000 in the first output and 0x0101 in the
  // second, so the masks are remapped rather than copied.
  ASSERT_EQ(info->GetDisplayMasks(&first, &second), EFI_SUCCESS);
  EXPECT_EQ(first, 0x0000);
  EXPECT_EQ(second, 0x0101);
  area->DisplayMaskB = 0xFFFF;
  ASSERT_EQ(info->GetDisplayMasks(&first, &second), EFI_SUCCESS);
  EXPECT_EQ(first, 0x01FB) << "inputs 2, 4-6 and 13-15 dropped";
  area->DisplayMaskA = 0;
  area->DisplayMaskB = 0;
  // When both area masks are zero, there is no answer, whatever the state.
  EXPECT_EQ(info->GetDisplayMasks(&first, &second), EFI_UNSUPPORTED);
}

TEST_F(AmdSmmTest, WithoutThePlatformRecordTheSmmStartFails) {
  withInfo_ = false;
  auto amdFirst = AmdMachine();
  amdFirst.erase(amdFirst.begin() + 2);
  Boot(amdFirst, {}, {}, {"HybridGfxAmdSmm"});
  // The driver's SMM entry is still registered and run, but it returns EFI_NOT_FOUND, so no
  // graphics-init handler exists.
  ASSERT_EQ(smm_->Registrations().size(), 1u);
  EXPECT_EQ(smm_->Registrations()[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(RaiseSmmEvent(gGfxInitEventGuid), 0u) << "no handler registered";
}

}  // namespace
}  // namespace gfx_test
