/*
 * Compares, orders, prints and parses EFI_GUID values. Equality and GuidLess look at the 16 raw
 * bytes. The text form reads Data1, Data2 and Data3 as numbers and Data4 byte by byte, so
 * FormatGuid and ParseGuid round-trip on any host.
 */
#include "Core/Guid.h"

#include <cstdio>
#include <cstring>

namespace sim {

bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// This is the order of the bytes in memory, which suits a map key but need not match the order of
// the text forms.
bool GuidLess::operator()(const EFI_GUID& a, const EFI_GUID& b) const {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
}

std::string FormatGuid(const EFI_GUID& guid, GuidCase letters) {
  const char* format = letters == GuidCase::Upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                                                  : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
  // Holds the 36 characters plus the terminator.
  char text[40];
  std::snprintf(text, sizeof text, format, guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::uint8_t bytes[16];
  std::size_t count = 0;
  // The dashes are at the checked positions and every group has an even number of digits, so each
  // step reads one byte from two digits; a non-hex character gives nullopt.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(text[i]);
    const int low = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (high < 0 || low < 0 || count >= 16) {
      return std::nullopt;
    }
    bytes[count++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  if (count != 16) {
    return std::nullopt;
  }
  EFI_GUID guid{};
  // The first eight digits form Data1, most significant first:
  // "00112233-4455-6677-8899-aabbccddeeff" gives Data1 0x00112233, Data2 0x4455 and Data3 0x6677.
  guid.Data1 = static_cast<UINT32>(bytes[0]) << 24 | static_cast<UINT32>(bytes[1]) << 16 |
               static_cast<UINT32>(bytes[2]) << 8 | bytes[3];
  guid.Data2 = static_cast<UINT16>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<UINT16>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

}  // namespace sim
