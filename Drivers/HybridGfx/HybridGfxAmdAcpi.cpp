// AMD switchable-graphics ACPI driver: the AMD NVS area at load; at ready-to-boot, once, the "AmdTabl"
// table installed when the deciding byte of "Setup" is zero.
#include "HybridGfxAcpi.h"

AMD_GFX_NVS_AREA* mAmdArea = nullptr;
UINT8 mAmdTablesDone = 0;

namespace {

constexpr CHAR8 kSignature[] = "AMDHybridGraphic";
static_assert(sizeof(kSignature) == 17);

void StoreAddress(HYBRID_GFX_PLATFORM_RECORD* Record, UINT32 Address) { Record->AmdAreaAddress = Address; }

EFI_STATUS SetUpArea() {
  auto* Area = static_cast<AMD_GFX_NVS_AREA*>(
      GfxAcpiMakeArea(sizeof(AMD_GFX_NVS_AREA), StoreAddress, kSignature, AMD_AREA_LENGTH_KB));
  if (Area == nullptr) {
    return EFI_NOT_FOUND;
  }
  Area->AreaAddress = static_cast<UINT32>(reinterpret_cast<UINTN>(Area));
  mAmdArea = Area;
  return EFI_SUCCESS;
}

// TRUE only when "Setup" was read whole enough to hold the deciding byte and that byte is zero: a
// variable that cannot be read says nothing, so the table stays out.
BOOLEAN SetupAllowsTable() {
  void* Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, SETUP_VARIABLE_SIZE, &Buffer))) {
    return FALSE;
  }
  gBS->SetMem(Buffer, SETUP_VARIABLE_SIZE, 0xFF);
  UINTN Size = SETUP_VARIABLE_SIZE;
  const EFI_STATUS Status = gRT->GetVariable(u"Setup", &gSetupVariableGuid, nullptr, &Size, Buffer);
  const BOOLEAN Allowed =
      !EFI_ERROR(Status) && Size > SETUP_AMD_TABLE_OFFSET && static_cast<UINT8*>(Buffer)[SETUP_AMD_TABLE_OFFSET] == 0;
  gBS->FreePool(Buffer);
  return Allowed;
}

void EFIAPI OnReadyToBoot(EFI_EVENT /*Event*/, void* /*Context*/) {
  if (mAmdTablesDone == 1) {
    return;
  }
  if (SetupAllowsTable()) {
    GfxAcpiLoadTable(AMD_VENDOR_ID, &gAmdGfxTableFileGuid, AMD_GFX_OEM_TABLE_ID, nullptr);
  }
  mAmdTablesDone = 1;
}

}  // namespace

EFI_STATUS EFIAPI HybridGfxAmdAcpiEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE* SystemTable) {
  return GfxAcpiEntry(SystemTable, SetUpArea, OnReadyToBoot);
}
