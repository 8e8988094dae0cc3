/*
 * Tests PhysicalMemory's region allocator and its physical address checks. Each test builds its
 * own PhysicalMemory, and the last test shows that only one may exist at a time, so every instance
 * must be destroyed when its test ends. Blocks come from named regions below 4 GiB and are 16-byte
 * aligned. Free accepts only the exact start of a live block. Freed neighbours are joined, and
 * reused space is zeroed again. Physical and OverlapsSmram take an address and a length and must
 * refuse ranges that leave a region or wrap past the top of the address space.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Core/Memory.h"

namespace {

using sim::MemoryRegion;
using sim::PhysicalMemory;

TEST(PhysicalMemoryTest, PoolBlocksLieInTheirRegionBelowFourGiB) {
  PhysicalMemory memory;
  for (MemoryRegion region : {MemoryRegion::BootPool, MemoryRegion::Smram, MemoryRegion::AcpiNvs}) {
    // Each of the three pool regions must hand out a 100-byte block that lies wholly inside that
    // region and below 4 GiB.
    void* block = memory.Allocate(region, 100, EfiBootServicesData);
    ASSERT_NE(block, nullptr);
    const auto address = reinterpret_cast<std::uint64_t>(block);
    EXPECT_LT(address + 100, 1ull << 32);
    EXPECT_TRUE(memory.InRegion(region, address, 100));
    EXPECT_EQ(address % 16, 0u);
    // Only the block taken from SMRAM may report an overlap, so BootPool and AcpiNvs must lie
    // outside SMRAM.
    EXPECT_EQ(memory.OverlapsSmram(address, 100), region == MemoryRegion::Smram);
  }
  // The Low region is addressable through Physical but is not a pool, so Allocate refuses it even
  // for 16 bytes.
  EXPECT_EQ(memory.Allocate(MemoryRegion::Low, 16, EfiBootServicesData), nullptr);
}

TEST(PhysicalMemoryTest, FreeRefusesWhatItDidNotHandOut) {
  PhysicalMemory memory;
  auto* block = static_cast<std::uint8_t*>(memory.Allocate(MemoryRegion::BootPool, 64, EfiBootServicesData));
  int onTheStack = 0;
  EXPECT_FALSE(memory.Free(nullptr));
  EXPECT_FALSE(memory.Free(&onTheStack));
  // A pointer 16 bytes into a live block is not a block start, so Free refuses it, and the
  // allocation count below stays at 1.
  EXPECT_FALSE(memory.Free(block + 16));
  EXPECT_EQ(memory.Usage(MemoryRegion::BootPool).allocations, 1u);
  EXPECT_TRUE(memory.Free(block));
  EXPECT_FALSE(memory.Free(block));  // double free
  EXPECT_EQ(memory.Usage(MemoryRegion::BootPool).bytesInUse, 0u);
}

TEST(PhysicalMemoryTest, FreedSpaceCoalescesAndIsReused) {
  PhysicalMemory memory;
  constexpr std::size_t kBig = 6ull << 20;  // three of these cannot fit the 16 MiB SMRAM
  void* a = memory.Allocate(MemoryRegion::Smram, kBig, EfiRuntimeServicesData);
  void* b = memory.Allocate(MemoryRegion::Smram, kBig, EfiRuntimeServicesData);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two 6 MiB blocks use 12 MiB; a third would need 18 MiB. The failure is counted in
  // failedAllocations rather than left silent.
  EXPECT_EQ(memory.Allocate(MemoryRegion::Smram, kBig, EfiRuntimeServicesData), nullptr);
  EXPECT_EQ(memory.Usage(MemoryRegion::Smram).failedAllocations, 1u);
  ASSERT_TRUE(memory.Free(a));
  ASSERT_TRUE(memory.Free(b));
  // Only a coalesced free list has room for one block of twice the size.
  void* whole = memory.Allocate(MemoryRegion::Smram, 2 * kBig, EfiRuntimeServicesData);
  ASSERT_NE(whole, nullptr);
  // The byte at offset kBig lies inside the joined span and must read as zero.
  EXPECT_EQ(static_cast<std::uint8_t*>(whole)[kBig], 0u);
}

TEST(PhysicalMemoryTest, PagesAreAlignedAndZeroed) {
  PhysicalMemory memory;
  // This 24-byte block is taken first and then dirtied, so the page allocation that follows cannot
  // start at the region's base offset and must skip to a page boundary.
  auto* first = static_cast<std::uint8_t*>(memory.Allocate(MemoryRegion::AcpiNvs, 24, EfiACPIMemoryNVS));
  first[0] = 0xAA;
  auto* pages = static_cast<std::uint8_t*>(memory.AllocatePages(MemoryRegion::AcpiNvs, 2, EfiACPIMemoryNVS));
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(pages) % sim::kPageSize, 0u);
  // Lookup reports the block's size as the whole two pages.
  EXPECT_EQ(memory.Lookup(pages)->size, 2 * sim::kPageSize);
  ASSERT_TRUE(memory.Free(first));
  auto* again = static_cast<std::uint8_t*>(memory.Allocate(MemoryRegion::AcpiNvs, 24, EfiACPIMemoryNVS));
  // The freed 24-byte slot is handed out again at the same address, and the 0xAA written earlier
  // is cleared.
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[0], 0u);
}

TEST(PhysicalMemoryTest, PhysicalAccessIsChecked) {
  PhysicalMemory memory;
  struct Case {
    std::uint64_t address;
    std::size_t length;
    bool mapped;
  };
  // From these cases, the Low region ends at 0x100000 (0x10000 + 0xF0000), SMRAM starts at
  // 0x30000000, and the boot pool ends at 0x50000000. That is why 0x4FFFFFF0 + 16 passes and + 17
  // fails by one byte.
  const Case cases[] = {
      {0xC0000, 0x10000, true},                         // video ROM area
      {0x10000, 0xF0000, true},                         // the whole low region
      {0xFFFFF, 2, false},                              // runs past the low region
      {0x0, 4, false},                                  // null page
      {0x30000000, 16, true},                           // SMRAM
      {0x2FFFFFFF, 2, false},                           // straddles into SMRAM
      {0x4FFFFFF0, 16, true},                           // last bytes of the boot pool
      {0x4FFFFFF0, 17, false},  {~0ull - 3, 8, false},  // wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory.Physical(c.address, c.length) != nullptr, c.mapped) << std::hex << c.address;
  }
  memory.Physical(0xC0000, 2)[0] = 0x55;
  // A write through Physical shows up at the same raw host address, so physical addresses are
  // mapped one to one into this process.
  EXPECT_EQ(*reinterpret_cast<volatile std::uint8_t*>(0xC0000), 0x55);
}

TEST(PhysicalMemoryTest, SmramOverlap) {
  PhysicalMemory memory;
  const std::uint64_t base = sim::PhysicalMemory::Layout(MemoryRegion::Smram).base;
  const std::uint64_t size = sim::PhysicalMemory::Layout(MemoryRegion::Smram).size;
  struct Case {
    std::uint64_t address;
    std::uint64_t length;
    bool overlaps;
  };
  // base - 16 with length 16 ends exactly at base and so misses SMRAM, while length 17 reaches its
  // first byte. A length of ~0 from base + size wraps around through address zero and back into
  // SMRAM.
  const Case cases[] = {
      {base - 16, 16, false},    {base - 16, 17, true}, {base + size - 1, 1, true},
      {base + size, 100, false}, {0, ~0ull, true},      {base + size, ~0ull, true},  // wraps around into it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory.OverlapsSmram(c.address, c.length), c.overlaps) << std::hex << c.address << "+" << c.length;
  }
}

TEST(PhysicalMemoryTest, OnlyOneMappingAtATime) {
  PhysicalMemory memory;
  // While the first instance is alive, constructing a second one throws.
  EXPECT_THROW(PhysicalMemory second, std::runtime_error);
}

}  // namespace
