/*
 * Models PCI configuration space as a tree of segments, one per bus, with slots indexed device * 8
 * + function and a child segment under each bridge slot. Accesses arrive through the eight claimed
 * ports (an address register, then a data window) or through the ECAM window that EnableEcam
 * claims from the host bridge. Both decode bus, slot and register and end in
 * ReadFunction/WriteFunction, which route through SegmentOf using each bridge's current secondary
 * and subordinate bus numbers. Absent or unpowered functions read all ones and ignore writes.
 * Attach builds the tree; CaptureState/RestoreState save function states and prune later
 * attachments.
 */
#include "Machine/Pci/PciConfigSpace.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr std::uint32_t kEnable = 0x80000000u;
// Bits 30:24 are reserved and bits 1:0 fixed: both read back as zero.
constexpr std::uint32_t kAddressBits = 0x80FFFFFCu;

std::uint32_t AllOnes(std::uint8_t width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

std::size_t SlotOf(std::uint8_t device, std::uint8_t function) {
  // The masks keep the slot within 0..255, e.g. device 31 function 0 gives 248.
  return static_cast<std::size_t>(device & 0x1F) * 8 + (function & 7);
}

// Secondary and subordinate bus numbers sit at 0x19 and 0x1A of a type 1 (bridge) header.
std::uint8_t Secondary(const PciFunction& bridge) { return bridge.PeekByte(0x19); }
std::uint8_t Subordinate(const PciFunction& bridge) { return bridge.PeekByte(0x1A); }

}  // namespace

PciConfigSpace::PciConfigSpace(IoBus& bus) : bus_(bus) { bus_.Claim(kAddressPort, 8, ports_); }

PciConfigSpace::~PciConfigSpace() {
  bus_.Release(ports_);
  // Releasing a window that was never claimed erases nothing.
  bus_.Release(window_);
}

const PciConfigSpace::Segment* PciConfigSpace::SegmentOf(std::uint8_t bus) const {
  const Segment* segment = &root_;
  std::uint8_t segmentBus = 0;
  // Walks down from bus 0, following at each level the powered bridge whose secondary..subordinate
  // range holds the bus. Example: bridge 00:01.0 with 1..3 leads to bus 1. Bus 2 then needs a
  // bridge on bus 1 whose secondary is 2.
  while (bus != segmentBus) {
    const Segment* next = nullptr;
    for (const auto& [slot, child] : segment->below) {
      const PciFunction& bridge = *segment->slots[slot];
      // A secondary bus at or below the bridge's own bus is unprogrammed: the bridge forwards nothing.
      if (bridge.Powered() && Secondary(bridge) > segmentBus && Secondary(bridge) <= bus &&
          bus <= Subordinate(bridge)) {
        next = child.get();
        segmentBus = Secondary(bridge);
        break;
      }
    }
    if (next == nullptr) {
      return nullptr;
    }
    segment = next;
  }
  return segment;
}

PciFunction* PciConfigSpace::Route(std::uint8_t bus, std::uint8_t device, std::uint8_t function) const {
  const Segment* segment = SegmentOf(bus);
  return segment != nullptr ? segment->slots[SlotOf(device, function)].get() : nullptr;
}

PciFunction* PciConfigSpace::Find(const PciLocation& location) const {
  for (PciFunction* function : Functions()) {
    if (function->Location() == location) {
      return function;
    }
  }
  return nullptr;
}

std::vector<PciFunction*> PciConfigSpace::Functions() const {
  std::vector<PciFunction*> all;
  std::vector<const Segment*> pending{&root_};
  while (!pending.empty()) {
    const Segment* segment = pending.back();
    pending.pop_back();
    for (const auto& slot : segment->slots) {
      if (slot) {
        all.push_back(slot.get());
      }
    }
    for (const auto& [slot, child] : segment->below) {
      pending.push_back(child.get());
    }
  }
  std::sort(all.begin(), all.end(),
            [](const PciFunction* a, const PciFunction* b) { return a->Location() < b->Location(); });
  return all;
}

PciFunction& PciConfigSpace::Attach(std::unique_ptr<PciFunction> function) {
  const PciLocation location = function->Location();
  if (location.device > 31 || location.function > 7) {
    throw PciTopologyError(location, "no such device or function number");
  }
  // SegmentOf is const, so the cast recovers write access to a segment this object owns.
  auto* segment = const_cast<Segment*>(SegmentOf(location.bus));
  if (segment == nullptr) {
    throw PciTopologyError(location, "no bridge reaches bus " + std::to_string(location.bus));
  }
  const std::size_t slot = SlotOf(location.device, location.function);
  // A slot holds one function; a second function at the same location is refused.
  if (segment->slots[slot]) {
    throw PciTopologyError(location, "the function is given twice");
  }
  if (function->IsBridge()) {
    const std::uint8_t secondary = Secondary(*function);
    const std::uint8_t subordinate = Subordinate(*function);
    // A bridge with both bus numbers zero is accepted unchecked and skipped in overlap tests;
    // SegmentOf never forwards through it.
    const bool unprogrammed = secondary == 0 && subordinate == 0;
    if (!unprogrammed && (secondary <= location.bus || subordinate < secondary)) {
      throw PciTopologyError(location, "a bridge needs secondary bus > its own bus (" + std::to_string(location.bus) +
                                           ") and subordinate bus >= secondary bus");
    }
    for (const PciFunction* other : bridges_) {
      const std::uint8_t otherSecondary = Secondary(*other);
      const std::uint8_t otherSubordinate = Subordinate(*other);
      if (unprogrammed || (otherSecondary == 0 && otherSubordinate == 0)) {
        continue;
      }
      const bool overlap = secondary <= otherSubordinate && otherSecondary <= subordinate;
      // Overlap is nesting only when this bridge sits inside the other's range and within its bounds.
      const bool nested =
          location.bus >= otherSecondary && location.bus <= otherSubordinate && subordinate <= otherSubordinate;
      if (overlap && !nested) {
        throw PciTopologyError(location, "bus range " + std::to_string(secondary) + ".." + std::to_string(subordinate) +
                                             " overlaps that of the bridge at " + FormatPciLocation(other->Location()));
      }
    }
  }
  PciFunction& placed = *function;
  segment->slots[slot] = std::move(function);
  if (placed.IsBridge()) {
    // The empty child segment is where functions on this bridge's secondary bus attach.
    segment->below.emplace(slot, std::make_unique<Segment>());
    bridges_.push_back(&placed);
  }
  return placed;
}

PciConfigSpace::Saved PciConfigSpace::CaptureState() const {
  Saved saved{.functions = {}, .ecam = ecam_, .configAddress = configAddress_, .narrow = narrow_};
  for (PciFunction* function : Functions()) {
    saved.functions.emplace_back(function, function->CaptureState());
  }
  return saved;
}

void PciConfigSpace::RestoreState(const Saved& saved) {
  // Membership is by pointer identity, with a linear search per function.
  const auto kept = [&](const PciFunction* function) {
    return std::any_of(saved.functions.begin(), saved.functions.end(),
                       [&](const auto& entry) { return entry.first == function; });
  };
  // Functions attached since the snapshot go, with whatever lies behind a bridge among them.
  std::vector<Segment*> pending{&root_};
  while (!pending.empty()) {
    Segment* segment = pending.back();
    pending.pop_back();
    for (std::size_t slot = 0; slot < segment->slots.size(); ++slot) {
      if (segment->slots[slot] && !kept(segment->slots[slot].get())) {
        // Erasing the child segment destroys every function behind the removed bridge along with
        // the bridge's subtree.
        segment->below.erase(slot);
        segment->slots[slot].reset();
      }
    }
    for (auto& [slot, child] : segment->below) {
      pending.push_back(child.get());
    }
  }
  // The pruned bridges_ list keeps later overlap checks in Attach from comparing against destroyed
  // bridges.
  std::erase_if(bridges_, [&](const PciFunction* bridge) { return !kept(bridge); });
  for (const auto& [function, state] : saved.functions) {
    function->RestoreState(state);
  }
  ecam_ = saved.ecam;
  configAddress_ = saved.configAddress;
  narrow_ = saved.narrow;
}

void PciConfigSpace::EnableEcam() {
  // Released first so that re-enabling at the same base does not fail ClaimMmio's overlap check
  // against the old window.
  bus_.Release(window_);
  ecam_.reset();
  // Only a PciHostBridge at 00:00.0 can provide the window; otherwise ECAM stays off.
  auto* host = dynamic_cast<PciHostBridge*>(root_.slots[0].get());
  if (host == nullptr) {
    return;
  }
  const std::optional<EcamWindow> window = host->Ecam();
  if (window) {
    bus_.ClaimMmio(window->base, window->length, window_);
    ecam_ = window;
  }
}

void PciConfigSpace::Reset() {
  // Resets the address register so that the data window is closed; the ECAM window is left as it
  // is.
  configAddress_ = 0;
  for (PciFunction* function : Functions()) {
    function->Reset();
  }
}

PciFunction* PciConfigSpace::Target(std::uint8_t bus, std::uint8_t slot) const {
  PciFunction* function = Route(bus, static_cast<std::uint8_t>(slot >> 3), static_cast<std::uint8_t>(slot & 7));
  // An unpowered function is treated as absent, so it reads all ones and ignores writes.
  return function != nullptr && function->Powered() ? function : nullptr;
}

std::string_view PciConfigSpace::TargetName(std::uint8_t bus, std::uint8_t slot) const {
  const PciFunction* function = Target(bus, slot);
  return function != nullptr ? function->Name() : kNoFunction;
}

std::uint32_t PciConfigSpace::ReadFunction(std::uint8_t bus, std::uint8_t slot, std::uint16_t offset,
                                           std::uint8_t width) {
  PciFunction* function = Target(bus, slot);
  // A master abort: the bus floats high.
  return function != nullptr ? function->ReadConfig(offset, width) & AllOnes(width) : AllOnes(width);
}

void PciConfigSpace::WriteFunction(std::uint8_t bus, std::uint8_t slot, std::uint16_t offset, std::uint8_t width,
                                   std::uint32_t value) {
  if (PciFunction* function = Target(bus, slot)) {
    function->WriteConfig(offset, width, value);
  }
}

std::string_view PciConfigSpace::Ports::Responder(std::uint16_t port, std::uint8_t width) const {
  const PciConfigSpace& pci = owner_;
  if (port < kDataPort) {
    // Only a 4-byte access to the address port reaches the address register; any other access
    // below the data port goes to narrow_ if it is set.
    if (port == kAddressPort && width == 4) {
      return kName;
    }
    return pci.narrow_ != nullptr ? pci.narrow_->Responder(port, width) : IoBus::kUnclaimed;
  }
  const std::uint32_t address = pci.configAddress_;
  if ((address & kEnable) == 0) {
    return kName;  // the window is closed: nothing is selected
  }
  // The address register holds the bus in bits 23:16, device*8+function in 15:8 and the dword
  // register in 7:2. Example: 0x8000F884 selects bus 0, slot 0xF8 (device 31, function 0),
  // register 0x84.
  return pci.TargetName(static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8));
}

std::string_view PciConfigSpace::Window::Responder(std::uint64_t address, std::uint8_t /*width*/) const {
  const std::uint64_t offset = address - owner_.ecam_->base;
  return owner_.TargetName(static_cast<std::uint8_t>(offset >> 20), static_cast<std::uint8_t>(offset >> 12));
}

std::uint32_t PciConfigSpace::Ports::Read(std::uint16_t port, std::uint8_t width) {
  PciConfigSpace& pci = owner_;
  if (port < kDataPort) {
    if (port == kAddressPort && width == 4) {
      return pci.configAddress_;
    }
    if (pci.narrow_ != nullptr) {
      const std::uint32_t value = pci.narrow_->Read(port, width);
      return value;
    }
    return AllOnes(width);
  }
  const std::uint32_t address = pci.configAddress_;
  if ((address & kEnable) == 0) {  // the window is closed: nothing is selected
    return AllOnes(width);
  }
  // Lanes past 0xCFF belong to other ports, which nothing here answers.
  const auto lane = static_cast<std::uint8_t>(port - kDataPort);
  // lane is the byte within the data dword. Example: width 4 at lane 2 gives inWindow 2, so
  // register (address & 0xFC) + 2 is read with width 2 and the upper two bytes are forced to ones.
  const auto inWindow = static_cast<std::uint8_t>(std::min<int>(width, 4 - lane));
  const std::uint32_t value =
      pci.ReadFunction(static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                       static_cast<std::uint16_t>((address & 0xFC) + lane), inWindow);
  return (value | ~AllOnes(inWindow)) & AllOnes(width);
}

void PciConfigSpace::Ports::Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  PciConfigSpace& pci = owner_;
  if (port < kDataPort) {
    if (port == kAddressPort && width == 4) {
      // The enable bit is stored along with the address bits, so reading the register back shows
      // whether the window is open.
      pci.configAddress_ = value & kAddressBits;
    } else if (pci.narrow_ != nullptr) {
      pci.narrow_->Write(port, width, value);
    } else {
    }
    return;
  }
  const std::uint32_t address = pci.configAddress_;
  if ((address & kEnable) == 0) {
    return;
  }
  const auto lane = static_cast<std::uint8_t>(port - kDataPort);
  const auto inWindow = static_cast<std::uint8_t>(std::min<int>(width, 4 - lane));
  // Only the bytes that fall inside the data dword are written; the rest of the value is masked
  // off.
  pci.WriteFunction(static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                    static_cast<std::uint16_t>((address & 0xFC) + lane), inWindow, value & AllOnes(inWindow));
}

// Reaches every MMIO window on the bus, including ECAM itself, and answers nullopt outside them.
std::optional<std::uint32_t> PciConfigSpace::ReadPhysical(std::uint64_t address, std::uint8_t width) {
  return bus_.MmioRead(address, width);
}

bool PciConfigSpace::WritePhysical(std::uint64_t address, std::uint8_t width, std::uint32_t value) {
  return bus_.MmioWrite(address, width, value);
}

std::uint32_t PciConfigSpace::Window::Read(std::uint64_t address, std::uint8_t width) {
  PciConfigSpace& pci = owner_;
  // The offset encodes the bus in bits 27:20, device*8+function in 19:12 and the register in 11:0.
  // Example: offset 0xF8084 is bus 0, device 31 function 0, register 0x84.
  const std::uint64_t offset = address - pci.ecam_->base;
  const auto reg = static_cast<std::uint16_t>(offset & 0xFFF);
  // An access running past the function's 4 KiB reads the rest high.
  const auto inFunction = static_cast<std::uint8_t>(std::min<int>(width, 0x1000 - reg));
  const std::uint32_t value = pci.ReadFunction(static_cast<std::uint8_t>(offset >> 20),
                                               static_cast<std::uint8_t>(offset >> 12), reg, inFunction);
  return (value | ~AllOnes(inFunction)) & AllOnes(width);
}

void PciConfigSpace::Window::Write(std::uint64_t address, std::uint8_t width, std::uint32_t value) {
  PciConfigSpace& pci = owner_;
  const std::uint64_t offset = address - pci.ecam_->base;
  const auto reg = static_cast<std::uint16_t>(offset & 0xFFF);
  // Writes clip the same way, dropping the bytes past the function's 4 KiB.
  const auto inFunction = static_cast<std::uint8_t>(std::min<int>(width, 0x1000 - reg));
  pci.WriteFunction(static_cast<std::uint8_t>(offset >> 20), static_cast<std::uint8_t>(offset >> 12), reg, inFunction,
                    value & AllOnes(inFunction));
}

}  // namespace sim
