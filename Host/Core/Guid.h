// EFI_GUID on the host: comparison, ordering, and the registry text form (8-4-4-4-12 hex digits).
#pragma once

#include <Uefi/UefiBaseType.h>

#include <optional>
#include <string>
#include <string_view>

namespace sim {

enum class GuidCase { Upper, Lower };

bool operator==(const EFI_GUID& a, const EFI_GUID& b);
// Upper case for reports; lower case is the form efivarfs file names and the setting store use.
std::string FormatGuid(const EFI_GUID& guid, GuidCase letters = GuidCase::Upper);
std::optional<EFI_GUID> ParseGuid(std::string_view text);  // either case

struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const;
};

}  // namespace sim
