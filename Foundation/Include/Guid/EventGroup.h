// Event groups and platform events that drivers follow by GUID.
#pragma once
#include <Uefi/UefiBaseType.h>

// Ready to boot: the boot-time event group, also raised as a platform event in SMM.
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
