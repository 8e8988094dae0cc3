/*
 * Wires the embedded controller model onto a platform: it joins the port bus, reads and advances
 * the platform's virtual clock, and asks the PCI topology on each mailbox cycle whether the port
 * is decoded. Unless the platform keeps state in memory, the 256-byte space kept in the state
 * directory is loaded and every change is written back to that file atomically. ReadEcSpace reads
 * the same file without building a machine.
 */
#include "EcDevice.h"

#include <string_view>

#include "Core/AtomicFile.h"
#include "Core/Platform.h"
#include "Machine/Pci/LpcBridge.h"
#include "Machine/Pci/PciConfigSpace.h"

namespace sim {

std::optional<std::array<std::uint8_t, 256>> ReadEcSpace(const std::filesystem::path& stateDir) {
  const FileRead read = ReadRegularFile(stateDir / kEcSpaceFile, 256);
  std::array<std::uint8_t, 256> space{};
  // Any read status other than Read, or content that is not exactly 256 bytes, yields nullopt and
  // leaves the board's own space in use.
  if (read.status != ReadStatus::Read || read.content.size() != space.size()) {
    return std::nullopt;
  }
  std::copy(read.content.begin(), read.content.end(), space.begin());
  return space;
}

EmbeddedController& AttachEmbeddedController(Platform& platform, const EmbeddedControllerConfig& config) {
  auto& ec = platform.Emplace<EmbeddedController>(config);
  ec.Attach(platform.Io());
  VirtualClock& clock = platform.Clock();
  // Both lambdas hold the platform's clock by reference, so they are valid only while that clock
  // lives.
  ec.SetClock([&clock] { return clock.Now(); }, [&clock](std::uint64_t ns) { clock.Advance(ns); });
  if (auto* pci = platform.Find<PciConfigSpace>()) {
    ec.SetMailboxDecode([pci](std::uint16_t port) {
      // Asked on every mailbox cycle: whatever function answers at the bridge's place decides.
      const PciFunction* lpc = pci->Route(0, LpcBridge::kLocation.device, 0);
      return lpc != nullptr && lpc->Decodes(port);
    });
  } else {
    // Without a PCI topology no port is ever decoded, so the mailbox stays unreachable.
    ec.SetMailboxDecode([](std::uint16_t) { return false; });
  }
  if (!platform.Config().stateInMemory) {
    const std::filesystem::path stateDir = platform.Config().stateDir;
    if (const auto kept = ReadEcSpace(stateDir)) {
      ec.LoadSpace(*kept);
    }
    // The state directory is copied into the writer, so later changes to the platform's config do
    // not move the file.
    ec.SetSpaceWriter([stateDir](const std::array<std::uint8_t, 256>& space) {
      WriteFileAtomically(stateDir / kEcSpaceFile,
                          std::string_view(reinterpret_cast<const char*>(space.data()), space.size()));
    });
  }
  return ec;
}

}  // namespace sim
