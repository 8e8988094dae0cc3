// SMM notification services: platform-event handlers, a stall and time-out timer, and the platform state.
#pragma once
#include <Uefi/UefiBaseType.h>

// Timer services tick at the ACPI PM timer rate.
inline constexpr UINT64 SMM_TIMER_TICKS_PER_SECOND = 3579545;

struct SMM_TIMER_SERVICES {
  void* Reserved;                                                     // slot 0
  void(EFIAPI* TimerStall)(UINTN Count);                              // slot 1: Count in microseconds
  void(EFIAPI* TimerStart)(UINT64* Context, UINT32 Ticks);            // slot 2
  UINTN(EFIAPI* TimerExpired)(UINT64* Context);                       // slot 3
};

using SMM_PLATFORM_EVENT_HANDLER = void(EFIAPI*)(void* Reserved, void* Context, void* EventData, void* Reserved2);

struct SMM_PLATFORM_EVENT_SERVICES {
  EFI_STATUS(EFIAPI* RegisterEventHandler)(const EFI_GUID* EventGuid, SMM_PLATFORM_EVENT_HANDLER Handler,
                                           void* Context, UINTN Kind, EFI_HANDLE* Handle);          // slot 0
  EFI_STATUS(EFIAPI* UnregisterEventHandler)(EFI_HANDLE Handle);                                    // slot 1
  EFI_STATUS(EFIAPI* SignalPlatformEvent)(const EFI_GUID* EventGuid, void* EventData);              // slot 2
};

struct SMM_PLATFORM_STATE {
  UINT8 State;  // the state byte
  UINT8 Reserved[7];
};

struct SMM_NOTIFY_SERVICES {
  SMM_TIMER_SERVICES* TimerServices;          // member 1
  void* Reserved1;                            // member 2
  SMM_PLATFORM_EVENT_SERVICES* EventServices; // member 3
  void* Reserved2;                            // member 4
  SMM_PLATFORM_STATE* PlatformState;          // member 5
};
static_assert(__builtin_offsetof(SMM_NOTIFY_SERVICES, EventServices) == 16);
static_assert(__builtin_offsetof(SMM_NOTIFY_SERVICES, PlatformState) == 32);

inline constexpr EFI_GUID gSmmNotifyServicesGuid = {0x0C1F6580, 0x9C57, 0x4A32, {0x84, 0x99, 0x22, 0x7C, 0x2E, 0xA2, 0x7E, 0x7D}};
