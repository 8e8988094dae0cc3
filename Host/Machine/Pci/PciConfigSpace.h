// PciConfigSpace: the machine's PCI configuration — the bus/device/function topology, configuration
// mechanism #1 at ports 0xCF8..0xCFF and the memory-mapped configuration window, both views over the same
// registers.
//
//   sim::PciConfigSpace& pci = platform.Emplace<sim::PciConfigSpace>(platform.Io());
//   pci.Attach(std::make_unique<sim::PciHostBridge>(spec));   // bus 0 first, then what bridges reach
//   pci.EnableEcam();                                         // window at the base 00:00.0 reports
//   pci.Route(1, 0, 0)                                        // what a configuration cycle reaches now
//
// Mechanism #1: only a 32-bit write to 0xCF8 latches CONFIG_ADDRESS (reserved bits 30:24 and 1:0 read
// back as zero); 8- and 16-bit accesses to 0xCF8..0xCFB are ordinary I/O (they go to the device set with
// SetNarrowPortDevice, else float high). With bit 31 set, 0xCFC..0xCFF are the byte lanes of the selected
// dword; a clear bit 31 or an absent function reads all ones.
//
// Bridges route by their secondary and subordinate bus registers as they stand at each access, so a
// bridge reprogrammed by firmware routes differently afterwards; a powered-off bridge routes nothing.
// Every access is counted and traced by the I/O bus under the function that answered ("pci bb:dd.f"),
// CONFIG_ADDRESS accesses under "pci", unanswered ones under "pci (no function)".
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Machine/IoBus.h"
#include "Machine/Pci/PciFunction.h"
#include "Machine/Pci/PciHostBridge.h"

namespace sim {

class PciConfigSpace {
 public:
  static constexpr std::uint16_t kAddressPort = 0xCF8;
  static constexpr std::uint16_t kDataPort = 0xCFC;
  static constexpr std::string_view kName = "pci";
  static constexpr std::string_view kNoFunction = "pci (no function)";

  explicit PciConfigSpace(IoBus& bus);
  ~PciConfigSpace();
  PciConfigSpace(const PciConfigSpace&) = delete;
  PciConfigSpace& operator=(const PciConfigSpace&) = delete;

  // Places a function at its location, with the bridges as they are programmed now: on bus 0, or on the
  // secondary bus of a bridge attached before it. Throws std::invalid_argument for a taken location, a
  // bus no bridge reaches, or a bridge whose bus numbers are not above its own bus or overlap another
  // bridge's range without lying behind it.
  PciFunction& Attach(std::unique_ptr<PciFunction> function);

  // Claims the memory window that 00:00.0 reports (nothing when it reports none). Throws
  // std::invalid_argument when the window overlaps another. Call after attaching.
  void EnableEcam();
  [[nodiscard]] std::optional<EcamWindow> Ecam() const { return ecam_; }

  // The function a configuration cycle to (bus, device, function) reaches now; nullptr when none answers.
  [[nodiscard]] PciFunction* Route(std::uint8_t bus, std::uint8_t device, std::uint8_t function) const;
  // Whether configuration cycles to `bus` reach a bus segment now (bus 0, or one a bridge forwards to).
  [[nodiscard]] bool Reaches(std::uint8_t bus) const { return SegmentOf(bus) != nullptr; }
  // The function attached at this location (its place at power on), whatever the bridges say now.
  [[nodiscard]] PciFunction* Find(const PciLocation& location) const;
  // Every attached function in location order.
  [[nodiscard]] std::vector<PciFunction*> Functions() const;

  // Configuration access as the host bridge decodes it, by physical address in the ECAM window (what a
  // processor's memory load or store there does). Outside the window: nullopt / false.
  std::optional<std::uint32_t> ReadPhysical(std::uint64_t address, std::uint8_t width);
  bool WritePhysical(std::uint64_t address, std::uint8_t width, std::uint32_t value);

  [[nodiscard]] std::uint32_t ConfigAddress() const { return configAddress_; }
  // The device behind the narrow (8/16-bit) accesses of 0xCF8..0xCFB, such as a reset control register.
  void SetNarrowPortDevice(IoDevice* device) { narrow_ = device; }

  // Power-on state: CONFIG_ADDRESS cleared, every function back to its power-on registers.
  void Reset();

  // For platform snapshots: every function's registers, CONFIG_ADDRESS and the window. A restore takes
  // away the functions attached since (the I/O bus puts the claims back itself).
  struct Saved {
    std::vector<std::pair<PciFunction*, std::any>> functions;
    std::optional<EcamWindow> ecam;
    std::uint32_t configAddress = 0;
    IoDevice* narrow = nullptr;
  };
  [[nodiscard]] Saved CaptureState() const;
  void RestoreState(const Saved& saved);

 private:
  struct Segment {
    std::array<std::unique_ptr<PciFunction>, 256> slots;    // device * 8 + function
    std::map<std::size_t, std::unique_ptr<Segment>> below;  // bridge slot -> its secondary bus
  };

  class Ports final : public IoDevice {
   public:
    explicit Ports(PciConfigSpace& owner) : owner_(owner) {}
    std::string_view Name() const override { return kName; }
    std::uint32_t Read(std::uint16_t port, std::uint8_t width) override;
    void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) override;
    void Reset() override { owner_.Reset(); }
    // The configuration space saves the registers behind the ports as a platform component.
    std::any CaptureState() const override { return {}; }
    void RestoreState(const std::any& /*state*/) override {}
    std::string_view Responder(std::uint16_t port, std::uint8_t width) const override;

   private:
    PciConfigSpace& owner_;
  };
  class Window final : public MmioDevice {
   public:
    explicit Window(PciConfigSpace& owner) : owner_(owner) {}
    std::string_view Name() const override { return "pci ecam"; }
    std::uint32_t Read(std::uint64_t address, std::uint8_t width) override;
    void Write(std::uint64_t address, std::uint8_t width, std::uint32_t value) override;
    std::any CaptureState() const override { return {}; }
    void RestoreState(const std::any& /*state*/) override {}
    std::string_view Responder(std::uint64_t address, std::uint8_t width) const override;

   private:
    PciConfigSpace& owner_;
  };

  // Walks the bridges towards `bus`; the segment that is that bus, or nullptr.
  const Segment* SegmentOf(std::uint8_t bus) const;
  // The powered function a cycle reaches, or nullptr (the cycle ends in a master abort).
  PciFunction* Target(std::uint8_t bus, std::uint8_t slot) const;
  std::string_view TargetName(std::uint8_t bus, std::uint8_t slot) const;
  std::uint32_t ReadFunction(std::uint8_t bus, std::uint8_t slot, std::uint16_t offset, std::uint8_t width);
  void WriteFunction(std::uint8_t bus, std::uint8_t slot, std::uint16_t offset, std::uint8_t width,
                     std::uint32_t value);

  IoBus& bus_;
  Ports ports_{*this};
  Window window_{*this};
  Segment root_;
  std::vector<PciFunction*> bridges_;
  std::optional<EcamWindow> ecam_;
  std::uint32_t configAddress_ = 0;
  IoDevice* narrow_ = nullptr;
};

}  // namespace sim
