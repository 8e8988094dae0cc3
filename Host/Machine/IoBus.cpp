/*
 * Routes port and memory-mapped accesses to the devices that claimed them. While recording is on,
 * it also counts each access per responder and appends it to a bounded trace. Port claims and MMIO
 * windows live in maps keyed by their start, so a lookup takes the last claim starting at or below
 * the address and then checks its length. Port lookups go through lastClaim_, a one-entry cache
 * that Release clears. Counter lookups go through a small array of map iterators, which
 * RestoreState invalidates. CaptureState copies claims, counters, trace and each claimed device's
 * own state, and RestoreState puts them all back.
 */
#include "Machine/IoBus.h"

#include <stdexcept>
#include <string>

namespace sim {
namespace {

bool ValidWidth(std::uint8_t width) { return width == 1 || width == 2 || width == 4; }

// Width 4 is handled apart because shifting 1u by 32 is undefined; width 2 gives (1 << 16) - 1 =
// 0xFFFF.
std::uint32_t AllOnes(std::uint8_t width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (8u * width)) - 1u); }

}  // namespace

void IoBus::Claim(std::uint16_t first, std::uint32_t count, IoDevice& device) {
  // Summed in 32 bits so a claim ending at the top cannot wrap: first 0xFFFF with count 1 gives
  // last 0x10000, which is accepted.
  const std::uint32_t last = std::uint32_t{first} + count;  // one past
  if (count == 0 || last > 0x10000) {
    throw std::invalid_argument("I/O claim of " + std::string(device.Name()) + " is empty or runs past port 0xFFFF");
  }
  // Half-open ranges [first, last) and [start, end) overlap exactly when each begins before the
  // other ends.
  for (const auto& [start, claim] : ports_) {
    const std::uint32_t end = std::uint32_t{start} + claim.count;
    if (first < end && start < last) {
      throw std::invalid_argument("I/O ports of " + std::string(device.Name()) + " overlap those of " +
                                  std::string(claim.device->Name()));
    }
  }
  // Inserting into the map does not move existing nodes, so lastClaim_ stays valid here.
  ports_.emplace(first, PortClaim{first, count, &device});
}

void IoBus::Release(const IoDevice& device) {
  // Cleared before erasing because the cached pointer may point into a node that is about to be
  // removed.
  lastClaim_ = nullptr;
  std::erase_if(ports_, [&](const auto& entry) { return entry.second.device == &device; });
}

IoDevice* IoBus::DeviceAt(std::uint16_t port) const {
  // Accesses come in runs to one device (an index and a data port, a status poll).
  if (lastClaim_ != nullptr && port >= lastClaim_->first &&
      port < std::uint32_t{lastClaim_->first} + lastClaim_->count) {
    return lastClaim_->device;
  }
  // upper_bound gives the first claim starting after the port, so stepping back gives the last
  // claim starting at or below it. With claims at 0x60 (count 1) and 0x64, port 0x62 lands on 0x60
  // and fails the length check.
  auto it = ports_.upper_bound(port);
  if (it == ports_.begin()) {
    return nullptr;
  }
  --it;
  const PortClaim& claim = it->second;
  if (port >= std::uint32_t{claim.first} + claim.count) {
    return nullptr;
  }
  lastClaim_ = &claim;
  return claim.device;
}

std::uint32_t IoBus::Read(std::uint16_t port, std::uint8_t width) {
  // An invalid width never reaches a device and reads a full 32-bit all-ones value.
  IoDevice* device = ValidWidth(width) ? DeviceAt(port) : nullptr;
  std::uint32_t value = AllOnes(ValidWidth(width) ? width : 4);
  if (!recording_) {
    return device != nullptr ? device->Read(port, width) & AllOnes(width) : value;
  }
  // Named before the access: what answers does not depend on it.
  const auto counter = CounterOf(device != nullptr ? device->Responder(port, width) : kUnclaimed);
  if (device != nullptr) {
    value = device->Read(port, width) & AllOnes(width);
  }
  Record(counter, false, false, port, width, value);
  return value;
}

void IoBus::Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  IoDevice* device = ValidWidth(width) ? DeviceAt(port) : nullptr;
  if (ValidWidth(width)) {
    value &= AllOnes(width);
  }
  if (!recording_) {
    if (device != nullptr) {
      device->Write(port, width, value);
    }
    return;
  }
  // Recorded first: a write can set off more accesses (an SMI), which belong after it in the trace.
  Record(CounterOf(device != nullptr ? device->Responder(port, width) : kUnclaimed), true, false, port, width, value);
  if (device != nullptr) {
    device->Write(port, width, value);
  }
}

void IoBus::ClaimMmio(std::uint64_t base, std::uint64_t length, MmioDevice& device) {
  // The second test catches base + length wrapping past 2^64.
  if (length == 0 || base + length < base) {
    throw std::invalid_argument("memory window of " + std::string(device.Name()) + " is empty or wraps");
  }
  for (const auto& [start, claim] : mmio_) {
    if (base < start + claim.length && start < base + length) {
      throw std::invalid_argument("memory window of " + std::string(device.Name()) + " overlaps that of " +
                                  std::string(claim.device->Name()));
    }
  }
  mmio_.emplace(base, MmioClaim{base, length, &device});
}

void IoBus::Release(const MmioDevice& device) {
  std::erase_if(mmio_, [&](const auto& entry) { return entry.second.device == &device; });
}

namespace {
// Finds a window only if the whole access fits in it. In a window 0x1000 long, offset 0xFFE with
// width 4 leaves 2 bytes, so nothing is found and MmioRead/MmioWrite report a miss.
template <class Map>
auto* FindWindow(const Map& windows, std::uint64_t address, std::uint8_t width) {
  using Claim = typename Map::mapped_type;
  auto it = windows.upper_bound(address);
  if (it == windows.begin()) {
    return static_cast<const Claim*>(nullptr);
  }
  --it;
  const Claim& claim = it->second;
  const std::uint64_t offset = address - claim.base;
  return offset < claim.length && claim.length - offset >= width ? &claim : static_cast<const Claim*>(nullptr);
}
}  // namespace

std::optional<std::uint32_t> IoBus::MmioRead(std::uint64_t address, std::uint8_t width) {
  if (!ValidWidth(width)) {
    return std::nullopt;
  }
  const MmioClaim* claim = FindWindow(mmio_, address, width);
  if (claim == nullptr) {
    return std::nullopt;
  }
  if (!recording_) {
    return claim->device->Read(address, width) & AllOnes(width);
  }
  const auto counter = CounterOf(claim->device->Responder(address, width));
  const std::uint32_t value = claim->device->Read(address, width) & AllOnes(width);
  Record(counter, false, true, address, width, value);
  return value;
}

bool IoBus::MmioWrite(std::uint64_t address, std::uint8_t width, std::uint32_t value) {
  if (!ValidWidth(width)) {
    return false;
  }
  const MmioClaim* claim = FindWindow(mmio_, address, width);
  if (claim == nullptr) {
    return false;
  }
  // Masked after the window check, so a miss never touches the value.
  value &= AllOnes(width);
  if (recording_) {
    Record(CounterOf(claim->device->Responder(address, width)), true, true, address, width, value);
  }
  claim->device->Write(address, width, value);
  return true;
}

// A device holding several port or MMIO claims is reset once per claim.
void IoBus::ResetDevices() {
  for (auto& [start, claim] : ports_) {
    claim.device->Reset();
  }
  for (auto& [start, claim] : mmio_) {
    claim.device->Reset();
  }
}

// Counters are kept; only the trace and its dropped count start over.
void IoBus::ClearTrace() {
  trace_.clear();
  traceDropped_ = 0;
}

auto IoBus::CounterOf(std::string_view responder) -> std::map<std::string, IoCounters, std::less<>>::iterator {
  // A responder's name is most often a view of a string the device keeps, so its address tells names
  // apart well; the content decides.
  const std::size_t slot =
      (reinterpret_cast<std::uintptr_t>(responder.data()) / 8 + responder.size()) % kCounterCacheSize;
  if (counterCached_[slot] && counterCache_[slot]->first == responder) {
    return counterCache_[slot];
  }
  auto it = counters_.find(responder);
  if (it == counters_.end()) {
    // The map stores its own copy of the name, so the entry outlives the device's view. Map
    // iterators stay valid across later insertions, which is what lets the cache hold them.
    it = counters_.emplace(std::string(responder), IoCounters{}).first;
  }
  counterCache_[slot] = it;
  counterCached_[slot] = true;
  return it;
}

void IoBus::Record(std::map<std::string, IoCounters, std::less<>>::iterator counter, bool write, bool mmio,
                   std::uint64_t address, std::uint8_t width, std::uint32_t value) {
  // Counting happens regardless of the trace limit, so counters stay complete after the trace is
  // full.
  ++(write ? counter->second.writes : counter->second.reads);
  if (trace_.size() < traceLimit_) {
    // The entry's device name is copied from the counter's key, not from the responder's view.
    trace_.push_back({now_ ? now_() : 0, write, mmio, address, width, value, counter->first});
  } else {
    ++traceDropped_;
  }
}

namespace {

[[noreturn]] void CannotSave(std::string_view device) {
  throw std::logic_error("device " + std::string(device) + " cannot save its state for a snapshot");
}

}  // namespace

// These defaults throw, so a device that overrides neither method makes IoBus::CaptureState fail.
std::any IoDevice::CaptureState() const { CannotSave(Name()); }
void IoDevice::RestoreState(const std::any& /*state*/) { CannotSave(Name()); }
std::any MmioDevice::CaptureState() const { CannotSave(Name()); }
void MmioDevice::RestoreState(const std::any& /*state*/) { CannotSave(Name()); }

struct IoBus::State {
  std::map<std::uint16_t, PortClaim> ports;
  std::map<std::uint64_t, MmioClaim> mmio;
  std::map<std::string, IoCounters, std::less<>> counters;
  std::vector<IoAccess> trace;
  std::size_t traceLimit = 0;
  bool recording = true;
  std::uint64_t traceDropped = 0;
  std::map<IoDevice*, std::any> ioDevices;
  std::map<MmioDevice*, std::any> mmioDevices;
};

std::shared_ptr<const IoBus::State> IoBus::CaptureState() const {
  auto state = std::make_shared<State>();
  state->ports = ports_;
  state->mmio = mmio_;
  state->counters = counters_;
  state->trace = trace_;
  state->traceLimit = traceLimit_;
  state->recording = recording_;
  state->traceDropped = traceDropped_;
  // A device with several claims appears once in ioDevices, so its state is captured and restored
  // once.
  for (const auto& [first, claim] : ports_) {
    if (!state->ioDevices.contains(claim.device)) {
      state->ioDevices.emplace(claim.device, claim.device->CaptureState());
    }
  }
  for (const auto& [base, claim] : mmio_) {
    if (!state->mmioDevices.contains(claim.device)) {
      state->mmioDevices.emplace(claim.device, claim.device->CaptureState());
    }
  }
  return state;
}

// Devices claimed at the save are still alive: whoever owns them is restored with the platform, and a
// component attached later (with its devices) is gone before this runs.
void IoBus::RestoreState(const State& state) {
  // Replacing ports_ frees the nodes lastClaim_ could point into, hence the reset next.
  ports_ = state.ports;
  lastClaim_ = nullptr;
  mmio_ = state.mmio;
  counters_ = state.counters;
  counterCached_.fill(false);  // the cache pointed into the replaced counters
  trace_ = state.trace;
  traceLimit_ = state.traceLimit;
  recording_ = state.recording;
  traceDropped_ = state.traceDropped;
  // Device states are restored after the bus tables, and the devices are reached through the
  // pointers saved in State.
  for (const auto& [device, saved] : state.ioDevices) {
    device->RestoreState(saved);
  }
  for (const auto& [device, saved] : state.mmioDevices) {
    device->RestoreState(saved);
  }
}

}  // namespace sim
