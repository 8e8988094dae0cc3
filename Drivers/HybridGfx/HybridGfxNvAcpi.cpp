// NVIDIA switchable-graphics ACPI driver: the NVIDIA NVS area at load; at ready-to-boot, once, the GPU's
// option ROM copied into the area and the "NvdTabl" table installed after the platform's fixup.
#include "HybridGfxAcpi.h"

NVIDIA_GFX_NVS_AREA* mNvidiaArea = nullptr;
UINT8 mNvidiaTablesDone = 0;

namespace {

constexpr CHAR8 kSignature[] = "NVHybridGraphics";
static_assert(sizeof(kSignature) == 17);

void StoreAddress(HYBRID_GFX_PLATFORM_RECORD* Record, UINT32 Address) { Record->NvidiaAreaAddress = Address; }

EFI_STATUS SetUpArea() {
  auto* Area = static_cast<NVIDIA_GFX_NVS_AREA*>(
      GfxAcpiMakeArea(sizeof(NVIDIA_GFX_NVS_AREA), StoreAddress, kSignature, NVIDIA_AREA_LENGTH_KB));
  if (Area == nullptr) {
    return EFI_NOT_FOUND;
  }
  Area->AreaAddress = static_cast<UINT32>(reinterpret_cast<UINTN>(Area));
  Area->Config[0] = 8;
  Area->Config[1] = 6;
  Area->Config[2] = 2;
  for (UINTN Index = 0; Index < 8; ++Index) {
    Area->DisplayIdList[Index] = NVIDIA_DISPLAY_IDS[Index];
  }
  mNvidiaArea = Area;
  return EFI_SUCCESS;
}

void FixupTable(EFI_ACPI_DESCRIPTION_HEADER* Table) {
  ACPI_TABLE_FIXUP_PROTOCOL* Fixup = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gAcpiTableFixupProtocolGuid, nullptr, reinterpret_cast<void**>(&Fixup))) &&
      Fixup != nullptr) {
    Fixup->FixupGfxTable(Fixup, 0, Table);
  }
}

void EFIAPI OnReadyToBoot(EFI_EVENT /*Event*/, void* /*Context*/) {
  if (mNvidiaTablesDone == 1) {
    return;
  }
  GfxAcpiCopyNvidiaRom(mNvidiaArea);
  GfxAcpiLoadTable(NVIDIA_VENDOR_ID, &gNvidiaGfxTableFileGuid, NVIDIA_GFX_OEM_TABLE_ID, FixupTable);
  mNvidiaTablesDone = 1;
}

}  // namespace

EFI_STATUS EFIAPI HybridGfxNvAcpiEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE* SystemTable) {
  return GfxAcpiEntry(SystemTable, SetUpArea, OnReadyToBoot);
}
