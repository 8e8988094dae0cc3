// The default board's machine (its embedded controller, LPC bridge, factory service and proxy) with
// FactoryStateSmm and EcServiceSmm dispatched; tests call the service as SMM code, as a boot-time caller,
// through the proxy, through EC requests and through the hook registry, and look at the device.
#pragma once

#include <Guid/EventGroup.h>
#include <Platform/EcHookRegistry.h>
#include <Platform/EcRequest.h>
#include <Protocol/EcService.h>
#include <Protocol/FactoryState.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "Board/Board.h"
#include "Board/BoardMachine.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "EcHookRegistry.h"
#include "EcRequestSender.h"
#include "Machine/EmbeddedController/EmbeddedController.h"
#include "Machine/Pci/LpcBridge.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "SmmNotifyServices.h"
#include "TempDirectory.h"

namespace ec_test {

using Bytes = std::vector<std::uint8_t>;

class EcServiceFixture {
 protected:
  // Powers the default board on (without dispatching its images); `edit` may change the board first.
  void PowerOn(const std::function<void(sim::board::Board&)>& edit = {}) {
    machine_.reset();
    sim::board::Board board = sim::board::DefaultBoard();
    board.images.clear();
    if (edit) {
      edit(board);
    }
    sim::board::MachineOptions options;
    options.stateDir = dir_.Path();
    options.imageDir = SIM_IMAGE_DIR;
    machine_.emplace(std::move(board), options);
    ec_ = &Platform().Get<sim::EmbeddedController>();
  }

  // Dispatches the factory service (with flag 13 set first when asked) and then the EC service.
  void Start(bool flag13 = false) {
    auto results = Platform().Dispatch({"FactoryStateSmm"});
    ASSERT_EQ(results.at(0).status, EFI_SUCCESS) << results[0].error;
    if (flag13) {
      auto* factory = static_cast<FACTORY_STATE_PROTOCOL*>(
          Platform().SmmDatabase().LocateProtocol(gFactoryStateSmmProtocolGuid).value_or(nullptr));
      ASSERT_NE(factory, nullptr);
      sim::SmmMode smm(sim::Smm::Current());
      ASSERT_EQ(factory->SetFlags(13u, 0u), EFI_SUCCESS);
    }
    results = Platform().Dispatch({"EcServiceSmm"});
    ASSERT_EQ(results.at(0).status, EFI_SUCCESS) << results[0].error;
    smm_ = static_cast<EC_SERVICE_PROTOCOL*>(
        Platform().SmmDatabase().LocateProtocol(gEcServiceProtocolGuid).value_or(nullptr));
    boot_ = static_cast<EC_SERVICE_PROTOCOL*>(
        Platform().BootDatabase().LocateProtocol(gEcServiceProtocolGuid).value_or(nullptr));
    ASSERT_NE(smm_, nullptr);
    ASSERT_NE(boot_, nullptr);
    ASSERT_NE(smm_, boot_);
  }

  sim::Platform& Platform() { return machine_->Platform(); }
  void ReadyToBoot() {
    sim::SmmMode smm(sim::Smm::Current());
    sim::SmmNotifyServices::Current()->Raise(gEfiEventReadyToBootGuid);
  }

  // Runs `call` as SMM code would (inside SMM).
  template <class Call>
  auto InSmm(Call call) {
    sim::SmmMode smm(sim::Smm::Current());
    return call();
  }

  std::uint8_t Offset(std::size_t offset) const {
    return ec_->MailboxRegister(static_cast<std::uint8_t>(sim::EmbeddedController::kFirstOffsetIndex + offset));
  }
  sim::LpcBridge& Lpc() {
    return static_cast<sim::LpcBridge&>(*Platform().Get<sim::PciConfigSpace>().Find(sim::LpcBridge::kLocation));
  }
  // Bus accesses so far to the responders whose name starts with `prefix`.
  std::uint64_t Accesses(std::string_view prefix) {
    std::uint64_t count = 0;
    for (const auto& [name, counters] : Platform().Io().Counters()) {
      if (name.starts_with(prefix)) {
        count += counters.reads + counters.writes;
      }
    }
    return count;
  }
  std::uint64_t PciAccesses() { return Accesses("pci"); }

  sim::testing::TempDirectory dir_;
  std::optional<sim::board::BoardMachine> machine_;
  sim::EmbeddedController* ec_ = nullptr;
  EC_SERVICE_PROTOCOL* smm_ = nullptr;
  EC_SERVICE_PROTOCOL* boot_ = nullptr;
};

}  // namespace ec_test
