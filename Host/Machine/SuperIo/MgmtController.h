// MgmtController: the management controller inside the super-I/O chip, an MCTP endpoint on the SMBus
// that talks to the firmware's endpoint. It sends requests (MCTP control, PLDM) and whatever frames it
// is given, answers the firmware's own requests, and checks every frame the firmware sends against the
// MCTP base, SMBus binding and PLDM base documents: header version, endpoint ids, tag owner and tag,
// instance id, request and datagram bits in replies, command echo, completion codes and lengths. Each
// departure is recorded on the frame that showed it; departures that the firmware is known to make are
// named as such (KnownDeviations()), so anything else stands out.
//
//   sim::MgmtController controller(config, [&](bool waiting) { chip.SetMessageWaiting(waiting); });
//   controller.RunDiscovery();        // from outside SMM: each request's reply arrives before the next
//   controller.Exchange();            // every frame both ways, with its deviations
//
// Frames to the firmware queue up; the transport takes them one at a time (TakeMessage) and hands the
// firmware's frames in (FromFirmware). Every change of the queue tells the chip whether a message waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Machine/SuperIo/MctpFrame.h"

namespace sim {

struct MgmtEndpointConfig {
  std::uint8_t controllerEid = 0x20;
  std::uint8_t controllerSmbusAddress = 0x64;  // 7-bit
  std::uint8_t firmwareEid = 0x08;
  std::uint8_t firmwareSmbusAddress = 0x10;  // 7-bit
};

struct MgmtDeviation {
  std::string id;  // stable name
  std::string detail;
  bool known = false;
};

struct KnownDeviation {
  std::string_view id;
  std::string_view description;
};
// The departures the firmware is known to make, with what the documents ask instead.
std::span<const KnownDeviation> KnownDeviations();

enum class FrameDirection { ToFirmware, FromFirmware };

struct MgmtExchangeEntry {
  FrameDirection direction = FrameDirection::ToFirmware;
  mctp::Bytes frame;  // the SMBus frame as on the wire
  std::vector<MgmtDeviation> deviations;
  std::string note;  // what became of the frame, when worth saying
};

class MgmtController {
 public:
  static constexpr std::size_t kMaxExchange = 4096;
  static constexpr std::size_t kMaxQueue = 64;

  using WaitingChanged = std::function<void(bool waiting)>;

  MgmtController(MgmtEndpointConfig config, WaitingChanged waiting);

  [[nodiscard]] const MgmtEndpointConfig& Config() const { return config_; }

  // Controller to firmware. The requests take the next tag and instance id; each returns the index of
  // its exchange entry. A frame beyond kMaxQueue waiting ones is refused (std::length_error).
  std::size_t SendControlRequest(std::uint8_t command, std::span<const std::uint8_t> data = {});
  std::size_t SendPldmRequest(std::uint8_t pldmType, std::uint8_t command, std::span<const std::uint8_t> data = {});
  // An MCTP packet as given, in an SMBus frame with its PEC; one with the tag owner set is tracked as a
  // request. Throws std::invalid_argument for an empty or over-long packet.
  std::size_t SendPacket(std::span<const std::uint8_t> packet);
  // An SMBus frame exactly as given (the firmware's side drops a malformed one).
  std::size_t SendFrame(std::span<const std::uint8_t> frame);
  // Get Endpoint ID, Get MCTP Version Support (base, control, PLDM), Get Message Type Support,
  // GetPLDMVersion, GetPLDMTypes, GetPLDMCommands, one after another. Run from outside SMM, so that each
  // reply has come back before the next request; a request left unanswered is a deviation.
  void RunDiscovery();
  // Marks requests sent since `firstEntry` that are still unanswered (those the firmware hands on, PLDM
  // type 3, excepted) with a no-response deviation, and forgets them.
  void CloseUnanswered(std::size_t firstEntry);

  // The transport's side.
  [[nodiscard]] bool MessageWaiting() const { return !state_.queue.empty(); }
  // The oldest waiting frame, taken off the queue (empty when none waits), and its exchange entry.
  mctp::Bytes TakeMessage(std::size_t* entry = nullptr);
  void FromFirmware(std::span<const std::uint8_t> frame);
  // Says what became of the entry (the transport dropped it, ...).
  void Note(std::size_t entry, std::string note);

  [[nodiscard]] const std::vector<MgmtExchangeEntry>& Exchange() const { return state_.exchange; }
  [[nodiscard]] std::size_t DeviationCount(bool known) const;
  // Exchange entries recorded beyond kMaxExchange (not kept).
  [[nodiscard]] std::uint64_t ExchangeDropped() const { return state_.exchangeDropped; }

  struct Pending {
    std::size_t entry = 0;
    std::uint8_t messageType = 0;
    std::uint8_t pldmType = 0;
    std::uint8_t command = 0;
    std::uint8_t instance = 0;
    mctp::Bytes data;
  };
  struct State {
    std::deque<std::pair<mctp::Bytes, std::size_t>> queue;  // frame, exchange entry
    std::map<std::uint8_t, Pending> pending;                // by tag
    std::map<std::uint8_t, std::uint8_t> responsesSent;     // tag -> message type of our response
    std::vector<MgmtExchangeEntry> exchange;
    std::uint64_t exchangeDropped = 0;
    std::uint8_t nextTag = 0;
    std::uint8_t nextInstance = 0;
    std::optional<std::uint8_t> lastFirmwareInstance;
  };

 private:
  friend class FieldSnapshot;
  auto SnapshotFields() { return std::tie(state_); }

  std::size_t Queue(mctp::Bytes frame, MgmtExchangeEntry entry);
  std::size_t Record(MgmtExchangeEntry entry);
  void Deviate(std::size_t entry, std::string id, std::string detail);
  void CheckResponse(std::size_t entry, const mctp::Packet& packet);
  void AnswerRequest(std::size_t entry, const mctp::Packet& packet);
  mctp::Bytes Header(bool request, std::uint8_t tag) const;

  MgmtEndpointConfig config_;
  WaitingChanged waiting_;
  State state_;
};

}  // namespace sim
