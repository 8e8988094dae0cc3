// Calls an EFIAPI function whose argument list is known only at run time: every integer and pointer
// argument takes one 8-byte position in this calling convention, fixed and variable arguments alike, and
// a callee reads only the positions it takes.
//
//   sim::CallEfiFunction(member, {reinterpret_cast<std::uint64_t>(&result), 13, 12, 0});
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The call site does not know the callee's declared type, so the sanitizer's function-type check, which
// would compare the two, is off for such calls (and for forwarders that take any argument list).
#if defined(__clang__)
#define SIM_ANY_EFI_SIGNATURE __attribute__((no_sanitize("function")))
#else
#define SIM_ANY_EFI_SIGNATURE
#endif

namespace sim {

inline constexpr std::size_t kMaxEfiCallValues = 72;

// Positions past `values` are 0; more than kMaxEfiCallValues values throw std::invalid_argument.
std::uint64_t CallEfiFunction(const void* function, std::span<const std::uint64_t> values);

}  // namespace sim
