// Small builders for the bytes the boot-list service works on: load options (UEFI with a hard-drive and
// file-path device path, legacy with a BBS node), list images and "LegacyDevOrder" groups.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bootlist_test {

using Bytes = std::vector<std::uint8_t>;

// Builds and reads the little-endian byte images that the boot-list tests feed to and get back
// from the service. The device-path builders end every path with an end node, and LoadOption wraps
// a path behind attributes and a description. Those options become ImageRecord data, which
// ListImage packs after a count and an order array. ParseImage reads that same layout back and
// requires the records to use up every byte. LegacyDevOrder and Order emit bare arrays that have
// no count header.
inline void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}
// Low byte comes first, so {0x34, 0x12} reads as 0x1234; there is no bounds check, so the caller
// must guarantee two readable bytes.
inline std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* at) {
  return Get16(at) | (static_cast<std::uint32_t>(Get16(at + 2)) << 16);
}

// The length field counts the 4-byte header plus the body, so a 2-byte body gives a length of 6.
inline void PutNode(Bytes& out, std::uint8_t type, std::uint8_t subType, const Bytes& body) {
  out.push_back(type);
  out.push_back(subType);
  Put16(out, static_cast<std::uint16_t>(4 + body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// End-entire node: type 0x7F, subtype 0xFF, length 4 and no body.
inline Bytes EndNode() { return {0x7F, 0xFF, 0x04, 0x00}; }

// Attributes, FilePathListLength, Description with NUL, the device-path list, optional data.
inline Bytes LoadOption(std::u16string_view description, const Bytes& devicePath, const Bytes& optionalData = {}) {
  Bytes out;
  Put32(out, 1);  // LOAD_OPTION_ACTIVE
  // FilePathListLength covers only the device-path bytes, which is how a reader finds where
  // optional data begins after the path.
  Put16(out, static_cast<std::uint16_t>(devicePath.size()));
  for (char16_t c : description) {
    Put16(out, c);
  }
  // Description terminator; the loop above writes each char16_t as one 16-bit unit without
  // checking for embedded NULs.
  Put16(out, 0);
  out.insert(out.end(), devicePath.begin(), devicePath.end());
  out.insert(out.end(), optionalData.begin(), optionalData.end());
  return out;
}

// Hard-drive node (partition `partition`, GPT signature) + file path + end.
inline Bytes UefiDevicePath(std::uint32_t partition, std::u16string_view file) {
  Bytes path;
  Bytes hd;
  // Body is the partition number, then 64-bit start and size each written as low then high 32-bit
  // halves, a 16-byte signature, the format and the signature type: 38 bytes, so a node length of
  // 42.
  Put32(hd, partition);
  Put32(hd, 2048);  // start LBA (64-bit)
  Put32(hd, 0);
  Put32(hd, 0x100000);  // size in sectors (64-bit)
  Put32(hd, 0);
  for (int i = 0; i < 16; ++i) {
    // Deriving the signature from the partition gives each partition a distinct signature;
    // partition 1 yields 0xA1 through 0xB0, and the byte cast wraps larger values.
    hd.push_back(static_cast<std::uint8_t>(0xA0 + i + partition));
  }
  hd.push_back(0x02);  // GPT partition format
  hd.push_back(0x02);  // GUID signature
  PutNode(path, 0x04, 0x01, hd);
  Bytes name;
  for (char16_t c : file) {
    Put16(name, c);
  }
  Put16(name, 0);
  PutNode(path, 0x04, 0x04, name);
  Bytes end = EndNode();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

inline Bytes UefiOption(std::u16string_view description, std::uint32_t partition = 1,
                        std::u16string_view file = u"\\EFI\\BOOT\\BOOTX64.EFI") {
  return LoadOption(description, UefiDevicePath(partition, file));
}

inline Bytes BbsDevicePath(std::uint16_t deviceType, std::string_view bbsDescription) {
  Bytes path;
  Bytes bbs;
  Put16(bbs, deviceType);
  Put16(bbs, 0);  // status flag
  // The BBS description is 8-bit text plus a NUL, so "HDD" makes an 8-byte body and a node length
  // of 12.
  bbs.insert(bbs.end(), bbsDescription.begin(), bbsDescription.end());
  bbs.push_back(0);
  PutNode(path, 0x05, 0x01, bbs);
  Bytes end = EndNode();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

inline Bytes LegacyOption(std::u16string_view description, std::uint16_t deviceType, std::string_view bbsDescription) {
  return LoadOption(description, BbsDevicePath(deviceType, bbsDescription));
}

struct ImageRecord {
  std::uint16_t number = 0;
  Bytes data;
};

// Count, Order (the record numbers unless given), records.
inline Bytes ListImage(const std::vector<ImageRecord>& records, std::vector<std::uint16_t> order = {}) {
  // An empty order defaults to the record numbers in record order; the count written is always the
  // order's length.
  if (order.empty()) {
    for (const auto& record : records) {
      order.push_back(record.number);
    }
  }
  Bytes out;
  Put32(out, static_cast<std::uint32_t>(order.size()));
  for (auto number : order) {
    Put16(out, number);
  }
  for (const auto& record : records) {
    Put16(out, record.number);
    Put32(out, static_cast<std::uint32_t>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
  }
  return out;
}

struct ParsedImage {
  std::vector<std::uint16_t> order;
  std::vector<ImageRecord> records;
};

// Test-side reader of an image the driver produced; records must fill it exactly.
inline bool ParseImage(const std::uint8_t* data, std::size_t size, ParsedImage& out) {
  if (size < 4) {
    return false;
  }
  const std::uint32_t count = Get32(data);
  std::size_t offset = 4;
  // The 2ull keeps 2 * count from overflowing 32 bits.
  if (size < offset + 2ull * count) {
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i, offset += 2) {
    out.order.push_back(Get16(data + offset));
  }
  // The record count is taken to equal the order count.
  for (std::uint32_t i = 0; i < count; ++i) {
    // Offset never passes size, so this subtraction cannot wrap.
    if (size - offset < 6) {
      return false;
    }
    ImageRecord record;
    record.number = Get16(data + offset);
    const std::uint32_t dataSize = Get32(data + offset + 2);
    offset += 6;
    if (size - offset < dataSize) {
      return false;
    }
    record.data.assign(data + offset, data + offset + dataSize);
    offset += dataSize;
    out.records.push_back(std::move(record));
  }
  // Trailing bytes after the last record make the parse fail.
  return offset == size;
}

struct DevOrderGroup {
  std::uint32_t bbsType = 0;
  std::vector<std::uint16_t> indexes;
};

inline Bytes LegacyDevOrder(const std::vector<DevOrderGroup>& groups) {
  Bytes out;
  for (const auto& group : groups) {
    Put32(out, group.bbsType);
    // Group length counts itself plus the indexes but not the 4-byte type, so three indexes give
    // 8.
    Put16(out, static_cast<std::uint16_t>(2 + 2 * group.indexes.size()));
    for (auto index : group.indexes) {
      Put16(out, index);
    }
  }
  return out;
}

inline Bytes Order(std::initializer_list<std::uint16_t> numbers) {
  Bytes out;
  for (auto number : numbers) {
    Put16(out, number);
  }
  return out;
}

}  // namespace bootlist_test
