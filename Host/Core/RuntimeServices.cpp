/*
 * Builds the runtime services table given to images. The variable calls forward to the current
 * platform's VariableStore, and GetTime derives wall-clock time from kPowerOnTime plus the virtual
 * clock. ResetSystem only writes a log entry, and the remaining calls answer EFI_UNSUPPORTED after
 * checking their arguments. Each entry looks up Platform::CurrentOrNull on every call, so the one
 * static table serves whichever platform lives and answers EFI_DEVICE_ERROR when none does.
 */
#include "Core/RuntimeServices.h"

#include <string>

#include "Core/BootServices.h"
#include "Core/ImageLoader.h"
#include "Core/Platform.h"
#include "Core/StatusCodeListener.h"
#include "Core/VariableStore.h"

namespace sim {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Moves the start of the year to March so the leap day falls last; a 400-year era is 146097
  // days. Example, 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 +
  // 135080 − 719468 gives 0.
  y -= m <= 2;
  // Rounds the era toward negative infinity for years before 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. Example, z 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306,
// mp 10, so d 1, m 1 and y 369 + 1600 + 1 = 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Names the loaded image whose code contains the given return address, or returns an empty string
// when no loaded image contains it.
std::string ImageOf(Platform& platform, const void* returnAddress) {
  const LoadedImage* image = platform.Images().ImageContaining(returnAddress);
  return image != nullptr ? image->name : std::string();
}

EFI_STATUS EFIAPI GetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities) {
  Platform* platform = Platform::CurrentOrNull();
  // Time is checked before the platform, so a null Time gives EFI_INVALID_PARAMETER even when no
  // platform lives.
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (platform == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  *Time = TimeAfter(kPowerOnTime, platform->Clock().Now());
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50'000'000;  // 50 ppm, in parts per trillion
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

// SetTime and the other unsupported calls change nothing; the time seen by GetTime moves only with
// the virtual clock.
EFI_STATUS EFIAPI SetTime(EFI_TIME* Time) { return Time == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time) {
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI ConvertPointer(UINTN, void** Address) {
  return Address == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, void* Data) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return platform->Variables().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName, EFI_GUID* VendorGuid) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return platform->Variables().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize,
                              const void* Data) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return platform->Variables().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* HighCount) {
  return HighCount == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

// Any value outside the three named types, such as EfiResetPlatformSpecific, reads "unknown".
const char* ResetName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
  }
  return "unknown";
}

// Returns to its caller instead of resetting. The request only becomes a "reset" log entry.
void EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void* ResetData) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return;
  }
  std::string detail = std::string(ResetName(ResetType)) + " reset, " + StatusCodeListener::StatusName(ResetStatus);
  // Reset data may begin with a UTF-16 description; take it only within DataSize.
  if (ResetData != nullptr && DataSize >= sizeof(CHAR16)) {
    const auto* text = static_cast<const CHAR16*>(ResetData);
    std::string description;
    // Reads at most 128 characters and no more than DataSize / 2, stopping at a terminator.
    // Characters that are not printable ASCII become '?'. Example: DataSize 7 allows 3 characters.
    for (UINTN i = 0; i < DataSize / sizeof(CHAR16) && i < 128 && text[i] != 0; ++i) {
      description += text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '?';
    }
    if (!description.empty()) {
      detail += ": " + description;
    }
  }
  // The return address lies in the code that called ResetSystem, so the entry names that image.
  platform->Log().Add("reset", ImageOf(*platform, __builtin_return_address(0)), detail, platform->Clock().Now());
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  return platform->Variables().QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                                                 MaximumVariableSize);
}

// The CRC is computed last, after every field is set. Changing any field afterwards would leave it
// stale.
EFI_RUNTIME_SERVICES MakeTable() {
  EFI_RUNTIME_SERVICES table{};
  table.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  table.Hdr.Revision = EFI_2_10_SYSTEM_TABLE_REVISION;
  table.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  table.GetTime = GetTime;
  table.SetTime = SetTime;
  table.GetWakeupTime = GetWakeupTime;
  table.SetWakeupTime = SetWakeupTime;
  table.SetVirtualAddressMap = SetVirtualAddressMap;
  table.ConvertPointer = ConvertPointer;
  table.GetVariable = GetVariable;
  table.GetNextVariableName = GetNextVariableName;
  table.SetVariable = SetVariable;
  table.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  table.ResetSystem = ResetSystem;
  table.UpdateCapsule = UpdateCapsule;
  table.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  table.QueryVariableInfo = QueryVariableInfo;
  UpdateTableCrc(table.Hdr);
  return table;
}

}  // namespace

EFI_RUNTIME_SERVICES* RuntimeServicesTable() {
  // A function-local static is built once, on the first call, and the same table address is
  // returned for every platform.
  static EFI_RUNTIME_SERVICES table = MakeTable();
  return &table;
}

// Adds nanoseconds to base by converting to seconds since 1970 and back; the other fields of base,
// such as time zone and daylight, carry over unchanged. Example: 1999-12-31 23:59:59 with
// Nanosecond 500,000,000, plus 600,000,000 ns, gives totalNs 1,100,000,000 and one more second, so
// 2000-01-01 00:00:00 with Nanosecond 100,000,000.
EFI_TIME TimeAfter(const EFI_TIME& base, std::uint64_t nanoseconds) {
  const std::uint64_t totalNs = base.Nanosecond + nanoseconds;
  const std::int64_t seconds = DaysFromCivil(base.Year, base.Month, base.Day) * 86400 + base.Hour * 3600 +
                               base.Minute * 60 + base.Second + static_cast<std::int64_t>(totalNs / 1'000'000'000);
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(seconds / 86400, year, month, day);
  // The seconds left after whole days split into hour, minute and second below.
  const std::int64_t rest = seconds % 86400;
  EFI_TIME time = base;
  time.Year = static_cast<UINT16>(year);
  time.Month = static_cast<UINT8>(month);
  time.Day = static_cast<UINT8>(day);
  time.Hour = static_cast<UINT8>(rest / 3600);
  time.Minute = static_cast<UINT8>(rest / 60 % 60);
  time.Second = static_cast<UINT8>(rest % 60);
  time.Nanosecond = static_cast<UINT32>(totalNs % 1'000'000'000);
  return time;
}

}  // namespace sim
