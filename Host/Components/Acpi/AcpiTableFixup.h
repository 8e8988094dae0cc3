// AcpiTableFixup: the platform's last changes to tables before they are installed. The graphics table's
// fixup (slot 4) points the table's NVS operation region at the NVIDIA area: the table is built with a
// placeholder address in `OperationRegion (NVHG, SystemMemory, 0xFFFF0000, ...)`, and the fixup writes the
// area address that the platform graphics record holds over it. The other slots fix tables this platform
// does not build and answer EFI_UNSUPPORTED.
//
//   sim::AcpiTableFixup::Install(platform);   // protocol in the boot-services database
#pragma once

#include <Platform/AcpiTableFixup.h>

#include <cstdint>
#include <span>
#include <tuple>

namespace sim {

class Platform;

inline constexpr char kGfxNvsRegionName[4] = {'N', 'V', 'H', 'G'};

// Offset of the 32-bit address of `OperationRegion (<name>, SystemMemory, <DWordConst>, ...)` within the
// table's bytes (the AML body, after the 36-byte header), or -1 when there is none.
std::ptrdiff_t FindOperationRegionAddress(std::span<const std::uint8_t> table, const char (&name)[4]);

class AcpiTableFixup {
 public:
  explicit AcpiTableFixup(Platform& platform);
  ~AcpiTableFixup();
  AcpiTableFixup(const AcpiTableFixup&) = delete;
  AcpiTableFixup& operator=(const AcpiTableFixup&) = delete;

  static AcpiTableFixup& Install(Platform& platform);

  // Slot 4: EFI_SUCCESS when the region was patched; EFI_NOT_READY while the record holds no area;
  // EFI_NOT_FOUND without the region; EFI_INVALID_PARAMETER for a table outside simulated memory.
  EFI_STATUS FixupGfxTable(void* table);
  [[nodiscard]] std::uint64_t Calls() const { return calls_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(handle_, calls_); }

  struct ProtocolRecord {
    ACPI_TABLE_FIXUP_PROTOCOL protocol;
    AcpiTableFixup* owner;
  };
  static EFI_STATUS EFIAPI Unsupported(ACPI_TABLE_FIXUP_PROTOCOL* self, UINTN reserved, void* table);
  static EFI_STATUS EFIAPI GfxThunk(ACPI_TABLE_FIXUP_PROTOCOL* self, UINTN reserved, void* table);

  Platform& platform_;
  ProtocolRecord interface_{};
  EFI_HANDLE handle_ = nullptr;
  std::uint64_t calls_ = 0;
};

}  // namespace sim
