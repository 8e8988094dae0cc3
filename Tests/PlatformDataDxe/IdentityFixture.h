// Platform data files and identity records as a board would carry them.
#pragma once

#include <Guid/PlatformDataFiles.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace platform_data_test {

using Bytes = std::vector<std::uint8_t>;

// A 36-byte header with Length and the two string numbers, then `strings` (NULs included) as given.
inline Bytes IdentityRecord(std::uint8_t vendor, std::uint8_t product, const std::string& strings,
                            std::optional<std::uint32_t> length = std::nullopt) {
  // Sized once and filled in place: g++ 12 at -O2 misreads a growing insert as an overflow.
  Bytes record(IDENTITY_RECORD_HEADER_SIZE + strings.size(), 0);
  std::uint32_t recordLength = length.value_or(static_cast<std::uint32_t>(record.size()));
  std::memcpy(record.data() + IDENTITY_RECORD_LENGTH_OFFSET, &recordLength, sizeof(recordLength));
  record[IDENTITY_RECORD_VENDOR_STRING_OFFSET] = vendor;
  record[IDENTITY_RECORD_PRODUCT_STRING_OFFSET] = product;
  std::copy(strings.begin(), strings.end(), record.begin() + IDENTITY_RECORD_HEADER_SIZE);
  return record;
}

inline Bytes DataFile(const char* text) { return Bytes(text, text + std::strlen(text)); }

inline Bytes SectionAt(const void* address, std::size_t size) {
  const auto* first = static_cast<const std::uint8_t*>(address);
  return Bytes(first, first + size);
}

}  // namespace platform_data_test
