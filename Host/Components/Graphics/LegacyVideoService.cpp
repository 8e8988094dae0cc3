/*
 * Places a board-supplied video ROM image in low memory and publishes an SMM protocol whose two
 * entry points forward register blocks to the live service through a file-level pointer. Run
 * checks the configured answers in order and copies the first match's output over the whole
 * register block; otherwise it writes only a failure code. The entry points reach the service only
 * after Publish has set that pointer.
 */
#include "LegacyVideoService.h"

#include <cstring>
#include <stdexcept>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

// Set by Publish and cleared by the destructor of the instance it names; while it is null, both
// entry points return without touching the registers.
LegacyVideoService* gService = nullptr;

void EFIAPI SystemFunction(VIDEO_REGISTERS* registers) {
  if (gService != nullptr && registers != nullptr) {
    gService->Run(true, *registers);
  }
}

void EFIAPI VideoFunction(VIDEO_REGISTERS* registers) {
  if (gService != nullptr && registers != nullptr) {
    gService->Run(false, *registers);
  }
}

}  // namespace

std::vector<VideoAnswer> DefaultVideoAnswers() {
  VideoAnswer memory{.system = false, .ax = 0x4F14, .bx = 0x0098, .out = {}};
  memory.out.EAX = 0x004F;
  memory.out.EBX = 0x0098;
  memory.out.EDI = 0x40000000;
  VideoAnswer panel{.system = true, .ax = 0xA006, .bx = std::nullopt, .out = {}};
  panel.out.EAX = 0x0006;
  panel.out.EBX = 0x0200;
  return {memory, panel};
}

LegacyVideoService::LegacyVideoService(Platform& platform, LegacyVideoConfig config)
    : platform_(platform), config_(std::move(config)) {
  if (config_.rom.size() > kRomCapacity) {
    throw std::invalid_argument("the legacy video ROM is larger than 128 KiB");
  }
  protocol_.SystemFunction = SystemFunction;
  protocol_.VideoFunction = VideoFunction;
}

LegacyVideoService::~LegacyVideoService() {
  if (handle_ != nullptr) {
    platform_.SmmDatabase().Uninstall(handle_, gLegacyVideoServiceProtocolGuid, &protocol_);
  }
  if (gService == this) {
    gService = nullptr;
  }
}

LegacyVideoService& LegacyVideoService::Install(Platform& platform, LegacyVideoConfig config) {
  auto& service = platform.Emplace<LegacyVideoService>(platform, std::move(config));
  // An empty image writes nothing to low memory, so a board may have a service without a ROM.
  if (!service.config_.rom.empty()) {
    std::uint8_t* target = platform.Memory().Physical(kRomAddress, service.config_.rom.size());
    if (target == nullptr) {
      throw std::runtime_error("low memory does not hold the legacy video ROM");
    }
    std::memcpy(target, service.config_.rom.data(), service.config_.rom.size());
  }
  if (service.config_.service && EFI_ERROR(service.Publish())) {
    throw std::runtime_error("cannot install the legacy video service");
  }
  return service;
}

EFI_STATUS LegacyVideoService::Publish() {
  if (handle_ != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  gService = this;
  return platform_.SmmDatabase().Install(&handle_, gLegacyVideoServiceProtocolGuid, &protocol_, "LegacyVideoService");
}

void LegacyVideoService::Run(bool system, VIDEO_REGISTERS& registers) {
  ++calls_;
  const auto ax = static_cast<std::uint16_t>(registers.EAX);
  const auto bx = static_cast<std::uint16_t>(registers.EBX);
  // The first answer in configuration order wins, so an answer with a specific BX must come before
  // a wildcard answer for the same AX.
  for (const VideoAnswer& answer : config_.answers) {
    if (answer.system == system && answer.ax == ax && (!answer.bx || *answer.bx == bx)) {
      registers = answer.out;
      return;
    }
  }
  // A system call keeps AL and the upper half and sets AH to 0x86; a video call keeps the upper 16
  // bits and sets AX to 0x014F, e.g. EAX 0x12344F14 becomes 0x1234014F.
  registers.EAX = system ? ((registers.EAX & ~0xFF00u) | 0x8600u) : ((registers.EAX & ~0xFFFFu) | 0x014Fu);
}

}  // namespace sim
