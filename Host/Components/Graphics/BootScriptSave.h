// BootScriptSave: the Framework boot-script save protocol (boot-services database). Drivers record the
// register writes that must be made again when the machine resumes from S3; Replay makes them, in order,
// the way the resume path does: I/O writes on the port bus, PCI configuration writes through mechanism #1
// (CF8/CFC), so bridges route them as they are programmed at that moment.
//
//   auto& script = sim::BootScriptSave::Install(platform);
//   script.Entries();                 // what drivers recorded
//   script.Replay(platform);          // after the machine lost its device state
//
// Write accepts the I/O, memory and PCI configuration write opcodes with widths of 8, 16 and 32 bits and
// up to kMaxCount values; anything else is EFI_UNSUPPORTED or EFI_INVALID_PARAMETER and records nothing.
#pragma once

#include <Protocol/BootScriptSave.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Platform;

struct BootScriptEntry {
  std::uint16_t table = 0;
  std::uint16_t opcode = 0;
  std::uint8_t width = 0;  // bytes
  std::uint64_t address = 0;
  std::vector<std::uint32_t> values;
  std::string image;  // the recording image, when known

  // "pci-write 01:00.0 +0x40 (32 bits) = 0x10471D0A", for reports.
  [[nodiscard]] std::string Describe() const;
};

struct BootScriptReplayStep {
  const BootScriptEntry* entry = nullptr;
  bool done = false;  // false: the entry could not be replayed (an opcode the resume path lacks)
};

class BootScriptSave {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr UINTN kMaxCount = 256;

  explicit BootScriptSave(Platform& platform);
  ~BootScriptSave();
  BootScriptSave(const BootScriptSave&) = delete;
  BootScriptSave& operator=(const BootScriptSave&) = delete;

  static BootScriptSave& Install(Platform& platform);

  EFI_STATUS Record(BootScriptEntry entry);
  [[nodiscard]] const std::vector<BootScriptEntry>& Entries() const { return entries_; }
  // Replays the S3 resume table against the platform's machine.
  std::vector<BootScriptReplayStep> Replay(Platform& platform) const;

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(entries_, handle_); }

  Platform& platform_;
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL protocol_{};
  std::vector<BootScriptEntry> entries_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
