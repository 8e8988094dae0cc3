// Shared between the core test driver and the tests that load it: the protocol through which the driver
// shows its globals, and the control record a test installs to steer its entry point.
#pragma once
#include <Uefi/UefiTables.h>

struct CORE_TEST_PROTOCOL {
  EFI_SYSTEM_TABLE** SystemTableGlobal;  // address of the image's gST
  UINT32* EntryCount;                    // address of the image's entry counter
  UINT8* PortValue;                      // value the entry read from the probe port
  EFI_HANDLE ImageHandle;
};

// Installed by a test (on any handle) before it starts the driver.
struct CORE_TEST_CONTROL {
  EFI_STATUS ReturnStatus;  // what the entry point returns after installing its protocol
  UINT16 ProbePort;         // read with IoRead8 when non-zero
  BOOLEAN Breakpoint;       // execute a breakpoint
  BOOLEAN Halt;             // enter the halt loop
};

inline constexpr EFI_GUID gCoreTestProtocolGuid = {
    0x6F0B1C52, 0x7E3D, 0x4A8E, {0x9B, 0x61, 0x2C, 0x44, 0x0D, 0x7A, 0x13, 0xE5}};
inline constexpr EFI_GUID gCoreTestControlGuid = {
    0x6F0B1C53, 0x7E3D, 0x4A8E, {0x9B, 0x61, 0x2C, 0x44, 0x0D, 0x7A, 0x13, 0xE5}};
