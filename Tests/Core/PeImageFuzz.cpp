// Fuzz target for the PE32+ loader: any file is parsed, and one that passes is placed and relocated into
// a buffer of exactly its image size. The sanitizers catch any access outside the file or the buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  const sim::PeParse parsed = sim::ParsePeImage(file);
  if (!parsed.image) {
    if (parsed.error.empty()) {
      __builtin_trap();  // a refusal always says why
    }
    return 0;
  }
  std::vector<std::uint8_t> memory(parsed.image->sizeOfImage);
  sim::PlacePeImage(*parsed.image, file, memory, 0x40000000 + (size & 0xFFF000));
  return 0;
}
