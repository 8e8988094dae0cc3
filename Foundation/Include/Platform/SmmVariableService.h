// SMM variable service: the UEFI variable store as SMM code reaches it.
#pragma once
#include <Uefi/UefiBaseType.h>

struct SMM_VARIABLE_SERVICE_PROTOCOL {
  // Parameters follow the UEFI runtime GetVariable in order and type, with DataSize passed by
  // pointer so it is both in and out.
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                                  UINTN* DataSize, void* Data);
  // Name size, name and GUID are all passed as writable pointers, so each call can replace them
  // with the next variable's.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid);
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, const void* Data);
};

inline constexpr EFI_GUID gSmmVariableServiceProtocolGuid = {0x0E51393A, 0xE865, 0x4C3E, {0x8C, 0x5F, 0x44, 0x2F, 0xE0, 0x91, 0x46, 0xA5}};
