/*
 * Frames MCTP packets as SMBus block writes and reads them back. Parses a packet into a Packet
 * whose optional fields stay empty where the bytes run out, and renders packets as named fields
 * for people. EncodeSmbus and DecodeSmbus share SmbusPec for the packet error code, and
 * DecodeSmbus reports every problem as text rather than throwing. Describe calls ParsePacket and
 * lists the transport and message header fields through CommandName and CompletionName. It then
 * hands the packet to DescribeData, which decodes command data whose layout it knows and shows the
 * rest as hex.
 */
#include "Machine/SuperIo/MctpFrame.h"

#include <cstdio>
#include <stdexcept>

#include "Machine/HexText.h"

namespace sim::mctp {
namespace {

// Two upper-case hex digits after 0x, for example 10 gives "0x0A"; the buffer holds those four
// characters and the terminator.
std::string Byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

std::string Flag(bool value) { return value ? "1" : "0"; }

// Only control and PLDM have names; any other type is shown by its hex value.
std::string TypeName(std::uint8_t type) {
  switch (type) {
    case kTypeControl:
      return "MCTP control";
    case kTypePldm:
      return "PLDM";
    default:
      return "type " + Byte(type);
  }
}

// Only PLDM types 0 and 3 are named; others are shown in decimal, so type 5 gives "PLDM type 5".
std::string PldmTypeName(std::uint8_t type) {
  switch (type) {
    case 0:
      return "messaging control and discovery";
    case 3:
      return "BIOS control and configuration";
    default:
      return "PLDM type " + std::to_string(type);
  }
}

// Little-endian read of four bytes from `at`; callers check that at + 4 fits first, as in bytes 01
// 00 00 00 giving 1.
std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// Numbers bits from the low bit of the first byte and continues across bytes, so bit 0 of the
// second byte is 8. {0x09} gives "0, 3" and an all-clear field gives "none".
std::string Bits(std::span<const std::uint8_t> field, const char* prefix) {
  std::string out;
  for (std::size_t i = 0; i < field.size() * 8; ++i) {
    if ((field[i / 8] >> (i % 8) & 1) != 0) {
      out += (out.empty() ? "" : ", ") + std::string(prefix) + std::to_string(i);
    }
  }
  return out.empty() ? "none" : out;
}

// Requests are decoded whatever their contents, responses only when their completion code is
// SUCCESS. Each branch checks the length its layout needs before reading. `used` counts the bytes
// a branch consumed, and whatever lies past it is shown as raw hex at the end.
void DescribeData(const Packet& p, std::vector<Field>& out) {
  const Bytes& d = p.data;
  // A response is a packet whose request byte was present with the request bit clear; an absent
  // request byte makes neither a request nor a response.
  const bool response = p.request.has_value() && !*p.request;
  const bool success = response && p.completion == kSuccess;
  std::size_t used = 0;
  if (p.messageType == kTypeControl && p.command) {
    if (!response && *p.command == kGetVersionSupport && !d.empty()) {
      out.push_back({"queried type", d[0] == 0xFF ? "0xFF (base)" : TypeName(d[0])});
      used = 1;
    } else if (!response && *p.command == kSetEndpointId && d.size() >= 2) {
      out.push_back({"operation", std::to_string(d[0] & 0x03)});
      out.push_back({"requested eid", Byte(d[1])});
      used = 2;
    } else if (success && *p.command == kGetEndpointId && d.size() >= 3) {
      out.push_back({"eid", Byte(d[0])});
      out.push_back({"endpoint type", (d[1] >> 4 & 0x03) == 0 ? "simple endpoint" : "bus owner/bridge"});
      out.push_back({"eid type", std::to_string(d[1] & 0x03)});
      out.push_back({"medium-specific", Byte(d[2])});
      used = 3;
    } else if (success && *p.command == kSetEndpointId && d.size() >= 3) {
      out.push_back({"assignment status", std::to_string(d[0] >> 4 & 0x03)});
      out.push_back({"eid setting", Byte(d[1])});
      out.push_back({"pool size", std::to_string(d[2])});
      used = 3;
    } else if (success && *p.command == kGetVersionSupport && !d.empty()) {
      out.push_back({"version count", std::to_string(d[0])});
      used = 1;
      // The loop stops at the announced count or when fewer than four bytes remain. With a count
      // of 3 but 9 data bytes, it shows two versions and leaves nothing over.
      for (std::size_t i = 0; i < d[0] && used + 4 <= d.size(); ++i, used += 4) {
        out.push_back({"version", VersionText(std::span(d).subspan(used, 4))});
      }
    } else if (success && *p.command == kGetMessageTypeSupport && !d.empty()) {
      out.push_back({"type count", std::to_string(d[0])});
      used = 1;
      // The loop is bounded by the count byte and by the data length, so a count larger than the
      // list shows only the types present.
      for (std::size_t i = 0; i < d[0] && used < d.size(); ++i, ++used) {
        out.push_back({"message type", TypeName(d[used])});
      }
    }
  } else if (p.messageType == kTypePldm && p.pldmType == 0 && p.command) {
    // Request layout: 4-byte transfer handle, transfer operation, then the PLDM type asked about.
    if (!response && *p.command == kGetPldmVersion && d.size() >= 6) {
      out.push_back({"transfer handle", std::to_string(Le32(d, 0))});
      out.push_back({"transfer operation", Byte(d[4])});
      out.push_back({"queried type", PldmTypeName(d[5])});
      used = 6;
    } else if (!response && *p.command == kGetPldmCommands && d.size() >= 5) {
      out.push_back({"queried type", PldmTypeName(d[0])});
      out.push_back({"queried version", VersionText(std::span(d).subspan(1, 4))});
      used = 5;
    } else if (success && *p.command == kGetPldmVersion && d.size() >= 13) {
      out.push_back({"next transfer handle", std::to_string(Le32(d, 0))});
      out.push_back({"transfer flag", Byte(d[4])});
      used = 5;
      for (; used + 8 <= d.size(); used += 4) {
        out.push_back({"version", VersionText(std::span(d).subspan(used, 4))});
      }
      out.push_back({"crc-32", Hex(std::span(d).subspan(used, 4))});
      used += 4;
    } else if (success && *p.command == kGetPldmTypes && d.size() >= 8) {
      // An 8-byte bit field, so type numbers run 0 to 63.
      out.push_back({"types", Bits(std::span(d).first(8), "")});
      used = 8;
    } else if (success && *p.command == kGetPldmCommands && d.size() >= 32) {
      // A 32-byte bit field, so command numbers run 0 to 255.
      out.push_back({"commands", Bits(std::span(d).first(32), "")});
      used = 32;
    }
  }
  // Any unmatched layout leaves used at 0, so the whole data shows as hex.
  if (used < d.size()) {
    out.push_back({"data", Hex(std::span(d).subspan(used))});
  }
}

}  // namespace

// CRC-8, polynomial 0x07, initial value 0, most significant bit first, unreflected. For the single
// byte 0x01, seven shifts bring it to 0x80, and the eighth gives (0x100 ^ 0x07) truncated, which
// is 0x07.
std::uint8_t SmbusPec(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
  }
  return crc;
}

// The byte count covers the source address byte plus the packet, so a 10-byte packet gets a count
// of 11 and a 15-byte frame. The 254-byte limit keeps that count within one byte.
Bytes EncodeSmbus(std::uint8_t destination, std::uint8_t source, std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) {
    throw std::invalid_argument("an SMBus frame carries 1 to 254 packet bytes");
  }
  Bytes frame;
  frame.reserve(packet.size() + 5);
  // Shifting the 7-bit address leaves bit 0 clear, which marks a write. The source address byte
  // below gets bit 0 set instead.
  frame.push_back(static_cast<std::uint8_t>(destination << 1));
  frame.push_back(kSmbusCommand);
  frame.push_back(static_cast<std::uint8_t>(packet.size() + 1));
  frame.push_back(static_cast<std::uint8_t>(source << 1 | 1));
  frame.insert(frame.end(), packet.begin(), packet.end());
  // The PEC covers every byte pushed so far, the destination address included.
  frame.push_back(SmbusPec(frame));
  return frame;
}

// Six bytes is the smallest frame: destination, command, count, source, one packet byte and the
// PEC. Later checks all run and add their own errors instead of returning early. The PEC is
// compared only when the byte count matches the frame length, since otherwise the last byte's role
// is unknown.
SmbusFrame DecodeSmbus(std::span<const std::uint8_t> frame) {
  SmbusFrame out;
  if (frame.size() < 6) {
    out.errors.push_back("frame of " + std::to_string(frame.size()) + " bytes, shorter than an SMBus block write");
    return out;
  }
  out.destination = frame[0] >> 1;
  out.source = frame[3] >> 1;
  if ((frame[0] & 1) != 0) {
    out.errors.push_back("destination address " + Byte(frame[0]) + " has the read bit set");
  }
  if (frame[1] != kSmbusCommand) {
    out.errors.push_back("command code " + Byte(frame[1]) + ", expected 0x0F");
  }
  if ((frame[3] & 1) != 1) {
    out.errors.push_back("source address " + Byte(frame[3]) + " lacks bit 0");
  }
  const std::size_t count = frame[2];
  // For a well-formed frame, the count equals the source byte plus the packet, and the frame is
  // four bytes longer than the count: 11 + 4 = 15.
  if (count + 4 != frame.size()) {
    out.errors.push_back("byte count " + std::to_string(count) + " for " + std::to_string(frame.size() - 4) +
                         " bytes after it");
  } else if (SmbusPec(frame.first(frame.size() - 1)) != frame.back()) {
    out.errors.push_back("packet error code " + Byte(frame.back()) + ", expected " +
                         Byte(SmbusPec(frame.first(frame.size() - 1))));
  }
  // The packet is extracted even from a frame with errors, clipped so it never takes in the final
  // byte. A 15-byte frame claiming a count of 20 yields bytes 4..13; a count of 0 or 1 yields no
  // packet.
  const std::size_t end = std::min(frame.size() - 1, count + 3);
  if (end > 4) {
    out.packet.assign(frame.begin() + 4, frame.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// Fields are filled in wire order and parsing stops where the bytes end. A 4-byte packet has only
// the transport header and no message type. A control message skips the PLDM byte, and only a
// response reads a completion code.
std::optional<Packet> ParsePacket(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    return std::nullopt;
  }
  Packet p;
  p.version = bytes[0] & 0x0F;
  p.destination = bytes[1];
  p.source = bytes[2];
  p.som = (bytes[3] & 0x80) != 0;
  p.eom = (bytes[3] & 0x40) != 0;
  p.sequence = bytes[3] >> 4 & 0x03;
  p.tagOwner = (bytes[3] & 0x08) != 0;
  p.tag = bytes[3] & 0x07;
  if (bytes.size() < 5) {
    return p;
  }
  p.integrityCheck = (bytes[4] & 0x80) != 0;
  p.messageType = bytes[4] & 0x7F;
  std::size_t at = 5;
  // For any other message type the body is kept raw in `data`, and request, command and the PLDM
  // fields stay absent.
  if (*p.messageType != kTypeControl && *p.messageType != kTypePldm) {
    p.data.assign(bytes.begin() + 5, bytes.end());
    return p;
  }
  if (bytes.size() > at) {
    p.request = (bytes[at] & 0x80) != 0;
    p.datagram = (bytes[at] & 0x40) != 0;
    p.instance = bytes[at] & 0x1F;
    ++at;
  }
  if (*p.messageType == kTypePldm && bytes.size() > at) {
    p.pldmHeaderVersion = bytes[at] >> 6;
    p.pldmType = bytes[at] & 0x3F;
    ++at;
  }
  if (bytes.size() > at) {
    p.command = bytes[at++];
  }
  // Comparing the optional with false holds only when the request byte was read and its request
  // bit is clear.
  if (p.request == false && bytes.size() > at) {
    p.completion = bytes[at++];
  }
  if (bytes.size() > at) {
    p.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  }
  return p;
}

Bytes BuildPacket(std::uint8_t destination, std::uint8_t source, std::uint8_t flags, std::uint8_t messageType,
                  std::span<const std::uint8_t> message) {
  // The message type byte is written as given, so a caller sets the integrity-check bit itself if
  // wanted.
  Bytes packet{kHeaderVersion, destination, source, flags, messageType};
  packet.insert(packet.end(), message.begin(), message.end());
  return packet;
}

// Control commands are named for any control message. PLDM names apply only when pldmType is 0, so
// an absent type or type 3 falls through to the hex form.
std::string CommandName(std::uint8_t messageType, std::optional<std::uint8_t> pldmType, std::uint8_t command) {
  if (messageType == kTypeControl) {
    switch (command) {
      case kSetEndpointId:
        return "Set Endpoint ID";
      case kGetEndpointId:
        return "Get Endpoint ID";
      case 0x03:
        return "Get Endpoint UUID";
      case kGetVersionSupport:
        return "Get MCTP Version Support";
      case kGetMessageTypeSupport:
        return "Get Message Type Support";
      default:
        break;
    }
  } else if (messageType == kTypePldm && pldmType == 0) {
    switch (command) {
      case 0x01:
        return "SetTID";
      case kGetTid:
        return "GetTID";
      case kGetPldmVersion:
        return "GetPLDMVersion";
      case kGetPldmTypes:
        return "GetPLDMTypes";
      case kGetPldmCommands:
        return "GetPLDMCommands";
      default:
        break;
    }
  }
  return "command " + Byte(command);
}

// Codes 0 to 5 are named the same for both message types, with only code 5's name depending on the
// type. Type-specific codes are checked next. Anything left is labelled by range: for example,
// 0x21 in a control message gives "reserved 0x21".
std::string CompletionName(std::uint8_t messageType, std::uint8_t code) {
  switch (code) {
    case kSuccess:
      return "SUCCESS";
    case kError:
      return "ERROR";
    case kErrorInvalidData:
      return "ERROR_INVALID_DATA";
    case kErrorInvalidLength:
      return "ERROR_INVALID_LENGTH";
    case kErrorNotReady:
      return "ERROR_NOT_READY";
    case kErrorUnsupportedCommand:
      return messageType == kTypePldm ? "ERROR_UNSUPPORTED_PLDM_CMD" : "ERROR_UNSUPPORTED_CMD";
    default:
      break;
  }
  if (messageType == kTypePldm && code == kPldmInvalidType) {
    return "ERROR_INVALID_PLDM_TYPE";
  }
  if (messageType == kTypePldm && code == kPldmInvalidTypeInRequest) {
    return "INVALID_PLDM_TYPE_IN_REQUEST_DATA";
  }
  if (messageType == kTypeControl && code == kControlMessageTypeNotSupported) {
    return "MESSAGE_TYPE_NOT_SUPPORTED";
  }
  return (code >= 0x80 ? "command-specific " : "reserved ") + Byte(code);
}

std::string Hex(std::span<const std::uint8_t> bytes) { return HexText(bytes, HexCase::Upper, " "); }

// A digit byte is 0xF0 to 0xF9, and its low nibble is the digit. The third byte may be 0xFF for an
// absent update, and a non-zero fourth byte is shown as a printable character or '?'. F1 F0 F0 00
// gives "1.0.0"; any other length falls back to hex.
std::string VersionText(std::span<const std::uint8_t> version) {
  const auto digit = [](std::uint8_t b) { return (b & 0xF0) == 0xF0 && (b & 0x0F) <= 9; };
  if (version.size() != 4 || !digit(version[0]) || !digit(version[1])) {
    return Hex(version);
  }
  std::string out = std::to_string(version[0] & 0x0F) + "." + std::to_string(version[1] & 0x0F);
  if (version[2] != 0xFF) {
    if (!digit(version[2])) {
      return Hex(version);
    }
    out += "." + std::to_string(version[2] & 0x0F);
  }
  if (version[3] != 0) {
    out += std::string(1, static_cast<char>(version[3] >= 0x20 && version[3] < 0x7F ? version[3] : '?'));
  }
  return out;
}

// The transport header fields are always listed once the packet is parsed. The message fields that
// follow appear only as far as ParsePacket could read them.
std::vector<Field> Describe(std::span<const std::uint8_t> bytes) {
  std::vector<Field> out;
  const auto p = ParsePacket(bytes);
  if (!p) {
    out.push_back({"packet", Hex(bytes) + " (shorter than the MCTP header)"});
    return out;
  }
  out.push_back({"header version", std::to_string(p->version)});
  out.push_back({"destination eid", Byte(p->destination)});
  out.push_back({"source eid", Byte(p->source)});
  out.push_back({"som/eom", Flag(p->som) + "/" + Flag(p->eom)});
  out.push_back({"sequence", std::to_string(p->sequence)});
  out.push_back({"tag owner", Flag(p->tagOwner)});
  out.push_back({"tag", std::to_string(p->tag)});
  if (!p->messageType) {
    return out;
  }
  out.push_back({"message type", TypeName(*p->messageType) + (p->integrityCheck ? " (integrity check)" : "")});
  if (p->request) {
    out.push_back({"request", Flag(*p->request)});
    out.push_back({"datagram", Flag(p->datagram)});
    out.push_back({"instance id", std::to_string(p->instance)});
  }
  if (p->pldmType) {
    // ParsePacket sets the PLDM header version and type from the same byte, so the header version
    // is present whenever pldmType is.
    out.push_back({"pldm header version", std::to_string(*p->pldmHeaderVersion)});
    out.push_back({"pldm type", PldmTypeName(*p->pldmType)});
  }
  if (p->command) {
    out.push_back({"command", CommandName(*p->messageType, p->pldmType, *p->command)});
  }
  if (p->completion) {
    out.push_back({"completion code", CompletionName(*p->messageType, *p->completion)});
  }
  DescribeData(*p, out);
  return out;
}

}  // namespace sim::mctp
