// A simulated notebook with SMM, the SMI controller, the notification services, the ICHn SMI dispatch
// protocol and the management transport (the super-I/O chip and its controller), on which
// SuperIoMgmtSmm is dispatched. Tests speak as the controller and read what the firmware sent back.
#pragma once

#include <Protocol/MgmtController.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "IchnSmiDispatch.h"
#include "ManagementTransport.h"
#include "SmmNotifyServices.h"

namespace mgmt_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFirmwareEid = 0x08;
inline constexpr std::uint8_t kControllerEid = 0x20;
inline constexpr std::uint8_t kFirmwareSmbus = 0x10;
inline constexpr std::uint16_t kMessageBase = 0x1234;
inline constexpr std::uint16_t kEventBase = 0x0A40;

struct Parts {
  bool notify = true;
  bool ichn = true;
  bool transport = true;
};

class MgmtTest : public ::testing::Test {
 protected:
  void TearDown() override {
    chip_.reset();
    platform_.reset();
  }

  // Returns the entry point's status.
  EFI_STATUS Boot(Parts parts = {}) {
    chip_.reset();
    platform_.reset();
    notify_ = nullptr;
    ichn_ = nullptr;
    transport_ = nullptr;
    sim::PlatformConfig config;
    config.imageDir = SIM_IMAGE_DIR;
    config.stateInMemory = true;
    platform_ = std::make_unique<sim::Platform>(config);
    smm_ = &sim::Smm::Install(*platform_);
    smi_ = &sim::SmiController::Install(*platform_);
    if (parts.notify) {
      notify_ = &sim::SmmNotifyServices::Install(*platform_);
    }
    if (parts.ichn) {
      ichn_ = &sim::IchnSmiDispatch::Install(*platform_);
    }
    if (parts.transport) {
      transport_ = &sim::ManagementTransport::Install(
          *platform_, {.messageBlockBase = kMessageBase, .eventBlockBase = kEventBase, .register42 = 0xFF},
          {.controllerEid = kControllerEid, .firmwareEid = kFirmwareEid, .firmwareSmbusAddress = kFirmwareSmbus});
    } else {
      // The chip alone, so that the start-up still finds its registers.
      chip_ = std::make_unique<sim::SuperIoChip>(
          platform_->Io(), sim::SuperIoConfig{.messageBlockBase = kMessageBase, .eventBlockBase = kEventBase}, [] {});
    }
    const auto results = platform_->Dispatch({"SuperIoMgmtSmm"});
    EXPECT_EQ(results.size(), 1u);
    for (const auto& registration : smm_->Registrations()) {
      return registration.status;
    }
    return EFI_LOAD_ERROR;
  }

  sim::SuperIoChip& Chip() { return transport_ != nullptr ? transport_->Chip() : *chip_; }
  sim::MgmtController& Controller() { return transport_->Controller(); }

  // The packet for the firmware: header, then `message` from the flags byte (frame byte 6) on.
  static Bytes ToFirmware(const Bytes& message, std::uint8_t destination = kFirmwareEid) {
    Bytes packet{0x01, destination, kControllerEid};
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
  }
  // What the firmware sent since the exchange had `since` entries, as packets.
  std::vector<Bytes> FirmwarePackets(std::size_t since = 0) const {
    std::vector<Bytes> packets;
    const auto& exchange = transport_->Controller().Exchange();
    for (std::size_t i = since; i < exchange.size(); ++i) {
      if (exchange[i].direction == sim::FrameDirection::FromFirmware) {
        packets.push_back(sim::mctp::DecodeSmbus(exchange[i].frame).packet);
      }
    }
    return packets;
  }
  // Sends `message` as the controller and returns what the firmware sent back.
  std::vector<Bytes> Exchange(const Bytes& message, std::uint8_t destination = kFirmwareEid) {
    const std::size_t before = Controller().Exchange().size();
    Controller().SendPacket(ToFirmware(message, destination));
    return FirmwarePackets(before);
  }

  // The driver's protocol, reached as SMM code.
  MGMT_CONTROLLER_PROTOCOL* Protocol() {
    const auto found = platform_->SmmDatabase().LocateProtocol(gMgmtControllerProtocolGuid);
    return found ? static_cast<MGMT_CONTROLLER_PROTOCOL*>(*found) : nullptr;
  }
  template <class Body>
  auto InSmm(Body body) {
    sim::SmmMode smm(*smm_);
    return body(Protocol());
  }

  std::unique_ptr<sim::Platform> platform_;
  sim::Smm* smm_ = nullptr;
  sim::SmiController* smi_ = nullptr;
  sim::SmmNotifyServices* notify_ = nullptr;
  sim::IchnSmiDispatch* ichn_ = nullptr;
  sim::ManagementTransport* transport_ = nullptr;
  std::unique_ptr<sim::SuperIoChip> chip_;
};

}  // namespace mgmt_test
