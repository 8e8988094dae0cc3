/*
 * Implements the platform message channel as a protocol table of three C entry points, allocated
 * from boot pool and installed in the boot protocol database. Only SendMessage does work: it finds
 * the current platform's channel and hands the message to Send, which dispatches by GUID. A drive
 * request goes to the drive-password service, a shutdown request keeps its reason byte and powers
 * off, and a phase message is recorded with the virtual time. Install first makes sure a
 * PowerSwitch exists, so a shutdown has somewhere to land.
 */
#include "MessageChannel.h"

#include <Platform/DrivePassword.h>

#include <stdexcept>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "DrivePasswordService.h"
#include "PowerSwitch.h"

namespace sim {
namespace {

struct PhaseName {
  const EFI_GUID* guid;
  const char* name;
};
// Send scans this table in order and records the name of the first entry whose GUID matches the
// message.
constexpr PhaseName kPhases[] = {{&gConsoleStartPhaseGuid, "console-start"},
                                 {&gPromptPhaseGuid, "prompt"},
                                 {&gFailurePhaseGuid, "failure"},
                                 {&gConsoleEndPhaseGuid, "console-end"}};

// Both return EFI_UNSUPPORTED, so no handler can be added or removed and the channel serves only
// the messages Send knows.
EFI_STATUS EFIAPI RegisterHandler(const EFI_GUID* /*MessageGuid*/, void* /*Handler*/) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnregisterHandler(const EFI_GUID* /*MessageGuid*/) { return EFI_UNSUPPORTED; }

// The C entry point carries no context, so it reaches the channel through the current platform;
// with no platform or no channel the answer is EFI_NOT_READY, checked before the GUID.
EFI_STATUS EFIAPI SendMessage(const EFI_GUID* MessageGuid, void* Buffer) {
  Platform* platform = Platform::CurrentOrNull();
  MessageChannel* channel = platform != nullptr ? platform->Find<MessageChannel>() : nullptr;
  if (channel == nullptr) {
    return EFI_NOT_READY;
  }
  if (MessageGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return channel->Send(*MessageGuid, Buffer);
}

}  // namespace

MessageChannel::MessageChannel(Platform& platform) : platform_(platform) {
  protocol_ = static_cast<PLATFORM_MESSAGE_CHANNEL_PROTOCOL*>(platform.Memory().Allocate(
      MemoryRegion::BootPool, sizeof(PLATFORM_MESSAGE_CHANNEL_PROTOCOL), EfiBootServicesData));
  if (protocol_ == nullptr) {
    throw std::runtime_error("no pool for the message channel");
  }
  *protocol_ = {RegisterHandler, UnregisterHandler, SendMessage};
}

MessageChannel& MessageChannel::Install(Platform& platform) {
  // PowerSwitch::Install returns a switch already on the platform, so this does not create a
  // second one.
  PowerSwitch::Install(platform);  // a shutdown request must have somewhere to land
  MessageChannel& channel = platform.Emplace<MessageChannel>(platform);
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(platform.BootDatabase().Install(&handle, gPlatformMessageChannelProtocolGuid, channel.protocol_,
                                                "platform"))) {
    throw std::runtime_error("cannot install the message channel");
  }
  return channel;
}

EFI_STATUS MessageChannel::Send(const EFI_GUID& message, void* buffer) {
  // The buffer is a DRIVE_REQUEST that the service answers in place; a null buffer gives
  // EFI_INVALID_PARAMETER, and a missing service gives EFI_NOT_FOUND.
  if (message == gDrivePasswordRequestGuid) {
    DrivePasswordService* service = platform_.Find<DrivePasswordService>();
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return service != nullptr ? service->Handle(*static_cast<DRIVE_REQUEST*>(buffer)) : EFI_NOT_FOUND;
  }
  if (message == gShutdownRequestGuid) {
    if (buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Only the first byte is read as the reason, and it is kept before PowerOff because PowerOff
    // does not return; the EFI_SUCCESS below is reached only when no PowerSwitch is found.
    shutdown_ = *static_cast<const std::uint8_t*>(buffer);
    if (PowerSwitch* power = platform_.Find<PowerSwitch>()) {
      power->PowerOff("shutdown requested by the drive-password console");
    }
    return EFI_SUCCESS;
  }
  for (const PhaseName& phase : kPhases) {
    if (message == *phase.guid) {
      phases_.push_back({platform_.Clock().Now(), phase.name});
      return EFI_SUCCESS;
    }
  }
  // Any GUID not matched above is unknown to the channel.
  return EFI_NOT_FOUND;
}

}  // namespace sim
