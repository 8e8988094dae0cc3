// Tells a fuzz target whether an input changed SMRAM, outside the places every SMI writes by design.
//
//   sim::testing::SmramWatch watch(platform->Memory(), {{&smm->SaveState(), sizeof(EFI_SMI_CPU_SAVE_STATE)}});
//   ... the input's SMIs ...
//   if (watch.Changed()) std::abort();
//
// The watch keeps SMRAM up to the end of its last page in use when it is set and compares that part in
// place. The rest is closed (no access) while the watch lives, so code that reaches past the part in use
// stops the run at that access, with its stack. Copying, comparing or even asking the kernel about all
// 16 MiB per input would cost more than the input itself.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Core/Memory.h"

namespace sim::testing {

class SmramWatch {
 public:
  struct Ignored {
    const void* at;
    std::size_t length;
  };

  SmramWatch(const sim::PhysicalMemory& memory, std::vector<Ignored> ignored) : memory_(memory) {
    const auto& layout = Layout();
    const std::vector<unsigned char> resident = Residency(layout.base, layout.size);
    std::size_t pages = resident.size();
    while (pages != 0 && (resident[pages - 1] & 1) == 0) {
      --pages;
    }
    usedEnd_ = pages * kPage;
    Protect(PROT_NONE);
    const std::uint8_t* bytes = memory_.Physical(layout.base, usedEnd_);
    before_.assign(bytes, bytes + usedEnd_);
    std::vector<std::pair<std::size_t, std::size_t>> skips;
    for (const Ignored& range : ignored) {
      const std::size_t offset = reinterpret_cast<std::uintptr_t>(range.at) - layout.base;
      if (offset > usedEnd_ || range.length > usedEnd_ - offset) {
        std::abort();  // what every SMI writes lies in the part in use
      }
      skips.emplace_back(offset, offset + range.length);
    }
    std::sort(skips.begin(), skips.end());
    std::size_t at = 0;
    for (const auto& [from, to] : skips) {
      if (from > at) {
        compared_.emplace_back(at, from);
      }
      at = std::max(at, to);
    }
    if (usedEnd_ > at) {
      compared_.emplace_back(at, usedEnd_);
    }
  }

  ~SmramWatch() { Protect(PROT_READ | PROT_WRITE); }
  SmramWatch(const SmramWatch&) = delete;
  SmramWatch& operator=(const SmramWatch&) = delete;

  [[nodiscard]] bool Changed() const {
    const auto& layout = Layout();
    const std::uint8_t* bytes = memory_.Physical(layout.base, usedEnd_);
    return std::any_of(compared_.begin(), compared_.end(), [&](const auto& stretch) {
      return std::memcmp(bytes + stretch.first, before_.data() + stretch.first, stretch.second - stretch.first) != 0;
    });
  }

 private:
  static constexpr std::size_t kPage = 4096;

  static const sim::RegionLayout& Layout() { return sim::PhysicalMemory::Layout(sim::MemoryRegion::Smram); }

  void Protect(int protection) const {
    const auto& layout = Layout();
    if (usedEnd_ < layout.size) {
      mprotect(reinterpret_cast<void*>(layout.base + usedEnd_), layout.size - usedEnd_, protection);
    }
  }

  static std::vector<unsigned char> Residency(std::uint64_t address, std::size_t length) {
    std::vector<unsigned char> resident(length / kPage);
    if (!resident.empty() && mincore(reinterpret_cast<void*>(address), length, resident.data()) != 0) {
      std::abort();
    }
    return resident;
  }

  const sim::PhysicalMemory& memory_;
  std::size_t usedEnd_ = 0;
  std::vector<std::uint8_t> before_;
  std::vector<std::pair<std::size_t, std::size_t>> compared_;  // [from, to) offsets outside the ignored places
};

}  // namespace sim::testing
