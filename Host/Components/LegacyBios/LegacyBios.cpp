/*
 * Builds a BBS table for the Legacy BIOS protocol from a device list, placing descriptions as
 * NUL-terminated strings in a fixed low-memory area and the table in boot pool memory. The
 * constructor checks every description and lays out offsets before writing anything, then fills
 * both areas; only one instance may live, and FromInterface reaches it through a file-level
 * pointer. Of the protocol's members only GetBbsInfo does work; the rest return EFI_UNSUPPORTED.
 */
#include "LegacyBios.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Core/Memory.h"
#include "Core/Platform.h"

namespace sim {
namespace {

LegacyBios* gCurrent = nullptr;

EFI_STATUS EFIAPI Unsupported(EFI_LEGACY_BIOS_PROTOCOL* /*This*/) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16* HddCount, HDD_INFO** HddInfo, UINT16* BbsCount,
                             BBS_TABLE** BbsTable) {
  auto* bios = LegacyBios::FromInterface(This);
  // FromInterface refuses any protocol pointer that is not the live instance's interface.
  if (bios == nullptr || BbsCount == nullptr || BbsTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // No drive information is kept; callers that only want the BBS table may leave these out.
  if (HddCount != nullptr) {
    *HddCount = 0;
  }
  if (HddInfo != nullptr) {
    *HddInfo = nullptr;
  }
  const auto table = bios->Table();
  *BbsCount = static_cast<UINT16>(table.size());
  *BbsTable = const_cast<BBS_TABLE*>(table.data());
  return EFI_SUCCESS;
}

}  // namespace

LegacyBios::LegacyBios(PhysicalMemory& memory, const std::vector<BbsDevice>& devices)
    : memory_(memory), interface_{Unsupported, Unsupported, Unsupported, Unsupported, Unsupported, Unsupported,
                                  GetBbsInfo,  Unsupported, Unsupported, Unsupported, Unsupported, Unsupported} {
  if (devices.size() > kMaxEntries) {
    throw std::invalid_argument("a BBS table holds at most " + std::to_string(kMaxEntries) + " entries, not " +
                                std::to_string(devices.size()));
  }
  if (gCurrent != nullptr) {
    throw std::logic_error("a second LegacyBios while one lives");
  }

  // Check everything before touching memory, so a bad description leaves nothing behind.
  std::uint32_t offset = kFirstStringOffset;
  std::vector<std::uint16_t> offsets;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& text = devices[i].description;
    // Every device gets an offset, but one without a description adds no bytes, so the next device
    // shares it; e.g. strings of 5 and 3 characters land at 0x0100 and 0x0106.
    offsets.push_back(static_cast<std::uint16_t>(offset));
    if (!text) {
      continue;
    }
    for (const char c : *text) {
      if (c == '\0' || static_cast<unsigned char>(c) > 0x7F) {
        throw std::invalid_argument("BBS entry " + std::to_string(i) +
                                    ": the description must be ASCII without NUL characters");
      }
    }
    offset += static_cast<std::uint32_t>(text->size()) + 1;
    // The area spans offsets 0x0100 to 0x2000, 0x1F00 bytes; offset is one past the NUL, so a
    // string whose NUL lands on the last byte still fits.
    if (offset > kStringAreaEnd) {
      throw std::invalid_argument("BBS entry " + std::to_string(i) + ": the descriptions need more than the " +
                                  std::to_string(kStringAreaEnd - kFirstStringOffset) + " bytes set aside for them");
    }
  }

  const std::uint64_t areaBase = std::uint64_t{kStringSegment} * 16 + kFirstStringOffset;
  std::uint8_t* area = memory_.Physical(areaBase, kStringAreaEnd - kFirstStringOffset);
  // An empty table still gets a block, so the pointer handed out is never null.
  auto* table = static_cast<BBS_TABLE*>(memory_.Allocate(
      MemoryRegion::BootPool, std::max<std::size_t>(devices.size(), 1) * sizeof(BBS_TABLE), EfiBootServicesData));
  if (area == nullptr || table == nullptr) {
    // The string area comes from Physical, not Allocate, so only the table is given back.
    memory_.Free(table);
    throw std::runtime_error("no memory for the BBS table and its descriptions");
  }
  // The whole area is cleared, so bytes from earlier contents do not remain between or after the
  // new strings.
  std::memset(area, 0, kStringAreaEnd - kFirstStringOffset);
  std::memset(table, 0, std::max<std::size_t>(devices.size(), 1) * sizeof(BBS_TABLE));

  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    BBS_TABLE& entry = table[i];
    entry.BootPriority = device.bootPriority;
    entry.Bus = device.bus;
    entry.Device = device.device;
    entry.Function = device.function;
    entry.Class = device.classCode;
    entry.SubClass = device.subClass;
    entry.DeviceType = device.deviceType;
    entry.StatusFlags = device.statusFlags;
    if (device.description) {
      std::memcpy(area + (offsets[i] - kFirstStringOffset), device.description->c_str(),
                  device.description->size() + 1);
      // Entries without a description keep segment and offset 0 from the memset.
      entry.DescStringSegment = kStringSegment;
      entry.DescStringOffset = offsets[i];
    }
  }
  // Members and gCurrent are set only after every step succeeded, so a throw above leaves no live
  // instance.
  table_ = table;
  count_ = devices.size();
  gCurrent = this;
}

LegacyBios::~LegacyBios() {
  memory_.Free(table_);
  gCurrent = nullptr;
}

LegacyBios* LegacyBios::FromInterface(const EFI_LEGACY_BIOS_PROTOCOL* protocol) {
  if (gCurrent == nullptr || protocol != gCurrent->Interface()) {
    return nullptr;
  }
  return gCurrent;
}

LegacyBios& LegacyBios::Install(Platform& platform, const std::vector<BbsDevice>& devices) {
  auto& bios = platform.Emplace<LegacyBios>(platform.Memory(), devices);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootDatabase().Install(&handle, gEfiLegacyBiosProtocolGuid, bios.Interface(), "LegacyBios"))) {
    throw std::runtime_error("cannot install the Legacy BIOS protocol");
  }
  return bios;
}

}  // namespace sim
