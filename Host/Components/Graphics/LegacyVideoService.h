// LegacyVideoService: the shadowed video BIOS of the boot display — its image at 0xC0000 in low memory and
// the SMM service that runs its functions. Answers come from the board: a function (AX, and BX when given)
// leaves the registers the board names; anything else fails as a video BIOS does (AX 0x014F for a video
// function, AH 0x86 for a system function).
//
//   sim::LegacyVideoService::Install(platform, config);   // ROM image placed, protocol in the SMM database
#pragma once

#include <Platform/LegacyVideoService.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

namespace sim {

class Platform;

struct VideoAnswer {
  bool system = false;  // first function (system BIOS) or second (video BIOS)
  std::uint16_t ax = 0;
  std::optional<std::uint16_t> bx;  // none: any BX
  VIDEO_REGISTERS out{};            // registers afterwards
};

struct LegacyVideoConfig {
  std::vector<std::uint8_t> rom;  // placed at 0xC0000 (at most 128 KiB); empty: none
  std::vector<VideoAnswer> answers;
  bool service = true;  // false: the ROM only, no service installed
};

// The default answers: video 0x4F14/0x0098 reports 1 GiB (EDI 0x40000000), system 0xA006 answers BX 0x0200.
std::vector<VideoAnswer> DefaultVideoAnswers();

class LegacyVideoService {
 public:
  static constexpr std::uint64_t kRomAddress = 0xC0000;
  static constexpr std::size_t kRomCapacity = 0x20000;

  LegacyVideoService(Platform& platform, LegacyVideoConfig config);
  ~LegacyVideoService();
  LegacyVideoService(const LegacyVideoService&) = delete;
  LegacyVideoService& operator=(const LegacyVideoService&) = delete;

  // Throws std::invalid_argument for a ROM larger than 128 KiB.
  static LegacyVideoService& Install(Platform& platform, LegacyVideoConfig config);

  // Installs the service when the board held it back at power on (a video BIOS that arrives late).
  EFI_STATUS Publish();
  void Run(bool system, VIDEO_REGISTERS& registers);
  [[nodiscard]] std::uint64_t Calls() const { return calls_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(handle_, calls_); }

  Platform& platform_;
  LegacyVideoConfig config_;
  LEGACY_VIDEO_SERVICE_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::uint64_t calls_ = 0;
};

}  // namespace sim
