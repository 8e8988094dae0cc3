/*
 * Patches the graphics ACPI table in simulated memory. FixupGfxTable maps the table's header and
 * then the table's full length. It finds the AML OperationRegion named by kGfxNvsRegionName that
 * has a SystemMemory space and a DWord address, and writes the area address from the hybrid
 * graphics record over that DWord. The constructor fills a record whose first member is the
 * protocol and whose second points back to the object, so the static GfxThunk can recover the
 * instance from the protocol pointer a caller holds. Install builds the object inside the platform
 * and installs the protocol; the destructor uninstalls it only when Install set the handle.
 */
#include "AcpiTableFixup.h"

#include <Platform/HybridGfxInfo.h>
#include <Protocol/AcpiSupport.h>

#include <cstring>
#include <stdexcept>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

constexpr std::uint8_t kExtOpPrefix = 0x5B;
constexpr std::uint8_t kOpRegionOp = 0x80;
constexpr std::uint8_t kSystemMemory = 0x00;
constexpr std::uint8_t kDWordPrefix = 0x0C;

}  // namespace

// Scans byte by byte from the end of the header for the eight-byte pattern and returns the offset
// just past it, where the four address bytes begin; the first match wins. The loop bound keeps
// those four bytes inside the span: for a 50-byte table the last start tried is 38, since 38 + 8 +
// 4 = 50. A table shorter than 48 bytes runs no iteration and gives -1.
std::ptrdiff_t FindOperationRegionAddress(std::span<const std::uint8_t> table, const char (&name)[4]) {
  const std::uint8_t pattern[] = {kExtOpPrefix,
                                  kOpRegionOp,
                                  static_cast<std::uint8_t>(name[0]),
                                  static_cast<std::uint8_t>(name[1]),
                                  static_cast<std::uint8_t>(name[2]),
                                  static_cast<std::uint8_t>(name[3]),
                                  kSystemMemory,
                                  kDWordPrefix};
  constexpr std::size_t kBody = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
  for (std::size_t at = kBody; at + sizeof(pattern) + 4 <= table.size(); ++at) {
    if (std::memcmp(table.data() + at, pattern, sizeof(pattern)) == 0) {
      return static_cast<std::ptrdiff_t>(at + sizeof(pattern));
    }
  }
  return -1;
}

AcpiTableFixup::AcpiTableFixup(Platform& platform) : platform_(platform) {
  // The cast in GfxThunk holds only because protocol is the first member of ProtocolRecord, so the
  // protocol's address is the record's address.
  interface_.owner = this;
  interface_.protocol.FixupFadt = Unsupported;
  interface_.protocol.FixupMadt = Unsupported;
  interface_.protocol.FixupDsdt = Unsupported;
  interface_.protocol.FixupSsdt = Unsupported;
  interface_.protocol.FixupGfxTable = GfxThunk;
}

AcpiTableFixup::~AcpiTableFixup() {
  if (handle_ != nullptr) {
    platform_.BootDatabase().Uninstall(handle_, gAcpiTableFixupProtocolGuid, &interface_.protocol);
  }
}

AcpiTableFixup& AcpiTableFixup::Install(Platform& platform) {
  auto& fixup = platform.Emplace<AcpiTableFixup>(platform);
  if (EFI_ERROR(platform.BootDatabase().Install(&fixup.handle_, gAcpiTableFixupProtocolGuid, &fixup.interface_.protocol,
                                                "AcpiTableFixup"))) {
    throw std::runtime_error("cannot install the ACPI table fixup protocol");
  }
  return fixup;
}

EFI_STATUS EFIAPI AcpiTableFixup::Unsupported(ACPI_TABLE_FIXUP_PROTOCOL*, UINTN, void*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI AcpiTableFixup::GfxThunk(ACPI_TABLE_FIXUP_PROTOCOL* self, UINTN /*reserved*/, void* table) {
  if (self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return reinterpret_cast<ProtocolRecord*>(self)->owner->FixupGfxTable(table);
}

EFI_STATUS AcpiTableFixup::FixupGfxTable(void* table) {
  // Counted before any check, so Calls() includes calls that fail.
  ++calls_;
  const auto address = reinterpret_cast<std::uintptr_t>(table);
  // Only the header is mapped first, to read Length; the second mapping covers the whole table, so
  // a table whose header lies in memory but whose body runs past it is still rejected.
  const auto* header = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(
      platform_.Memory().Physical(address, sizeof(EFI_ACPI_DESCRIPTION_HEADER)));
  if (header == nullptr || header->Length < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  std::uint8_t* bytes = platform_.Memory().Physical(address, header->Length);
  if (bytes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto info = platform_.BootDatabase().LocateProtocol(gHybridGfxInfoProtocolGuid);
  const auto* protocol = info ? static_cast<const HYBRID_GFX_INFO_PROTOCOL*>(*info) : nullptr;
  // Without a record or an area address the table is left unchanged and the caller gets
  // EFI_NOT_READY rather than EFI_NOT_FOUND.
  if (protocol == nullptr || protocol->Record == nullptr || protocol->Record->NvidiaAreaAddress == 0) {
    return EFI_NOT_READY;
  }
  const std::ptrdiff_t at = FindOperationRegionAddress({bytes, header->Length}, kGfxNvsRegionName);
  if (at < 0) {
    return EFI_NOT_FOUND;
  }
  const std::uint32_t area = protocol->Record->NvidiaAreaAddress;
  // memcpy is used because the address bytes sit at any offset, with no alignment.
  std::memcpy(bytes + at, &area, sizeof(area));
  return EFI_SUCCESS;
}

}  // namespace sim
