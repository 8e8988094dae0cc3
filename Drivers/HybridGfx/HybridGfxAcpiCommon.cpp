// What both switchable-graphics ACPI drivers do: area allocation, the GPU search, the table search and
// install, and the NVIDIA option-ROM copy.
#include "HybridGfxAcpi.h"

// Filled only by GfxAcpiKeepTables. The area, event, table and ROM-copy functions below all
// dereference gBS, so the tables must be kept before any of them runs; GfxAcpiEntry does this
// first.
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;

namespace {

// Used in place of a null notify function, because CreateEventEx rejects an EVT_NOTIFY_SIGNAL
// event without one.
void EFIAPI EmptyNotify(EFI_EVENT /*Event*/, void* /*Context*/) {}

// Little-endian 16-bit read: bytes 0x34, 0x12 give 0x1234. It does no bounds check, so each caller
// first proves that Offset + 1 lies within the ROM.
UINT16 ReadRom16(const UINT8* Rom, UINTN Offset) { return static_cast<UINT16>(Rom[Offset] | (Rom[Offset + 1] << 8)); }

// Length of a qualifying ROM image, or 0 when the image is not an NVIDIA display ROM that lies wholly
// within the RomSize bytes the PCI I/O protocol reports and within the area's ROM space.
UINTN QualifyingRomLength(const UINT8* Rom, UINT64 RomSize) {
  // The header must be long enough to hold the data-structure pointer and must start with the
  // expansion-ROM signature. A null image or a short RomSize yields 0.
  if (Rom == nullptr || RomSize < PCI_ROM_DATA_POINTER_OFFSET + 2 || ReadRom16(Rom, 0) != PCI_EXPANSION_ROM_SIGNATURE) {
    return 0;
  }
  // Data is the offset of the PCI data structure, counted from the start of the image.
  const UINTN Data = ReadRom16(Rom, PCI_ROM_DATA_POINTER_OFFSET);
  // Proves that the image-length word is readable. In the standard PCI data structure the vendor
  // and class fields come before it, so the reads below stay within RomSize.
  if (Data + PCI_ROM_DATA_IMAGE_LENGTH_OFFSET + 2 > RomSize) {
    return 0;
  }
  // Only vendor id 0x10DE with base class 0x03 qualifies. Any other ROM is skipped so that the
  // caller keeps searching.
  if (ReadRom16(Rom, Data + PCI_ROM_DATA_VENDOR_OFFSET) != 0x10DE ||
      Rom[Data + PCI_ROM_DATA_BASE_CLASS_OFFSET] != 0x03) {
    return 0;
  }
  // The image length is counted in 512-byte units. For example, a field of 0x80 gives 128 * 512 =
  // 65536 bytes.
  const UINTN Length = UINTN{ReadRom16(Rom, Data + PCI_ROM_DATA_IMAGE_LENGTH_OFFSET)} * 512;
  // A zero length is rejected. The length must also fit both the reported ROM and the area's copy
  // buffer, because the caller copies exactly this many bytes into Area->RomCopy.
  if (Length == 0 || Length > RomSize || Length > NVIDIA_ROM_COPY_CAPACITY) {
    return 0;
  }
  return Length;
}

// Returns the first firmware volume in which ReadFile succeeds for FileGuid. With a null buffer,
// ReadFile only reports the file's size and attributes, so nothing is read or allocated per
// volume. Returns nullptr when no volume holds the file.
EFI_FIRMWARE_VOLUME2_PROTOCOL* FindTableVolume(const EFI_GUID* FileGuid) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; ++Index) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<void**>(&Volume)))) {
      continue;
    }
    UINTN Size = 0;
    EFI_FV_FILETYPE Type = 0;
    EFI_FV_FILE_ATTRIBUTES Attributes = 0;
    UINT32 Authentication = 0;
    if (!EFI_ERROR(Volume->ReadFile(Volume, FileGuid, nullptr, &Size, &Type, &Attributes, &Authentication))) {
      Found = Volume;
    }
  }
  // The handle array from LocateHandleBuffer belongs to the caller. Freeing it does not affect the
  // returned protocol pointer, which the handle owns.
  gBS->FreePool(Handles);
  return Found;
}

}  // namespace

void GfxAcpiKeepTables(EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
}

// SetUpArea's status is not checked, so the ready-to-boot event is registered even when no area
// was made. The notify functions then see a null area, and GfxAcpiCopyNvidiaRom answers
// EFI_NOT_READY for it.
EFI_STATUS GfxAcpiEntry(EFI_SYSTEM_TABLE* SystemTable, EFI_STATUS (*SetUpArea)(), EFI_EVENT_NOTIFY OnReadyToBoot) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  GfxAcpiKeepTables(SystemTable);
  SetUpArea();
  GfxAcpiCreateReadyToBootEvent(OnReadyToBoot);
  return EFI_SUCCESS;
}

// Needs the info protocol and its record; otherwise, or when the pool allocation fails, it returns
// nullptr. The area goes into ACPI NVS memory and its address is handed to Store as 32 bits. Size
// must be at least 24 bytes, because the header is written at offsets 0, 16 and 20.
void* GfxAcpiMakeArea(UINTN Size, void (*Store)(HYBRID_GFX_PLATFORM_RECORD* Record, UINT32 Address),
                      const CHAR8 (&Signature)[17], UINT32 LengthKb) {
  HYBRID_GFX_INFO_PROTOCOL* Info = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gHybridGfxInfoProtocolGuid, nullptr, reinterpret_cast<void**>(&Info))) ||
      Info == nullptr || Info->Record == nullptr) {
    return nullptr;
  }
  void* Area = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiACPIMemoryNVS, Size, &Area))) {
    return nullptr;
  }
  // Zeroing makes every field that the callers don't set start at 0.
  gBS->SetMem(Area, Size, 0);
  Store(Info->Record, static_cast<UINT32>(reinterpret_cast<UINTN>(Area)));
  auto* Header = static_cast<UINT8*>(Area);
  // This copies 17 bytes, so byte 16 receives the terminating zero. The LengthKb write at offset
  // 16 must therefore come after this one.
  gBS->CopyMem(Header, Signature, sizeof(Signature));
  gBS->CopyMem(Header + 16, &LengthKb, sizeof(LengthKb));
  const UINT32 Revision = GFX_AREA_REVISION;
  gBS->CopyMem(Header + 20, &Revision, sizeof(Revision));
  return Area;
}

// The event joins the ready-to-boot group and may be signalled more than once, which is why each
// driver keeps a done flag. The event handle is dropped, so the event is never closed here.
EFI_STATUS GfxAcpiCreateReadyToBootEvent(EFI_EVENT_NOTIFY NotifyFunction) {
  EFI_EVENT Event = nullptr;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction != nullptr ? NotifyFunction : EmptyNotify,
                            nullptr, &gEfiEventReadyToBootGuid, &Event);
}

// Walks functions of class 0x03, subclass 0x00, interface 0x00 in the order PciFindNextClass gives
// them. Returns the first function whose vendor id matches, or PCI_NO_FUNCTION when none does.
PciFunctionAddress GfxAcpiFindGpu(UINT16 VendorId) {
  PciFunctionAddress Gpu = PciFindFirstClass(0x03, 0x00, 0x00);
  while (Gpu != PCI_NO_FUNCTION && PciConfigRead16(Gpu, PCI_VENDOR_ID_OFFSET) != VendorId) {
    Gpu = PciFindNextClass(0x03, 0x00, 0x00, Gpu);
  }
  return Gpu;
}

// Without a matching GPU it returns EFI_DEVICE_ERROR. A missing volume, missing ACPI support, or
// no matching section returns EFI_SUCCESS with no table installed. EFI_LOAD_ERROR means the
// table's Length is out of range, before or after Fixup.
EFI_STATUS GfxAcpiLoadTable(UINT16 VendorId, const EFI_GUID* FileGuid, UINT64 OemTableId,
                            void (*Fixup)(EFI_ACPI_DESCRIPTION_HEADER* Table)) {
  if (GfxAcpiFindGpu(VendorId) == PCI_NO_FUNCTION) {
    return EFI_DEVICE_ERROR;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = FindTableVolume(FileGuid);
  if (Volume == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_ACPI_SUPPORT_PROTOCOL* Acpi = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiAcpiSupportProtocolGuid, nullptr, reinterpret_cast<void**>(&Acpi)))) {
    return EFI_SUCCESS;
  }

  EFI_ACPI_DESCRIPTION_HEADER* Table = nullptr;
  UINTN TableSize = 0;
  // Raw sections are tried from instance 0 upward. The loop ends at the first section whose
  // OemTableId matches, at GFX_TABLE_MAX_SECTIONS, or when a read fails because there is no such
  // instance.
  for (UINTN Instance = 0; Table == nullptr; ++Instance) {
    if (Instance == GFX_TABLE_MAX_SECTIONS) {
      return EFI_SUCCESS;
    }
    void* Section = nullptr;
    UINTN Size = 0;
    UINT32 Authentication = 0;
    // With Section null, ReadSection allocates the buffer, so each section that is not kept is
    // freed in the else branch below.
    if (EFI_ERROR(Volume->ReadSection(Volume, FileGuid, EFI_SECTION_RAW, Instance, &Section, &Size, &Authentication))) {
      return EFI_SUCCESS;
    }
    // Only a section long enough to hold the OEM table id can carry it.
    auto* Header = static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(Section);
    if (Size >= sizeof(EFI_ACPI_DESCRIPTION_HEADER) && Header->OemTableId == OemTableId) {
      Table = Header;
      TableSize = Size;
    } else {
      gBS->FreePool(Section);
    }
  }
  // Length must cover at least the header and must not exceed the bytes actually read, because the
  // ACPI support protocol takes Length bytes from Table.
  if (Table->Length < sizeof(EFI_ACPI_DESCRIPTION_HEADER) || Table->Length > TableSize) {
    return EFI_LOAD_ERROR;
  }
  // Fixup edits the table in place and may change Length, so the bounds are checked again against
  // the same section buffer.
  if (Fixup != nullptr) {
    Fixup(Table);
    if (Table->Length < sizeof(EFI_ACPI_DESCRIPTION_HEADER) || Table->Length > TableSize) {
      return EFI_LOAD_ERROR;
    }
  }
  UINTN Handle = 0;
  // A handle of 0 adds a new table. Passing TRUE has the protocol compute the checksum, so Fixup
  // need not keep it correct. Only PublishTables' status is returned.
  Acpi->SetAcpiTable(Acpi, Table, TRUE, GFX_TABLE_VERSIONS, &Handle);
  return Acpi->PublishTables(Acpi, GFX_TABLE_VERSIONS);
}

// Walks every PCI I/O handle and copies the first ROM image that QualifyingRomLength accepts. The
// result is EFI_NOT_READY without an area, and EFI_UNSUPPORTED when no handle exists or no ROM
// qualifies.
EFI_STATUS GfxAcpiCopyNvidiaRom(NVIDIA_GFX_NVS_AREA* Area) {
  if (Area == nullptr) {
    return EFI_NOT_READY;
  }
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_UNSUPPORTED;
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, reinterpret_cast<void**>(&PciIo))) ||
        PciIo == nullptr) {
      continue;
    }
    const auto* Rom = static_cast<const UINT8*>(PciIo->RomImage);
    const UINTN Length = QualifyingRomLength(Rom, PciIo->RomSize);
    if (Length == 0) {
      continue;
    }
    // Length never exceeds NVIDIA_ROM_COPY_CAPACITY, so the cast and the copy both stay within the
    // area.
    Area->RomImageLength = static_cast<UINT32>(Length);
    gBS->CopyMem(Area->RomCopy, Rom, Length);
    Status = EFI_SUCCESS;
    break;
  }
  gBS->FreePool(Handles);
  return Status;
}
