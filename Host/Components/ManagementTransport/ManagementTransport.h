// ManagementTransport: the platform's path to the super-I/O chip's management controller, and the owner
// of both. Install puts the chip on the I/O bus (its SMI goes to the SMI controller as a serial-IRQ
// SMI), makes the controller, and publishes the transport protocol in the SMM database.
//
//   auto& transport = sim::ManagementTransport::Install(platform, chipConfig, endpoints);
//   transport.Controller().RunDiscovery();        // the controller talks; the firmware answers in SMIs
//   transport.Chip();                              // the device, for reports
//
// Items: 1438 the firmware's endpoint id, 1439 the firmware's SMBus source byte (address << 1 | 1),
// 1442 the controller's endpoint id. Transfers carry MCTP packets; the transport wraps what the firmware
// sends in an SMBus frame with its PEC, and unwraps what the controller sends, dropping a frame whose
// SMBus framing is wrong (as the firmware's SMBus receiver would) or that does not fit the receive room.
#pragma once

#include <Platform/ManagementTransport.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>

#include "Machine/SnapshotFields.h"
#include "Machine/SuperIo/MgmtController.h"
#include "Machine/SuperIo/SuperIoChip.h"

namespace sim {

class Platform;

struct TransportCounters {
  std::uint64_t itemsRead = 0;
  std::uint64_t received = 0;  // packets handed to the firmware
  std::uint64_t dropped = 0;   // frames the receive refused
  std::uint64_t sent = 0;      // packets the firmware sent
};

class ManagementTransport {
 public:
  // Throws std::invalid_argument when the chip's ports cannot be claimed.
  ManagementTransport(Platform& platform, const SuperIoConfig& chip, const MgmtEndpointConfig& endpoints);
  ~ManagementTransport();
  ManagementTransport(const ManagementTransport&) = delete;
  ManagementTransport& operator=(const ManagementTransport&) = delete;

  static ManagementTransport& Install(Platform& platform, const SuperIoConfig& chip,
                                      const MgmtEndpointConfig& endpoints);
  static ManagementTransport* Current();

  MANAGEMENT_TRANSPORT_PROTOCOL* Interface() { return &interface_; }
  SuperIoChip& Chip() { return *chip_; }
  MgmtController& Controller() { return controller_; }
  [[nodiscard]] const TransportCounters& Counters() const { return counters_; }

  // The protocol's members.
  EFI_STATUS ReadItem(const MANAGEMENT_TRANSPORT_REQUEST& request, UINT8* value);
  EFI_STATUS Transfer(const MANAGEMENT_TRANSPORT_REQUEST& request, UINT8* buffer, UINTN* length);

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() {
    return std::tuple_cat(std::tie(interface_), FieldSnapshot::Fields(controller_), std::tie(counters_));
  }

  EFI_STATUS Receive(UINT8* buffer, UINTN* length);
  EFI_STATUS Send(const UINT8* buffer, UINTN length);

  Platform& platform_;
  MANAGEMENT_TRANSPORT_PROTOCOL interface_{};
  MgmtController controller_;
  std::unique_ptr<SuperIoChip> chip_;
  TransportCounters counters_;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
