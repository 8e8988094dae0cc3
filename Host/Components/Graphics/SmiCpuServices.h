// SmiCpuServices: the SMI value source and the SMI CPU finder in the SMM protocol database. The value is
// the byte last written to APM_CNT with APM_STS above it; the buffer receives both. The notebook has one
// processor, so the finder always names processor 0 (its save state is the one the SMI filled).
#pragma once

#include <Platform/SmiCpu.h>

#include <tuple>

namespace sim {

class Platform;

class SmiCpuServices {
 public:
  explicit SmiCpuServices(Platform& platform);
  ~SmiCpuServices();
  SmiCpuServices(const SmiCpuServices&) = delete;
  SmiCpuServices& operator=(const SmiCpuServices&) = delete;

  static SmiCpuServices& Install(Platform& platform);

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(finder_, handle_); }

  Platform& platform_;
  SMI_VALUE_SOURCE_PROTOCOL source_{};
  SMI_CPU_FINDER_PROTOCOL* finder_ = nullptr;  // in SMRAM: drivers read its CpuIndex
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
