// Drive-password console: asks for the hard-drive passwords before boot, on the text console, and talks
// to the platform's drive-password service through the message channel.
#pragma once
#include <Platform/ConsoleServices.h>
#include <Platform/DrivePassword.h>
#include <Platform/PlatformIdentity.h>
#include <Platform/PlatformMessageChannel.h>
#include <Platform/SettingStore.h>
#include <Protocol/SimpleTextInEx.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/TcgService.h>
#include <Uefi/UefiTables.h>

// Text attributes: foreground in bits 3:0, background in bits 6:4.
inline constexpr UINTN ATTR_NORMAL = 0x0F;    // white on black
inline constexpr UINTN ATTR_BODY = 0x77;      // dialog body
inline constexpr UINTN ATTR_TEXT = 0x70;      // body text
inline constexpr UINTN ATTR_WARNING = 0x74;   // red on grey
inline constexpr UINTN ATTR_HINT = 0x78;      // dark grey on grey
inline constexpr UINTN ATTR_RULE = 0x7F;      // white on grey
inline constexpr UINTN ATTR_BLUE_BAR = 0x1F;  // progress, identity bar
inline constexpr UINTN ATTR_BROWN_BAR = 0x6F;

// Key-wait time-outs in 100 ns units.
inline constexpr UINT64 ONE_SECOND = 10000000;
inline constexpr UINT64 BLINK_TIMEOUT = 1666666;
inline constexpr UINT64 INACTIVITY_TIMEOUT = 6000000000;

inline constexpr UINTN DESCRIPTION_BUFFER_SIZE = 1024;
inline constexpr UINTN PASSWORD_MAX_LENGTH = 32;

// Answers of the password field and the dialog.
inline constexpr UINTN ANSWER_ENTER = 1;
inline constexpr UINTN ANSWER_ESC = 2;
inline constexpr UINTN ANSWER_RECOVERY = 3;

// Message-box flags besides the drive state.
inline constexpr UINT64 MESSAGE_INACTIVITY = 0x80000000;

// Terminal message indexes.
inline constexpr UINTN MESSAGE_CANT_UNLOCK = 0;
inline constexpr UINTN MESSAGE_RETRY_EXCEEDED = 1;
inline constexpr UINTN MESSAGE_ATTENTION = 2;
inline constexpr UINTN MESSAGE_ERASE_DONE = 3;
inline constexpr UINTN MESSAGE_ESC = 4;

// Setting ids in the platform namespace.
inline constexpr UINT32 SETTING_MEASURED_CONFIGURATION = 1170;
inline constexpr UINT32 SETTING_SUPPRESS_ENABLE = 1234;
inline constexpr UINT32 SETTING_COMPANION_UNLOCK = 1235;
inline constexpr UINT32 SETTING_PROMPT_POLICY = 1604;
inline constexpr UINT32 SETTING_COMPANION_FAILED = 34004;

// A drive's information with the storage its pointers refer to.
struct DRIVE_INFO_STORAGE {
  DRIVE_INFO Info;
  EFI_GUID ClassGuid;
  UINT64 Position;
  UINT64 Reserved1;
  UINT64 Reserved2;
  UINT64 AttemptLimit;
  UINT64 Reserved3;
  UINT64 Reserved4;
  UINT64 DescriptionSize;
};

// Driver state.
extern PLATFORM_MESSAGE_CHANNEL_PROTOCOL* Channel;
extern PLATFORM_IDENTITY_PROTOCOL* Identity;
extern EFI_EVENT TriggerEvent;
extern CHAR8 Password[DRIVE_PASSWORD_BUFFER_SIZE];
extern UINT8 ClassAShown;
extern UINT8 ClassBShown;

// Console state.
extern EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* TextInEx;
extern KEY_WAIT_FLAG_PROTOCOL* KeyWaitFlag;
extern INT32 SavedMode;
extern UINT8 LargeLayout;

// Console toolkit.
void BindKeyboard();
UINTN FindTextMode(UINTN MinColumns, UINTN MinRows);
UINT8 EnterDialogMode(UINTN Mode, UINTN FallbackMode);
void RestoreTextMode();
void ResetScreen();
void FillArea(UINTN Col, UINTN Row, UINTN Width, UINTN Height, UINTN Attr);
void PrintAt(UINTN Col, UINTN Row, UINTN Attr, const CHAR16* Text);
void DrawFrame(UINTN Col, UINTN Row, UINTN Width, UINTN Height, UINTN Attr);
void DrawRule(UINTN Col, UINTN Row, UINTN Width, UINTN Attr);
void PrintWrapped(UINTN Col, UINTN Row, UINTN Width, UINTN Attr, const CHAR16* Text);
void DrawMarkers(UINTN Col, UINTN Row, UINTN TextLength, UINTN Attr, BOOLEAN Shown);
UINTN ChooseOption(UINTN Col, UINTN Row, const CHAR16* First, const CHAR16* Second, UINTN Initial);
EFI_STATUS WaitForEvents(UINTN Count, EFI_EVENT* Events, UINT64 Timeout, UINTN* Index);
EFI_STATUS WaitForKey(EFI_KEY_DATA* KeyData, UINT64 Timeout);
void ToDecimal(UINT32 Value, CHAR8* Buffer);

// Console run.
EFI_STATUS EFIAPI DriveLockUiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
void EFIAPI RunConsole(EFI_EVENT Event, void* Context);
EFI_STATUS SendDriveRequest(UINT64 DriveIndex, UINT32 Function, void* Data);
void AnnouncePhase(const EFI_GUID* Phase);
void MeasureConfiguration();
void MeasureUnlockEvent();
void ShowMessageBox(UINTN Index, UINT64 Flags);
void ReportFailure(UINTN Index, UINT64 Flags);
[[noreturn]] void RequestShutdown();
[[noreturn]] void HaltConsole();
void WipePassword();
EFI_STATUS PostPass(UINT64 DriveIndex);
const CHAR16* VendorName();
const CHAR16* ProductName();
BOOLEAN VendorIsOrvo();
const CHAR16* DialogTitle();
void PrepareDriveInfo(DRIVE_INFO_STORAGE* Storage, CHAR16* Description, UINT64 DescriptionSize);

// Unlock prompt.
EFI_STATUS UnlockPrompt(UINT64 DriveIndex);
BOOLEAN PromptSkipped(SETTING_STORE_PROTOCOL* Store);
void UnlockCompanion(const CHAR8* Text, SETTING_STORE_PROTOCOL* Store);
UINTN PromptDialog(DRIVE_INFO_STORAGE* Info, CHAR8* Text, UINTN Attempt, UINTN MaxLength, BOOLEAN Keyboard);
UINTN PasswordField(UINTN Col, UINTN Row, CHAR8* Text, UINTN Attempt, UINTN MaxLength);

// Recovery erase and notices. RecoveryErase answers EFI_ABORTED when the user cancelled.
EFI_STATUS RecoveryErase(UINT64 DriveIndex, DRIVE_INFO_STORAGE* Info, CHAR8* Text, UINT64 State);
UINTN ConfirmErase();
void ShowProgressFrame(const CHAR16* Title);
void ProgressTick(UINT64* Minutes);
void ShowJumperNotice();
UINTN AskPendingChange();
