// PciFunction: the configuration space of one PCI function as the hardware keeps it — 4 KiB of registers
// with their power-on values, a write mask per byte (read-only identity and class fields), write-1-to-clear
// status bits, BARs and the expansion ROM BAR sized by their masks (write all ones, read the size mask).
//
//   sim::PciFunctionSpec spec{.location = {0, 2, 0}, .config = bytes, .bars = {...}};
//   auto function = std::make_unique<sim::PciFunction>(spec);
//   function->WriteConfig(0x10, 4, 0xFFFFFFFF); function->ReadConfig(0x10, 4);   // ~(size - 1) | type bits
//   function->SetPowered(false);   // reads all ones, ignores writes; powering on again resets it
//
// A device model with registers of its own derives from it and overrides ReadConfig / WriteConfig (and
// Reset); the header rules stay in this class.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Machine/SnapshotFields.h"

namespace sim {

struct PciLocation {
  std::uint8_t bus = 0;
  std::uint8_t device = 0;    // 0..31
  std::uint8_t function = 0;  // 0..7
  friend bool operator==(const PciLocation&, const PciLocation&) = default;
  friend auto operator<=>(const PciLocation&, const PciLocation&) = default;
};

// "bb:dd.f" in lower-case hex, as lspci prints it.
std::string FormatPciLocation(const PciLocation& location);

// A function that cannot be placed or built; what() begins with its location.
class PciTopologyError : public std::invalid_argument {
 public:
  PciTopologyError(const PciLocation& location, const std::string& problem)
      : std::invalid_argument(FormatPciLocation(location) + ": " + problem), location_(location) {}
  [[nodiscard]] const PciLocation& Location() const { return location_; }

 private:
  PciLocation location_;
};

enum class PciBarKind : std::uint8_t { None, Io, Memory32, Memory64 };

struct PciBar {
  PciBarKind kind = PciBarKind::None;
  bool prefetchable = false;
  std::uint64_t size = 0;     // a power of two: at least 4 (I/O) or 16 (memory)
  std::uint64_t address = 0;  // the power-on address, aligned to the size
};

struct PciFunctionSpec {
  PciLocation location;              // where the board places it (bus as the bridges are programmed at power on)
  std::string name;                  // a label for listings, may be empty
  std::vector<std::uint8_t> config;  // power-on bytes from offset 0 (up to 4096; the rest reads 0)
  // BARs 0..5 (0..1 in a bridge); a 64-bit BAR takes the next slot too. Kind None keeps the register
  // read-only with its power-on bytes.
  std::array<PciBar, 6> bars{};
  std::uint32_t romSize = 0;           // expansion ROM BAR: 0 (none) or a power of two of at least 2 KiB
  std::vector<std::uint8_t> romImage;  // the ROM's contents (device models that carry one), at most romSize
};

inline constexpr std::size_t kPciConfigSize = 4096;
inline constexpr std::uint8_t kPciHeaderTypeOffset = 0x0E;

class PciFunction {
 public:
  explicit PciFunction(const PciFunctionSpec& spec);
  virtual ~PciFunction() = default;
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  [[nodiscard]] const PciLocation& Location() const { return location_; }
  [[nodiscard]] const std::string& Label() const { return label_; }
  // "pci bb:dd.f": the name under which its accesses are traced and counted.
  [[nodiscard]] std::string_view Name() const { return name_; }
  [[nodiscard]] std::uint8_t HeaderLayout() const { return resetImage_[kPciHeaderTypeOffset] & 0x7F; }
  [[nodiscard]] bool IsBridge() const { return HeaderLayout() == 1; }

  // Offset + width stays within 4 KiB; width is 1, 2 or 4. Little-endian like the hardware.
  virtual std::uint32_t ReadConfig(std::uint16_t offset, std::uint8_t width);
  virtual void WriteConfig(std::uint16_t offset, std::uint8_t width, std::uint32_t value);
  // Power-on values (also what the machine does at power on).
  virtual void Reset();
  // Whether the function claims an I/O cycle to `port` for a device behind it (a bridge's decode
  // windows, as the registers stand now). A plain function claims none.
  [[nodiscard]] virtual bool Decodes(std::uint16_t /*port*/) const { return false; }

  // A function without power (a GPU behind its power switch) reads all ones and drops writes; power
  // coming back resets it.
  void SetPowered(bool powered);
  [[nodiscard]] bool Powered() const { return powered_; }

  // Registers and power for a platform snapshot (the configuration space saves every function's). A
  // device model with state of its own overrides both and keeps the base class's part in its value.
  [[nodiscard]] virtual std::any CaptureState() const;
  virtual void RestoreState(const std::any& state);

  // The current register bytes without side effects, for dumps (all ones while powered off).
  [[nodiscard]] std::uint8_t PeekByte(std::uint16_t offset) const;
  [[nodiscard]] std::uint32_t PeekConfig(std::uint16_t offset, std::uint8_t width) const;

 protected:
  // Read-only stays read-only: device models widen or narrow the masks in their constructors.
  void SetWriteMask(std::uint16_t offset, std::uint8_t width, std::uint32_t mask);
  void SetClearMask(std::uint16_t offset, std::uint8_t width, std::uint32_t mask);
  std::array<std::uint8_t, kPciConfigSize>& Registers() { return config_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(powered_, config_); }

  void SetBarMasks(std::uint16_t offset, const PciBar& bar, std::size_t& slot);

  PciLocation location_;
  std::string label_;
  std::string name_;
  bool powered_ = true;
  std::array<std::uint8_t, kPciConfigSize> config_{};
  std::array<std::uint8_t, kPciConfigSize> resetImage_{};
  std::array<std::uint8_t, kPciConfigSize> writeMask_{};
  std::array<std::uint8_t, kPciConfigSize> clearMask_{};
};

}  // namespace sim
