// The fuzz targets' SMRAM oracle: a byte changed in the part in use is a change, the places every SMI
// writes by design are not, and an access past the part in use stops the program.
#include <gtest/gtest.h>

#include <cstdint>

#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "FuzzPlatform.h"
#include "SmramWatch.h"

namespace {

struct WatchedSmram : sim::testing::FuzzPlatform {
  WatchedSmram() {
    smm = &sim::Smm::Install(*platform);
    block = static_cast<std::uint8_t*>(smm->AllocatePool(64));
    block[0] = 0x5A;
    Seal();
  }
  sim::Smm* smm = nullptr;
  std::uint8_t* block = nullptr;
};

TEST(SmramWatchTest, SeesChangesOutsideTheIgnoredPlacesAndStopsAccessesPastThePartInUse) {
  WatchedSmram fuzz;
  const auto& layout = sim::PhysicalMemory::Layout(sim::MemoryRegion::Smram);
  const sim::testing::SmramWatch watch(fuzz.platform->Memory(), {{fuzz.block + 8, 8}});
  EXPECT_FALSE(watch.Changed());

  struct Case {
    const char* what;
    std::uint8_t* at;
    bool changed;
  };
  for (const Case& c : {Case{"a byte in use", fuzz.block, true}, Case{"an ignored byte", fuzz.block + 12, false}}) {
    const auto restore = fuzz.RestoreAtEnd();
    *c.at ^= 0xFF;
    EXPECT_EQ(watch.Changed(), c.changed) << c.what;
    *c.at ^= 0xFF;
  }
  auto* const past = reinterpret_cast<volatile std::uint8_t*>(layout.base + layout.size - 4096);
  EXPECT_DEATH(*past = 1, "");
}

}  // namespace
