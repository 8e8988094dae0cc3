/*
 * Plays the management controller on the SMBus link to the firmware endpoint: it builds MCTP
 * control and PLDM requests, answers the firmware's own requests, and checks each frame the
 * firmware sends. Every frame in both directions goes into a bounded exchange log, together with
 * the deviations found on it. Outgoing frames pass through Queue into a bounded queue that the
 * firmware drains with TakeMessage, and the waiting callback reports whether frames are waiting.
 * Sent requests stay in `pending` by tag until CheckResponse matches a reply, and sent responses
 * are remembered by tag in `responsesSent`. Since a reply can arrive inside Queue, whatever that
 * reply needs is set before a frame is queued.
 */
#include "Machine/SuperIo/MgmtController.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace sim {
namespace {

using namespace mctp;

// Record returns this when the log is full. No log index can reach it, so Deviate and Note on it
// do nothing.
constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

// Deviation ids listed here are flagged known when recorded; any other id counts as unknown in
// DeviationCount.
constexpr std::array<KnownDeviation, 10> kKnown = {{
    {"version-support-type-ignored",
     "Get MCTP Version Support answers 1.0 whatever type is asked: the type is read two bytes past the request's "
     "data; a type the endpoint does not support should get MESSAGE_TYPE_NOT_SUPPORTED (0x80)"},
    {"version-support-unsupported-cc",
     "Get MCTP Version Support refuses a type with ERROR_UNSUPPORTED_CMD (5) instead of MESSAGE_TYPE_NOT_SUPPORTED "
     "(0x80)"},
    {"set-endpoint-id-ignored",
     "Set Endpoint ID is answered 'accepted' with the endpoint's fixed id, not the one assigned"},
    {"pldm-version-reply-short",
     "GetPLDMVersion answers 5 data bytes: no next transfer handle, transfer flag or CRC-32 around the version"},
    {"pldm-version-type-ignored",
     "GetPLDMVersion answers the same version for a PLDM type the endpoint does not support instead of "
     "INVALID_PLDM_TYPE_IN_REQUEST_DATA (0x83)"},
    {"pldm-commands-type-misread",
     "GetPLDMCommands takes the PLDM type from the first version byte of the request: a request for a supported "
     "type is refused (0x83) or one for another type answered"},
    {"pldm-commands-reply-short",
     "GetPLDMCommands answers an 8-byte command mask with no command set instead of the 32-byte mask"},
    {"pldm-unsupported-type-cc",
     "a request of a PLDM type the endpoint does not serve gets ERROR_UNSUPPORTED_PLDM_CMD (5) instead of "
     "ERROR_INVALID_PLDM_TYPE (0x20)"},
    {"pldm-reply-type-zeroed", "that refusal carries PLDM type 0 instead of the request's type"},
    {"pldm-reply-to-response", "a PLDM response of a type the endpoint does not serve is answered as if a request"},
}};

bool IsKnown(std::string_view id) {
  for (const KnownDeviation& known : kKnown) {
    if (known.id == id) {
      return true;
    }
  }
  return false;
}

// Upper-case hex with a 0x prefix, for example 42 gives "0x2A".
std::string ByteText(std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0x0F];
}

// Codes 0 to 5 and 0x80 upward pass for either message type, and PLDM also allows 0x20 to 0x22. So
// 0x21 is valid for PLDM but reserved for control, and 0x06 is reserved for both.
bool ValidCompletion(std::uint8_t messageType, std::uint8_t code) {
  if (code <= kErrorUnsupportedCommand || code >= 0x80) {
    return true;
  }
  return messageType == kTypePldm && code >= 0x20 && code <= 0x22;
}

// What the firmware endpoint serves, as it announces it.
bool FirmwareServesMessageType(std::uint8_t type) { return type == 0xFF || type == kTypeControl || type == kTypePldm; }
// The PLDM types the controller expects the firmware to serve; requests of other types are
// expected to be refused.
bool FirmwareServesPldmType(std::uint8_t type) { return type == 0 || type == 3; }

}  // namespace

std::span<const KnownDeviation> KnownDeviations() { return kKnown; }

MgmtController::MgmtController(MgmtEndpointConfig config, WaitingChanged waiting)
    : config_(config), waiting_(std::move(waiting)) {}

// Once kMaxExchange entries are logged, further frames are only counted in exchangeDropped, and
// their kNoEntry index makes later notes and deviations on them no-ops.
std::size_t MgmtController::Record(MgmtExchangeEntry entry) {
  if (state_.exchange.size() >= kMaxExchange) {
    ++state_.exchangeDropped;
    return kNoEntry;
  }
  state_.exchange.push_back(std::move(entry));
  return state_.exchange.size() - 1;
}

// Whether a deviation is known is decided here from its id alone, so the same id is always flagged
// the same way.
void MgmtController::Deviate(std::size_t entry, std::string id, std::string detail) {
  if (entry < state_.exchange.size()) {
    const bool known = IsKnown(id);
    state_.exchange[entry].deviations.push_back({std::move(id), std::move(detail), known});
  }
}

void MgmtController::Note(std::size_t entry, std::string note) {
  if (entry < state_.exchange.size()) {
    state_.exchange[entry].note = std::move(note);
  }
}

// Counts deviations across the whole log, either the known ones or the unknown ones depending on
// `known`.
std::size_t MgmtController::DeviationCount(bool known) const {
  std::size_t count = 0;
  for (const MgmtExchangeEntry& entry : state_.exchange) {
    for (const MgmtDeviation& deviation : entry.deviations) {
      count += deviation.known == known ? 1 : 0;
    }
  }
  return count;
}

// A full queue throws before anything is logged, so a refused frame leaves no log entry. The frame
// is copied into its log entry and moved into the queue paired with that entry's index, which may
// be kNoEntry.
std::size_t MgmtController::Queue(Bytes frame, MgmtExchangeEntry entry) {
  if (state_.queue.size() >= kMaxQueue) {
    throw std::length_error("the controller already has 64 frames waiting for the firmware");
  }
  entry.frame = frame;
  const std::size_t index = Record(std::move(entry));
  state_.queue.emplace_back(std::move(frame), index);
  // The chip may take its SMI right here; the firmware's reply then arrives before this returns.
  if (waiting_) {
    waiting_(true);
  }
  return index;
}

// An empty queue returns no bytes and leaves *entry unchanged. Otherwise the callback is told
// whether frames remain after this one.
Bytes MgmtController::TakeMessage(std::size_t* entry) {
  if (state_.queue.empty()) {
    return {};
  }
  Bytes frame = std::move(state_.queue.front().first);
  if (entry != nullptr) {
    *entry = state_.queue.front().second;
  }
  state_.queue.pop_front();
  if (waiting_) {
    waiting_(!state_.queue.empty());
  }
  return frame;
}

// 0xC0 sets start and end of message, since every message fits one packet; requests add the
// tag-owner bit. A request with tag 5 gets flags 0xCD, addressed from controllerEid to
// firmwareEid.
Bytes MgmtController::Header(bool request, std::uint8_t tag) const {
  const std::uint8_t flags = static_cast<std::uint8_t>(0xC0 | (request ? 0x08 : 0x00) | (tag & 0x07));
  return {kHeaderVersion, config_.firmwareEid, config_.controllerEid, flags};
}

// The tag and instance are only read here; SendPacket advances them after parsing the built
// packet. The 0x80 sets the request bit beside the instance id.
std::size_t MgmtController::SendControlRequest(std::uint8_t command, std::span<const std::uint8_t> data) {
  const std::uint8_t tag = state_.nextTag;
  const std::uint8_t instance = state_.nextInstance;
  Bytes packet = Header(true, tag);
  packet.push_back(kTypeControl);
  packet.push_back(static_cast<std::uint8_t>(0x80 | instance));
  packet.push_back(command);
  packet.insert(packet.end(), data.begin(), data.end());
  return SendPacket(packet);
}

std::size_t MgmtController::SendPldmRequest(std::uint8_t pldmType, std::uint8_t command,
                                            std::span<const std::uint8_t> data) {
  const std::uint8_t tag = state_.nextTag;
  const std::uint8_t instance = state_.nextInstance;
  Bytes packet = Header(true, tag);
  packet.push_back(kTypePldm);
  packet.push_back(static_cast<std::uint8_t>(0x80 | instance));
  // The mask keeps the type in 6 bits and leaves the PLDM header version bits at 0.
  packet.push_back(pldmType & 0x3F);
  packet.push_back(command);
  packet.insert(packet.end(), data.begin(), data.end());
  return SendPacket(packet);
}

// EncodeSmbus throws for an empty or oversized packet before any state changes. A request sent as
// tag owner is kept in `pending` under its tag, replacing any earlier one with that tag, and the
// counters move past the values it used, so tag 7 wraps to 0 and instance 31 to 0. A response is
// noted in `responsesSent` so a later reply to it can be recognised.
std::size_t MgmtController::SendPacket(std::span<const std::uint8_t> packet) {
  Bytes frame = EncodeSmbus(config_.firmwareSmbusAddress, config_.controllerSmbusAddress, packet);
  const auto parsed = ParsePacket(packet);
  // Where the reply will be matched: a request takes its tag; the counters move past what it used.
  std::optional<Pending> pending;
  if (parsed && parsed->tagOwner && parsed->messageType && parsed->request == true && parsed->command) {
    pending = Pending{
        0, *parsed->messageType, parsed->pldmType.value_or(0), *parsed->command, parsed->instance, parsed->data};
    state_.nextTag = static_cast<std::uint8_t>((parsed->tag + 1) & 0x07);
    state_.nextInstance = static_cast<std::uint8_t>((parsed->instance + 1) & 0x1F);
  } else if (parsed && !parsed->tagOwner && parsed->messageType) {
    state_.responsesSent[parsed->tag] = *parsed->messageType;
  }
  if (pending) {
    // Registered before the frame goes: the reply may come back inside Queue.
    pending->entry = state_.exchange.size();
    state_.pending[parsed->tag] = *pending;
  }
  const std::size_t entry = Queue(std::move(frame), {FrameDirection::ToFirmware, {}, {}, {}});
  return entry;
}

// Takes a ready-made frame, possibly malformed, and logs the first decode error as its note. Only
// a well-formed request registers in `pending`. Unlike SendPacket, it does not advance nextTag or
// nextInstance and does not record responses in `responsesSent`.
std::size_t MgmtController::SendFrame(std::span<const std::uint8_t> frame) {
  const SmbusFrame decoded = DecodeSmbus(frame);
  MgmtExchangeEntry entry{FrameDirection::ToFirmware, Bytes(frame.begin(), frame.end()), {}, {}};
  if (!decoded.errors.empty()) {
    entry.note = "malformed SMBus frame: " + decoded.errors.front();
  }
  if (decoded.errors.empty()) {
    const auto parsed = ParsePacket(decoded.packet);
    if (parsed && parsed->tagOwner && parsed->messageType && parsed->request == true && parsed->command) {
      state_.pending[parsed->tag] = {state_.exchange.size(), *parsed->messageType, parsed->pldmType.value_or(0),
                                     *parsed->command,       parsed->instance,     parsed->data};
    }
  }
  // Queue takes the frame and its entry separately, and the entry already owns one copy.
  Bytes copy = entry.frame;
  return Queue(std::move(copy), std::move(entry));
}

// Any request logged at or after firstEntry that is still pending has had no reply. It is removed,
// with a no-response deviation except for PLDM type 3. Requests from earlier steps or without a
// log entry are left alone.
void MgmtController::CloseUnanswered(std::size_t firstEntry) {
  for (auto it = state_.pending.begin(); it != state_.pending.end();) {
    const Pending& pending = it->second;
    if (pending.entry == kNoEntry || pending.entry < firstEntry) {
      ++it;
      continue;
    }
    if (!(pending.messageType == kTypePldm && pending.pldmType == 3)) {
      Deviate(pending.entry, "no-response",
              CommandName(pending.messageType, pending.pldmType, pending.command) + " (tag " +
                  std::to_string(it->first) + ") got no reply");
    }
    it = state_.pending.erase(it);
  }
}

void MgmtController::RunDiscovery() {
  const std::uint8_t pldmVersion10[] = {0xF1, 0xF0, 0xF0, 0x00};
  // Each step notes where the log stood, sends, and then closes whatever that send left
  // unanswered, so replies are expected within the send itself.
  const auto step = [this](auto send) {
    const std::size_t first = state_.exchange.size();
    send();
    CloseUnanswered(first);
  };
  step([&] { SendControlRequest(kGetEndpointId); });
  for (const std::uint8_t type : {std::uint8_t{0xFF}, kTypeControl, kTypePldm}) {
    // The lambda captures the loop variable by reference; this works because step runs it at once.
    step([&] { SendControlRequest(kGetVersionSupport, std::span(&type, 1)); });
  }
  step([&] { SendControlRequest(kGetMessageTypeSupport); });
  // First part of the type-0 version table: transfer handle 0, GetFirstPart, type 0.
  const std::uint8_t versionRequest[] = {0, 0, 0, 0, 0x01, 0x00};
  step([&] { SendPldmRequest(0, kGetPldmVersion, versionRequest); });
  step([&] { SendPldmRequest(0, kGetPldmTypes); });
  // One type byte followed by the four version bytes, the 5-byte request layout that DescribeData
  // decodes.
  Bytes commandsRequest{0x00};
  commandsRequest.insert(commandsRequest.end(), std::begin(pldmVersion10), std::end(pldmVersion10));
  step([&] { SendPldmRequest(0, kGetPldmCommands, commandsRequest); });
}

// Every frame is logged first so its deviations have an entry. SMBus errors, a missing message
// type, an unknown type or a truncated message header end the checks. Address, id, flag and size
// mismatches are recorded while checking goes on. A tag-owned packet is treated as the firmware's
// request and anything else as a response.
void MgmtController::FromFirmware(std::span<const std::uint8_t> frame) {
  const std::size_t entry = Record({FrameDirection::FromFirmware, Bytes(frame.begin(), frame.end()), {}, {}});
  const SmbusFrame smbus = DecodeSmbus(frame);
  for (const std::string& error : smbus.errors) {
    Deviate(entry, "smbus-frame", error);
  }
  if (!smbus.errors.empty()) {
    return;
  }
  if (smbus.destination != config_.controllerSmbusAddress) {
    Deviate(
        entry, "smbus-destination",
        "sent to SMBus address " + ByteText(smbus.destination) + ", not " + ByteText(config_.controllerSmbusAddress));
  }
  if (smbus.source != config_.firmwareSmbusAddress) {
    Deviate(entry, "smbus-source",
            "source SMBus address " + ByteText(smbus.source) + ", not " + ByteText(config_.firmwareSmbusAddress));
  }
  const auto packet = ParsePacket(smbus.packet);
  if (!packet || !packet->messageType) {
    Deviate(entry, "packet-length",
            "a packet of " + std::to_string(smbus.packet.size()) + " bytes has no message type");
    return;
  }
  if (packet->version != kHeaderVersion) {
    Deviate(entry, "header-version", "header version " + std::to_string(packet->version) + ", not 1");
  }
  if (packet->destination != config_.controllerEid) {
    Deviate(entry, "destination-eid",
            "destination eid " + ByteText(packet->destination) + ", not " + ByteText(config_.controllerEid));
  }
  if (packet->source != config_.firmwareEid) {
    Deviate(entry, "source-eid", "source eid " + ByteText(packet->source) + ", not " + ByteText(config_.firmwareEid));
  }
  if (!packet->som || !packet->eom) {
    Deviate(entry, "packet-flags", "start and end of message not both set in a single-packet message");
  }
  if (packet->integrityCheck) {
    Deviate(entry, "integrity-check", "integrity check flagged, but no check follows");
  }
  // The subtraction cannot wrap: a parsed message type means at least five bytes. A 70-byte packet
  // carries 66 message bytes, which is more than 64.
  if (smbus.packet.size() - kHeaderSize > kBaselinePayload) {
    Deviate(entry, "baseline-mtu",
            std::to_string(smbus.packet.size() - kHeaderSize) + " message bytes in one packet, more than 64");
  }
  if (*packet->messageType != kTypeControl && *packet->messageType != kTypePldm) {
    Deviate(entry, "message-type", "message type " + ByteText(*packet->messageType));
    return;
  }
  // For control and PLDM types, an absent request flag or command means the bytes ended before
  // them.
  if (!packet->request || !packet->command) {
    Deviate(entry, "message-length", "the message ends inside its header");
    return;
  }
  if (packet->tagOwner) {
    AnswerRequest(entry, *packet);
  } else {
    CheckResponse(entry, *packet);
  }
}

// The reply reuses the request's tag and instance. The instance byte is pushed as is, and since it
// is at most 31 the request and datagram bits stay clear. Control gets answers only for Get
// Message Type Support and Get Endpoint ID. PLDM type 3 gets SUCCESS, type 0 gets 5, and any other
// type gets 0x20. The reply goes through SendPacket, which records it in `responsesSent`.
void MgmtController::AnswerRequest(std::size_t entry, const Packet& p) {
  if (!*p.request) {
    Deviate(entry, "request-bit", "tag owner set on a message whose request bit is clear");
    return;
  }
  if (p.messageType == kTypePldm) {
    // This compares only with the firmware's previous PLDM request; control requests neither check
    // nor update it.
    if (state_.lastFirmwareInstance == p.instance) {
      Deviate(entry, "instance-id-reused",
              "instance id " + std::to_string(p.instance) + " again for a new request (reads as a retry)");
    }
    state_.lastFirmwareInstance = p.instance;
  }
  Bytes reply = Header(false, p.tag);
  reply.push_back(*p.messageType);
  reply.push_back(p.instance);
  if (p.messageType == kTypeControl) {
    reply.push_back(*p.command);
    if (*p.command == kGetMessageTypeSupport) {
      // SUCCESS, then a count of 1 followed by that single type, PLDM.
      reply.insert(reply.end(), {kSuccess, 1, kTypePldm});
    } else if (*p.command == kGetEndpointId) {
      // SUCCESS, the controller's eid, then 0x00 for a simple endpoint with eid type 0, and 0x00
      // for the medium-specific byte.
      reply.insert(reply.end(), {kSuccess, config_.controllerEid, 0x00, 0x00});
    } else {
      reply.push_back(kErrorUnsupportedCommand);
    }
  } else {
    reply.push_back(*p.pldmType);
    reply.push_back(*p.command);
    // Type 3 requests are taken in as they come: the controller has nothing more to say about them.
    reply.push_back(*p.pldmType == 3 ? kSuccess : *p.pldmType == 0 ? kErrorUnsupportedCommand : kPldmInvalidType);
  }
  Note(entry, "answered");
  SendPacket(reply);
}

// Looks up the open request by tag and removes it before any check, so a second response with that
// tag takes the unmatched path. An unmatched PLDM message on a tag the controller last used for a
// PLDM response counts once as the known reply-to-response deviation. After that the tag is
// forgotten.
void MgmtController::CheckResponse(std::size_t entry, const Packet& p) {
  const auto found = state_.pending.find(p.tag);
  if (found == state_.pending.end()) {
    const auto answered = state_.responsesSent.find(p.tag);
    if (answered != state_.responsesSent.end() && answered->second == kTypePldm && p.messageType == kTypePldm) {
      Deviate(entry, "pldm-reply-to-response", "a reply (tag " + std::to_string(p.tag) + ") to our response");
      state_.responsesSent.erase(answered);
    } else {
      Deviate(entry, "unexpected-response", "response with tag " + std::to_string(p.tag) + " to no open request");
    }
    return;
  }
  const Pending request = found->second;
  state_.pending.erase(found);
  const std::uint8_t type = *p.messageType;
  const std::uint8_t command = *p.command;
  const Bytes& data = p.data;
  const auto length = [&](std::size_t expected, std::string_view what) {
    if (data.size() != expected) {
      Deviate(
          entry, "length",
          std::string(what) + ": " + std::to_string(data.size()) + " data bytes, expected " + std::to_string(expected));
    }
  };

  // A wrong message type or command ends the checks, since the rest of the layout would be read
  // against the wrong request.
  if (type != request.messageType) {
    Deviate(entry, "response-type",
            "answered in message type " + ByteText(type) + ", asked in " + ByteText(request.messageType));
    return;
  }
  if (*p.request) {
    Deviate(entry, "request-bit", "request bit set in a response");
  }
  if (p.datagram) {
    Deviate(entry, "datagram-bit", "datagram bit set in a response");
  }
  if (p.instance != request.instance) {
    Deviate(entry, "instance-id",
            "instance id " + std::to_string(p.instance) + ", the request had " + std::to_string(request.instance));
  }
  if (command != request.command) {
    Deviate(entry, "command", "command " + ByteText(command) + " answers " + ByteText(request.command));
    return;
  }
  // FromFirmware requires a command, and for PLDM that byte follows the PLDM header byte, so both
  // PLDM fields are present here.
  if (type == kTypePldm && p.pldmHeaderVersion != 0) {
    Deviate(entry, "pldm-header-version", "PLDM header version " + std::to_string(*p.pldmHeaderVersion));
  }
  // Whether the firmware serves the asked type decides how a wrong PLDM type in the reply is
  // classed: a served type gets the generic deviation, an unserved one the known zeroed-type one.
  const bool pldmTypeServed = type == kTypePldm && FirmwareServesPldmType(request.pldmType);
  if (type == kTypePldm && p.pldmType != request.pldmType) {
    Deviate(entry, pldmTypeServed ? "pldm-type" : "pldm-reply-type-zeroed",
            "PLDM type " + std::to_string(*p.pldmType) + " answers type " + std::to_string(request.pldmType));
  }
  if (!p.completion) {
    Deviate(entry, "length", "the response ends before its completion code");
    return;
  }
  const std::uint8_t cc = *p.completion;
  if (!ValidCompletion(type, cc)) {
    Deviate(entry, "completion-code", "completion code " + ByteText(cc) + " is reserved");
  }
  const std::string name = CommandName(type, request.pldmType, command);
  // A refusal should carry no data beyond its completion code.
  if (cc != kSuccess) {
    length(0, name + " refused");
  }

  if (type == kTypeControl) {
    switch (command) {
      case kSetEndpointId:
        if (cc == kSuccess) {
          length(3, name);
          // Only operations 0 and 1 with assignment status 0, meaning accepted, are compared. A
          // reported eid other than the one asked for is the known set-endpoint-id-ignored
          // deviation.
          if (data.size() >= 2 && request.data.size() >= 2 && (request.data[0] & 0x03) <= 1 &&
              (data[0] >> 4 & 0x03) == 0 && data[1] != request.data[1]) {
            Deviate(entry, "set-endpoint-id-ignored",
                    "accepted eid " + ByteText(request.data[1]) + " but reports " + ByteText(data[1]));
          }
        }
        return;
      case kGetEndpointId:
        if (cc == kSuccess) {
          length(3, name);
          if (!data.empty() && data[0] != config_.firmwareEid) {
            Deviate(entry, "reported-eid",
                    "reports eid " + ByteText(data[0]) + ", it sends from " + ByteText(config_.firmwareEid));
          }
        }
        return;
      case kGetVersionSupport: {
        // The served types are 0xFF (base), control and PLDM; an empty request counts as unserved.
        const bool served = !request.data.empty() && FirmwareServesMessageType(request.data[0]);
        if (cc == kSuccess) {
          // A successful reply needs a count of at least 1 and four bytes per version, so a count
          // of 2 requires 9 data bytes.
          if (data.empty() || data.size() != 1 + 4 * std::size_t{data[0]} || data[0] == 0) {
            Deviate(entry, "length", name + ": " + std::to_string(data.size()) + " data bytes for its version count");
          }
          if (!served) {
            Deviate(entry, "version-support-type-ignored",
                    "versions given for message type " +
                        (request.data.empty() ? std::string("(none asked)") : ByteText(request.data[0])));
          }
        } else if (!served && cc == kErrorUnsupportedCommand) {
          Deviate(entry, "version-support-unsupported-cc", "completion code 5 for an unsupported type");
        } else if (served || cc != kControlMessageTypeNotSupported) {
          Deviate(entry, "refused", name + " refused with " + CompletionName(type, cc));
        }
        return;
      }
      case kGetMessageTypeSupport:
        // One count byte plus one byte per type, so a count of 2 requires 3 data bytes.
        if (cc == kSuccess && (data.empty() || data.size() != 1 + std::size_t{data[0]})) {
          Deviate(entry, "length", name + ": " + std::to_string(data.size()) + " data bytes for its type count");
        }
        return;
      default:
        // Any other control command is expected to be refused with code 5.
        if (cc != kErrorUnsupportedCommand) {
          Deviate(entry, "unsupported-command", name + " answered with " + CompletionName(type, cc));
        }
        return;
    }
  }

  // PLDM.
  if (!pldmTypeServed) {
    // For an unserved PLDM type, 0x20 passes silently, code 5 is the known deviation, and any
    // other code, SUCCESS included, is reported.
    if (cc == kErrorUnsupportedCommand) {
      Deviate(entry, "pldm-unsupported-type-cc", "type " + std::to_string(request.pldmType) + " refused with 5");
    } else if (cc != kPldmInvalidType) {
      Deviate(entry, "refused",
              "type " + std::to_string(request.pldmType) + " answered with " + CompletionName(type, cc));
    }
    return;
  }
  if (request.pldmType != 0) {
    return;  // type 3 replies are the firmware's listeners' business
  }
  switch (command) {
    case kGetPldmVersion: {
      // The queried type is the sixth request byte, after the 4-byte transfer handle and the
      // transfer operation.
      const bool typeServed = request.data.size() >= 6 && FirmwareServesPldmType(request.data[5]);
      if (cc != kSuccess) {
        if (typeServed) {
          Deviate(entry, "refused", name + " refused with " + CompletionName(type, cc));
        }
        return;
      }
      if (!typeServed) {
        Deviate(entry, "pldm-version-type-ignored", "a version given for a type the endpoint does not serve");
      }
      if (data.size() == 5) {
        Deviate(entry, "pldm-version-reply-short", "5 data bytes: " + Hex(data));
      } else if (data.size() < 13 || (data.size() - 9) % 4 != 0) {
        Deviate(entry, "length", name + ": " + std::to_string(data.size()) + " data bytes");
      }
      return;
    }
    case kGetPldmTypes:
      if (cc == kSuccess) {
        length(8, name);
        // Bit 0 of the first byte stands for type 0, which a responder of type-0 commands must
        // list.
        if (!data.empty() && (data[0] & 0x01) == 0) {
          Deviate(entry, "types", "type 0 missing from the supported types");
        }
      }
      return;
    case kGetPldmCommands: {
      // The queried type is the first request byte, ahead of the four version bytes.
      const bool typeServed = !request.data.empty() && FirmwareServesPldmType(request.data[0]);
      if (cc == kPldmInvalidTypeInRequest && typeServed) {
        Deviate(entry, "pldm-commands-type-misread", "type " + std::to_string(request.data[0]) + " refused");
      } else if (cc == kSuccess && !typeServed) {
        Deviate(entry, "pldm-commands-type-misread", "commands given for a type the endpoint does not serve");
      } else if (cc != kSuccess && typeServed) {
        Deviate(entry, "refused", name + " refused with " + CompletionName(type, cc));
      }
      if (cc == kSuccess) {
        // An 8-byte mask is the known short reply; any other size is checked against the full 32.
        if (data.size() == 8) {
          Deviate(entry, "pldm-commands-reply-short", "an 8-byte mask: " + Hex(data));
        } else {
          length(32, name);
        }
      }
      return;
    }
    default:
      // Any other type-0 command is expected to be refused with code 5.
      if (cc != kErrorUnsupportedCommand) {
        Deviate(entry, "unsupported-command", name + " answered with " + CompletionName(type, cc));
      }
      return;
  }
}

}  // namespace sim
