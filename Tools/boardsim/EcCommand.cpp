// boardsim ec OPERATION [ARGS...]: boots the board, then works the embedded controller through the EC
// service: as SMM code on EcServiceProtocol (the default), as the boot-time copy's caller (--boot-time) or
// as a boot-time caller through EcServiceProxyProtocol (--proxy, published while factory flag 13 is set).
// EC bytes go through the service's ACPI-EC hook, EC requests through the platform's request sender.
// `boardsim ec dump` shows the EC's address space as the state directory keeps it, without booting.
#include <Platform/EcHookRegistry.h>
#include <Platform/EcRequest.h>
#include <Protocol/EcService.h>

#include <iomanip>
#include <iostream>
#include <sstream>

#include "Board/DevicePathText.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/Platform.h"
#include "EcDevice.h"
#include "EcHookRegistry.h"
#include "EcRequestSender.h"
#include "Machine/EmbeddedController/EmbeddedController.h"
#include "MemberCall.h"

namespace boardsim {
namespace {

// Chooses where the call is made from. Smm uses the SMM database with EcServiceProtocol, BootTime
// uses the boot database with the same GUID, and Proxy uses the boot database with
// EcServiceProxyProtocol.
enum class Caller { Smm, BootTime, Proxy };

// Filled in by CLI11 in AddEcCommand. Numbers stay as text until Byte and Hex parse them, so bad
// input becomes a UsageError before any boot. The request fields matter only for the `request`
// operation.
struct EcOptions {
  CommonOptions common;
  std::string operation;
  std::vector<std::string> arguments;
  bool bootTime = false;
  bool proxy = false;
  bool preBoot = false;
  std::vector<std::string> faults;
  // request
  std::string command = "0";
  std::string offset = "0";
  std::string data;
  std::string outLength = "0";
  std::string block;
  std::string dataLength;
};

// Serves both as the positional option's help text and as the list shown in the unknown-operation
// error.
constexpr const char* kOperations =
    "dump, read, write, mailbox-read, mailbox-write, command, stream-read, stream-write, passthrough-read, "
    "passthrough-write, request";

// Parses a number with 0xFF as NumberArgument's limit, then narrows it to one byte.
std::uint8_t Byte(const std::string& text, const std::string& what) {
  return static_cast<std::uint8_t>(NumberArgument(text, 0xFF, what));
}

// Re-throws ParseHex's invalid_argument as a UsageError named after the argument. Input longer
// than `most` is refused; for example 33 bytes with a limit of 32 gives "bytes: expected at most
// 32 bytes, got 33".
Bytes Hex(const std::string& text, const std::string& what, std::size_t most) {
  Bytes bytes;
  try {
    bytes = sim::board::ParseHex(text);
  } catch (const std::invalid_argument& error) {
    throw UsageError(what + ": expected hex bytes (" + std::string(error.what()) + ")");
  }
  if (bytes.size() > most) {
    throw UsageError(what + ": expected at most " + std::to_string(most) + " bytes, got " +
                     std::to_string(bytes.size()));
  }
  return bytes;
}

// The argument count must lie between least and most, both inclusive; otherwise the error reads
// "OP takes USAGE".
void Expect(const EcOptions& o, std::size_t least, std::size_t most, const char* usage) {
  if (o.arguments.size() < least || o.arguments.size() > most) {
    throw UsageError(o.operation + " takes " + usage);
  }
}

// One member call: the member's slot, its values and the caller's buffers.
struct Call : MemberCall {
  // The member index CallMember invokes on the interface.
  std::size_t slot = 0;
  std::size_t asked = 0;  // pass-through read: the count asked for
};

constexpr std::uint64_t kThis = ~0ull;  // stands for the interface pointer until the call

// The member call an operation makes, checked before the boot.
Call Prepare(const EcOptions& o) {
  // Only the mailbox, command, stream and pass-through operations are built here. read, write,
  // request and dump are handled in the command's callback.
  Call call;
  const std::string& op = o.operation;
  const auto& a = o.arguments;
  // Value pushes and Buffer calls are interleaved in the order shown: this, offset, read buffer,
  // length. For example "mailbox-read 4 8" reads into a zeroed 8-byte buffer; without a length the
  // buffer is 1 byte.
  if (op == "mailbox-read") {
    Expect(o, 1, 2, "an offset (0 to 31) and an optional length");
    const std::uint8_t offset = Byte(a[0], "offset");
    const std::uint8_t length = a.size() > 1 ? Byte(a[1], "length") : 1;
    call.slot = 5;
    call.values = {kThis, offset};
    call.Buffer(Bytes(length, 0));
    call.values.push_back(length);
  } else if (op == "mailbox-write") {
    Expect(o, 2, 2, "an offset (0 to 31) and the bytes in hex");
    const std::uint8_t offset = Byte(a[0], "offset");
    Bytes data = Hex(a[1], "bytes", 32);
    const auto length = static_cast<std::uint64_t>(data.size());
    call.slot = 6;
    call.values = {kThis, offset};
    call.Buffer(std::move(data));
    call.values.push_back(length);
  } else if (op == "command") {
    Expect(o, 1, 2, "a command code and optional data bytes in hex");
    const std::uint8_t code = Byte(a[0], "command");
    // Refused before booting, so code 0 never reaches the EC.
    if (code == 0) {
      throw UsageError("command 0: the command register's idle value starts nothing");
    }
    // Up to 30 data bytes are accepted. With no data, a one-byte zero buffer is still passed with
    // length 0. A 16-byte result buffer follows, and Outputs reads it as buffers[1].
    Bytes data = a.size() > 1 ? Hex(a[1], "data", 30) : Bytes{};
    const auto length = static_cast<std::uint64_t>(data.size());
    call.slot = 4;
    call.values = {kThis, code};
    call.Buffer(data.empty() ? Bytes(1, 0) : std::move(data));
    call.values.push_back(length);
    call.Buffer(Bytes(16, 0));
    call.values.push_back(16);
  } else if (op == "stream-read") {
    Expect(o, 0, 1, "an optional maximum length (1 to 255)");
    // With no argument the maximum is 255, and the buffer is sized to the maximum; "stream-read
    // 16" gives a 16-byte buffer.
    const std::uint8_t maximum = a.empty() ? 255 : Byte(a[0], "maximum length");
    call.slot = 9;
    call.values = {kThis, maximum};
    call.Buffer(Bytes(maximum, 0));
  } else if (op == "stream-write") {
    Expect(o, 1, 1, "the bytes in hex");
    Bytes data = Hex(a[0], "bytes", 255);
    // The length value is pushed before the buffer is added.
    call.slot = 8;
    call.values = {kThis, static_cast<std::uint64_t>(data.size())};
    call.Buffer(std::move(data));
  } else if (op == "passthrough-read") {
    // Sets no values, only four buffers: a 6-byte header, the data, a one-byte count and a
    // one-byte status. Outputs reads the count and status back as buffers[2] and buffers[3].
    Expect(o, 3, 3, "a target address (7-bit), a register and a count");
    const auto address = static_cast<std::uint8_t>(NumberArgument(a[0], 0x7F, "target address"));
    const std::uint8_t reg = Byte(a[1], "register");
    const std::uint8_t count = Byte(a[2], "count");
    call.slot = 10;
    call.asked = count;
    // Shifts the 7-bit address left and sets the low bit; for example 0x50 becomes 0xA1.
    call.Buffer(Bytes{static_cast<std::uint8_t>(address << 1 | 1), reg, 0, 0, 0, 0});
    // The data buffer has at least one byte, so a count of 0 still gets a 1-byte buffer.
    call.Buffer(Bytes(std::max<std::size_t>(count, 1), 0));
    call.Buffer(Bytes{count});
    call.Buffer(Bytes{0});
  } else if (op == "passthrough-write") {
    Expect(o, 3, 3, "a target address (7-bit), a register and the bytes in hex");
    const auto address = static_cast<std::uint8_t>(NumberArgument(a[0], 0x7F, "target address"));
    const std::uint8_t reg = Byte(a[1], "register");
    Bytes payload = Hex(a[2], "bytes", 32);
    // The EC takes the block's byte count first, then the bytes.
    Bytes data{static_cast<std::uint8_t>(payload.size())};
    data.insert(data.end(), payload.begin(), payload.end());
    call.slot = 11;
    // The low bit stays clear here; for example 0x50 becomes 0xA0. With 32 payload bytes the data
    // buffer holds 33 bytes, and the third buffer holds 32.
    call.Buffer(Bytes{static_cast<std::uint8_t>(address << 1), reg, 0, 0, 0, 0});
    call.Buffer(std::move(data));
    call.Buffer(Bytes{static_cast<std::uint8_t>(payload.size())});
    call.Buffer(Bytes{0});
  } else {
    throw UsageError("unknown operation " + sim::board::Quoted(op) + ": expected one of " + kOperations);
  }
  return call;
}

std::string HexText(std::span<const std::uint8_t> bytes) { return sim::board::FormatHex(bytes); }

// Reads results by the buffer indexes Prepare laid out. mailbox-write and stream-write produce no
// fields.
json Outputs(const std::string& op, const Call& call) {
  json out = json::object();
  if (op == "mailbox-read") {
    out["bytes"] = HexText(call.buffers[0]);
  } else if (op == "command") {
    out["result"] = HexText(call.buffers[1]);  // mailbox offsets 1 to 16
  } else if (op == "stream-read") {
    out["bytes"] = HexText(call.buffers[0]);
  } else if (op == "passthrough-read") {
    // Holds the count the EC left in the count buffer after the call, not the count asked for.
    const std::uint8_t count = call.buffers[2][0];
    out["ecStatus"] = call.buffers[3][0];
    out["ecCount"] = count;
    // The first byte the EC hands over is the block's count; the rest lands in the buffer.
    const std::size_t delivered = std::min<std::size_t>(call.asked, count);
    // Shows one byte fewer than delivered. For example, asking for 8 with an EC count of 5 shows
    // the buffer's first 4 bytes, and a count of 0 shows nothing.
    out["bytes"] = HexText(std::span(call.buffers[1]).first(delivered > 0 ? delivered - 1 : 0));
  } else if (op == "passthrough-write") {
    out["ecStatus"] = call.buffers[3][0];
  }
  return out;
}

// The 256 bytes become one hex string, labelled with where they came from.
json SpaceJson(const std::array<std::uint8_t, 256>& space, const char* source) {
  return {{"source", source}, {"space", HexText(space)}};
}

// Prints a 16-by-16 grid in hex with columns 00 to 0F. setw is repeated before each number because
// it applies to only one insertion. The stream is switched back to decimal at the end.
void PrintSpace(const std::array<std::uint8_t, 256>& space, const char* source) {
  std::cout << "EC address space (" << source << ")\n     ";
  for (int column = 0; column < 16; ++column) {
    std::cout << " " << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << column;
  }
  std::cout << "\n";
  for (int row = 0; row < 16; ++row) {
    // Each row starts with its base offset; row 3 prints "0x30:".
    std::cout << "0x" << std::setw(2) << row * 16 << ":";
    for (int column = 0; column < 16; ++column) {
      std::cout << " " << std::setw(2) << int(space[row * 16 + column]);
    }
    std::cout << "\n";
  }
  std::cout << std::dec;
}

// The function is accepted up to 32 bits, and the range 0 to 8 is left to the service. command,
// offset and outLength parse their "0" defaults when not given.
sim::EcRequestSender::Request PrepareRequest(const EcOptions& o) {
  Expect(o, 1, 1, "a function number (0 to 8; others are refused by the service)");
  sim::EcRequestSender::Request request;
  request.function = static_cast<std::uint32_t>(NumberArgument(o.arguments[0], 0xFFFFFFFF, "function"));
  request.command = Byte(o.command, "--command");
  request.offset = Byte(o.offset, "--offset");
  request.data = o.data.empty() ? Bytes{} : Hex(o.data, "--data", 255);
  if (!o.dataLength.empty()) {
    // Set only when --data-length is given; otherwise the Request's own default stays.
    request.dataLength = Byte(o.dataLength, "--data-length");
  }
  request.outLength = Byte(o.outLength, "--out-length");
  if (!o.block.empty()) {
    const Bytes block = Hex(o.block, "--block", 32);
    // Up to 32 bytes are copied to the start of the block; the bytes after them keep the Request's
    // initial values.
    std::copy(block.begin(), block.end(), request.block.begin());
  }
  return request;
}

// The faults named on the command line, checked before the boot.
sim::EcFaults ParseFaults(const std::vector<std::string>& faults) {
  sim::EcFaults parsed;
  for (const std::string& fault : faults) {
    if (fault == "ibf-stuck") {
      parsed.ibfStuck = true;
    } else if (fault == "obf-never") {
      parsed.obfNever = true;
    } else if (fault == "mailbox-hang") {
      parsed.mailboxHang = true;
    } else if (fault == "pass-through-error" || fault.starts_with("pass-through-error=")) {
      // "pass-through-error=" is 19 characters long, so substr(19) is the status. The bare form,
      // or an empty value after "=", uses 0x11.
      const std::uint8_t status = fault.size() > 19 ? Byte(fault.substr(19), "pass-through error status") : 0x11;
      // Refused because a status of 0 would report success instead of an error.
      if (status == 0) {
        throw UsageError("pass-through error status 0 is success");
      }
      parsed.passThroughError = status;
    } else {
      throw UsageError("unknown fault " + sim::board::Quoted(fault) +
                       ": expected ibf-stuck, obf-never, mailbox-hang or pass-through-error[=STATUS]");
    }
  }
  return parsed;
}

// Only switches faults on: flags already set on the EC stay set. passThroughError is replaced only
// when the parsed value is non-zero.
void ApplyFaults(sim::EmbeddedController& ec, const sim::EcFaults& faults) {
  sim::EcFaults& live = ec.Faults();
  live.ibfStuck = live.ibfStuck || faults.ibfStuck;
  live.obfNever = live.obfNever || faults.obfNever;
  live.mailboxHang = live.mailboxHang || faults.mailboxHang;
  if (faults.passThroughError) {
    live.passThroughError = faults.passThroughError;
  }
}

// Passes "transactions" to PrintCallOutcome, then lists each EC transaction with its time in
// nanoseconds right-aligned in 12 columns.
void PrintOutcome(const json& out) {
  PrintCallOutcome(out, {"transactions"});
  for (const auto& transaction : out["transactions"]) {
    std::cout << "  ec " << std::setw(12) << transaction["timeNs"].get<std::uint64_t>() << " ns  "
              << transaction["text"].get<std::string>() << "\n";
  }
}

}  // namespace

void AddEcCommand(CLI::App& app, int& exitCode) {
  // Options are held in a shared_ptr so the callback lambda keeps them alive after this function
  // returns.
  auto o = std::make_shared<EcOptions>();
  CLI::App* command = app.add_subcommand(
      "ec", "work the embedded controller through the EC service, or `dump` its address space without booting");
  command->add_option("operation", o->operation, kOperations)->required();
  command->add_option("arguments", o->arguments, "the operation's arguments (numbers, hex bytes)");
  command->add_flag("--boot-time", o->bootTime, "call the boot-time copy's EcServiceProtocol");
  command->add_flag("--proxy", o->proxy, "call EcServiceProxyProtocol as a boot-time caller (factory flag 13)");
  command->add_flag("--pre-boot", o->preBoot, "act before the board's events (before ready to boot)");
  command->add_option("--fault", o->faults,
                      "switch an EC fault on first: ibf-stuck, obf-never, mailbox-hang, pass-through-error[=STATUS]");
  command->add_option("--command", o->command, "request: the command code");
  command->add_option("--offset", o->offset, "request: the mailbox offset");
  command->add_option("--data", o->data, "request: the input bytes in hex");
  command->add_option("--data-length", o->dataLength, "request: DataLength when not the data's size");
  command->add_option("--out-length", o->outLength, "request: the output length");
  command->add_option("--block", o->block, "request: the 32-byte block's first bytes in hex");
  AddCommonOptions(*command, o->common);
  command->callback([o, &exitCode] {
    const std::string& op = o->operation;
    // The two caller flags exclude each other.
    if (o->bootTime && o->proxy) {
      throw UsageError("--boot-time and --proxy: pick one caller");
    }
    // dump never boots. The state directory's copy of the address space is used when present,
    // otherwise the board's initial space.
    if (op == "dump") {
      Expect(*o, 0, 0, "no arguments");
      const sim::board::Board board = LoadBoard(o->common);
      if (!board.ec) {
        throw UsageError("the board has no embedded controller (no \"ec\" section)");
      }
      const auto kept = sim::ReadEcSpace(StateDir(o->common));
      const char* source = kept ? "state directory" : "board";
      const auto& space = kept ? *kept : board.ec->space;
      o->common.json ? void(std::cout << Dump(SpaceJson(space, source)) << "\n") : PrintSpace(space, source);
      return;
    }
    // Byte access and requests always run in SMM, so a boot-time caller flag is refused for them.
    const bool byteOp = op == "read" || op == "write";
    const bool requestOp = op == "request";
    if ((byteOp || requestOp) && (o->bootTime || o->proxy)) {
      throw UsageError(op + " runs in SMM (" + (byteOp ? "the ACPI-EC hook" : "the EC request event") +
                       "): no --boot-time or --proxy");
    }
    // Everything is parsed before BootBoard, so any usage error stops the command before a boot.
    const sim::EcFaults faults = ParseFaults(o->faults);
    std::array<std::uint8_t, EC_HOOK_REQUEST_SIZE> hook{};
    sim::EcRequestSender::Request request;
    Call call;
    if (byteOp) {
      Expect(*o, op == "read" ? 1 : 2, op == "read" ? 1 : 2,
             op == "read" ? "an EC address" : "an EC address and a value");
      // The hook request is the operation, the EC address and the value (0 for a read). After Run,
      // hook[0] holds the value read, or the read-back after a write.
      hook = {op == "read" ? EC_HOOK_READ : EC_HOOK_WRITE, Byte(o->arguments[0], "EC address"),
              op == "write" ? Byte(o->arguments[1], "value") : std::uint8_t{0}};
    } else if (requestOp) {
      request = PrepareRequest(*o);
    } else {
      call = Prepare(*o);
    }

    // --pre-boot passes false here, which its help describes as acting before the board's events.
    BootedBoard booted = BootBoard(o->common, !o->preBoot);
    sim::Platform& platform = booted.machine->Platform();
    auto* ec = platform.Find<sim::EmbeddedController>();
    if (ec == nullptr) {
      throw UsageError("the board has no embedded controller (no \"ec\" section)");
    }
    ApplyFaults(*ec, faults);
    // Transactions are cleared and port counters snapshotted after the boot and the faults, so the
    // report covers only this operation.
    ec->ClearTransactions();
    const auto counters = platform.Io().Counters();

    const Caller caller = o->proxy ? Caller::Proxy : o->bootTime ? Caller::BootTime : Caller::Smm;
    const char* callerName = caller == Caller::Proxy      ? "boot-time caller, EcServiceProxyProtocol"
                             : caller == Caller::BootTime ? "boot-time caller, EcServiceProtocol"
                             : byteOp                     ? "SMM, the ACPI-EC hook"
                             : requestOp                  ? "SMM, an EC request"
                                                          : "SMM code, EcServiceProtocol";
    json out = {{"operation", op}, {"caller", callerName}};
    EFI_STATUS status = EFI_SUCCESS;
    if (byteOp) {
      auto* hooks = sim::EcHookRegistry::Current();
      if (hooks == nullptr || !hooks->Run(EC_HOOK_ACPI_EC, hook)) {
        throw std::runtime_error("no ACPI-EC hook is registered (did EcServiceSmm start?)");
      }
      out["address"] = o->arguments[0];
      out[op == "read" ? "value" : "readBack"] = hook[0];
    } else if (requestOp) {
      const auto reply = platform.Get<sim::EcRequestSender>().Send(request);
      // Zero handlers means nothing in SMM took the request.
      if (reply.handlers == 0) {
        throw std::runtime_error("nobody handles EC requests (did EcServiceSmm start?)");
      }
      status = reply.status;
      out["block"] = HexText(reply.block);
      out["dataLength"] = reply.dataLength;
      if (!reply.out.empty()) {
        out["out"] = HexText(reply.out);
      }
    } else {
      const EFI_GUID& guid = caller == Caller::Proxy ? gEcServiceProxyProtocolGuid : gEcServiceProtocolGuid;
      // A missing entry and a null interface pointer are refused alike.
      auto found = (caller == Caller::Smm ? platform.SmmDatabase() : platform.BootDatabase()).LocateProtocol(guid);
      if (!found || *found == nullptr) {
        throw std::runtime_error(caller == Caller::Proxy
                                     ? "EcServiceProxyProtocol is not published (factory flag 13 clear, or "
                                       "EcServiceSmm did not start)"
                                     : "EcServiceProtocol is not installed (did EcServiceSmm start?)");
      }
      // Replaces each kThis placeholder with the located interface pointer. The pass-through calls
      // carry no values, so nothing is replaced for them.
      for (std::uint64_t& value : call.values) {
        if (value == kThis) {
          value = reinterpret_cast<std::uintptr_t>(*found);
        }
      }
      status = CallMember(platform, caller == Caller::Smm, *found, call.slot, call);
      out.update(Outputs(op, call));
    }
    out["status"] = StatusName(status);
    json transactions = json::array();
    for (const sim::EcTransaction& transaction : ec->Transactions()) {
      transactions.push_back({{"timeNs", transaction.timeNs}, {"text", transaction.text}});
    }
    out["transactions"] = transactions;
    json ports = json::object();
    // Reports, for each port whose name starts with "ec", its reads plus writes minus the
    // snapshot; for example 10 before and 14 after gives 4. Ports with no change are left out.
    for (const auto& [name, count] : platform.Io().Counters()) {
      if (name.rfind("ec", 0) != 0) {
        continue;
      }
      const auto before = counters.find(name);
      const std::uint64_t total = count.reads + count.writes;
      const std::uint64_t earlier = before == counters.end() ? 0 : before->second.reads + before->second.writes;
      if (total != earlier) {
        ports[name] = total - earlier;
      }
    }
    out["portAccesses"] = ports;
    FinishCall(booted, "ec", o->common, out, status, "ec " + op, exitCode, PrintOutcome);
  });
}

}  // namespace boardsim
