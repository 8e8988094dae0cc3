// What the SMM test image publishes about itself: each copy installs its own state record, the
// boot-time copy in the boot-services database, the SMRAM copy in the SMM database, so a test can tell
// the copies' globals apart.
#pragma once
#include <Platform/SmmNotifyServices.h>
#include <Protocol/SmmBase.h>
#include <Protocol/SmmRuntime.h>
#include <Uefi/UefiTables.h>

struct SMM_TEST_DRIVER_STATE {
  UINT32 Runs;    // entry-point calls of this copy
  BOOLEAN InSmm;  // the flag SmmDriverLibInitialize returned to this copy
  EFI_STATUS InitializeStatus;
  EFI_SYSTEM_TABLE** SystemTableGlobal;  // address of this copy's gST
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_SMM_SYSTEM_TABLE* Smst;
  EFI_SMM_RUNTIME_PROTOCOL* Runtime;
  SMM_NOTIFY_SERVICES* Notify;
  void* SmramBlock;              // SMRAM run: 32 bytes from the SMM system table's pool
  EFI_STATUS EventRegistration;  // SMRAM run with notification services: RegisterEventHandler's status
  EFI_HANDLE EventHandle;
  UINT32 EventsSeen;
  void* LastEventData;
  UINT64 ProbedSmst;  // boot-time run: what the probe read from the SMM system table (SMRAM)
};

inline constexpr EFI_GUID gSmmTestDriverBootStateGuid = {
    0x6F1E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0x01}};
inline constexpr EFI_GUID gSmmTestDriverSmmStateGuid = {
    0x6F1E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0x02}};
inline constexpr EFI_GUID gSmmTestDriverEventGuid = {
    0x6F1E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0x03}};
// Signalled as a boot-time group, the boot-time copy reads the first bytes of the SMM system table: code
// that reaches into SMRAM outside SMM, for tests of what locked SMRAM does to it.
inline constexpr EFI_GUID gSmmTestDriverProbeGroupGuid = {
    0x6F1E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0x04}};
