// TCG EFI protocol (TPM 1.2 era): measurement of an event into a PCR and the event log.
#pragma once
#include <Uefi/UefiBaseType.h>

// A SHA-1 digest is 20 bytes, which sizes TCG_PCR_EVENT.Digest.
inline constexpr UINTN TCG_SHA1_DIGEST_SIZE = 20;
// AlgorithmId to pass to HashAll and HashLogExtendEvent for SHA-1.
inline constexpr UINT32 TCG_ALG_SHA = 0x00000004;

// One event-log record; Event[] holds EventSize bytes.
struct __attribute__((packed)) TCG_PCR_EVENT {
  // Packed, so Digest spans 8 to 27, EventSize is at 28 and Event at 32. Event[1] counts only one
  // byte, so a record with a 16-byte event needs 32 + 16 = 48 bytes, not sizeof plus 16.
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[TCG_SHA1_DIGEST_SIZE];
  UINT32 EventSize;
  UINT8 Event[1];
};
static_assert(__builtin_offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(__builtin_offsetof(TCG_PCR_EVENT, Event) == 32);

// All fields are single bytes, so there is no padding and sizeof is 12.
struct TCG_EFI_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  UINT8 StructureVersion[4];
  UINT8 ProtocolSpecVersion[4];
  UINT8 HashAlgorithmBitmap;
  BOOLEAN TPMPresentFlag;
  BOOLEAN TPMDeactivatedFlag;
};

// Five 8-byte slots, so HashLogExtendEvent is at 0x20.
struct EFI_TCG_PROTOCOL {
  EFI_STATUS(EFIAPI* StatusCheck)
  (EFI_TCG_PROTOCOL* This, TCG_EFI_BOOT_SERVICE_CAPABILITY* ProtocolCapability, UINT32* TCGFeatureFlags,
   EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry);
  EFI_STATUS(EFIAPI* HashAll)
  (EFI_TCG_PROTOCOL* This, UINT8* HashData, UINT64 HashDataLen, UINT32 AlgorithmId, UINT64* HashedDataLen,
   UINT8** HashedDataResult);
  EFI_STATUS(EFIAPI* LogEvent)(EFI_TCG_PROTOCOL* This, TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber, UINT32 Flags);
  EFI_STATUS(EFIAPI* PassThroughToTpm)
  (EFI_TCG_PROTOCOL* This, UINT32 TpmInputParameterBlockSize, UINT8* TpmInputParameterBlock,
   UINT32 TpmOutputParameterBlockSize, UINT8* TpmOutputParameterBlock);
  // HashData is a physical address rather than a pointer, so a buffer pointer must be cast to
  // EFI_PHYSICAL_ADDRESS. HashDataLen gives the number of bytes to hash from there.
  EFI_STATUS(EFIAPI* HashLogExtendEvent)
  (EFI_TCG_PROTOCOL* This, EFI_PHYSICAL_ADDRESS HashData, UINT64 HashDataLen, UINT32 AlgorithmId,
   TCG_PCR_EVENT* TCGLogData, UINT32* EventNumber, EFI_PHYSICAL_ADDRESS* EventLogLastEntry);
};
static_assert(__builtin_offsetof(EFI_TCG_PROTOCOL, HashLogExtendEvent) == 0x20);

inline constexpr EFI_GUID gEfiTcgProtocolGuid = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};
