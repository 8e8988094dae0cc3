/*
 * Bridges the firmware-facing management transport protocol to the simulated management controller
 * and super-I/O chip. The constructor builds the controller and the chip, feeds the controller's
 * message-waiting flag to the chip, and routes the chip's interrupt into a serial-IRQ SMI. It also
 * points the protocol table at two thunks, which reach the single live instance through a
 * file-scope pointer. ReadItem answers identity items from the endpoint configuration. Transfer
 * moves MCTP packets, unwrapping SMBus frames on receive and wrapping them on send, while counters
 * tally reads, deliveries, drops and sends.
 */
#include "ManagementTransport.h"

#include <cstring>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"

namespace sim {
namespace {

// The live transport; the C-callable thunks reach the object through it, and its being non-null is
// what makes a second construction throw.
ManagementTransport* gCurrent = nullptr;

// A call whose This is not the current instance's table gets EFI_INVALID_PARAMETER instead of
// reaching another object.
EFI_STATUS EFIAPI ReadItemThunk(MANAGEMENT_TRANSPORT_PROTOCOL* This, MANAGEMENT_TRANSPORT_REQUEST request,
                                UINT8* value) {
  if (gCurrent == nullptr || This != gCurrent->Interface()) {
    return EFI_INVALID_PARAMETER;
  }
  return gCurrent->ReadItem(request, value);
}

EFI_STATUS EFIAPI TransferThunk(MANAGEMENT_TRANSPORT_PROTOCOL* This, MANAGEMENT_TRANSPORT_REQUEST request,
                                UINT8* buffer, UINTN* length) {
  if (gCurrent == nullptr || This != gCurrent->Interface()) {
    return EFI_INVALID_PARAMETER;
  }
  return gCurrent->Transfer(request, buffer, length);
}

}  // namespace

ManagementTransport::ManagementTransport(Platform& platform, const SuperIoConfig& chip,
                                         const MgmtEndpointConfig& endpoints)
    : platform_(platform), controller_(endpoints, [this](bool waiting) {
        if (chip_) {
          chip_->SetMessageWaiting(waiting);
        }
      }) {
  // Checked before the chip exists, so a refused second transport claims no chip ports.
  if (gCurrent != nullptr) {
    throw std::logic_error("a management transport already exists");
  }
  chip_ = std::make_unique<SuperIoChip>(platform.Io(), chip, [&platform] {
    if (SmiController* smi = SmiController::Find(platform)) {
      smi->Raise({.source = SmiSource::SerialIrq});
    }
  });
  interface_.ReadItem = ReadItemThunk;
  interface_.Transfer = TransferThunk;
  // Published only after everything that can throw has succeeded, so a failed construction leaves
  // no current transport.
  gCurrent = this;
}

ManagementTransport::~ManagementTransport() {
  if (handle_ != nullptr) {
    platform_.SmmDatabase().Uninstall(handle_, gManagementTransportProtocolGuid, &interface_);
  }
  // The chip is released explicitly while this object is still the current transport, before
  // gCurrent is cleared.
  chip_.reset();
  gCurrent = nullptr;
}

ManagementTransport& ManagementTransport::Install(Platform& platform, const SuperIoConfig& chip,
                                                  const MgmtEndpointConfig& endpoints) {
  auto& transport = platform.Emplace<ManagementTransport>(platform, chip, endpoints);
  if (EFI_ERROR(platform.SmmDatabase().Install(&transport.handle_, gManagementTransportProtocolGuid,
                                               &transport.interface_, "ManagementTransport"))) {
    throw std::runtime_error("cannot install the management transport");
  }
  return transport;
}

ManagementTransport* ManagementTransport::Current() { return gCurrent; }

EFI_STATUS ManagementTransport::ReadItem(const MANAGEMENT_TRANSPORT_REQUEST& request, UINT8* value) {
  if (value == nullptr || request.Kind != MGMT_TRANSPORT_KIND_ITEM || request.SubCode != MGMT_TRANSPORT_ITEM_READ) {
    return EFI_INVALID_PARAMETER;
  }
  const MgmtEndpointConfig& config = controller_.Config();
  switch (request.Number) {
    case MGMT_ITEM_OWN_EID:
      *value = config.firmwareEid;
      break;
    // The SMBus source byte is the 7-bit address shifted left with the low bit set, so address
    // 0x10 gives 0x21.
    case MGMT_ITEM_OWN_SMBUS_ADDRESS:
      *value = static_cast<UINT8>(config.firmwareSmbusAddress << 1 | 1);
      break;
    case MGMT_ITEM_CONTROLLER_EID:
      *value = config.controllerEid;
      break;
    default:
      return EFI_NOT_FOUND;
  }
  ++counters_.itemsRead;
  return EFI_SUCCESS;
}

EFI_STATUS ManagementTransport::Transfer(const MANAGEMENT_TRANSPORT_REQUEST& request, UINT8* buffer, UINTN* length) {
  if (buffer == nullptr || length == nullptr || request.Kind != MGMT_TRANSPORT_KIND_TRANSFER) {
    return EFI_INVALID_PARAMETER;
  }
  switch (request.SubCode) {
    case MGMT_TRANSPORT_RECEIVE:
      return Receive(buffer, length);
    case MGMT_TRANSPORT_SEND:
      return Send(buffer, *length);
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS ManagementTransport::Receive(UINT8* buffer, UINTN* length) {
  // On entry *length is the caller's room; it is zeroed first so every failure except
  // EFI_BUFFER_TOO_SMALL reports no bytes.
  const UINTN room = *length;
  *length = 0;
  std::size_t entry = 0;
  // Taking the message removes it from the controller's queue, so every drop below consumes it;
  // entry names it for the controller's notes.
  const mctp::Bytes frame = controller_.TakeMessage(&entry);
  if (frame.empty()) {
    return EFI_NOT_READY;
  }
  const mctp::SmbusFrame smbus = mctp::DecodeSmbus(frame);
  EFI_STATUS status = EFI_SUCCESS;
  if (!smbus.errors.empty()) {
    controller_.Note(entry, "dropped by the firmware's SMBus receiver: " + smbus.errors.front());
    // Only the first framing error decides: a packet error code failure is EFI_CRC_ERROR, any
    // other is EFI_PROTOCOL_ERROR.
    status = smbus.errors.front().starts_with("packet error code") ? EFI_CRC_ERROR : EFI_PROTOCOL_ERROR;
  } else if (smbus.destination != controller_.Config().firmwareSmbusAddress) {
    controller_.Note(entry, "not addressed to the firmware: dropped");
    status = EFI_NOT_FOUND;
  } else if (smbus.packet.size() > room) {
    controller_.Note(entry, "dropped: " + std::to_string(smbus.packet.size()) +
                                " packet bytes, the receive has room for " + std::to_string(room));
    *length = smbus.packet.size();
    status = EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(status)) {
    ++counters_.dropped;
    return status;
  }
  std::memcpy(buffer, smbus.packet.data(), smbus.packet.size());
  *length = smbus.packet.size();
  ++counters_.received;
  return EFI_SUCCESS;
}

EFI_STATUS ManagementTransport::Send(const UINT8* buffer, UINTN length) {
  // A zero-length or oversized packet is refused before anything is counted or sent.
  if (length == 0 || length > mctp::kMaxPacket) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const MgmtEndpointConfig& config = controller_.Config();
  ++counters_.sent;
  // Framed with the controller as destination and the firmware as source, so the controller sees
  // what the firmware's SMBus sender would put on the wire.
  controller_.FromFirmware(
      mctp::EncodeSmbus(config.controllerSmbusAddress, config.firmwareSmbusAddress, std::span(buffer, length)));
  return EFI_SUCCESS;
}

}  // namespace sim
