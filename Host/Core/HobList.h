// HobList: the HOB list an earlier boot phase would hand over, built in pool memory for the configuration
// table (under gEfiHobListGuid).
//
//   hobs.AddGuidHob(someGuid, bytes);               // GUID-extension HOB, data at offset 24
//   hobs.AddGuidPointerHob(guid, functionPointer);  // data = the 8-byte pointer value
//   void* list = hobs.Publish(allocate);            // PHIT HOB, the GUID HOBs, end HOB
//
// Each HOB length is a multiple of 8. Publishing again (after more HOBs were added) builds a new block
// and releases the previous one; the platform re-installs the configuration-table entry with the new
// address. The block itself belongs to the platform's memory and is not freed on destruction.
#pragma once

#include <Guid/HobList.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace sim {

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;

class HobList {
 public:
  using Allocator = std::function<void*(std::size_t size)>;
  using Deallocator = std::function<void(void* block)>;

  static constexpr std::size_t kMaxGuidHobData = 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE);

  HobList() = default;
  HobList(const HobList&) = delete;
  HobList& operator=(const HobList&) = delete;

  // False (and nothing added) when the data does not fit one HOB.
  bool AddGuidHob(const EFI_GUID& name, std::span<const std::uint8_t> data);
  bool AddGuidPointerHob(const EFI_GUID& name, const void* pointer);

  // The list as bytes, as if placed at `base` (the handoff HOB records where the list ends).
  [[nodiscard]] std::vector<std::uint8_t> Serialize(std::uint64_t base) const;

  // Copies the list into a fresh block and returns it (nullptr when allocation fails; the previous block
  // stays then). Without arguments the platform's boot pool is used.
  void* Publish(Allocator allocate, Deallocator release);
  void* Publish();
  [[nodiscard]] void* Address() const { return block_; }
  [[nodiscard]] std::size_t GuidHobCount() const { return hobs_.size(); }

  // The HOBs and the published block, for a platform snapshot (the block's bytes are simulated memory,
  // restored with it).
  struct State {
    std::vector<std::pair<EFI_GUID, std::vector<std::uint8_t>>> hobs;
    void* block = nullptr;
    Deallocator release;
  };
  [[nodiscard]] State CaptureState() const;
  void RestoreState(const State& state);

 private:
  struct GuidHob {
    EFI_GUID name;
    std::vector<std::uint8_t> data;
  };
  std::vector<GuidHob> hobs_;
  void* block_ = nullptr;
  Deallocator release_;
};

}  // namespace sim
