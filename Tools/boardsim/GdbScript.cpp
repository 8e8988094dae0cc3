/*
 * Builds a gdb script that loads each placed EFI image's symbols at the address this boot gave
 * that copy, then writes the script out in one step through WriteFileAtomically. Host images are
 * skipped, and an image whose file does not parse as PE is left out without notice.
 */
#include "GdbScript.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "Board/Printf.h"
#include "Core/AtomicFile.h"
#include "Core/PeImage.h"
#include "Core/Platform.h"

namespace boardsim {

std::string GdbScript(sim::Platform& platform) {
  std::string script =
      "# Symbols of the PE images as this boot placed them. The placement is the same on every boot of the\n"
      "# same board, so source this before `run` and use hardware breakpoints (hbreak): the images' pages\n"
      "# are mapped only once the boot has placed them.\n"
      "directory " BOARDSIM_SOURCE_DIR "\n";
  for (const sim::LoadedImage* image : platform.Images().Loaded(true)) {
    if (image->format != sim::ImageFormat::Efi) {
      continue;  // host images: gdb follows the shared objects itself
    }
    std::ifstream in(image->file, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const sim::PeParse parsed = sim::ParsePeImage(bytes);
    if (!parsed.image) {
      continue;
    }
    // The symbols are linked at the image's preferred base; -o shifts them all to where it landed.
    script += sim::board::Printf("# %s, %s copy, at 0x%llx\n", image->name.c_str(),
                                 image->inSmram ? "SMRAM" : "boot-time", static_cast<unsigned long long>(image->begin));
    // The -o offset is the placed address minus the preferred base. An image linked at 0x10000000
    // and placed at 0x7F000000 gets -o 0x6F000000.
    script += sim::board::Printf("add-symbol-file \"%s\" -o 0x%llx\n", image->file.string().c_str(),
                                 static_cast<unsigned long long>(image->begin - parsed.image->preferredBase));
  }
  return script;
}

void WriteGdbScript(sim::Platform& platform, const std::filesystem::path& file) {
  sim::WriteFileAtomically(file, GdbScript(platform));
}

}  // namespace boardsim
