// IoBus: the simulated machine's I/O port space and its memory-mapped device windows.
//
//   class MyDevice : public sim::IoDevice { ... Name(), Read(port, width), Write(port, width, value) };
//   bus.Claim(0x910, 2, device);        // device answers ports 0x910..0x911 (throws on overlap)
//   bus.Read(0x910, 1); bus.Write(0x911, 1, 0x42);
//   bus.ClaimMmio(0xE0000000, 256 << 20, pciDevice);   // memory-mapped window (MmioDevice)
//   bus.Counters()  -> per device reads/writes;  bus.Trace() -> every access in order (bounded)
//   bus.SetRecording(false);            // neither: accesses only reach the devices
//   bus.SetTimeSource([&] { return clock.Now(); });   // trace entries carry the virtual time
//
// Unclaimed ports read all ones (masked to the access width) and ignore writes; they are counted under
// the device name "unclaimed". Widths are 1, 2 or 4 bytes; any other width is refused the same way.
// Devices are held by reference: a device outlives its claim or calls Release(*this) first.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Machine/SnapshotFields.h"

namespace sim {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual std::string_view Name() const = 0;
  virtual std::uint32_t Read(std::uint16_t port, std::uint8_t width) = 0;
  virtual void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) = 0;
  // Power-on state; called by IoBus::ResetDevices().
  virtual void Reset() {}
  // The device's registers for a platform snapshot, and putting them back. A device without state
  // overrides CaptureState to return an empty std::any. The default throws std::logic_error naming the
  // device, so that no device is left out of a snapshot unnoticed. A device whose registers are plain
  // fields names them and answers with FieldSnapshot::CaptureAny/RestoreAny.
  virtual std::any CaptureState() const;
  virtual void RestoreState(const std::any& state);
  // Who answers an access, for the trace and the counters, asked before the access: a bus behind the
  // ports (PCI) names the function the access reaches.
  virtual std::string_view Responder(std::uint16_t /*port*/, std::uint8_t /*width*/) const { return Name(); }
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual std::string_view Name() const = 0;
  virtual std::uint32_t Read(std::uint64_t address, std::uint8_t width) = 0;
  virtual void Write(std::uint64_t address, std::uint8_t width, std::uint32_t value) = 0;
  virtual void Reset() {}
  // As IoDevice.
  virtual std::any CaptureState() const;
  virtual void RestoreState(const std::any& state);
  virtual std::string_view Responder(std::uint64_t /*address*/, std::uint8_t /*width*/) const { return Name(); }
};

struct IoAccess {
  std::uint64_t timeNs = 0;  // virtual time of the access
  bool write = false;
  bool mmio = false;
  std::uint64_t address = 0;  // port number or physical address
  std::uint8_t width = 0;
  std::uint32_t value = 0;  // value written, or value read back
  std::string device;       // the responder's name, or "unclaimed"
};

struct IoCounters {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

class IoBus {
 public:
  static constexpr std::string_view kUnclaimed = "unclaimed";
  static constexpr std::size_t kDefaultTraceLimit = 1'000'000;
  // What one port access takes on the virtual clock (an LPC I/O cycle), for devices and services that
  // model the time an access costs.
  static constexpr std::uint64_t kIoCycleNs = 1'000;

  IoBus() = default;
  IoBus(const IoBus&) = delete;
  IoBus& operator=(const IoBus&) = delete;

  // Port ranges [first, first + count). Overlapping an existing claim throws std::invalid_argument.
  void Claim(std::uint16_t first, std::uint32_t count, IoDevice& device);
  void Release(const IoDevice& device);
  [[nodiscard]] IoDevice* DeviceAt(std::uint16_t port) const;

  std::uint32_t Read(std::uint16_t port, std::uint8_t width);
  void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value);

  // Memory-mapped windows. MmioRead answers nullopt (and MmioWrite false) outside every window, so the
  // caller can fall back to plain memory.
  void ClaimMmio(std::uint64_t base, std::uint64_t length, MmioDevice& device);
  void Release(const MmioDevice& device);
  std::optional<std::uint32_t> MmioRead(std::uint64_t address, std::uint8_t width);
  bool MmioWrite(std::uint64_t address, std::uint8_t width, std::uint32_t value);

  void ResetDevices();

  // Counting is on unless recording is switched off; the trace keeps the first TraceLimit() accesses and
  // counts the rest as dropped.
  [[nodiscard]] const std::map<std::string, IoCounters, std::less<>>& Counters() const { return counters_; }
  [[nodiscard]] const std::vector<IoAccess>& Trace() const { return trace_; }
  [[nodiscard]] std::uint64_t TraceDropped() const { return traceDropped_; }
  void SetTraceLimit(std::size_t limit) { traceLimit_ = limit; }
  // Off: accesses reach the devices and nothing else (no responder asked, no counter, no trace). For runs
  // that read neither, such as fuzz targets.
  void SetRecording(bool on) { recording_ = on; }
  void SetTimeSource(std::function<std::uint64_t()> now) { now_ = std::move(now); }
  [[nodiscard]] std::size_t TraceLimit() const { return traceLimit_; }
  void ClearTrace();

  // Claims, counters, the trace and every claimed device's own state (IoDevice::CaptureState), for a
  // platform snapshot. Throws std::logic_error when a claimed device cannot save its state.
  struct State;
  [[nodiscard]] std::shared_ptr<const State> CaptureState() const;
  void RestoreState(const State& state);

 private:
  struct PortClaim {
    std::uint16_t first;
    std::uint32_t count;
    IoDevice* device;
  };
  struct MmioClaim {
    std::uint64_t base;
    std::uint64_t length;
    MmioDevice* device;
  };

  // The counter of `responder`, found through a small cache: names are short-lived views (a PCI
  // responder's name is the reached function's), so an entry matches by content, not by pointer.
  std::map<std::string, IoCounters, std::less<>>::iterator CounterOf(std::string_view responder);
  // Counts the access and, while the trace has room, records it under the counter's name.
  void Record(std::map<std::string, IoCounters, std::less<>>::iterator counter, bool write, bool mmio,
              std::uint64_t address, std::uint8_t width, std::uint32_t value);

  std::map<std::uint16_t, PortClaim> ports_;      // keyed by first port
  mutable const PortClaim* lastClaim_ = nullptr;  // the claim DeviceAt found last
  std::map<std::uint64_t, MmioClaim> mmio_;       // keyed by base
  std::map<std::string, IoCounters, std::less<>> counters_;
  std::vector<IoAccess> trace_;
  std::size_t traceLimit_ = kDefaultTraceLimit;
  bool recording_ = true;
  std::uint64_t traceDropped_ = 0;
  std::function<std::uint64_t()> now_;
  static constexpr std::size_t kCounterCacheSize = 16;
  std::array<std::map<std::string, IoCounters, std::less<>>::iterator, kCounterCacheSize> counterCache_{};
  std::array<bool, kCounterCacheSize> counterCached_{};
};

}  // namespace sim
