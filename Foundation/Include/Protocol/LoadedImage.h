// UEFI loaded image protocol.
#pragma once
#include <Uefi/UefiTables.h>

// Revision takes 4 bytes plus 4 of padding, so ParentHandle is at 8 and SystemTable at 0x10.
// LoadOptionsSize at 0x30 is padded the same way, which places LoadOptions at 0x38 and ImageBase
// at 0x40. The two memory types take 4 bytes each at 0x50 and 0x54, leaving Unload at 0x58 and a
// total of 0x60.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  UINT32 LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
};
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
