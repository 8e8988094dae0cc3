// PhysicalMemory: the simulated notebook's RAM, mapped into this process at fixed addresses below 4 GiB
// so that the 32-bit addresses drivers store and pass around are real pointers.
//
//   Region      base          size      use
//   Low         0x00010000    0xF0000   real-mode area: BBS strings at segment*16+offset, video ROM 0xC0000
//   Smram       0x30000000    16 MiB    SMM pool and SMRAM copies' data
//   AcpiNvs     0x3F000000    1 MiB     EfiACPIMemoryNVS pool and pages
//   BootPool    0x40000000    256 MiB   boot-services and runtime pool and pages
//
//   void* p = memory.Allocate(MemoryRegion::BootPool, 64, EfiBootServicesData);   // 16-byte aligned
//   memory.Free(p);                     // false (and nothing else) for a pointer it did not hand out
//   memory.AllocatePages(MemoryRegion::AcpiNvs, 2, EfiACPIMemoryNVS);             // 4 KiB aligned
//   memory.Physical(0xC0000, 0x200)     // checked view of mapped memory, nullptr when outside
//   memory.OverlapsSmram(address, length)
//
// The Low region is not a pool: it is plain memory for devices and components to fill (video ROM image,
// BBS strings). Only one PhysicalMemory can exist in a process at a time (the addresses are fixed);
// construction throws std::runtime_error when the mapping fails.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace sim {

enum class MemoryRegion { Low, Smram, AcpiNvs, BootPool };

struct RegionLayout {
  MemoryRegion region;
  std::string_view name;
  std::uint64_t base;
  std::uint64_t size;
};

inline constexpr std::array<RegionLayout, 4> kMemoryLayout = {{
    {MemoryRegion::Low, "low", 0x00010000, 0x000F0000},
    {MemoryRegion::Smram, "smram", 0x30000000, 16ull << 20},
    {MemoryRegion::AcpiNvs, "acpi-nvs", 0x3F000000, 1ull << 20},
    {MemoryRegion::BootPool, "boot-pool", 0x40000000, 256ull << 20},
}};

inline constexpr std::uint64_t kPageSize = 4096;

struct AllocationInfo {
  MemoryRegion region;
  std::uint64_t address;
  std::size_t size;  // as requested
  EFI_MEMORY_TYPE type;
};

struct RegionUsage {
  std::uint64_t bytesInUse = 0;
  std::uint64_t peakBytes = 0;
  std::uint64_t allocations = 0;  // live blocks
  std::uint64_t totalAllocations = 0;
  std::uint64_t failedAllocations = 0;
};

class PhysicalMemory {
 public:
  PhysicalMemory();
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // Pool block of `size` bytes (16-byte aligned, contents zero on first use of the memory). nullptr when
  // the region is exhausted, the region is Low, or size is 0.
  void* Allocate(MemoryRegion region, std::size_t size, EFI_MEMORY_TYPE type);
  // Page-aligned block of pages * 4 KiB.
  void* AllocatePages(MemoryRegion region, std::size_t pages, EFI_MEMORY_TYPE type);
  // Frees a block handed out by Allocate/AllocatePages. Anything else (null, foreign, already freed,
  // pointing inside a block) returns false and changes nothing.
  bool Free(void* block);

  // Lets code run from (or stops it running from) whole pages of mapped memory, where placed PE images
  // live. False for a range that is not page-aligned inside one region.
  bool SetExecutable(void* pages, std::size_t length, bool executable);

  [[nodiscard]] std::optional<AllocationInfo> Lookup(const void* block) const;
  // The live block (pool or pages) whose requested bytes hold `address`, if any.
  [[nodiscard]] std::optional<AllocationInfo> BlockContaining(std::uint64_t address) const;
  [[nodiscard]] const RegionUsage& Usage(MemoryRegion region) const;

  [[nodiscard]] bool OverlapsSmram(std::uint64_t address, std::uint64_t length) const;
  [[nodiscard]] bool InRegion(MemoryRegion region, std::uint64_t address, std::uint64_t length) const;
  // Which mapped region holds [address, address + length), if one holds all of it.
  [[nodiscard]] std::optional<MemoryRegion> RegionOf(std::uint64_t address, std::uint64_t length) const;
  // Checked access to mapped memory: nullptr unless the whole range lies in one region.
  std::uint8_t* Physical(std::uint64_t address, std::size_t length);
  const std::uint8_t* Physical(std::uint64_t address, std::size_t length) const;

  static const RegionLayout& Layout(MemoryRegion region);

  // Contents and allocations, for a platform snapshot. Only memory that can hold anything is looked at:
  // the Low region's pages that were ever touched, and in each pool the pages up to the end of the
  // highest block it ever handed out (what a driver writes past its blocks there is not kept). SMRAM is
  // read and written whether it is closed or not, and a restore puts its lock back as it was saved.
  struct State;
  [[nodiscard]] std::shared_ptr<const State> CaptureState() const;
  void RestoreState(const State& state);

  // SMRAM as the chipset closes it. Before LockSmram it is plain memory. Once locked it is reachable only
  // while it is open, which the processor's SMM entry and exit (SmmMode) set; any other access faults
  // and is recorded as a violation (NativeTraps). Unlocking is for tearing the platform down.
  void LockSmram();
  void UnlockSmram();
  void SetSmramOpen(bool open);
  [[nodiscard]] bool SmramLocked() const { return smramLocked_; }

 private:
  struct Arena {
    std::map<std::uint64_t, std::uint64_t> free;  // address -> length, coalesced
    std::map<std::uint64_t, AllocationInfo> used;
    RegionUsage usage;
    std::uint64_t highWater = 0;  // end of the highest block ever handed out
  };
  // Pages of `region` that may hold data: [first, end) in page-aligned addresses.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> WatchedRange(std::size_t region, std::uint64_t highWater) const;
  void* AllocateAligned(MemoryRegion region, std::uint64_t length, std::uint64_t alignment, std::size_t requested,
                        EFI_MEMORY_TYPE type);
  Arena& ArenaOf(MemoryRegion region) { return arenas_[static_cast<std::size_t>(region)]; }
  const Arena& ArenaOf(MemoryRegion region) const { return arenas_[static_cast<std::size_t>(region)]; }

  std::array<Arena, kMemoryLayout.size()> arenas_{};
  void ApplySmramProtection() const;
  // Lets the platform itself reach closed SMRAM for as long as it lives (snapshots); SMM code never needs it.
  class SmramReach;

  std::array<bool, kMemoryLayout.size()> mapped_{};
  int smramFd_ = -1;  // SMRAM is a memfd so that single pages can be swapped out and back in
  bool smramLocked_ = false;
  bool smramOpen_ = false;
};

}  // namespace sim
