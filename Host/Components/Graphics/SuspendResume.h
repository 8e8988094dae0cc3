// SuspendResume: the machine through S3 and back. Suspend-to-RAM keeps memory and loses device state:
// every device on the I/O bus goes back to its power-on registers, and the PCI bridges lose the bus numbers
// the firmware gave them (a cold bridge routes nothing). Resume then replays the S3 boot script the
// drivers recorded, which is all that brings the lost configuration back.
//
//   sim::S3Report report = sim::SuspendAndResume(platform, pci);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Platform;
class PciConfigSpace;

struct S3Report {
  std::vector<std::string> script;  // the entries replayed, described
  std::size_t replayed = 0;
  std::size_t skipped = 0;  // entries the resume path cannot make
  std::size_t bridgesCleared = 0;
};

// Throws std::logic_error without a boot-script save component.
S3Report SuspendAndResume(Platform& platform, PciConfigSpace& pci);

}  // namespace sim
