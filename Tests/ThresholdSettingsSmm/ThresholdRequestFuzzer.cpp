// libFuzzer target: request records and caller buffers sent through the SMI path (a write to APM_CNT,
// the request dispatcher, the get and set handlers), with the buffer addresses aimed at the caller's
// block, at its edges, into SMRAM, or left as the input gives them. After every request, SMRAM must be
// as it was, save for what an SMI changes by design (the save state and the dispatcher's copy of the
// request); the driver's own pool is served from the C heap, where the sanitizer watches it.
//
// Input: [selector] [36-byte record] [caller buffer bytes...]
//   selector bits 0-1: In1/In2 aim (0 caller buffer, 1 near the buffer's end, 2 SMRAM, 3 as given)
//   bit 2: set (8/19) rather than get (8/18); bit 3: keep the record's own code pair
//   bit 4: raise CapabilityRefreshEvent first; bit 5: flip the condition first
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ConditionQuery.h"
#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "FuzzPlatform.h"
#include "SettingStoreComponent.h"
#include "SmiRequestDispatcher.h"
#include "SmmNotifyServices.h"
#include "SmramWatch.h"
#include "ThresholdSettingsSmm.h"
#include "UnitLimitsProducer.h"

namespace {

// The driver keeps its pool for the life of SMRAM, partly behind the packed (unaligned) pointers of its
// limits copy where the leak checker cannot see them; the list keeps every block in sight.
struct PoolBlock {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};
std::vector<PoolBlock>& PoolBlocks() {
  static std::vector<PoolBlock> blocks;
  return blocks;
}

EFI_STATUS EFIAPI HeapAllocatePool(EFI_MEMORY_TYPE, UINTN Size, void** Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::size_t size = Size == 0 ? 1 : Size;
  PoolBlocks().push_back({std::make_unique<std::uint8_t[]>(size), size});
  *Buffer = PoolBlocks().back().bytes.get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeapFreePool(void* Buffer) {
  std::erase_if(PoolBlocks(), [Buffer](const PoolBlock& block) { return block.bytes.get() == Buffer; });
  return EFI_SUCCESS;
}

// The platform cannot see the driver's pool on the C heap: its blocks as the set-up left them.
struct SavedPool {
  std::vector<std::pair<std::uint8_t*, std::vector<std::uint8_t>>> blocks;

  static SavedPool Take() {
    SavedPool saved;
    for (const PoolBlock& block : PoolBlocks()) {
      saved.blocks.emplace_back(block.bytes.get(),
                                std::vector<std::uint8_t>(block.bytes.get(), block.bytes.get() + block.size));
    }
    return saved;
  }
  // Blocks allocated since go; the set-up's blocks still held get their bytes back.
  void Restore() const {
    std::erase_if(PoolBlocks(), [&](const PoolBlock& block) {
      const auto kept = std::find_if(blocks.begin(), blocks.end(),
                                     [&](const auto& saved) { return saved.first == block.bytes.get(); });
      if (kept == blocks.end()) {
        return true;
      }
      std::memcpy(block.bytes.get(), kept->second.data(), kept->second.size());
      return false;
    });
  }
};

struct FuzzPlatform : sim::testing::FuzzPlatform {
  sim::Smm* smm = nullptr;
  sim::SmiRequestDispatcher* dispatcher = nullptr;
  EFI_SMM_SYSTEM_TABLE smst{};
  std::optional<sim::testing::SmramWatch> smram;
  std::uint8_t* smramBlock = nullptr;  // a live SMRAM block for requests to aim at
  SavedPool pool;

  FuzzPlatform() {
    smm = &sim::Smm::Install(*platform);
    sim::SmiController::Install(*platform);
    sim::SettingStoreComponent::Install(*platform);
    sim::SmmNotifyServices& notify = sim::SmmNotifyServices::Install(*platform);
    dispatcher = &sim::SmiRequestDispatcher::Install(*platform);
    sim::UnitLimitsProducer::Install(
        *platform, {.lowMin = 30,
                    .highMax = 200,
                    .minGap = 40,
                    .auxMin = 1,
                    .auxMax = 8,
                    .units = {{.capabilityMask = 0x5F, .kind = 0}, {.capabilityMask = 0x8000001F, .kind = 3}}});
    sim::ConditionQuery::Install(*platform, {});

    // What SmmDriverLibInitialize leaves behind in the SMRAM run.
    smst = *smm->SystemTable();
    smst.SmmAllocatePool = HeapAllocatePool;
    smst.SmmFreePool = HeapFreePool;
    gST = platform->SystemTable();
    gBS = platform->BootServices();
    gRT = platform->RuntimeServices();
    gSmst = &smst;
    SmmRuntimeInterface = smm->RuntimeProtocol();
    SmmNotifyInterface = notify.Interface();
    if (EFI_ERROR(ThresholdSettingsSmmSetup())) {
      std::abort();
    }
    smramBlock = static_cast<std::uint8_t*>(smm->AllocatePool(64));
    const std::uint32_t length = 32;
    std::memcpy(smramBlock, &length, 4);
    // Every SMI writes the save state and the dispatcher's record of the request by design.
    smram.emplace(platform->Memory(), std::vector<sim::testing::SmramWatch::Ignored>{
                                          {&smm->SaveState(), sizeof(EFI_SMI_CPU_SAVE_STATE)},
                                          {dispatcher->SmramRecord(), sizeof(SMI_REQUEST_RECORD)}});
    Seal();
    pool = SavedPool::Take();
  }

  // Every input starts from the set-up: settings, condition, the driver's pool.
  void Restore() override {
    sim::testing::FuzzPlatform::Restore();
    pool.Restore();
  }

  ~FuzzPlatform() { platform.reset(); }
};

std::uint32_t Address(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzPlatform fuzz;
  if (size < 1 + sizeof(SMI_REQUEST_RECORD)) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  const auto restore = fuzz.RestoreAtEnd();
  sim::PhysicalMemory& memory = fuzz.platform->Memory();

  auto* record = static_cast<std::uint8_t*>(
      memory.Allocate(sim::MemoryRegion::BootPool, sizeof(SMI_REQUEST_RECORD), EfiBootServicesData));
  std::memcpy(record, data + 1, sizeof(SMI_REQUEST_RECORD));
  const std::size_t bufferSize = size - 1 - sizeof(SMI_REQUEST_RECORD);
  std::uint8_t* buffer = nullptr;
  if (bufferSize != 0) {
    buffer = static_cast<std::uint8_t*>(memory.Allocate(sim::MemoryRegion::BootPool, bufferSize, EfiBootServicesData));
    std::memcpy(buffer, data + 1 + sizeof(SMI_REQUEST_RECORD), bufferSize);
  }

  if ((selector & 0x08) == 0) {
    const std::uint16_t requestClass = 8;
    const std::uint16_t select = (selector & 0x04) != 0 ? 19 : 18;
    std::memcpy(record, &requestClass, 2);
    std::memcpy(record + 2, &select, 2);
  }
  std::uint32_t target = 0;
  switch (selector & 0x03) {
    case 0:
      target = Address(buffer);
      break;
    case 1:
      target = buffer != nullptr ? Address(buffer + bufferSize - (record[6] % (bufferSize + 1))) : 0;
      break;
    case 2:
      target = Address(fuzz.smramBlock) + (record[7] % 64);
      break;
    default:
      std::memcpy(&target, record + ((selector & 0x04) != 0 ? 12 : 8), 4);
      break;
  }
  std::memcpy(record + ((selector & 0x04) != 0 ? 12 : 8), &target, 4);

  if ((selector & 0x20) != 0) {
    sim::ConditionQuery& condition = *sim::ConditionQuery::Current();
    condition.SetCondition(!condition.Config().condition);
  }
  if ((selector & 0x10) != 0) {
    sim::RaiseCapabilityRefresh();
  }
  sim::SmiRequestDispatcher::Send(*fuzz.platform, Address(record));

  if (fuzz.smram->Changed()) {
    std::abort();  // a request changed SMRAM
  }
  return 0;
}
