/*
 * Keeps a driver's firmware table pointers and its located SMM protocols in globals, reports
 * assertions through the SMM status code protocol, and builds the full device path an image
 * registers with SMM base. SmmDriverLibInitialize fills the globals in a fixed order. First come
 * the system, boot and runtime tables, then the status code and SMM base protocols. Then it
 * fetches the SMM table and notify services when running inside SMM, or registers the image when
 * outside. An assertion reaches a listener only once the status code protocol has been found, and
 * every assertion then halts until a debugger clears its flag. JoinDevicePaths needs gBS to be set
 * already.
 */
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/SmmDriverLib.h>
#include <Protocol/LoadedImage.h>

// Set by SmmDriverLibInitialize and null until then, like the rest of these globals.
EFI_SYSTEM_TABLE* gST = nullptr;
EFI_BOOT_SERVICES* gBS = nullptr;
EFI_RUNTIME_SERVICES* gRT = nullptr;
EFI_SMM_BASE_PROTOCOL* SmmBaseInterface = nullptr;
// Stays null when LocateProtocol finds no status code protocol; every assertion is then a bare
// halt with no report.
EFI_SMM_STATUS_CODE_PROTOCOL* SmmStatusCodeInterface = nullptr;
// Filled only when initialization runs inside SMM; PublishSmmProxy allocates and frees through it.
EFI_SMM_SYSTEM_TABLE* gSmst = nullptr;
EFI_SMM_RUNTIME_PROTOCOL* SmmRuntimeInterface = nullptr;
SMM_NOTIFY_SERVICES* SmmNotifyInterface = nullptr;

namespace {

// The name the assertion reports carry, whatever this file is called in the tree.
constexpr const CHAR8* kLibraryFileName = "SmmDriverLib.c";

constexpr EFI_STATUS_CODE_TYPE kAssertType = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
constexpr EFI_STATUS_CODE_VALUE kAssertValue = EFI_SOFTWARE_SMM_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
constexpr UINTN kEndNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// The top bit of Type is masked off, so an end node is recognised with or without it set.
bool IsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return (Node->Type & 0x7F) == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The length is stored little-endian in two bytes; Length[0]=0x18 and Length[1]=0 give 24.
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return static_cast<UINTN>(Node->Length[0]) + 256 * static_cast<UINTN>(Node->Length[1]);
}

// Lays the record out as the status code data header, a 32-bit line number at
// ASSERT_RECORD_LINE_OFFSET, and from ASSERT_RECORD_TEXT_OFFSET the file name and the description,
// each NUL-ended. For "SmmDriverLib.c" (14 characters) and "gST != ((void *) 0)" (19), the record
// needs ASSERT_RECORD_TEXT_OFFSET + 35 bytes.
EFI_STATUS BuildAssertRecord(UINT8* Buffer, UINTN Capacity, const CHAR8* FileName, UINTN LineNumber,
                             const CHAR8* Description) {
  const UINTN FileLength = AsciiStrLen(FileName);
  const UINTN DescriptionLength = AsciiStrLen(Description);
  // Both terminators count: a check on the characters alone lets the two NULs land past the buffer.
  if (ASSERT_RECORD_TEXT_OFFSET + FileLength + 1 + DescriptionLength + 1 > Capacity) {
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* Header = reinterpret_cast<EFI_STATUS_CODE_DATA*>(Buffer);
  Header->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size counts the header and the characters of both strings, without their terminators.
  Header->Size = static_cast<UINT16>(sizeof(EFI_STATUS_CODE_DATA) + FileLength + DescriptionLength);
  Header->Type = gEfiStatusCodeDataTypeAssertGuid;
  const auto Line = static_cast<UINT32>(LineNumber);
  // Copied byte by byte, so the alignment of the line field at that offset does not matter.
  CopyMem(Buffer + ASSERT_RECORD_LINE_OFFSET, &Line, sizeof(Line));
  CHAR8* Text = AsciiStrCopy(reinterpret_cast<CHAR8*>(Buffer + ASSERT_RECORD_TEXT_OFFSET), FileName);
  // The description is written at the pointer the first copy returned.
  AsciiStrCopy(Text, Description);
  return EFI_SUCCESS;
}

}  // namespace

// Sums node lengths up to the end node and then adds the end node's own size. One 24-byte node
// followed by a 4-byte end node gives 28. A null path and a zero-length node both give 0, so a
// caller cannot tell them apart.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr) {
    return 0;
  }
  const auto* Start = reinterpret_cast<const UINT8*>(DevicePath);
  const auto* Node = DevicePath;
  while (!IsEndOfPath(Node)) {
    const UINTN Length = NodeLength(Node);
    // A zero-length node would never advance the walk.
    if (Length == 0) {
      return 0;
    }
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) + Length);
  }
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(Node) - Start) + kEndNodeSize;
}

EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second) {
  if (gBS == nullptr) {
    return nullptr;
  }
  const UINTN FirstSize = DevicePathSize(First);
  const UINTN SecondSize = DevicePathSize(Second);
  // Two non-empty paths share one end node: sizes 28 and 10 join to 34 bytes. When either path is
  // empty, the result is just the other path, end node included.
  UINTN Total = FirstSize + SecondSize;
  if (FirstSize != 0 && SecondSize != 0) {
    Total -= kEndNodeSize;
  }
  void* Buffer = nullptr;
  // The pool comes from boot services, and the caller owns the returned path.
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Total, &Buffer)) || Buffer == nullptr) {
    return nullptr;
  }
  auto* Joined = static_cast<UINT8*>(Buffer);
  gBS->CopyMem(Joined, First, FirstSize);
  // Second's first node lands on First's end node; Second's end node closes the result.
  gBS->CopyMem(FirstSize != 0 ? Joined + FirstSize - kEndNodeSize : Joined, Second, SecondSize);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Buffer);
}

// Reports only when the status code protocol was located. The reported data is clipped to
// SMM_ASSERT_BUFFER_MAX, and a zero AssertBufferSize sends the report with no data. The call
// returns only if a debugger clears the halt flag.
void SmmDriverLibAssertWithConfig(const SMM_DRIVER_LIB_CONFIG* Config, const CHAR8* FileName, UINTN LineNumber,
                                  const CHAR8* Description) {
  if (SmmStatusCodeInterface != nullptr) {
    // Aligned so that the start of the buffer can be used as an EFI_STATUS_CODE_DATA header.
    alignas(8) UINT8 Buffer[SMM_ASSERT_BUFFER_MAX];
    UINTN Capacity = Config->AssertBufferSize;
    if (Capacity > SMM_ASSERT_BUFFER_MAX) {
      Capacity = SMM_ASSERT_BUFFER_MAX;
    }
    auto* Data = Capacity != 0 ? reinterpret_cast<EFI_STATUS_CODE_DATA*>(Buffer) : nullptr;
    if (Data != nullptr) {
      if (Config->ClearAssertBuffer) {
        SetMem(Buffer, Capacity, 0);
      }
      const EFI_STATUS Built = BuildAssertRecord(Buffer, Capacity, FileName != nullptr ? FileName : "", LineNumber,
                                                 Description != nullptr ? Description : "");
      // An unfilled, uncleared buffer holds a stale header whose sizes a listener would trust.
      if (EFI_ERROR(Built) && !Config->ClearAssertBuffer) {
        Data = nullptr;
      }
    }
    SmmStatusCodeInterface->ReportStatusCode(SmmStatusCodeInterface, kAssertType, kAssertValue, 0,
                                             &gEfiStandardCallerIdGuid, Data);
  }
  // A local, volatile flag, so a debugger can clear it in memory and let this call return.
  volatile UINTN Halted = 1;
  CpuHaltUntilCleared(&Halted);
}

void SmmDriverLibAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description) {
  SmmDriverLibAssertWithConfig(&gSmmDriverLibConfig, FileName, LineNumber, Description);
}

// Each missing table asserts only when CheckServiceTables is set. A resumed assertion goes on with
// whatever remains. A null gRT is not fatal, but a null gST or gBS returns EFI_INVALID_PARAMETER.
EFI_STATUS SmmDriverLibInitializeWithConfig(const SMM_DRIVER_LIB_CONFIG* Config, EFI_HANDLE ImageHandle,
                                            EFI_SYSTEM_TABLE* SystemTable, BOOLEAN* InSmm) {
  gST = SystemTable;
  if (gST == nullptr) {
    if (Config->CheckServiceTables) {
      SmmDriverLibAssertWithConfig(Config, kLibraryFileName, Config->SystemTableLine, "gST != ((void *) 0)");
    }
    // A debugger may resume the halt; there are no tables to go on with.
    return EFI_INVALID_PARAMETER;
  }
  gBS = gST->BootServices;
  if (gBS == nullptr && Config->CheckServiceTables) {
    SmmDriverLibAssertWithConfig(Config, kLibraryFileName, Config->BootServicesLine, "gBS != ((void *) 0)");
  }
  gRT = gST->RuntimeServices;
  if (gRT == nullptr && Config->CheckServiceTables) {
    SmmDriverLibAssertWithConfig(Config, kLibraryFileName, Config->RuntimeServicesLine, "gRT != ((void *) 0)");
  }
  if (gBS == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Located before SMM base so that later assertions can be reported. A failure here is ignored.
  gBS->LocateProtocol(&gEfiSmmStatusCodeProtocolGuid, nullptr, reinterpret_cast<void**>(&SmmStatusCodeInterface));
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiSmmBaseProtocolGuid, nullptr, reinterpret_cast<void**>(&SmmBaseInterface));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without InSmm, the caller gets only the tables and the two protocols.
  if (InSmm == nullptr) {
    return EFI_SUCCESS;
  }
  SmmBaseInterface->InSmm(SmmBaseInterface, InSmm);

  // Inside SMM the image does not register itself. Failures of the SMM table, runtime and notify
  // lookups are ignored and leave their globals null.
  if (*InSmm) {
    SmmBaseInterface->GetSmstLocation(SmmBaseInterface, &gSmst);
    gBS->LocateProtocol(&gEfiSmmRuntimeProtocolGuid, nullptr, reinterpret_cast<void**>(&SmmRuntimeInterface));
    if (SmmRuntimeInterface != nullptr) {
      SmmRuntimeInterface->LocateProtocol(&gSmmNotifyServicesGuid, nullptr,
                                          reinterpret_cast<void**>(&SmmNotifyInterface));
    }
    return EFI_SUCCESS;
  }

  if (ImageHandle == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<void**>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL* DevicePath = nullptr;
  Status = gBS->HandleProtocol(LoadedImage->DeviceHandle, &gEfiDevicePathProtocolGuid,
                               reinterpret_cast<void**>(&DevicePath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The image's full path is the device path of the handle it was loaded from, followed by its
  // file path.
  EFI_DEVICE_PATH_PROTOCOL* ImagePath = JoinDevicePaths(DevicePath, LoadedImage->FilePath);
  EFI_HANDLE SmmImageHandle = nullptr;
  return SmmBaseInterface->Register(SmmBaseInterface, ImagePath, nullptr, 0, &SmmImageHandle, FALSE);
}

EFI_STATUS SmmDriverLibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, BOOLEAN* InSmm) {
  return SmmDriverLibInitializeWithConfig(&gSmmDriverLibConfig, ImageHandle, SystemTable, InSmm);
}
