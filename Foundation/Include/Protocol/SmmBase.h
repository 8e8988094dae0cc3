// Framework SMM base protocol and SMM system table.
#pragma once
#include <Uefi/UefiTables.h>

struct EFI_SMM_SYSTEM_TABLE;
struct EFI_SMM_BASE_PROTOCOL;

using EFI_SMM_CALLBACK_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE SmmImageHandle, void* CommunicationBuffer,
                                                         UINTN* SourceSize);

// Each member takes 8 bytes, so InSmm, the fifth, is at 0x20 and GetSmstLocation, the eighth, at
// 0x38.
struct EFI_SMM_BASE_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(EFI_SMM_BASE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, void* SourceBuffer,
                               UINTN SourceSize, EFI_HANDLE* ImageHandle, BOOLEAN LegacyIA32Binary);
  EFI_STATUS(EFIAPI* UnRegister)(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle);
  EFI_STATUS(EFIAPI* Communicate)(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle, void* CommunicationBuffer,
                                  UINTN* SourceSize);
  EFI_STATUS(EFIAPI* RegisterCallback)(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE SmmImageHandle,
                                       EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress, BOOLEAN MakeLast,
                                       BOOLEAN FloatingPointSave);
  // Reports through *InSmm whether the caller is running in SMM.
  EFI_STATUS(EFIAPI* InSmm)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
  EFI_STATUS(EFIAPI* SmmAllocatePool)(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType, UINTN Size,
                                      void** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(EFI_SMM_BASE_PROTOCOL* This, void* Buffer);
  // Hands back the SMM system table whose layout is fixed below.
  EFI_STATUS(EFIAPI* GetSmstLocation)(EFI_SMM_BASE_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE** Smst);
};
static_assert(__builtin_offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 4 * 8);
static_assert(__builtin_offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 7 * 8);

// An access is 1 << Width bytes wide, so SMM_IO_UINT32 (2) moves 4 bytes per unit.
enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 };

struct EFI_SMM_CPU_IO_INTERFACE;
using EFI_SMM_CPU_IO = EFI_STATUS(EFIAPI*)(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width, UINT64 Address,
                                           UINTN Count, void* Buffer);
struct EFI_SMM_IO_ACCESS {
  EFI_SMM_CPU_IO Read;
  EFI_SMM_CPU_IO Write;
};
// Mem Read and Write sit at 0 and 8 and Io Read and Write at 16 and 24, 32 bytes in all. The whole
// struct lies at offset 0x40 of the SMM system table.
struct EFI_SMM_CPU_IO_INTERFACE {
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO_INTERFACE) == 32);

// IA-32 SMM save state map of the Framework, as it lies at SMBASE + 0xFE00.
struct EFI_SMI_CPU_SAVE_STATE {
  // The 248 reserved bytes put SMBASE at 0xF8 and SMMRevId at 0xFC. IORestart and AutoHALTRestart
  // follow at 0x100 and 0x102, and Reserved2 runs from 0x104 to 0x1A7, so ES starts at 0x1A8.
  UINT8 Reserved1[248];
  UINT32 SMBASE;
  UINT32 SMMRevId;
  UINT16 IORestart;
  UINT16 AutoHALTRestart;
  UINT8 Reserved2[164];
  UINT32 ES;
  UINT32 CS;
  UINT32 SS;
  UINT32 DS;
  UINT32 FS;
  UINT32 GS;
  UINT32 LDTBase;
  UINT32 TR;
  UINT32 DR7;
  UINT32 DR6;
  // EAX is the eleventh UINT32 after ES, which puts it at 0x1A8 + 40 = 0x1D0. EIP is at 0x1F0 and
  // CR0 ends the 512 bytes at 0x1FC. On resume the CPU reloads registers from this area, so a
  // value written here is what the interrupted code sees.
  UINT32 EAX;
  UINT32 ECX;
  UINT32 EDX;
  UINT32 EBX;
  UINT32 ESP;
  UINT32 EBP;
  UINT32 ESI;
  UINT32 EDI;
  UINT32 EIP;
  UINT32 EFLAGS;
  UINT32 CR3;
  UINT32 CR0;
};
static_assert(sizeof(EFI_SMI_CPU_SAVE_STATE) == 512);
static_assert(__builtin_offsetof(EFI_SMI_CPU_SAVE_STATE, EAX) == 0x1D0);

// A single-member union, so a pointer to it can be read as the IA-32 layout directly.
union EFI_SMM_CPU_SAVE_STATE {
  EFI_SMI_CPU_SAVE_STATE Ia32SaveState;
};

// The 24-byte Hdr puts SmmFirmwareVendor at 0x18. SmmFirmwareRevision at 0x20 is padded to 8,
// giving 0x28 for SmmInstallConfigurationTable. The 16-byte GUID at 0x30 and the 32-byte SmmIo at
// 0x40 then bring the pool services to 0x60 and 0x68. Six further 8-byte slots end at CpuSaveState
// at 0x98, and the table totals 0xB8.
struct EFI_SMM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_STATUS(EFIAPI* SmmInstallConfigurationTable)(EFI_SMM_SYSTEM_TABLE* SystemTable, const EFI_GUID* Guid,
                                                   void* Table, UINTN TableSize);
  EFI_GUID EfiSmmCpuIoGuid;
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  // These pool services take no This, unlike the protocol members of the same names.
  EFI_STATUS(EFIAPI* SmmAllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(void* Buffer);
  EFI_STATUS(EFIAPI* SmmAllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
                                       EFI_PHYSICAL_ADDRESS* Memory);
  EFI_STATUS(EFIAPI* SmmFreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);
  EFI_STATUS(EFIAPI* SmmStartupThisAp)(void(EFIAPI* Procedure)(void* Buffer), UINTN CpuNumber, void* ProcArguments);
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // Points to one 512-byte save state per CPU, NumberOfCpus entries in all, so the entry for CPU 2
  // starts 1024 bytes in.
  EFI_SMM_CPU_SAVE_STATE* CpuSaveState;
  void* CpuOptionalFloatingPointState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
};
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable) == 0x28);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 0x30);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo) == 0x40);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, SmmAllocatePool) == 0x60);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, SmmFreePool) == 0x68);
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, CpuSaveState) == 0x98);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE) == 0xB8);

// Compared with the 64-bit Hdr.Signature, so its upper four bytes are zero.
inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL;  // "SMST"

inline constexpr EFI_GUID gEfiSmmBaseProtocolGuid = {0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};
inline constexpr EFI_GUID gEfiSmmCpuIoGuid = {0x5F439A0B, 0x45D8, 0x4682, {0xA4, 0xF4, 0xF0, 0x57, 0x6B, 0x51, 0x34, 0x41}};
