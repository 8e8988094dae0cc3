/*
 * Installs three small console services whose protocol structures share one block of simulated
 * boot-pool memory, so the installed interfaces have addresses inside simulated memory. Delay
 * receives no interface pointer and Prepare receives no pointer to this object, so both find the
 * instance through the current platform. Delay settles the text console and moves the virtual
 * clock forward.
 */
#include "ConsoleServices.h"

#include <stdexcept>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "TextConsole.h"

namespace sim {

ConsoleServices::ConsoleServices(Platform& platform) : platform_(platform) {
  block_ = static_cast<Block*>(platform.Memory().Allocate(MemoryRegion::BootPool, sizeof(Block), EfiBootServicesData));
  if (block_ == nullptr) {
    throw std::runtime_error("no pool for the console services");
  }
  // The key-wait flag starts cleared.
  block_->flag = {};
  block_->delay = {Unused, Delay};
  block_->prepare = {Prepare};
}

ConsoleServices& ConsoleServices::Install(Platform& platform, ConsoleServicesSwitches switches) {
  ConsoleServices& services = platform.Emplace<ConsoleServices>(platform);
  // A service that is switched off is skipped; a failed install throws.
  auto install = [&](bool wanted, const EFI_GUID& guid, void* interface) {
    EFI_HANDLE handle = nullptr;
    if (wanted && EFI_ERROR(platform.BootDatabase().Install(&handle, guid, interface, "platform"))) {
      throw std::runtime_error("cannot install a console service");
    }
  };
  install(switches.keyWaitFlag, gKeyWaitFlagProtocolGuid, &services.block_->flag);
  install(switches.delayService, gDelayServiceProtocolGuid, &services.block_->delay);
  install(switches.consolePrepare, gConsolePrepareProtocolGuid, &services.block_->prepare);
  return services;
}

EFI_STATUS EFIAPI ConsoleServices::Unused() { return EFI_UNSUPPORTED; }

void EFIAPI ConsoleServices::Delay(UINT32 Milliseconds) {
  Platform* platform = Platform::CurrentOrNull();
  ConsoleServices* services = platform != nullptr ? platform->Find<ConsoleServices>() : nullptr;
  if (services == nullptr) {
    return;
  }
  if (TextConsole* console = platform->Find<TextConsole>()) {
    console->Settle();
  }
  ++services->delays_;
  // Milliseconds is widened to 64 bits before scaling, since 4,294,967,295 ms times 1,000,000
  // would not fit in 32 bits.
  services->delayedNs_ += std::uint64_t{Milliseconds} * 1'000'000;
  platform->Clock().Advance(std::uint64_t{Milliseconds} * 1'000'000);
}

void EFIAPI ConsoleServices::Prepare(CONSOLE_PREPARE_PROTOCOL* This) {
  Platform* platform = Platform::CurrentOrNull();
  ConsoleServices* services = platform != nullptr ? platform->Find<ConsoleServices>() : nullptr;
  // Calls through any other structure are ignored and not counted.
  if (services != nullptr && This == &services->block_->prepare) {
    ++services->prepareCalls_;
  }
}

}  // namespace sim
