/*
 * Calls a function through a pointer typed with kMaxEfiCallValues UINT64 parameters, copying the
 * caller's values into a zeroed array so every position past them is passed as 0.
 */
#include "Core/EfiCall.h"

#include <Uefi/UefiBaseType.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace sim {
namespace {

// Maps each pack index to UINT64, so the pack expands into a parameter list of that many integers.
template <std::size_t>
using Position = UINT64;

template <std::size_t... Index>
SIM_ANY_EFI_SIGNATURE std::uint64_t CallWithPositions(const void* function, const std::uint64_t* values,
                                                      std::index_sequence<Index...>) {
  using Function = UINT64(EFIAPI*)(Position<Index>...);
  return reinterpret_cast<Function>(const_cast<void*>(function))(values[Index]...);
}

}  // namespace

SIM_ANY_EFI_SIGNATURE std::uint64_t CallEfiFunction(const void* function, std::span<const std::uint64_t> values) {
  if (values.size() > kMaxEfiCallValues) {
    throw std::invalid_argument("too many values for one call");
  }
  std::array<std::uint64_t, kMaxEfiCallValues> positions{};
  std::copy(values.begin(), values.end(), positions.begin());
  return CallWithPositions(function, positions.data(), std::make_index_sequence<kMaxEfiCallValues>());
}

}  // namespace sim
