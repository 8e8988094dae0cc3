// boardsim mgmt discover|send|call: boots the board through its dispatch, then speaks as the super-I/O
// chip's management controller (a discovery, or one frame) or calls MgmtControllerProtocol as SMM code,
// and prints every frame both ways decoded, with the deviations the controller found.
#include <Protocol/MgmtController.h>

#include <fstream>

#include "Board/DevicePathText.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "ManagementTransport.h"

namespace boardsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Options of the mgmt subcommands, shared through a shared_ptr because the callbacks run after
// AddMgmtCommand has returned.
struct MgmtOptions {
  CommonOptions common;
  std::string trace;  // file for the decoded frames
  // The send argument: a packet, or with `frame` a whole SMBus frame.
  std::string hex;
  bool frame = false;
  // The call argument list, with the member name first and its arguments after it.
  std::vector<std::string> args;
};

// Turns ParseHex's invalid_argument into a UsageError that names the argument and quotes the text.
Bytes HexArgument(const std::string& text, const std::string& what) {
  try {
    return sim::board::ParseHex(text);
  } catch (const std::invalid_argument& error) {
    throw UsageError(what + " " + sim::board::Quoted(text) + ": expected hex bytes (" + error.what() + ")");
  }
}

// One line that says what a frame is: direction, command, request or response, tag and instance.
std::string Headline(const sim::MgmtExchangeEntry& entry) {
  const std::string arrow =
      entry.direction == sim::FrameDirection::ToFirmware ? "controller -> firmware" : "firmware -> controller";
  const auto smbus = sim::mctp::DecodeSmbus(entry.frame);
  const auto packet = sim::mctp::ParsePacket(smbus.packet);
  // Frames that do not parse, or that lack a message type or command, fall back to raw hex after
  // the arrow.
  if (!packet || !packet->messageType || !packet->command) {
    return arrow + ": " + sim::mctp::Hex(entry.frame);
  }
  std::string what = sim::mctp::CommandName(*packet->messageType, packet->pldmType, *packet->command);
  // PLDM messages of a non-zero PLDM type get that type prefixed, so their command names are not
  // taken for type 0 commands.
  if (packet->messageType == sim::mctp::kTypePldm && packet->pldmType != 0) {
    what = "PLDM type " + std::to_string(*packet->pldmType) + " " + what;
  }
  // Anything whose request flag is not true is labelled a response.
  what += packet->request == true ? " request" : " response";
  if (packet->completion) {
    what += " " + sim::mctp::CompletionName(*packet->messageType, *packet->completion);
  }
  return arrow + ": " + what + " (tag " + std::to_string(packet->tag) + ", instance " +
         std::to_string(packet->instance) + ")";
}

// A missing ManagementTransport device is reported as a usage error, which blocks every mgmt
// subcommand on boards without one.
sim::ManagementTransport& Transport(sim::Platform& platform) {
  auto* transport = platform.Find<sim::ManagementTransport>();
  if (transport == nullptr) {
    throw UsageError("the board has no super-I/O management controller (no \"superIo\" section)");
  }
  return *transport;
}

// Writes the same frames as the report in text form, truncating any earlier file. The flush check
// catches failures to open or write.
void WriteTrace(const std::string& file, const json& frames) {
  std::ofstream out(file, std::ios::trunc);
  for (const auto& frame : frames) {
    out << Text(frame["summary"]) << "\n  smbus: " << Text(frame["frame"]) << "\n";
    for (const auto& field : frame["fields"]) {
      out << "  " << Text(field[0]) << ": " << Text(field[1]) << "\n";
    }
    for (const auto& deviation : frame["deviations"]) {
      out << "  deviation" << (deviation["known"].get<bool>() ? " (known) " : " ") << Text(deviation["id"]) << ": "
          << Text(deviation["detail"]) << "\n";
    }
    if (frame.contains("note")) {
      out << "  " << Text(frame["note"]) << "\n";
    }
  }
  if (!out.flush()) {
    throw UsageError("cannot write the trace to " + sim::board::Quoted(file));
  }
}

}  // namespace

// Builds both the JSON frames and the report lines for exchange entries in [begin, end). End is
// clipped to the exchange size, so an end past it is harmless.
json MgmtExchange(const sim::MgmtController& controller, std::size_t begin, std::size_t end) {
  json frames = json::array();
  json lines = json::array();
  std::size_t known = 0;
  std::size_t other = 0;
  const auto& exchange = controller.Exchange();
  for (std::size_t i = begin; i < end && i < exchange.size(); ++i) {
    const sim::MgmtExchangeEntry& entry = exchange[i];
    const auto smbus = sim::mctp::DecodeSmbus(entry.frame);
    json item = {{"index", i},
                 {"direction", entry.direction == sim::FrameDirection::ToFirmware ? "to firmware" : "from firmware"},
                 {"summary", Headline(entry)},
                 {"frame", sim::mctp::Hex(entry.frame)},
                 {"packet", sim::mctp::Hex(smbus.packet)},
                 {"fields", json::array()},
                 {"deviations", json::array()}};
    for (const auto& field : sim::mctp::Describe(smbus.packet)) {
      item["fields"].push_back({field.name, field.value});
    }
    lines.push_back(item["summary"]);
    lines.push_back("  " + item["frame"].get<std::string>());
    // The message's own fields (the header's are in the headline), by name.
    std::string data;
    // Keeps only the fields after the last "command" or "completion code", or after "message type"
    // when neither follows. For example, with fields message type, command, completion code, x 1,
    // y 2, data ends as "x 1, y 2".
    bool past = false;
    for (const auto& field : item["fields"]) {
      const std::string name = field[0];
      if (past) {
        data += (data.empty() ? "" : ", ") + name + " " + field[1].get<std::string>();
      }
      past = past || name == "command" || name == "completion code" || name == "message type";
      if (name == "command" || name == "completion code") {
        data.clear();
      }
    }
    if (!data.empty()) {
      lines.push_back("  " + data);
    }
    for (const auto& deviation : entry.deviations) {
      item["deviations"].push_back({{"id", deviation.id}, {"known", deviation.known}, {"detail", deviation.detail}});
      lines.push_back(std::string("  deviation") + (deviation.known ? " (known) " : " ") + deviation.id + ": " +
                      deviation.detail);
      (deviation.known ? known : other) += 1;
    }
    if (!entry.note.empty()) {
      item["note"] = entry.note;
      lines.push_back("  " + entry.note);
    }
    frames.push_back(std::move(item));
  }
  // The closing summary line is added even when the range held no frames, for example "0 frame(s);
  // 0 known deviation(s), 0 other deviation(s)".
  lines.push_back(std::to_string(frames.size()) + " frame(s); " + std::to_string(known) + " known deviation(s), " +
                  std::to_string(other) + " other deviation(s)");
  return {{"frames", frames}, {"lines", lines}, {"knownDeviations", known}, {"otherDeviations", other}};
}

// Registers mgmt with discover, send and call. Each subcommand's callback checks its arguments,
// then hands `run` an action that is performed after the boot.
void AddMgmtCommand(CLI::App& app, int& exitCode) {
  auto o = std::make_shared<MgmtOptions>();
  CLI::App* command = app.add_subcommand(
      "mgmt", "boot through the dispatch, then speak as the management controller or call MgmtControllerProtocol");
  command->require_subcommand(1);
  AddCommonOptions(*command, o->common);
  command->add_option("--trace", o->trace, "write every frame of this run, decoded, to FILE");

  // Boots, runs `act` (which returns the report lines of its own), then reports the frames it made.
  const auto run = [o, &exitCode](const std::string& title, const std::function<json(sim::Platform&)>& act) {
    BootedBoard booted = BootBoard(o->common, false);
    sim::Platform& platform = booted.machine->Platform();
    sim::MgmtController& controller = Transport(platform).Controller();
    // Frames already exchanged during the boot are skipped by recording the exchange size before
    // `act`, so only the action's frames are reported and traced.
    const std::size_t begin = controller.Exchange().size();
    json result = act(platform);
    json exchange = MgmtExchange(controller, begin, controller.Exchange().size());
    json step = booted.recorder->Step("mgmt");
    step["title"] = title;
    // The action's own lines come first, then one line block per frame, then the summary line.
    step["details"] = result.value("lines", json::array());
    for (const auto& line : exchange["lines"]) {
      step["details"].push_back(line);
    }
    step["frames"] = exchange["frames"];
    step["knownDeviations"] = exchange["knownDeviations"];
    step["otherDeviations"] = exchange["otherDeviations"];
    // Only the call subcommand sets a status, and only when the member returned one.
    if (result.contains("status")) {
      step["status"] = result["status"];
    }
    booted.AddStep(std::move(step));
    if (!o->trace.empty()) {
      WriteTrace(o->trace, exchange["frames"]);
    }
    Emit(o->common, booted.report);
    // Known deviations never fail the run. Failed images, any other deviation, or a `failed` flag
    // from the action each give kExitRefused.
    exitCode =
        booted.imagesFailed || exchange["otherDeviations"].get<std::size_t>() != 0 || result.value("failed", false)
            ? kExitRefused
            : 0;
  };

  command->add_subcommand("discover", "the controller's discovery: MCTP control, then PLDM type 0")
      ->fallthrough()
      ->callback([run] {
        run("management controller discovery", [](sim::Platform& platform) {
          // The discovery's result is only its frames, so the action adds no lines.
          Transport(platform).Controller().RunDiscovery();
          return json::object();
        });
      });

  CLI::App* send = command->add_subcommand("send", "one frame from the controller, and the firmware's reply");
  send->fallthrough();
  send->add_option("hex", o->hex, "an MCTP packet (header version on), or with --frame a whole SMBus frame")
      ->required();
  send->add_flag("--frame", o->frame, "HEX is the SMBus frame exactly as it goes on the wire (PEC included)");
  send->callback([run, o] {
    const Bytes bytes = HexArgument(o->hex, o->frame ? "frame" : "packet");
    // Empty input is refused, and so is input over the limit of its kind: the fixed frame limit,
    // or kMaxPacket for a packet.
    if (bytes.empty() || bytes.size() > (o->frame ? 259u : sim::mctp::kMaxPacket)) {
      throw UsageError(std::string(o->frame ? "a frame of 1 to 259 bytes" : "a packet of 1 to 254 bytes") +
                       " expected");
    }
    run(o->frame ? "management controller sends a frame" : "management controller sends a packet",
        [o, bytes](sim::Platform& platform) {
          sim::MgmtController& controller = Transport(platform).Controller();
          // The exchange index before the send is passed to CloseUnanswered, so only frames from
          // this send are concerned.
          const std::size_t first = controller.Exchange().size();
          if (o->frame) {
            controller.SendFrame(bytes);
          } else {
            controller.SendPacket(bytes);
          }
          controller.CloseUnanswered(first);
          return json::object();
        });
  });

  CLI::App* call = command->add_subcommand(
      "call",
      "call a MgmtControllerProtocol member as SMM code: SendTypeSupportQuery, IsReady, "
      "SendBiosControlRequest CMD [PAYLOAD], GetLastPldmMessage [SIZE], SendFrame HEX, GetLastMessage [SIZE], "
      "ReservedMember6");
  call->fallthrough();
  call->add_option("args", o->args, "MEMBER and its arguments")->required();
  call->callback([run, o] {
    const std::vector<std::string> args = o->args;
    const std::string member = args[0];
    // Counts the arguments after the member name. The option is required, so args[0] always
    // exists.
    const auto expect = [&](std::size_t least, std::size_t most, const char* usage) {
      if (args.size() - 1 < least || args.size() - 1 > most) {
        throw UsageError(member + " expects " + usage);
      }
    };
    // Arguments checked before the boot.
    std::uint8_t command = 0;
    Bytes bytes;
    // GetLast members use MGMT_FRAME_SIZE as their buffer size unless one is given.
    std::uint8_t size = MGMT_FRAME_SIZE;
    if (member == "SendTypeSupportQuery" || member == "IsReady" || member == "ReservedMember6") {
      expect(0, 0, "no arguments");
    } else if (member == "SendBiosControlRequest") {
      expect(1, 2, "CMD [PAYLOAD-HEX]");
      // NumberArgument is given 0xFF as its bound, so the cast to 8 bits cannot truncate.
      command = static_cast<std::uint8_t>(NumberArgument(args[1], 0xFF, "command"));
      bytes = args.size() > 2 ? HexArgument(args[2], "payload") : Bytes{};
      // Both checks run before the boot, so a bad argument costs no boot.
      if (bytes.size() > 0xFF) {
        throw UsageError("a payload of at most 255 bytes (the member takes an 8-bit length)");
      }
    } else if (member == "SendFrame") {
      expect(1, 1, "FRAME-HEX (the 71-byte frame layout: 0x0F, length, address, then the packet)");
      bytes = HexArgument(args[1], "frame");
      if (bytes.size() > 0xFF) {
        throw UsageError("a frame of at most 255 bytes (the member takes an 8-bit length)");
      }
    } else if (member == "GetLastPldmMessage" || member == "GetLastMessage") {
      expect(0, 1, "[BUFFER-SIZE]");
      if (args.size() > 1) {
        size = static_cast<std::uint8_t>(NumberArgument(args[1], 0xFF, "buffer size"));
      }
    } else {
      throw UsageError("no member " + sim::board::Quoted(member) +
                       " (SendTypeSupportQuery, IsReady, SendBiosControlRequest, GetLastPldmMessage, SendFrame, "
                       "GetLastMessage, ReservedMember6)");
    }
    // The lambda captures by value, taking the parsed command, bytes and size into the action that
    // runs after the boot.
    run("MgmtControllerProtocol." + member + " called as SMM code", [=](sim::Platform& platform) {
      // Called only for its UsageError when the board has no management controller.
      Transport(platform);
      Bytes data = bytes;
      json result = {{"lines", json::array()}};
      sim::Smm& smm = sim::Smm::Current();
      std::string outcome;
      bool failed = false;
      {
        // The caller's memory is SMRAM, as SMM code's would be, reached only in SMM; the replies the call
        // sets off come in as SMIs after RSM.
        sim::SmmMode inSmm(smm);
        // 256 bytes covers the largest input (255 bytes) and the largest buffer size (255).
        auto* buffer = static_cast<std::uint8_t*>(smm.AllocatePool(256));
        const auto found = platform.SmmDatabase().LocateProtocol(gMgmtControllerProtocolGuid);
        auto* protocol = found ? static_cast<MGMT_CONTROLLER_PROTOCOL*>(*found) : nullptr;
        // A failed allocation is reported with the same outcome as a missing protocol.
        if (protocol == nullptr || buffer == nullptr) {
          outcome = "MgmtControllerProtocol is not installed (is SuperIoMgmtSmm among the board's images?)";
          failed = true;
        } else if (member == "IsReady") {
          outcome = std::string("IsReady: ") + (protocol->IsReady(protocol) ? "TRUE" : "FALSE");
        } else {
          EFI_STATUS status = EFI_SUCCESS;
          std::uint8_t length = 0;
          // The input is copied into SMRAM first, because the member must see the caller's memory
          // there rather than host memory.
          std::copy(data.begin(), data.end(), buffer);
          if (member == "SendTypeSupportQuery") {
            status = protocol->SendTypeSupportQuery(protocol);
          } else if (member == "ReservedMember6") {
            status = protocol->ReservedMember6(protocol);
          } else if (member == "SendBiosControlRequest") {
            status = protocol->SendBiosControlRequest(protocol, buffer, command, static_cast<UINT8>(data.size()));
          } else if (member == "SendFrame") {
            status = protocol->SendFrame(protocol, buffer, static_cast<UINT8>(data.size()));
            // The buffer is read back so the report shows what SendFrame left in the caller's
            // frame.
            data.assign(buffer, buffer + data.size());
          } else {
            status = member == "GetLastPldmMessage" ? protocol->GetLastPldmMessage(protocol, buffer, size, &length)
                                                    : protocol->GetLastMessage(protocol, buffer, size, &length);
            // frameLength is recorded even on error, while the frame itself is only taken on
            // success.
            result["frameLength"] = length;
            if (!EFI_ERROR(status)) {
              // Only min(length, size) bytes are taken. For example, a reported length of 80 with
              // a size of 71 shows 71 bytes.
              const Bytes frame(buffer, buffer + std::min<std::size_t>(length, size));
              result["frame"] = sim::mctp::Hex(frame);
              result["lines"].push_back("frame: " +
                                        (frame.empty() ? std::string("(nothing received)") : sim::mctp::Hex(frame)));
              // Describe is given what follows the three-byte frame header (0x0F, length,
              // address), and frames of three bytes or fewer get no field lines.
              if (frame.size() > 3) {
                for (const auto& field : sim::mctp::Describe(std::span(frame).subspan(3))) {
                  result["lines"].push_back("  " + field.name + ": " + field.value);
                }
              }
            }
          }
          if (member == "SendFrame" && !EFI_ERROR(status)) {
            result["lines"].push_back("caller's frame after the call: " + sim::mctp::Hex(data));
          }
          result["status"] = StatusName(status);
          outcome = member + ": " + StatusName(status) +
                    (member.starts_with("GetLast") ? ", frame length " + std::to_string(length) : "");
          failed = EFI_ERROR(status);
        }
        // The buffer is freed while still in SMM, before the SmmMode scope ends.
        smm.FreePool(buffer);
      }
      // The outcome line goes in front of any frame lines collected during the call.
      result["lines"].insert(result["lines"].begin(), outcome);
      result["failed"] = failed;
      return result;
    });
  });
}

}  // namespace boardsim
