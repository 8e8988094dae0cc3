/*
 * Backs simulated physical memory with host mappings at fixed addresses, one per region of
 * kMemoryLayout, and hands out zeroed blocks from per-region free lists of address and length.
 * SMRAM is a memfd mapped shared and registered with NativeTraps; the lock and open flags switch
 * it between read-write-execute and no access. Allocation is first fit and splits the free range
 * it takes, while Free merges a returned block with its free neighbours. CaptureState records the
 * arenas and every resident non-zero page up to each arena's high-water mark, and RestoreState
 * writes those pages back and zeroes the rest; both use SmramReach so closed SMRAM can be read.
 */
#include "Core/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/NativeTraps.h"

namespace sim {
namespace {

// Pool blocks reserve a multiple of 16 bytes, which lets Free recompute a block's reserved length
// from its requested size alone.
constexpr std::uint64_t kPoolAlignment = 16;

// Works for any nonzero alignment, not only powers of two: RoundUp(20, 16) = (20 + 15) / 16 * 16 =
// 32.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

const RegionLayout& PhysicalMemory::Layout(MemoryRegion region) {
  return kMemoryLayout[static_cast<std::size_t>(region)];
}

// MAP_FIXED_NOREPLACE makes an existing mapping at a region's base fail the constructor instead of
// being replaced; the regions mapped so far are undone before the throw.
PhysicalMemory::PhysicalMemory() {
  for (std::size_t index = 0; index < kMemoryLayout.size(); ++index) {
    const RegionLayout& layout = kMemoryLayout[index];
    void* wanted = reinterpret_cast<void*>(layout.base);
    void* got = MAP_FAILED;
    if (layout.region == MemoryRegion::Smram) {
      // The file descriptor is kept because NativeTraps receives it along with SMRAM's range.
      smramFd_ = memfd_create("smram", MFD_CLOEXEC);
      if (smramFd_ >= 0 && ftruncate(smramFd_, static_cast<off_t>(layout.size)) == 0) {
        got = mmap(wanted, layout.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, smramFd_, 0);
      }
    } else {
      // With MAP_NORESERVE, untouched pages stay non-resident, so the residency scan in snapshots
      // can skip them.
      got = mmap(wanted, layout.size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (got == MAP_FAILED || got != wanted) {
      const int error = errno;
      if (smramFd_ >= 0) {
        close(smramFd_);
        smramFd_ = -1;
      }
      if (got != MAP_FAILED) {
        munmap(got, layout.size);  // an old kernel ignored the fixed address
      }
      // Only the regions before index were mapped at this point.
      for (std::size_t undo = 0; undo < index; ++undo) {
        munmap(reinterpret_cast<void*>(kMemoryLayout[undo].base), kMemoryLayout[undo].size);
      }
      throw std::runtime_error("cannot map simulated " + std::string(layout.name) + " memory at 0x" +
                               [&] {
                                 char text[32];
                                 std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(layout.base));
                                 return std::string(text);
                               }() +
                               ": " + std::strerror(error) + " (is another simulated platform alive?)");
    }
    mapped_[index] = true;
    if (layout.region == MemoryRegion::Smram) {
      NativeTraps::SetSmram(layout.base, layout.size, smramFd_);
    }
    // Low gets no free range, and AllocateAligned refuses it outright, so it is mapped but never
    // allocated from.
    if (layout.region != MemoryRegion::Low) {
      arenas_[index].free.emplace(layout.base, layout.size);
    }
  }
}

// UnlockSmram drops the lock and reapplies SMRAM's protection before NativeTraps forgets the range
// and the mappings go away.
PhysicalMemory::~PhysicalMemory() {
  UnlockSmram();
  NativeTraps::SetSmram(0, 0, -1);
  if (smramFd_ >= 0) {
    close(smramFd_);
  }
  for (std::size_t index = 0; index < kMemoryLayout.size(); ++index) {
    if (mapped_[index]) {
      munmap(reinterpret_cast<void*>(kMemoryLayout[index].base), kMemoryLayout[index].size);
    }
  }
}

// Reserves the rounded length but records the requested size: 20 bytes reserves 32 and is recorded
// as 20.
void* PhysicalMemory::Allocate(MemoryRegion region, std::size_t size, EFI_MEMORY_TYPE type) {
  return AllocateAligned(region, RoundUp(size, kPoolAlignment), kPoolAlignment, size, type);
}

void* PhysicalMemory::AllocatePages(MemoryRegion region, std::size_t pages, EFI_MEMORY_TYPE type) {
  // The cap of 2^40 bytes of pages keeps pages * kPageSize from overflowing; larger requests count
  // as failed.
  if (pages > (1ull << 40) / kPageSize) {
    ArenaOf(region).usage.failedAllocations++;
    return nullptr;
  }
  return AllocateAligned(region, pages * kPageSize, kPageSize, pages * kPageSize, type);
}

void* PhysicalMemory::AllocateAligned(MemoryRegion region, std::uint64_t length, std::uint64_t alignment,
                                      std::size_t requested, EFI_MEMORY_TYPE type) {
  Arena& arena = ArenaOf(region);
  // length < requested catches a rounded length that wrapped around to a small number.
  if (region == MemoryRegion::Low || requested == 0 || length < requested) {
    arena.usage.failedAllocations++;
    return nullptr;
  }
  // Free ranges are walked from the lowest address. Example: a free range at 0x1008 of 0x2000
  // bytes, page alignment, length 0x1000: aligned is 0x2000, so 0x1008 of 0xFF8 bytes and 0x3000
  // of 8 bytes stay free.
  for (auto it = arena.free.begin(); it != arena.free.end(); ++it) {
    const std::uint64_t start = it->first;
    const std::uint64_t freeLength = it->second;
    const std::uint64_t aligned = RoundUp(start, alignment);
    // The first test keeps the second subtraction from underflowing when the alignment gap runs
    // past the range's end.
    if (aligned - start > freeLength || freeLength - (aligned - start) < length) {
      continue;
    }
    // The loop returns right after, so erasing the iterator and inserting the split pieces is
    // fine.
    arena.free.erase(it);
    if (aligned > start) {
      arena.free.emplace(start, aligned - start);
    }
    const std::uint64_t tail = start + freeLength - (aligned + length);
    if (tail > 0) {
      arena.free.emplace(aligned + length, tail);
    }
    // Blocks are handed out zeroed so that stale data of an earlier user never leaks into a new one.
    std::memset(reinterpret_cast<void*>(aligned), 0, length);
    arena.used.emplace(aligned, AllocationInfo{region, aligned, requested, type});
    arena.usage.bytesInUse += length;
    arena.usage.peakBytes = std::max(arena.usage.peakBytes, arena.usage.bytesInUse);
    arena.usage.allocations++;
    arena.usage.totalAllocations++;
    // highWater only grows; snapshots scan each arena up to it.
    arena.highWater = std::max(arena.highWater, aligned + length);
    return reinterpret_cast<void*>(aligned);
  }
  arena.usage.failedAllocations++;
  return nullptr;
}

// Only a block's exact start address is found; interior or unknown addresses return false.
bool PhysicalMemory::Free(void* block) {
  const auto address = reinterpret_cast<std::uint64_t>(block);
  for (Arena& arena : arenas_) {
    auto it = arena.used.find(address);
    if (it == arena.used.end()) {
      continue;
    }
    // Page blocks are whole pages, so rounding to the pool alignment gives every block's reserved length.
    const std::uint64_t length = RoundUp(it->second.size, kPoolAlignment);
    arena.used.erase(it);
    arena.usage.bytesInUse -= length;
    arena.usage.allocations--;
    std::uint64_t start = address;
    std::uint64_t size = length;
    // The block merges with a free range starting at its end, then with one ending at its start:
    // freeing 0x2000 of 0x1000 bytes between free ranges ending at 0x2000 and starting at 0x3000
    // leaves a single entry.
    auto next = arena.free.lower_bound(start);
    if (next != arena.free.end() && next->first == start + size) {
      size += next->second;
      next = arena.free.erase(next);
    }
    if (next != arena.free.begin()) {
      auto previous = std::prev(next);
      if (previous->first + previous->second == start) {
        start = previous->first;
        size += previous->second;
        arena.free.erase(previous);
      }
    }
    arena.free.emplace(start, size);
    return true;
  }
  return false;
}

// Only page-aligned, whole-page ranges inside one simulated region are accepted; read and write
// stay granted either way.
bool PhysicalMemory::SetExecutable(void* pages, std::size_t length, bool executable) {
  const auto address = reinterpret_cast<std::uint64_t>(pages);
  if (address % kPageSize != 0 || length % kPageSize != 0 || !RegionOf(address, length).has_value()) {
    return false;
  }
  return mprotect(pages, length, PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0)) == 0;
}

void PhysicalMemory::LockSmram() {
  smramLocked_ = true;
  ApplySmramProtection();
}

void PhysicalMemory::UnlockSmram() {
  if (smramLocked_) {
    smramLocked_ = false;
    ApplySmramProtection();
  }
}

void PhysicalMemory::SetSmramOpen(bool open) {
  smramOpen_ = open;
  if (smramLocked_) {
    ApplySmramProtection();
  }
}

// SMRAM is closed only while locked and not open; closed makes the whole range PROT_NONE so any
// host access faults, after NativeTraps has been told.
void PhysicalMemory::ApplySmramProtection() const {
  const RegionLayout& smram = Layout(MemoryRegion::Smram);
  const bool closed = smramLocked_ && !smramOpen_;
  // Open SMRAM holds the SMRAM copies' code, so it stays executable while open.
  NativeTraps::SetSmramClosed(closed);
  mprotect(reinterpret_cast<void*>(smram.base), smram.size, closed ? PROT_NONE : PROT_READ | PROT_WRITE | PROT_EXEC);
}

// Matches only a block's start address, like Free.
std::optional<AllocationInfo> PhysicalMemory::Lookup(const void* block) const {
  const auto address = reinterpret_cast<std::uint64_t>(block);
  for (const Arena& arena : arenas_) {
    if (auto it = arena.used.find(address); it != arena.used.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

// upper_bound yields the first block above address, so only the block before it can contain it;
// the unsigned subtraction also rejects addresses below that block. A block at 0x5000 of 0x20
// bytes contains 0x501F but not 0x5020.
std::optional<AllocationInfo> PhysicalMemory::BlockContaining(std::uint64_t address) const {
  for (const Arena& arena : arenas_) {
    auto it = arena.used.upper_bound(address);
    if (it == arena.used.begin()) {
      continue;
    }
    --it;
    if (address - it->second.address < it->second.size) {
      return it->second;
    }
  }
  return std::nullopt;
}

const RegionUsage& PhysicalMemory::Usage(MemoryRegion region) const { return ArenaOf(region).usage; }

bool PhysicalMemory::InRegion(MemoryRegion region, std::uint64_t address, std::uint64_t length) const {
  const RegionLayout& layout = Layout(region);
  // Written as subtractions so address + length is never computed and cannot overflow.
  return address >= layout.base && length <= layout.size && address - layout.base <= layout.size - length;
}

// A zero-length range counts as overlapping only when its address lies inside SMRAM.
bool PhysicalMemory::OverlapsSmram(std::uint64_t address, std::uint64_t length) const {
  const RegionLayout& smram = Layout(MemoryRegion::Smram);
  if (length == 0) {
    return address >= smram.base && address < smram.base + smram.size;
  }
  // A range that wraps around the top of the address space covers SMRAM too.
  const std::uint64_t last = address + (length - 1);
  if (last < address) {
    return true;
  }
  return address < smram.base + smram.size && last >= smram.base;
}

// A range straddling two regions matches neither and gives nullopt.
std::optional<MemoryRegion> PhysicalMemory::RegionOf(std::uint64_t address, std::uint64_t length) const {
  for (const RegionLayout& layout : kMemoryLayout) {
    if (InRegion(layout.region, address, length)) {
      return layout.region;
    }
  }
  return std::nullopt;
}

// Simulated addresses are host addresses, so after the range check the translation is the
// identity.
std::uint8_t* PhysicalMemory::Physical(std::uint64_t address, std::size_t length) {
  return RegionOf(address, length).has_value() ? reinterpret_cast<std::uint8_t*>(address) : nullptr;
}

const std::uint8_t* PhysicalMemory::Physical(std::uint64_t address, std::size_t length) const {
  return RegionOf(address, length).has_value() ? reinterpret_cast<const std::uint8_t*>(address) : nullptr;
}

struct PhysicalMemory::State {
  std::array<Arena, kMemoryLayout.size()> arenas;
  std::vector<std::uint64_t> pages;  // addresses of the pages that were not all zero, ascending
  std::vector<std::uint8_t> bytes;   // their contents, one page each
  bool smramLocked = false;
};

// While alive, closed SMRAM is made read-write; on leaving it reapplies the real protection if
// SMRAM was closed or the lock flag changed meanwhile, as RestoreState changes it.
class PhysicalMemory::SmramReach {
 public:
  explicit SmramReach(const PhysicalMemory& memory)
      : memory_(memory), wasClosed_(memory.smramLocked_ && !memory.smramOpen_), wasLocked_(memory.smramLocked_) {
    if (wasClosed_) {
      const RegionLayout& smram = Layout(MemoryRegion::Smram);
      mprotect(reinterpret_cast<void*>(smram.base), smram.size, PROT_READ | PROT_WRITE);
    }
  }
  ~SmramReach() {
    if (wasClosed_ || wasLocked_ != memory_.smramLocked_) {
      memory_.ApplySmramProtection();
    }
  }
  SmramReach(const SmramReach&) = delete;
  SmramReach& operator=(const SmramReach&) = delete;

 private:
  const PhysicalMemory& memory_;
  const bool wasClosed_;
  const bool wasLocked_;
};

namespace {

constexpr std::uint8_t kZeroPage[kPageSize] = {};

bool IsZeroPage(std::uint64_t address) {
  return std::memcmp(reinterpret_cast<const void*>(address), kZeroPage, kPageSize) == 0;
}

// Which of `count` pages from `first` are resident; pages never touched cannot hold anything.
std::vector<unsigned char> Residency(std::uint64_t first, std::size_t count) {
  std::vector<unsigned char> resident(count, 1);
  // If mincore fails, every page is treated as resident so the scan still covers everything.
  if (count != 0 && mincore(reinterpret_cast<void*>(first), count * kPageSize, resident.data()) != 0) {
    std::fill(resident.begin(), resident.end(), 1);  // look at every page instead
  }
  return resident;
}

}  // namespace

// Low has no arena tracking and is scanned whole; other regions from base to the high-water mark
// rounded up to a page: base 0x100000 with highWater 0x101010 scans up to 0x102000, two pages.
std::pair<std::uint64_t, std::uint64_t> PhysicalMemory::WatchedRange(std::size_t region,
                                                                     std::uint64_t highWater) const {
  const RegionLayout& layout = kMemoryLayout[region];
  if (layout.region == MemoryRegion::Low) {
    return {layout.base, layout.base + layout.size};
  }
  return {layout.base, std::max(layout.base, RoundUp(highWater, kPageSize))};
}

// Zero pages are not stored, because RestoreState zeroes every watched page missing from the list.
std::shared_ptr<const PhysicalMemory::State> PhysicalMemory::CaptureState() const {
  auto state = std::make_shared<State>();
  state->arenas = arenas_;
  state->smramLocked = smramLocked_;
  const SmramReach reach(*this);
  for (std::size_t region = 0; region < kMemoryLayout.size(); ++region) {
    if (!mapped_[region]) {
      continue;
    }
    const auto [first, end] = WatchedRange(region, arenas_[region].highWater);
    const std::vector<unsigned char> resident = Residency(first, (end - first) / kPageSize);
    for (std::size_t index = 0; index < resident.size(); ++index) {
      const std::uint64_t page = first + index * kPageSize;
      if ((resident[index] & 1) != 0 && !IsZeroPage(page)) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(page);
        state->pages.push_back(page);
        state->bytes.insert(state->bytes.end(), bytes, bytes + kPageSize);
      }
    }
  }
  return state;
}

// The saved cursor advances in step with the scan, relying on pages being ascending as State
// records them.
void PhysicalMemory::RestoreState(const State& state) {
  auto saved = state.pages.begin();
  const SmramReach reach(*this);
  smramLocked_ = state.smramLocked;  // the reach applies it on leaving
  for (std::size_t region = 0; region < kMemoryLayout.size(); ++region) {
    if (!mapped_[region]) {
      continue;
    }
    // The larger high-water mark is used so pages allocated after the save are cleared as well.
    const auto [first, end] = WatchedRange(region, std::max(arenas_[region].highWater, state.arenas[region].highWater));
    const std::vector<unsigned char> resident = Residency(first, (end - first) / kPageSize);
    for (std::size_t index = 0; index < resident.size(); ++index) {
      const std::uint64_t page = first + index * kPageSize;
      while (saved != state.pages.end() && *saved < page) {
        ++saved;
      }
      auto* bytes = reinterpret_cast<std::uint8_t*>(page);
      if (saved != state.pages.end() && *saved == page) {
        const std::uint8_t* content = state.bytes.data() + (saved - state.pages.begin()) * kPageSize;
        // Copying only differing or non-resident pages avoids dirtying pages that already match.
        if ((resident[index] & 1) == 0 || std::memcmp(bytes, content, kPageSize) != 0) {
          std::memcpy(bytes, content, kPageSize);
        }
      } else if ((resident[index] & 1) != 0 && !IsZeroPage(page)) {
        std::memset(bytes, 0, kPageSize);
      }
    }
  }
  // Arena bookkeeping is replaced only after the page contents have been restored.
  arenas_ = state.arenas;
}

}  // namespace sim
