// The fuzz targets' SMRAM oracle: a byte changed in the part in use, or any page past it touched, is a
// change; the places every SMI writes by design are not.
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

TEST(SmramWatchTest, SeesChangesOutsideTheIgnoredPlacesAndPagesTouchedPastThePartInUse) {
  WatchedSmram fuzz;
  const auto& layout = sim::PhysicalMemory::Layout(sim::MemoryRegion::Smram);
  const sim::testing::SmramWatch watch(fuzz.platform->Memory(), {{fuzz.block + 8, 8}});
  EXPECT_FALSE(watch.Changed());

  struct Case {
    const char* what;
    std::uint8_t* at;
    bool changed;
  };
  std::uint8_t* const past = fuzz.platform->Memory().Physical(layout.base + layout.size - 4096, 1);
  for (const Case& c : {Case{"a byte in use", fuzz.block, true}, Case{"an ignored byte", fuzz.block + 12, false},
                        Case{"the last page", past, true}}) {
    const auto restore = fuzz.RestoreAtEnd();
    *c.at ^= 0xFF;
    EXPECT_EQ(watch.Changed(), c.changed) << c.what;
    *c.at ^= 0xFF;
  }
}

}  // namespace
