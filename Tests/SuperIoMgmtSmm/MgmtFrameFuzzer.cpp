// libFuzzer target: frames from the management controller, of any length, through the SMI path (the chip's
// serial-IRQ SMI, the ICHn dispatch, the driver's receive and replies), and the protocol's members with
// caller buffers of exactly the size they are given. After every input SMRAM is as it was (save for the
// save state), and the driver's last message stays within its frame; AddressSanitizer watches the
// driver's buffers and the callers'.
//
// Input: [selector] [bytes...]
//   selector bits 0-1: 0 the bytes are an MCTP packet (the controller adds the SMBus framing and PEC),
//                      1 the bytes are an SMBus frame as it goes on the wire,
//                      2 a transport that claims bytes[0..1] (little-endian) received with status bytes[2],
//                      3 as 0, then the members: GetLastMessage and GetLastPldmMessage into a buffer of
//                        bytes[0] bytes, SendFrame of the packet as a frame, SendBiosControlRequest.
#include <Library/HostMachineInterface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "Core/Platform.h"
#include "Core/Smm/SmiController.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "FuzzPlatform.h"
#include "IchnSmiDispatch.h"
#include "ManagementTransport.h"
#include "SmmNotifyServices.h"
#include "SmramWatch.h"
#include "SuperIoMgmtSmm.h"

// The I/O library's machine (Foundation/Library/IoLib/IoLibHost.cpp), bound here as the loader binds it.
extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace {

MANAGEMENT_TRANSPORT_PROTOCOL gRealTransport;
UINTN gClaimedLength = 0;
EFI_STATUS gClaimedStatus = EFI_SUCCESS;

EFI_STATUS EFIAPI ClaimingTransfer(MANAGEMENT_TRANSPORT_PROTOCOL* This, MANAGEMENT_TRANSPORT_REQUEST request,
                                   UINT8* buffer, UINTN* length) {
  const EFI_STATUS status = gRealTransport.Transfer(This, request, buffer, length);
  if (request.SubCode == MGMT_TRANSPORT_RECEIVE) {
    *length = gClaimedLength;
    return gClaimedStatus;
  }
  return status;
}

struct DriverState {
  UINT8 rx[MGMT_FRAME_SIZE];
  UINT8 rxLength;
  UINT8 tx[MGMT_FRAME_SIZE];
  UINT8 tag;
  UINT8 instance;
};

DriverState SaveDriver() {
  DriverState state{};
  std::memcpy(state.rx, mRxBuffer, sizeof(state.rx));
  state.rxLength = mRxLength;
  std::memcpy(state.tx, mTxBuffer, sizeof(state.tx));
  state.tag = mRequestTag;
  state.instance = mRequestInstance;
  return state;
}

void RestoreDriver(const DriverState& state) {
  std::memcpy(mRxBuffer, state.rx, sizeof(state.rx));
  mRxLength = state.rxLength;
  std::memcpy(mTxBuffer, state.tx, sizeof(state.tx));
  mRequestTag = state.tag;
  mRequestInstance = state.instance;
}

struct FuzzPlatform : sim::testing::FuzzPlatform {
  sim::Smm* smm = nullptr;
  sim::ManagementTransport* transport = nullptr;
  DriverState driver{};
  std::optional<sim::testing::SmramWatch> smram;

  FuzzPlatform() {
    smm = &sim::Smm::Install(*platform);
    sim::SmiController::Install(*platform);
    sim::SmmNotifyServices& notify = sim::SmmNotifyServices::Install(*platform);
    sim::IchnSmiDispatch::Install(*platform);
    transport = &sim::ManagementTransport::Install(*platform, {}, {});

    // What SmmDriverLibInitialize leaves behind in the SMRAM run, and the I/O library's machine.
    gHostMachine = platform->Machine();
    gST = platform->SystemTable();
    gBS = platform->BootServices();
    gRT = platform->RuntimeServices();
    gSmst = smm->SystemTable();
    SmmRuntimeInterface = smm->RuntimeProtocol();
    SmmNotifyInterface = notify.Interface();
    {
      sim::SmmMode inSmm(*smm);
      if (EFI_ERROR(SuperIoMgmtSmmSetup())) {
        std::abort();
      }
    }
    gRealTransport = *transport->Interface();
    driver = SaveDriver();
    // Every SMI writes the save state by design.
    smram.emplace(platform->Memory(),
                  std::vector<sim::testing::SmramWatch::Ignored>{{&smm->SaveState(), sizeof(EFI_SMI_CPU_SAVE_STATE)}});
    Seal();
  }

  // The driver's globals live outside the platform.
  void Restore() override {
    sim::testing::FuzzPlatform::Restore();
    RestoreDriver(driver);
    *transport->Interface() = gRealTransport;
  }
};

// A caller buffer of exactly `size` bytes (at least one, so that it has an address).
std::unique_ptr<std::uint8_t[]> Exact(std::size_t size) {
  return std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
}

void CallMembers(FuzzPlatform& fuzz, const std::uint8_t* data, std::size_t size) {
  sim::SmmMode inSmm(*fuzz.smm);
  MGMT_CONTROLLER_PROTOCOL* p = &mMgmtControllerProtocol;
  const std::uint8_t room = size > 0 ? data[0] : 0;
  std::uint8_t length = 0;
  auto buffer = Exact(room);
  p->GetLastMessage(p, buffer.get(), room, &length);
  p->GetLastPldmMessage(p, buffer.get(), room, &length);
  const auto frameLength = static_cast<std::uint8_t>(size);
  auto frame = Exact(frameLength);
  std::memcpy(frame.get(), data, frameLength);
  p->SendFrame(p, frame.get(), frameLength);
  const auto payloadLength = static_cast<std::uint8_t>(size > 1 ? size - 1 : 0);
  auto payload = Exact(payloadLength);
  std::memcpy(payload.get(), data + (size > 1 ? 1 : 0), payloadLength);
  p->SendBiosControlRequest(p, payload.get(), room, payloadLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzPlatform fuzz;
  if (size < 1) {
    return 0;
  }
  const auto restore = fuzz.RestoreAtEnd();

  const std::uint8_t selector = data[0];
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;
  sim::MgmtController& controller = fuzz.transport->Controller();
  switch (selector & 0x03) {
    case 1:
      if (count > 0) {
        controller.SendFrame(std::span(bytes, count));
      }
      break;
    case 2:
      if (count >= 3) {
        gClaimedLength = bytes[0] | std::size_t{bytes[1]} << 8;
        gClaimedStatus = bytes[2] < 0x80 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
        fuzz.transport->Interface()->Transfer = ClaimingTransfer;
        static const std::uint8_t kVersionOnly[] = {0x01};
        controller.SendPacket(count > 3 ? std::span(bytes + 3, std::min<std::size_t>(count - 3, 254))
                                        : std::span<const std::uint8_t>(kVersionOnly));
      }
      break;
    default:
      if (count > 0) {
        controller.SendPacket(std::span(bytes, std::min<std::size_t>(count, 254)));
      }
      if ((selector & 0x03) == 3) {
        CallMembers(fuzz, bytes, count);
      }
      break;
  }

  if (mRxLength > MGMT_FRAME_SIZE || (mRxLength != 0 && mRxBuffer[1] != mRxLength)) {
    std::abort();  // the last message claims more than its frame
  }
  if (fuzz.smram->Changed()) {
    std::abort();  // a frame changed SMRAM
  }
  return 0;
}
