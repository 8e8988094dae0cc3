// AcpiSupport: the platform's ACPI support protocol. Drivers hand it tables; it keeps a copy of each in
// ACPI reclaim memory (fixing the checksum when asked) and, when told to publish, builds the RSDP, RSDT and
// XSDT over the tables of the asked versions and points the configuration table's ACPI entries at the
// RSDP, as the firmware's ACPI driver does.
//
//   auto& acpi = sim::AcpiSupport::Install(platform);   // protocol in the boot-services database
//   acpi.Tables();                                       // what drivers installed, in order
//   acpi.Rsdp();                                         // address of the published RSDP, 0 before
//   acpi.WriteTables(dir);                               // <SIGNATURE>[-n].aml per installed table
//
// Tables are read from simulated memory only: a table pointer or a header length that runs outside
// mapped memory, or a length below the 36-byte header (or above 16 MiB), is refused with
// EFI_INVALID_PARAMETER and nothing is kept.
#pragma once

#include <Protocol/AcpiSupport.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Platform;

struct AcpiTableEntry {
  UINTN handle = 0;
  EFI_ACPI_TABLE_VERSION version = 0;
  EFI_ACPI_DESCRIPTION_HEADER* table = nullptr;  // the kept copy

  [[nodiscard]] std::string Signature() const;
  [[nodiscard]] std::string OemTableId() const;
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const;
};

// The byte that makes a table's bytes sum to zero with its checksum field counted as zero.
std::uint8_t AcpiChecksum(std::span<const std::uint8_t> bytes, std::size_t checksumOffset);

class AcpiSupport {
 public:
  static constexpr std::uint32_t kMaxTableLength = 16u << 20;

  explicit AcpiSupport(Platform& platform);
  ~AcpiSupport();
  AcpiSupport(const AcpiSupport&) = delete;
  AcpiSupport& operator=(const AcpiSupport&) = delete;

  static AcpiSupport& Install(Platform& platform);

  EFI_ACPI_SUPPORT_PROTOCOL* Interface() { return &interface_.protocol; }

  // The protocol's members.
  EFI_STATUS GetTable(INTN index, void** table, EFI_ACPI_TABLE_VERSION* version, UINTN* handle) const;
  EFI_STATUS SetTable(const void* table, bool checksum, EFI_ACPI_TABLE_VERSION version, UINTN* handle);
  EFI_STATUS Publish(EFI_ACPI_TABLE_VERSION version);

  [[nodiscard]] const std::vector<AcpiTableEntry>& Tables() const { return tables_; }
  [[nodiscard]] std::uint64_t Rsdp() const { return reinterpret_cast<std::uintptr_t>(rsdp_); }
  [[nodiscard]] std::uint64_t Publications() const { return publications_; }
  // Writes every installed table as <signature>.aml (a second one of a signature gets -2, ...) into the
  // directory (made when missing), removes the .aml files of that form an earlier export left there, and
  // returns the files written. Crash-safe writes; throws std::system_error when a write fails.
  std::vector<std::filesystem::path> WriteTables(const std::filesystem::path& directory) const;

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(tables_, nextHandle_, rsdp_, rsdt_, xsdt_, publications_, handle_); }

  struct ProtocolRecord {
    EFI_ACPI_SUPPORT_PROTOCOL protocol;
    AcpiSupport* owner;
  };

  static AcpiSupport* OwnerOf(EFI_ACPI_SUPPORT_PROTOCOL* self);
  static EFI_STATUS EFIAPI GetAcpiTableThunk(EFI_ACPI_SUPPORT_PROTOCOL* self, INTN index, void** table,
                                             EFI_ACPI_TABLE_VERSION* version, UINTN* handle);
  static EFI_STATUS EFIAPI SetAcpiTableThunk(EFI_ACPI_SUPPORT_PROTOCOL* self, void* table, BOOLEAN checksum,
                                             EFI_ACPI_TABLE_VERSION version, UINTN* handle);
  static EFI_STATUS EFIAPI PublishTablesThunk(EFI_ACPI_SUPPORT_PROTOCOL* self, EFI_ACPI_TABLE_VERSION version);

  void* Keep(std::size_t length);
  void Release(void* block);

  Platform& platform_;
  ProtocolRecord interface_{};
  std::vector<AcpiTableEntry> tables_;
  UINTN nextHandle_ = 1;
  void* rsdp_ = nullptr;
  void* rsdt_ = nullptr;
  void* xsdt_ = nullptr;
  std::uint64_t publications_ = 0;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
