// MessageChannel: the platform's PlatformMessageChannel. It routes drive requests to the drive-password
// service, records the console's phase messages, and turns a shutdown request into a power-off.
//
//   auto& channel = sim::MessageChannel::Install(platform);   // installs the protocol (boot services)
//   channel.Phases();                                          // phase messages, in order
//   channel.Shutdown();                                        // the reason byte, once one was sent
#pragma once

#include <Platform/PlatformMessageChannel.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Platform;

struct PhaseMessage {
  std::uint64_t timeNs = 0;
  std::string name;  // "console-start", "prompt", "failure", "console-end"
};

class MessageChannel {
 public:
  explicit MessageChannel(Platform& platform);
  static MessageChannel& Install(Platform& platform);

  EFI_STATUS Send(const EFI_GUID& message, void* buffer);

  [[nodiscard]] const std::vector<PhaseMessage>& Phases() const { return phases_; }
  [[nodiscard]] std::optional<std::uint8_t> Shutdown() const { return shutdown_; }
  [[nodiscard]] PLATFORM_MESSAGE_CHANNEL_PROTOCOL* Protocol() const { return protocol_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(protocol_, phases_, shutdown_); }

  Platform& platform_;
  PLATFORM_MESSAGE_CHANNEL_PROTOCOL* protocol_ = nullptr;
  std::vector<PhaseMessage> phases_;
  std::optional<std::uint8_t> shutdown_;
};

}  // namespace sim
