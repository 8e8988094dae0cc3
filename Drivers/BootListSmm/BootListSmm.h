// Internal interface of the boot-list service: the located services, the variable-access layer, the
// load-option walks, boot-order editing, list images and the legacy device order.
#pragma once
#include <Library/BaseMemoryLib.h>
#include <Library/SmmDriverLib.h>
#include <Platform/SettingStore.h>
#include <Platform/SmmVariableService.h>
#include <Protocol/BootList.h>

// Located once by the SMRAM set-up.
extern SETTING_STORE_PROTOCOL* mSettingStore;
extern SMM_VARIABLE_SERVICE_PROTOCOL* mVariableService;
extern BOOT_LIST_PROTOCOL mBootListProtocol;

// SMRAM set-up: locates the services, installs the protocol and its boot-time marker, arms the BBS capture.
EFI_STATUS BootListSmmSetup();

// ---- SMRAM pool (EfiRuntimeServicesData, zeroed). Both return null / ignore null.

void* BootListAllocateZeroPool(UINTN Size);
void BootListFreePool(void* Buffer);

// ---- Variables

// A variable read with allocation. Data null: absent. Data set and Size 0: present but the second read failed.
struct VARIABLE_DATA {
  UINT8* Data;
  UINTN Size;
};

VARIABLE_DATA ReadVariableWithAllocation(const CHAR16* Name, const EFI_GUID* VendorGuid);
void FreeVariableData(VARIABLE_DATA& Variable);
EFI_STATUS ReadVariableUint16(const CHAR16* Name, UINT16* Value);
EFI_STATUS WriteVariable(const CHAR16* Name, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN Size,
                         const void* Data);

inline constexpr UINT32 BOOT_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 ONE_SHOT_VARIABLE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

inline constexpr const CHAR16* BOOT_ORDER_NAME = u"BootOrder";
inline constexpr const CHAR16* BOOT_NEXT_NAME = u"BootNext";
inline constexpr const CHAR16* BOOT_ONE_DEVICE_NAME = u"BootOneDevice";
inline constexpr const CHAR16* ONE_TIME_BOOT_ORDER_NAME = u"OneTimeBootOrder";
inline constexpr const CHAR16* LEGACY_DEV_ORDER_NAME = u"LegacyDevOrder";

// "Boot" + four upper-case hex digits + NUL.
inline constexpr UINTN BOOT_OPTION_NAME_LENGTH = 9;
void BootOptionName(UINT16 OptionNumber, CHAR16 (&Name)[BOOT_OPTION_NAME_LENGTH]);
const EFI_GUID* BootOptionVendorGuid(UINT16 OptionNumber);

VARIABLE_DATA ReadBootOption(UINT16 OptionNumber);
bool BootOptionExists(UINT16 OptionNumber);
EFI_STATUS WriteBootOption(UINT16 OptionNumber, UINTN Size, const void* Data);

// Setting 1163; a failed read counts as 0.
UINT8 ReadBootListModeFlag();

// Kind Active resolved through the mode flag; other kinds unchanged.
BootListKind ResolveKind(BootListKind Kind);

// ---- Load options. Every walk stays inside the option's Size bytes.

struct DEVICE_PATH_LIST {
  UINTN Offset;  // from the start of the option
  UINTN Length;  // FilePathListLength as stored
};

// Where the device-path list starts (right after the terminated description) and its stated length.
// False when the option is too short for its header or its description has no terminator within it.
bool LocateDevicePathList(const UINT8* Option, UINTN Size, DEVICE_PATH_LIST* List);

// First node after the description is a BBS node (type 5 with the high bit ignored, subtype 1).
bool IsLegacyOption(const UINT8* Option, UINTN Size);

struct BBS_NODE_INFO {
  UINT16 DeviceType;
  const CHAR8* Description;
  UINTN DescriptionLength;  // bytes before the terminator, bounded by the option
};

// Walks the device-path list up to the first node of type 5 or subtype 1; true when that node is a BBS node.
bool FindBbsNode(const UINT8* Option, UINTN Size, BBS_NODE_INFO* Node);

// ---- Boot order

// BootOrder filtered by Kind 0..3. Data null when BootOrder is absent or the filtered list is empty.
VARIABLE_DATA ReadBootOrder(BootListKind Kind);
EFI_STATUS WriteBootOrder(BootListKind Kind, UINTN Size, const void* Array);

EFI_STATUS GetRawBootOrder(BootListKind Kind, BootListSource Source, UINTN* Size, void** Buffer);
EFI_STATUS SetRawBootOrder(BootListKind Kind, BootListSource Source, UINTN Size, const void* Buffer);
EFI_STATUS GetOneShotOption(BootListSource Source, UINTN* Size, void** Buffer);
EFI_STATUS SetOneShotFromOption(BootListSource Source, UINTN Size, const void* Buffer);
EFI_STATUS AddBootOptionToOrder(UINT16* OptionNumber, UINTN Size, const void* Data, BOOLEAN AtFront);
EFI_STATUS DeleteBootOptionFromOrder(UINT16 OptionNumber);

// ---- List images

// Checked layout of a caller's list image: Order and every record lie within Size.
struct LIST_IMAGE_VIEW {
  const UINT8* Image;
  UINTN Size;
  UINT32 Count;
  const UINT8* Order;    // Count UINT16 values
  const UINT8* Records;  // first record header
};

// EFI_INVALID_PARAMETER when Count or a record does not fit Size; nothing beyond Size is read.
EFI_STATUS ParseListImage(const void* Image, UINTN Size, LIST_IMAGE_VIEW* View);

EFI_STATUS BuildListImage(BootListKind Kind, UINTN* Size, void** Buffer);
EFI_STATUS BuildOneTimeBootOrderImage(UINTN* Size, void** Buffer);
EFI_STATUS BuildAllWithReservedImage(UINTN* Size, void** Buffer);
EFI_STATUS BuildEffectiveList(BootListKind Kind, UINTN* Size, void** Buffer);
EFI_STATUS ReplaceBootList(BootListKind Kind, UINTN Size, const void* Image);
EFI_STATUS SetOneTimeBootOrderFromImage(UINTN Size, const void* Image);

// ---- Legacy device order

EFI_STATUS EFIAPI CaptureBbsTable(BOOT_LIST_PROTOCOL* This);
EFI_STATUS ReorderLegacyDevOrder(UINTN Size, const void* List);
