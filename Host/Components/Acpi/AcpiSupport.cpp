/*
 * Keeps copies of the ACPI tables that callers hand over through the ACPI support protocol, and
 * builds the root tables over them. The static thunks recover the AcpiSupport from the protocol
 * pointer and forward to GetTable, SetTable and Publish, which all work on tables_, a list in
 * insertion order whose handles come from nextHandle_. SetTable copies each table out of simulated
 * memory into ACPI reclaim memory. Publish then builds a new RSDT, XSDT and RSDP over those
 * copies, replaces the blocks published before and points the configuration table at the new RSDP.
 */
#include "AcpiSupport.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>

#include "Core/AtomicFile.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

constexpr std::size_t kHeaderSize = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
constexpr std::size_t kChecksumOffset = offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum);
// Publish refuses a version mask that has none of these bits set.
constexpr EFI_ACPI_TABLE_VERSION kAnyVersion =
    EFI_ACPI_TABLE_VERSION_1_0B | EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0;

#pragma pack(push, 1)
// Packed so the fields sit at their ACPI offsets. The plain checksum covers the first 20 bytes,
// and the extended checksum covers all 36.
struct RsdpLayout {
  char signature[8];
  std::uint8_t checksum;
  char oemId[6];
  std::uint8_t revision;
  std::uint32_t rsdtAddress;
  std::uint32_t length;
  std::uint64_t xsdtAddress;
  std::uint8_t extendedChecksum;
  std::uint8_t reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(RsdpLayout) == 36);

// NULs become spaces and trailing spaces are dropped, so a field padded with NULs reads short:
// "FAC\0" becomes "FAC". Other bytes outside printable ASCII become '?'.
std::string Text(const void* bytes, std::size_t length) {
  std::string text(static_cast<const char*>(bytes), length);
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      c = '?';
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// Leaves Checksum alone. Callers fill in the entries first and then call FixChecksum, which
// ignores whatever the field held.
void FillHeader(EFI_ACPI_DESCRIPTION_HEADER& header, const char* signature, std::uint32_t length) {
  std::memcpy(&header.Signature, signature, 4);
  header.Length = length;
  header.Revision = 1;
  std::memcpy(header.OemId, "ORVO  ", 6);
  std::memcpy(&header.OemTableId, "ORVOBOOK", 8);
  header.OemRevision = 1;
  std::memcpy(&header.CreatorId, "OSIM", 4);
  header.CreatorRevision = 1;
}

void FixChecksum(void* table, std::size_t length, std::size_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(table);
  bytes[offset] = AcpiChecksum({bytes, length}, offset);
}

// Tables the FADT points at itself; they are not listed in the RSDT or XSDT.
bool ListedInRoot(const AcpiTableEntry& entry) {
  const std::string signature = entry.Signature();
  return signature != "DSDT" && signature != "FACS";
}

}  // namespace

// The interface record starts with the protocol, so a member finds its owner from This.
AcpiSupport* AcpiSupport::OwnerOf(EFI_ACPI_SUPPORT_PROTOCOL* self) {
  // This works because protocol is the first member of ProtocolRecord. A null This gives null, and
  // each thunk answers that with EFI_INVALID_PARAMETER.
  return self == nullptr ? nullptr : reinterpret_cast<ProtocolRecord*>(self)->owner;
}

EFI_STATUS EFIAPI AcpiSupport::GetAcpiTableThunk(EFI_ACPI_SUPPORT_PROTOCOL* self, INTN index, void** table,
                                                 EFI_ACPI_TABLE_VERSION* version, UINTN* handle) {
  AcpiSupport* owner = OwnerOf(self);
  return owner == nullptr ? EFI_INVALID_PARAMETER : owner->GetTable(index, table, version, handle);
}

EFI_STATUS EFIAPI AcpiSupport::SetAcpiTableThunk(EFI_ACPI_SUPPORT_PROTOCOL* self, void* table, BOOLEAN checksum,
                                                 EFI_ACPI_TABLE_VERSION version, UINTN* handle) {
  AcpiSupport* owner = OwnerOf(self);
  return owner == nullptr ? EFI_INVALID_PARAMETER : owner->SetTable(table, checksum != FALSE, version, handle);
}

EFI_STATUS EFIAPI AcpiSupport::PublishTablesThunk(EFI_ACPI_SUPPORT_PROTOCOL* self, EFI_ACPI_TABLE_VERSION version) {
  AcpiSupport* owner = OwnerOf(self);
  return owner == nullptr ? EFI_INVALID_PARAMETER : owner->Publish(version);
}

std::string AcpiTableEntry::Signature() const { return table == nullptr ? "" : Text(&table->Signature, 4); }
std::string AcpiTableEntry::OemTableId() const { return table == nullptr ? "" : Text(&table->OemTableId, 8); }
// Spans the Length in the kept copy's header, which SetTable set to the number of bytes it copied.
std::span<const std::uint8_t> AcpiTableEntry::Bytes() const {
  return table == nullptr ? std::span<const std::uint8_t>{}
                          : std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(table), table->Length);
}

// Sums the bytes modulo 256, skipping the checksum byte, and negates the sum. Bytes that sum to
// 0x37 give 0xC9, since 0x37 + 0xC9 wraps to 0. An offset at or past the end skips nothing.
std::uint8_t AcpiChecksum(std::span<const std::uint8_t> bytes, std::size_t checksumOffset) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != checksumOffset) {
      sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
  }
  return static_cast<std::uint8_t>(-sum);
}

AcpiSupport::AcpiSupport(Platform& platform) : platform_(platform) {
  // owner must be set before the protocol is installed, because every thunk reaches this object
  // only through it.
  interface_.owner = this;
  interface_.protocol.GetAcpiTable = GetAcpiTableThunk;
  interface_.protocol.SetAcpiTable = SetAcpiTableThunk;
  interface_.protocol.PublishTables = PublishTablesThunk;
}

AcpiSupport::~AcpiSupport() {
  // Only an instance that holds a boot-database handle uninstalls the protocol.
  if (handle_ != nullptr) {
    platform_.BootDatabase().Uninstall(handle_, gEfiAcpiSupportProtocolGuid, &interface_.protocol);
  }
}

AcpiSupport& AcpiSupport::Install(Platform& platform) {
  auto& acpi = platform.Emplace<AcpiSupport>(platform);
  if (EFI_ERROR(platform.BootDatabase().Install(&acpi.handle_, gEfiAcpiSupportProtocolGuid, &acpi.interface_.protocol,
                                                "AcpiSupport"))) {
    throw std::runtime_error("cannot install the ACPI support protocol");
  }
  return acpi;
}

void* AcpiSupport::Keep(std::size_t length) {
  // Every kept table and root block comes from the boot pool as EfiACPIReclaimMemory. Callers
  // check the result for null.
  return platform_.Memory().Allocate(MemoryRegion::BootPool, length, EfiACPIReclaimMemory);
}

void AcpiSupport::Release(void* block) {
  if (block != nullptr) {
    platform_.Memory().Free(block);
  }
}

EFI_STATUS AcpiSupport::GetTable(INTN index, void** table, EFI_ACPI_TABLE_VERSION* version, UINTN* handle) const {
  if (table == nullptr || version == nullptr || handle == nullptr || index < 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Indexes follow insertion order, so callers can enumerate from 0 until EFI_NOT_FOUND. The
  // pointer returned is the kept copy, not the caller's original.
  if (static_cast<std::size_t>(index) >= tables_.size()) {
    return EFI_NOT_FOUND;
  }
  const AcpiTableEntry& entry = tables_[static_cast<std::size_t>(index)];
  *table = entry.table;
  *version = entry.version;
  *handle = entry.handle;
  return EFI_SUCCESS;
}

EFI_STATUS AcpiSupport::SetTable(const void* table, bool checksum, EFI_ACPI_TABLE_VERSION version, UINTN* handle) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Handles start at 1, so *handle == 0 matches no entry and means "add". A nonzero handle must
  // name an existing entry, which is replaced, or removed when the table is null.
  const auto existing = std::find_if(tables_.begin(), tables_.end(),
                                     [&](const AcpiTableEntry& entry) { return entry.handle == *handle; });
  if (*handle != 0 && existing == tables_.end()) {
    return EFI_NOT_FOUND;
  }
  if (table == nullptr) {
    if (existing == tables_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    Release(existing->table);
    tables_.erase(existing);
    return EFI_SUCCESS;
  }

  const auto address = reinterpret_cast<std::uintptr_t>(table);
  // Only the header is mapped at first, so Length can be checked against the 36-byte header and
  // kMaxTableLength before the whole table is looked up.
  const auto* header =
      reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(platform_.Memory().Physical(address, kHeaderSize));
  if (header == nullptr || header->Length < kHeaderSize || header->Length > kMaxTableLength) {
    return EFI_INVALID_PARAMETER;
  }
  const std::uint32_t length = header->Length;
  // This second lookup refuses a table whose stated length runs past mapped memory.
  const void* source = platform_.Memory().Physical(address, length);
  if (source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* copy = Keep(length);
  if (copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(copy, source, length);
  // The copy keeps the length it was made with, whatever the caller's header says by now.
  static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(copy)->Length = length;
  if (checksum) {
    // Only the copy's checksum is fixed; the caller's table is left as it was.
    FixChecksum(copy, length, kChecksumOffset);
  }
  // The new copy exists before the old one is released, so a failed allocation above leaves the
  // entry unchanged. A replacement keeps its handle and its position in tables_.
  if (existing != tables_.end()) {
    Release(existing->table);
    existing->table = static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(copy);
    existing->version = version;
    return EFI_SUCCESS;
  }
  tables_.push_back({nextHandle_++, version, static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(copy)});
  *handle = tables_.back().handle;
  return EFI_SUCCESS;
}

EFI_STATUS AcpiSupport::Publish(EFI_ACPI_TABLE_VERSION version) {
  if ((version & kAnyVersion) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<const AcpiTableEntry*> listed;
  for (const AcpiTableEntry& entry : tables_) {
    if ((entry.version & version) != 0 && ListedInRoot(entry)) {
      listed.push_back(&entry);
    }
  }
  const auto count = static_cast<std::uint32_t>(listed.size());
  // With three listed tables, the RSDT is 36 + 4*3 = 48 bytes and the XSDT is 36 + 8*3 = 60.
  const std::uint32_t rsdtLength = static_cast<std::uint32_t>(kHeaderSize) + 4 * count;
  const std::uint32_t xsdtLength = static_cast<std::uint32_t>(kHeaderSize) + 8 * count;
  void* rsdt = Keep(rsdtLength);
  void* xsdt = Keep(xsdtLength);
  void* rsdpBlock = Keep(sizeof(RsdpLayout));
  // All three blocks are allocated before anything else changes, so on EFI_OUT_OF_RESOURCES the
  // previous publication stays in place.
  if (rsdt == nullptr || xsdt == nullptr || rsdpBlock == nullptr) {
    Release(rsdt);
    Release(xsdt);
    Release(rsdpBlock);
    return EFI_OUT_OF_RESOURCES;
  }
  FillHeader(*static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(rsdt), "RSDT", rsdtLength);
  FillHeader(*static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(xsdt), "XSDT", xsdtLength);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto pointer = reinterpret_cast<std::uintptr_t>(listed[i]->table);
    // The RSDT holds 32-bit addresses, taken as the low half of the pointer. The XSDT holds the
    // full 64-bit address.
    const auto narrow = static_cast<std::uint32_t>(pointer);
    const auto wide = static_cast<std::uint64_t>(pointer);
    std::memcpy(static_cast<std::uint8_t*>(rsdt) + kHeaderSize + 4 * i, &narrow, 4);
    std::memcpy(static_cast<std::uint8_t*>(xsdt) + kHeaderSize + 8 * i, &wide, 8);
  }
  FixChecksum(rsdt, rsdtLength, kChecksumOffset);
  FixChecksum(xsdt, xsdtLength, kChecksumOffset);

  auto* rsdp = static_cast<RsdpLayout*>(rsdpBlock);
  std::memcpy(rsdp->signature, "RSD PTR ", 8);
  std::memcpy(rsdp->oemId, "ORVO  ", 6);
  rsdp->revision = 2;
  rsdp->rsdtAddress = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(rsdt));
  rsdp->length = sizeof(RsdpLayout);
  rsdp->xsdtAddress = reinterpret_cast<std::uintptr_t>(xsdt);
  // The 20-byte checksum goes first because the extended checksum over all 36 bytes includes that
  // byte.
  FixChecksum(rsdp, 20, offsetof(RsdpLayout, checksum));
  FixChecksum(rsdp, sizeof(RsdpLayout), offsetof(RsdpLayout, extendedChecksum));

  // The old root blocks are freed only after the new ones are complete.
  Release(rsdt_);
  Release(xsdt_);
  Release(rsdp_);
  rsdt_ = rsdt;
  xsdt_ = xsdt;
  rsdp_ = rsdpBlock;
  ++publications_;
  // A 2.0 or 3.0 mask points the ACPI 2.0 entry at the RSDP, and a 1.0B mask points the ACPI 1.0
  // entry at it. A mask with both kinds of bits sets both entries to the same block.
  if ((version & (EFI_ACPI_TABLE_VERSION_2_0 | EFI_ACPI_TABLE_VERSION_3_0)) != 0) {
    platform_.InstallConfigurationTable(gEfiAcpi20TableGuid, rsdp_);
  }
  if ((version & EFI_ACPI_TABLE_VERSION_1_0B) != 0) {
    platform_.InstallConfigurationTable(gEfiAcpi10TableGuid, rsdp_);
  }
  return EFI_SUCCESS;
}

std::vector<std::filesystem::path> AcpiSupport::WriteTables(const std::filesystem::path& directory) const {
  std::vector<std::filesystem::path> written;
  std::filesystem::create_directories(directory);
  std::map<std::string, int> seen;
  for (const AcpiTableEntry& entry : tables_) {
    std::string name = entry.Signature();
    // Characters other than letters and digits become '_'. Repeated signatures are numbered in
    // tables_ order, so two SSDT tables give SSDT.aml and SSDT-2.aml.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    const int n = ++seen[name];
    if (n > 1) {
      name += "-" + std::to_string(n);
    }
    const std::filesystem::path file = directory / (name + ".aml");
    const auto bytes = entry.Bytes();
    WriteFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    written.push_back(file);
  }
  // Tables an earlier boot wrote and this one did not install go; only names this export makes are ours.
  const std::regex ours("[A-Za-z0-9_]{4}(-[0-9]+)?\\.aml");
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // Only regular files that are not symlinks, match the pattern and were not written by this
    // call are removed. Other files in the directory are left alone.
    if (entry.is_regular_file() && !entry.is_symlink() && std::regex_match(name, ours) &&
        std::find(written.begin(), written.end(), entry.path()) == written.end()) {
      RemoveFileDurably(entry.path());
    }
  }
  return written;
}

}  // namespace sim
