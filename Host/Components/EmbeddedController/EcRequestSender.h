// EcRequestSender: the platform component that sends EC requests, each a 64-byte EC_REQUEST delivered as
// the data of the platform event EcRequestEvent through the SMM notification services.
//
//   auto& sender = sim::EcRequestSender::Install(platform);
//   sim::EcRequestSender::Request request{.function = EcRequestReadBlock, .offset = 0, .outLength = 16};
//   auto reply = sender.Send(request);   // reply.status, reply.block, reply.out, reply.handlers
//
// The record and its buffers are placed in SMRAM (the handler runs in SMM); a buffer the request does not
// give (`withBlock` false, no data, no out length) goes as a null pointer. What the handler wrote comes
// back in the reply.
#pragma once

#include <Platform/EcRequest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

namespace sim {

class Platform;

class EcRequestSender {
 public:
  struct Request {
    std::uint32_t function = 0;
    std::uint8_t command = 0;
    std::uint8_t offset = 0;
    bool withBlock = true;
    std::array<std::uint8_t, 32> block{};
    std::vector<std::uint8_t> data;          // Data points at these bytes (null when empty)
    std::optional<std::uint8_t> dataLength;  // defaults to data.size()
    std::uint8_t outLength = 0;              // Out gets this many bytes (null when 0)
  };
  struct Reply {
    EFI_STATUS status = EFI_NOT_READY;  // as the handler left it (EFI_NOT_READY when none ran)
    std::size_t handlers = 0;
    std::array<std::uint8_t, 32> block{};
    std::uint8_t dataLength = 0;
    std::vector<std::uint8_t> out;
  };

  explicit EcRequestSender(Platform& platform) : platform_(platform) {}
  static EcRequestSender& Install(Platform& platform);

  Reply Send(const Request& request);
  [[nodiscard]] std::size_t Sent() const { return sent_; }

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(sent_); }

  Platform& platform_;
  std::size_t sent_ = 0;
};

}  // namespace sim
