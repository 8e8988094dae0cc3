/*
 * Builds a HOB list from GUID-extension HOBs kept as name and data. Serialize lays out a 56-byte
 * handoff HOB, then each GUID HOB padded to a multiple of 8, then an end HOB. Publish copies that
 * image into a block from the given allocator and replaces the earlier block. CaptureState and
 * RestoreState move the HOBs and the block pointer, but not the block's bytes.
 */
#include "Core/HobList.h"

#include <cstring>

#include "Core/Memory.h"
#include "Core/Platform.h"

namespace sim {
namespace {

#pragma pack(push, 1)
struct HandoffHob {
  EFI_HOB_GENERIC_HEADER header;
  UINT32 version;
  UINT32 bootMode;
  UINT64 memoryTop;
  UINT64 memoryBottom;
  UINT64 freeMemoryTop;
  UINT64 freeMemoryBottom;
  UINT64 endOfHobList;
};
#pragma pack(pop)
static_assert(sizeof(HandoffHob) == 56);

constexpr UINT32 kHandoffVersion = 9;

// Rounds up to a multiple of 8: 10 gives 16 and 16 stays 16.
std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

template <class T>
void Append(std::vector<std::uint8_t>& out, const T& value) {
  // Copies the raw bytes of a packed struct, so its layout is the layout in the list.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

bool HobList::AddGuidHob(const EFI_GUID& name, std::span<const std::uint8_t> data) {
  // Keeping the data under kMaxGuidHobData keeps the padded HOB length within the 16-bit length
  // field.
  if (data.size() > kMaxGuidHobData) {
    return false;
  }
  hobs_.push_back(GuidHob{name, std::vector<std::uint8_t>(data.begin(), data.end())});
  return true;
}

bool HobList::AddGuidPointerHob(const EFI_GUID& name, const void* pointer) {
  // Stores the pointer as its 8-byte integer value, in host byte order.
  const auto value = reinterpret_cast<std::uint64_t>(pointer);
  return AddGuidHob(name, std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof(value)));
}

std::vector<std::uint8_t> HobList::Serialize(std::uint64_t base) const {
  // Example: one HOB with 10 data bytes takes a 24-byte header plus 16 bytes, so guidBytes is 40,
  // endOfHobList is base + 96, and the list is 104 bytes with the 8-byte end HOB.
  std::size_t guidBytes = 0;
  for (const GuidHob& hob : hobs_) {
    guidBytes += sizeof(EFI_HOB_GUID_TYPE) + Align8(hob.data.size());
  }
  std::vector<std::uint8_t> out;
  out.reserve(sizeof(HandoffHob) + guidBytes + sizeof(EFI_HOB_GENERIC_HEADER));

  HandoffHob handoff{};
  handoff.header = {EFI_HOB_TYPE_HANDOFF, sizeof(HandoffHob), 0};
  handoff.version = kHandoffVersion;
  // Points at the end HOB, the first byte after the handoff and GUID HOBs.
  handoff.endOfHobList = base + sizeof(HandoffHob) + guidBytes;
  Append(out, handoff);

  for (const GuidHob& hob : hobs_) {
    EFI_HOB_GUID_TYPE header{};
    header.Header = {EFI_HOB_TYPE_GUID_EXTENSION,
                     static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + Align8(hob.data.size())), 0};
    header.Name = hob.name;
    Append(out, header);
    out.insert(out.end(), hob.data.begin(), hob.data.end());
    // Pads with zeros up to the length written in the header.
    out.resize(out.size() + Align8(hob.data.size()) - hob.data.size(), 0);
  }
  Append(out, EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0});
  return out;
}

void* HobList::Publish(Allocator allocate, Deallocator release) {
  // The size does not depend on the base. A first pass at 0 sizes the block, and a second pass at
  // the block's address writes the absolute end pointer.
  const std::size_t size = Serialize(0).size();
  void* block = allocate ? allocate(size) : nullptr;
  if (block == nullptr) {
    return nullptr;
  }
  const std::vector<std::uint8_t> bytes = Serialize(reinterpret_cast<std::uint64_t>(block));
  std::memcpy(block, bytes.data(), bytes.size());
  // The old block is released only after the new one is filled, using the deallocator that came
  // with it.
  if (block_ != nullptr && release_) {
    release_(block_);
  }
  block_ = block;
  release_ = std::move(release);
  return block_;
}

void* HobList::Publish() {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return nullptr;
  }
  PhysicalMemory& memory = platform->Memory();
  return Publish(
      [&memory](std::size_t size) { return memory.Allocate(MemoryRegion::BootPool, size, EfiBootServicesData); },
      [&memory](void* block) { memory.Free(block); });
}

HobList::State HobList::CaptureState() const {
  State state{{}, block_, release_};
  for (const GuidHob& hob : hobs_) {
    state.hobs.emplace_back(hob.name, hob.data);
  }
  return state;
}

void HobList::RestoreState(const State& state) {
  hobs_.clear();
  for (const auto& [name, data] : state.hobs) {
    hobs_.push_back({name, data});
  }
  block_ = state.block;
  release_ = state.release;
}

}  // namespace sim
