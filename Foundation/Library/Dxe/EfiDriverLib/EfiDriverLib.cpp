// Boot-time driver library: start-up, status-code reporting, lookups and pool routines.
#include <Guid/HobList.h>
#include <Library/CpuLib.h>
#include <Library/EfiDriverLib.h>

EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;
EFI_DEBUG_MASK_PROTOCOL* DebugMaskInterface = nullptr;
EFI_REPORT_STATUS_CODE ReportStatusCodeFn = nullptr;

namespace {

// Assertions name this file and the lines the start-up checks have always been reported at, so that
// logs stay comparable across builds.
constexpr const CHAR8* kLibraryFile = "Foundation/Library/Dxe/EfiDriverLib/EfiDriverLib.cpp";
constexpr UINTN kLineSystemTable = 71;
constexpr UINTN kLineBootServices = 76;
constexpr UINTN kLineRuntimeServices = 77;

// The assert pins the union to STATUS_CODE_RECORD_BUFFER_SIZE, so neither record type is larger
// than the buffer that is zeroed and sent.
union RecordBuffer {
  UINT8 Bytes[STATUS_CODE_RECORD_BUFFER_SIZE];
  DRIVER_LIB_DEBUG_RECORD Debug;
  DRIVER_LIB_ASSERT_RECORD Assert;
};
static_assert(sizeof(RecordBuffer) == STATUS_CODE_RECORD_BUFFER_SIZE);

// Notify callback: caches the protocol's ReportStatusCode so later reports go straight to it,
// replacing any function taken from a HOB; if the protocol is not found, the cached value stays as
// it was.
void EFIAPI BindStatusCodeProtocol(EFI_EVENT /*Event*/, void* /*Context*/) {
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* Interface = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<void**>(&Interface));
  if (!EFI_ERROR(Status) && Interface != nullptr) {
    ReportStatusCodeFn = Interface->ReportStatusCode;
  }
}

// Both texts and their terminators must fit after offset 60; a record that would not is not built.
EFI_STATUS BuildAssertRecord(DRIVER_LIB_ASSERT_RECORD* Record, const CHAR8* FileName, UINTN LineNumber,
                             const CHAR8* Description) {
  UINTN FileLength = AsciiStrLen(FileName);
  UINTN DescriptionLength = AsciiStrLen(Description);
  // The 2 counts the two terminators that AsciiStrCopy writes; on failure the record is left
  // untouched.
  if (ASSERT_RECORD_TEXT_OFFSET + FileLength + DescriptionLength + 2 > STATUS_CODE_RECORD_BUFFER_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  Record->Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Record->Header.Size = static_cast<UINT16>(sizeof(EFI_STATUS_CODE_DATA) + FileLength + DescriptionLength);
  Record->Header.Type = gEfiStatusCodeDataTypeAssertGuid;
  Record->LineNumber = static_cast<UINT32>(LineNumber);
  CHAR8* Next = AsciiStrCopy(Record->Text, FileName);
  AsciiStrCopy(Next, Description);
  return EFI_SUCCESS;
}

}  // namespace

// Must run before the other routines here, since they use gST, gBS and gRT. A null gST stops at
// once; a null gBS or gRT is each reported, but only a null gBS makes start-up fail.
EFI_STATUS EFIAPI EfiInitializeDriverLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  if (gST == nullptr) {
    DriverLibAssert(kLibraryFile, kLineSystemTable, "gST != ((void *) 0)");
    return EFI_INVALID_PARAMETER;
  }
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
  if (gBS == nullptr) {
    DriverLibAssert(kLibraryFile, kLineBootServices, "gBS != ((void *) 0)");
  }
  if (gRT == nullptr) {
    DriverLibAssert(kLibraryFile, kLineRuntimeServices, "gRT != ((void *) 0)");
  }
  // Checked after both asserts so that a missing boot table and a missing runtime table both get
  // reported.
  if (gBS == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The status is not checked; DriverLibDebugPrint falls back to DefaultDebugMask whenever
  // DebugMaskInterface is null.
  gBS->HandleProtocol(ImageHandle, &gEfiDebugMaskProtocolGuid, reinterpret_cast<void**>(&DebugMaskInterface));

  void* Registration = nullptr;
  // The event is signalled at once and at each later install, so BindStatusCodeProtocol finds the
  // protocol whether it is already present or arrives later.
  DriverLibProtocolNotify(&gEfiStatusCodeRuntimeProtocolGuid, TPL_CALLBACK, BindStatusCodeProtocol, nullptr,
                          &Registration);

  // Printed after the notify is set up, so it can reach a listener that is already installed.
  DriverLibDebugPrint(EFI_D_INFO, "EfiInitializeDriverLib: Started\n");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverLibReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                            const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  if (ReportStatusCodeFn == nullptr) {
    // gBS is set only from a non-null gST at start-up, so passing this check also means the
    // configuration tables can be searched.
    if (gBS == nullptr) {
      return EFI_UNSUPPORTED;
    }
    // Until the protocol is installed, the earlier phase's function may still be handed over in a HOB.
    EFI_STATUS Status =
        DriverLibFindGuidHobPointer(&gEfiStatusCodeRuntimeProtocolGuid, reinterpret_cast<void**>(&ReportStatusCodeFn));
    if (EFI_ERROR(Status) || ReportStatusCodeFn == nullptr) {
      return EFI_UNSUPPORTED;
    }
  }
  return ReportStatusCodeFn(Type, Value, Instance, CallerId, Data);
}

// The twelve argument slots are read whether or not the caller filled them (the listener only uses what
// the format asks for), so the read may touch the caller's frame beyond its arguments.
__attribute__((no_sanitize("address"))) void EFIAPI DriverLibDebugPrint(UINT64 ErrorLevel, const CHAR8* Format, ...) {
  UINT64 Mask = DefaultDebugMask;
  // Mask starts at 0, so if GetDebugMask leaves it untouched nothing is printed.
  if (DebugMaskInterface != nullptr) {
    Mask = 0;
    DebugMaskInterface->GetDebugMask(DebugMaskInterface, &Mask);
  }
  // A level passes if it shares any bit with the mask.
  if ((ErrorLevel & Mask) == 0) {
    return;
  }

  RecordBuffer Buffer;
  // Zeroed so that the Format bytes after the terminator go out as zeros.
  SetMem(&Buffer, sizeof(Buffer), 0);
  DRIVER_LIB_DEBUG_RECORD& Record = Buffer.Debug;
  Record.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size covers every byte after the header, whatever the Format length.
  Record.Header.Size = static_cast<UINT16>(STATUS_CODE_RECORD_BUFFER_SIZE - sizeof(EFI_STATUS_CODE_DATA));
  Record.Header.Type = gEfiStatusCodeDataTypeDebugGuid;
  Record.ErrorLevel = static_cast<UINT32>(ErrorLevel);

  VA_LIST Marker;
  VA_START(Marker, Format);
  for (UINTN Index = 0; Index < DEBUG_RECORD_ARGUMENT_COUNT; ++Index) {
    Record.Arguments[Index] = VA_ARG(Marker, UINT64);
  }
  VA_END(Marker);

  UINTN Length = 0;
  if (Format != nullptr) {
    // Stops one short of DEBUG_RECORD_FORMAT_MAX so the terminator always fits; longer formats are
    // cut, and a null Format sends an empty string.
    for (; Length < DEBUG_RECORD_FORMAT_MAX - 1 && Format[Length] != '\0'; ++Length) {
      Record.Format[Length] = Format[Length];
    }
  }
  Record.Format[Length] = '\0';

  // Instance carries the level cut to 32 bits; the result is ignored.
  DriverLibReportStatusCode(DRIVER_LIB_DEBUG_TYPE, DRIVER_LIB_DEBUG_VALUE, static_cast<UINT32>(ErrorLevel),
                            &gEfiStandardCallerIdGuid, &Record.Header);
}

void EFIAPI DriverLibAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description) {
  // Zeroed so that a record too long to build goes out as an empty header, not stack contents.
  RecordBuffer Buffer;
  SetMem(&Buffer, sizeof(Buffer), 0);
  BuildAssertRecord(&Buffer.Assert, FileName, LineNumber, Description);
  DriverLibReportStatusCode(DRIVER_LIB_ASSERT_TYPE, DRIVER_LIB_ASSERT_VALUE, 0, &gEfiStandardCallerIdGuid,
                            &Buffer.Assert.Header);
  // Reached after the report, so a listener has seen the record first; in the host build
  // CpuBreakpoint does nothing unless gHostMachine is set.
  CpuBreakpoint();
}

// Linear search that returns the first entry with a matching GUID; Table is null when none
// matches. Needs gST set by EfiInitializeDriverLib.
EFI_STATUS EFIAPI DriverLibFindConfigTable(const EFI_GUID* Guid, void** Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, Guid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Finds the HOB list through the configuration table, then the first GUID-extension HOB with the
// given name, and copies the 8 bytes after its header into Pointer; DriverLibReportStatusCode uses
// this to take over the earlier phase's report function.
EFI_STATUS EFIAPI DriverLibFindGuidHobPointer(const EFI_GUID* Guid, void** Pointer) {
  void* HobList = nullptr;
  EFI_STATUS Status = DriverLibFindConfigTable(&gEfiHobListGuid, &HobList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const auto* Hob = static_cast<const UINT8*>(HobList);
  // A null VendorTable ends the walk as not found.
  while (Hob != nullptr) {
    const auto* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return EFI_NOT_FOUND;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        CompareGuid(&reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob)->Name, Guid)) {
      // CopyMem works byte by byte, so the data after the header need not be 8-byte aligned.
      CopyMem(Pointer, Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(UINT64));
      return EFI_SUCCESS;
    }
    // A HOB shorter than its own header would never advance the walk.
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_NOT_FOUND;
    }
    Hob += Header->HobLength;
  }
  return EFI_NOT_FOUND;
}

void* EFIAPI DriverLibAllocatePool(UINTN Size) {
  void* Buffer = nullptr;
  // Allocates EfiBootServicesData; a failed allocation comes back as nullptr.
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

void* EFIAPI DriverLibAllocateZeroPool(UINTN Size) {
  void* Buffer = DriverLibAllocatePool(Size);
  if (Buffer != nullptr) {
    // Zeroed through the firmware's SetMem, not the library one.
    gBS->SetMem(Buffer, Size, 0);
  }
  return Buffer;
}

void EFIAPI DriverLibFreePool(void* Buffer) {
  // Null is accepted and ignored.
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}
