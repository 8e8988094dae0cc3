// The embedded controller on a platform: the device model (Machine/EmbeddedController) attached to the
// port bus, on the platform's clock, behind the LPC bridge's decode ranges, with its address space kept in
// the state directory.
//
//   sim::EmbeddedController& ec = sim::AttachEmbeddedController(platform, config);   // after the PCI topology
//
// The space lives in <state>/ec-space.bin (256 bytes, rewritten crash-safely at every change); a file of
// another size is not ours to trust and the board's space is used (and written back at the first change).
// Without an LPC bridge at 00:1f.0 nothing decodes the mailbox.
#pragma once

#include <filesystem>

#include "Machine/EmbeddedController/EmbeddedController.h"

namespace sim {

class Platform;

inline constexpr const char* kEcSpaceFile = "ec-space.bin";

EmbeddedController& AttachEmbeddedController(Platform& platform, const EmbeddedControllerConfig& config);

// The kept space of a state directory, without a machine; nullopt when there is none (or not 256 bytes).
std::optional<std::array<std::uint8_t, 256>> ReadEcSpace(const std::filesystem::path& stateDir);

}  // namespace sim
