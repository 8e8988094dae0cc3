// libFuzzer target: EC requests and the service's members with their buffer arguments, run by the
// driver's SMM code against the embedded controller model. Every buffer is a heap block of exactly the
// length its record or arguments give, so the sanitizer sees any byte read or written past it.
//
// Input: [selector] [function or member] [command] [offset] [data length] [out length] [fault]
//        [32-byte block] [data bytes...]
//   selector bit 0: a member call (else an EC request); bits 1-3: which pointers are null (block, data,
//   out); bit 4: the mailbox's decode window closed; bit 5: the window switch on (as after ready to boot)
//   fault: bit 0 mailbox hang, bit 1 pass-through error, bit 2 IBF stuck, bit 3 OBF never
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "EcDevice.h"
#include "EcServiceSmm.h"
#include "Machine/Pci/LpcBridge.h"
#include "Machine/Pci/PciConfigSpace.h"
#include "Machine/Pci/PciTopology.h"
#include "SmmNotifyServices.h"

extern "C" const HOST_MACHINE_INTERFACE* gHostMachine;

namespace {

constexpr std::size_t kHeader = 7 + 32;

struct FuzzPlatform {
  std::unique_ptr<sim::Platform> platform;
  sim::EmbeddedController* ec = nullptr;
  sim::LpcBridge* lpc = nullptr;
  sim::SmmNotifyServices* notify = nullptr;
  sim::FieldSnapshot::Saved<sim::SmmNotifyServices> notifyClean;
  std::any ecClean;

  FuzzPlatform() {
    sim::PlatformConfig config;
    config.stateInMemory = true;
    platform = std::make_unique<sim::Platform>(config);
    platform->Io().SetRecording(false);
    sim::Smm& smm = sim::Smm::Install(*platform);
    notify = &sim::SmmNotifyServices::Install(*platform);
    auto& pci = platform->Emplace<sim::PciConfigSpace>(platform->Io());
    sim::PciFunctionSpec lpcSpec;
    lpcSpec.location = sim::LpcBridge::kLocation;
    lpcSpec.config = std::vector<std::uint8_t>(0x100, 0);
    lpcSpec.config[0x84] = 0x01;
    lpcSpec.config[0x85] = 0x09;
    lpcSpec.config[0x86] = 0x1C;
    sim::BuildPciTopology(pci, {lpcSpec});
    lpc = static_cast<sim::LpcBridge*>(pci.Find(sim::LpcBridge::kLocation));

    sim::EmbeddedControllerConfig ecConfig;
    ecConfig.commands.push_back({.code = 0x40, .name = "version", .result = {0, 1, 1, 12}, .delayUs = 50});
    ecConfig.targets.push_back(
        {.address = 0x0B, .name = "battery", .writable = true, .registers = {{0x0D, {0x5F, 0}}, {0x20, {'O', 'r'}}}});
    ecConfig.streamData = {'s', 't', 'r', 'e', 'a', 'm', ' ', 'o', 'f', ' ', 'E', 'C', ' ', 'd', 'a', 't', 'a'};
    ec = &sim::AttachEmbeddedController(*platform, ecConfig);

    gST = platform->SystemTable();
    gBS = platform->BootServices();
    gRT = platform->RuntimeServices();
    gSmst = smm.SystemTable();
    SmmRuntimeInterface = smm.RuntimeProtocol();
    SmmNotifyInterface = notify->Interface();
    gHostMachine = platform->Machine();
    {
      sim::SmmMode mode(smm);
      if (EFI_ERROR(EcServiceSmmSetup())) {
        std::abort();
      }
    }
    notifyClean = sim::FieldSnapshot::Capture(*notify);
    ecClean = ec->CaptureState();
  }
};

// A heap block of exactly `length` bytes (a zero-length one still has its own address), or null.
struct Buffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  Buffer(bool present, std::size_t length, const std::uint8_t* from, std::size_t available) {
    if (!present) {
      return;
    }
    bytes = std::make_unique<std::uint8_t[]>(length);
    if (from != nullptr && length != 0 && available != 0) {
      std::memcpy(bytes.get(), from, std::min(length, available));
    }
  }
  std::uint8_t* get() const { return bytes.get(); }
};

void CallMember(std::uint8_t member, std::uint8_t command, std::uint8_t offset, std::uint8_t dataLength,
                std::uint8_t outLength, std::uint8_t* block, std::uint8_t* data, std::uint8_t* out) {
  EC_SERVICE_PROTOCOL* This = &mEcService;
  switch (member % 12) {
    case 0:
      This->ReadMailboxByte(This, offset, outLength != 0 ? out : nullptr);
      break;
    case 1:
      This->WriteMailboxByte(This, offset, command);
      break;
    case 2:
      This->RunCommand(This, command, dataLength);
      break;
    case 3:
      This->RunCommandWithBytes(This, command, dataLength, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
      break;
    case 4:
      This->RunCommandWithData(This, command, data, dataLength, out, outLength);
      break;
    case 5:
      This->ReadMailboxBlock(This, offset, out, outLength);
      break;
    case 6:
      This->WriteMailboxBlock(This, offset, data, dataLength);
      break;
    case 7:
      // A request block is 32 bytes: byte 0 the command, data from byte 2.
      This->SendCommandBlock(This, block, dataLength);
      break;
    case 8:
      This->StreamWrite(This, dataLength, data);
      break;
    case 9:
      This->StreamRead(This, outLength, out);
      break;
    case 10: {
      // Out holds OutLength bytes: the count asked for is at most that.
      std::uint8_t count = outLength;
      std::uint8_t status = 0;
      This->PassThroughRead(block, out, &count, &status);
      break;
    }
    default: {
      // Data holds DataLength bytes: count + 1 of them are sent.
      if (dataLength == 0) {
        break;
      }
      std::uint8_t count = static_cast<std::uint8_t>(dataLength - 1);
      std::uint8_t status = 0;
      This->PassThroughWrite(block, data, &count, &status);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  static FuzzPlatform fuzz;
  if (size < kHeader) {
    return 0;
  }
  sim::FieldSnapshot::Restore(*fuzz.notify, fuzz.notifyClean);
  fuzz.ec->RestoreState(fuzz.ecClean);
  const std::uint8_t selector = input[0];
  const std::uint8_t which = input[1];
  const std::uint8_t command = input[2];
  const std::uint8_t offset = input[3];
  const std::uint8_t dataLength = input[4];
  const std::uint8_t outLength = input[5];
  const std::uint8_t fault = input[6];
  sim::EcFaults& faults = fuzz.ec->Faults();
  faults.mailboxHang = (fault & 1) != 0;
  faults.passThroughError = (fault & 2) != 0 ? std::optional<std::uint8_t>(0x18) : std::nullopt;
  faults.ibfStuck = (fault & 4) != 0;
  faults.obfNever = (fault & 8) != 0;
  fuzz.lpc->WriteConfig(0x84, 4, (selector & 0x10) != 0 ? 0x00000921 : 0x001C0901);
  WindowSwitchEnabled = (selector & 0x20) != 0 ? 1 : 0;

  const std::uint8_t* rest = input + kHeader;
  const std::size_t restSize = size - kHeader;
  Buffer block((selector & 0x02) == 0, EC_COMMAND_BUFFER_SIZE, input + 7, 32);
  Buffer data((selector & 0x04) == 0, dataLength, rest, restSize);
  Buffer out((selector & 0x08) == 0, outLength, nullptr, 0);

  sim::SmmMode mode(sim::Smm::Current());
  if ((selector & 0x01) != 0) {
    CallMember(which, command, offset, dataLength, outLength, block.get(), data.get(), out.get());
    return 0;
  }
  EC_REQUEST request{};
  request.Function = which % 10;  // 9 stands for every unsupported value
  request.Command = command;
  request.Block = block.get();
  request.Offset = offset;
  request.Data = data.get();
  request.DataLength = dataLength;
  request.Out = out.get();
  request.OutLength = outLength;
  EcRequestHandler(nullptr, &mEcService, &request, nullptr);
  if (request.DataLength > dataLength) {
    std::abort();  // a length may be cut, never grown
  }
  return 0;
}
