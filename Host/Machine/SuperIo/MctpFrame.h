// MCTP packets over SMBus and the MCTP control and PLDM messages they carry, as the management
// controller and its transport read and write them.
//
// SMBus frame (block write): destination slave address (7-bit address << 1), command code 0x0F, byte
// count (bytes after it, up to the last payload byte), source slave address ((address << 1) | 1), then
// the MCTP packet, then the packet error code (CRC-8, polynomial 0x07, over every byte before it).
// MCTP packet: header version (low nibble 1), destination endpoint id, source endpoint id, flags (start
// of message 0x80, end of message 0x40, sequence bits 5-4, tag owner 0x08, tag bits 2-0), then the
// message: integrity-check bit and message type, and the type's body (control: request/datagram/instance
// id, command, completion code in responses; PLDM: request/datagram/instance id, header version and PLDM
// type, command, completion code in responses).
//
//   auto frame = sim::mctp::EncodeSmbus(0x20, 0x10, packet);     // to 0x20 from 0x10, with its PEC
//   auto decoded = sim::mctp::DecodeSmbus(frame);                // errors name what is wrong
//   for (const auto& field : sim::mctp::Describe(packet)) ...     // named fields, for people
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::mctp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSmbusCommand = 0x0F;
inline constexpr std::uint8_t kHeaderVersion = 0x01;
inline constexpr std::size_t kHeaderSize = 4;        // version, destination, source, flags
inline constexpr std::size_t kBaselinePayload = 64;  // message bytes one packet may carry
inline constexpr std::size_t kMaxPacket = 254;       // what an SMBus byte count can carry

inline constexpr std::uint8_t kTypeControl = 0x00;
inline constexpr std::uint8_t kTypePldm = 0x01;

// MCTP control commands.
inline constexpr std::uint8_t kSetEndpointId = 0x01;
inline constexpr std::uint8_t kGetEndpointId = 0x02;
inline constexpr std::uint8_t kGetVersionSupport = 0x04;
inline constexpr std::uint8_t kGetMessageTypeSupport = 0x05;
// PLDM type 0 commands.
inline constexpr std::uint8_t kGetTid = 0x02;
inline constexpr std::uint8_t kGetPldmVersion = 0x03;
inline constexpr std::uint8_t kGetPldmTypes = 0x04;
inline constexpr std::uint8_t kGetPldmCommands = 0x05;

// Completion codes.
inline constexpr std::uint8_t kSuccess = 0x00;
inline constexpr std::uint8_t kError = 0x01;
inline constexpr std::uint8_t kErrorInvalidData = 0x02;
inline constexpr std::uint8_t kErrorInvalidLength = 0x03;
inline constexpr std::uint8_t kErrorNotReady = 0x04;
inline constexpr std::uint8_t kErrorUnsupportedCommand = 0x05;
inline constexpr std::uint8_t kControlMessageTypeNotSupported = 0x80;  // Get MCTP Version Support
inline constexpr std::uint8_t kPldmInvalidType = 0x20;
inline constexpr std::uint8_t kPldmInvalidTypeInRequest = 0x83;  // GetPLDMVersion, GetPLDMCommands

std::uint8_t SmbusPec(std::span<const std::uint8_t> bytes);

// `destination` and `source` are 7-bit addresses. The packet must be 1..kMaxPacket bytes.
Bytes EncodeSmbus(std::uint8_t destination, std::uint8_t source, std::span<const std::uint8_t> packet);

struct SmbusFrame {
  std::uint8_t destination = 0;  // 7-bit addresses
  std::uint8_t source = 0;
  Bytes packet;
  std::vector<std::string> errors;  // empty: a well-formed frame
};
SmbusFrame DecodeSmbus(std::span<const std::uint8_t> frame);

// The fields of a packet that the checks look at; absent where the packet is too short to hold them.
struct Packet {
  std::uint8_t version = 0;
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  bool som = false;
  bool eom = false;
  std::uint8_t sequence = 0;
  bool tagOwner = false;
  std::uint8_t tag = 0;
  std::optional<std::uint8_t> messageType;  // without the integrity-check bit
  bool integrityCheck = false;
  std::optional<bool> request;
  bool datagram = false;
  std::uint8_t instance = 0;
  std::optional<std::uint8_t> pldmHeaderVersion;
  std::optional<std::uint8_t> pldmType;
  std::optional<std::uint8_t> command;
  std::optional<std::uint8_t> completion;  // responses only
  Bytes data;                              // after the completion code (responses) or the command (requests)
};
// nullopt when the packet is shorter than the transport header.
std::optional<Packet> ParsePacket(std::span<const std::uint8_t> packet);

// Builds a packet: header, then the message type byte and `message`.
Bytes BuildPacket(std::uint8_t destination, std::uint8_t source, std::uint8_t flags, std::uint8_t messageType,
                  std::span<const std::uint8_t> message);

struct Field {
  std::string name;
  std::string value;
};
// Every field by name, the command-specific ones decoded where the layout is known, the rest as hex.
std::vector<Field> Describe(std::span<const std::uint8_t> packet);

std::string CommandName(std::uint8_t messageType, std::optional<std::uint8_t> pldmType, std::uint8_t command);
std::string CompletionName(std::uint8_t messageType, std::uint8_t code);
std::string Hex(std::span<const std::uint8_t> bytes);
// "F1 F0 FF 00" as "1.0" (digits in the low nibble of 0xFn bytes, 0xFF update absent), else the hex.
std::string VersionText(std::span<const std::uint8_t> version);

}  // namespace sim::mctp
