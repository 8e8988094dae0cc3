// boardsim request get|set SUB [--unit N] [values] | --raw HEX: boots the board, then acts as an outside
// caller of the SMI request dispatcher: the request record and the caller buffer in boot-time memory,
// the record's address in EBX, the request SMI raised by a write to APM_CNT.
#include <cstring>
#include <iostream>

#include "Board/DevicePathText.h"
#include "Board/Printf.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/Platform.h"
#include "SmiRequestDispatcher.h"

namespace boardsim {
namespace {

using sim::board::Printf;
using Bytes = std::vector<std::uint8_t>;

// Written into the record's first two 16-bit words; help lists them as get 8/18 and set 8/19.
constexpr std::uint16_t kClass = 8;
constexpr std::uint16_t kGet = 18;
constexpr std::uint16_t kSet = 19;
constexpr std::size_t kRecordSize = sizeof(SMI_REQUEST_RECORD);
// The buffer starts with Length 32 at offset 0, then the signature at 4 and seven 32-bit values at
// 8 through 35.
constexpr std::size_t kBufferSize = 36;           // Length and the 32-byte block record
constexpr std::uint32_t kSignature = 0x30313030;  // "0010"

struct RequestOptions {
  CommonOptions common;
  std::vector<std::string> args;
  std::string unit = "1";
  std::string raw;
  bool keepAddresses = false;
};

// ParseNumber enforces max, so the cast is exact for any max up to 0xFFFFFFFF; the error names the
// argument and gives the range in hex.
std::uint32_t Number(const std::string& text, std::uint64_t max, const std::string& what) {
  if (const auto value = sim::board::ParseNumber(text, max)) {
    return static_cast<std::uint32_t>(*value);
  }
  throw UsageError(what + " " + sim::board::Quoted(text) + ": expected a number from 0 to " + sim::board::Hex(max) +
                   " (decimal or 0x-hex)");
}

// No bounds check: offset+4 must not exceed the vector's size. memcpy copies in host byte order
// and needs no alignment.
void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }
std::uint32_t Get32(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

// What the caller sends: the record, the caller buffer, and where the buffer's address goes.
struct Request {
  Bytes record;
  Bytes buffer;             // empty: none
  int addressWord = -1;     // 8 (In1), 12 (In2) or -1 (none)
  std::string description;  // for the report
};

// Values after SUB, as the sub-function takes them.
Request BuildRequest(const RequestOptions& o) {
  if (o.args.size() < 2) {
    throw UsageError("expected get|set SUB [values], or --raw HEX");
  }
  const std::string& action = o.args[0];
  if (action != "get" && action != "set") {
    throw UsageError("request " + sim::board::Quoted(action) + ": expected get or set");
  }
  const bool get = action == "get";
  const std::uint8_t sub = static_cast<std::uint8_t>(Number(o.args[1], 0xFF, "sub-function"));
  const std::uint8_t unit = static_cast<std::uint8_t>(Number(o.unit, 0xFF, "--unit"));
  std::vector<std::uint32_t> values;
  for (std::size_t i = 2; i < o.args.size(); ++i) {
    values.push_back(Number(o.args[i], 0xFFFFFFFF, "value"));
  }

  Request request;
  request.record.assign(kRecordSize, 0);
  const std::uint16_t select = get ? kGet : kSet;
  std::memcpy(&request.record[0], &kClass, 2);
  std::memcpy(&request.record[2], &select, 2);
  request.record[4] = sub;
  request.record[5] = unit;
  request.buffer.assign(kBufferSize, 0);
  Put32(request.buffer, 0, 32);
  request.addressWord = get ? 8 : 12;
  request.description = action + " " + std::to_string(sub) + " unit " + std::to_string(unit);

  // Callers check the count first, so `index` always exists here; any value above 0xFF is
  // rejected.
  const auto byteValue = [&](std::size_t index, const char* what) {
    if (values[index] > 0xFF) {
      throw UsageError(std::string(what) + " " + std::to_string(values[index]) + ": expected a byte");
    }
    return values[index];
  };
  // Requires exactly first+7 values, so nothing may follow the block. For mode 7, first is 1 and
  // values[1..7] land at offsets 8, 12, ..., 32.
  const auto block = [&](std::size_t first) {
    if (values.size() != first + 7) {
      throw UsageError("expected seven block values after the " + std::string(first == 1 ? "mode" : "level"));
    }
    Put32(request.buffer, 4, kSignature);
    for (std::size_t i = 0; i < 7; ++i) {
      Put32(request.buffer, 8 + 4 * i, values[first + i]);
    }
  };
  if (get) {
    if (!values.empty()) {
      throw UsageError("get takes no values (the caller buffer is built for it)");
    }
  } else if (sub == 0) {
    // MODE [LOW HIGH], or 7 and the seven values of the mode-7 block.
    if (values.empty()) {
      throw UsageError("set 0 expects MODE [LOW HIGH], or 7 and seven block values");
    }
    const std::uint32_t mode = byteValue(0, "mode");
    if (mode == 7) {
      block(1);
    } else if (values.size() != 1 && values.size() != 3) {
      throw UsageError("set 0 expects MODE [LOW HIGH]");
    }
    const std::uint32_t low = values.size() == 3 ? byteValue(1, "low") : 0;
    const std::uint32_t high = values.size() == 3 ? byteValue(2, "high") : 0;
    // Mode goes in bits 0-7, low in 8-15 and high in 16-23, e.g. set 0 2 10 20 packs to
    // 0x00140A02; mode 7 sends the mode alone.
    Put32(request.record, 8, mode | (mode == 7 ? 0 : low << 8 | high << 16));
  } else if (sub == 1) {
    // ENABLE LEVEL and the seven values of the auxiliary block.
    if (values.size() < 2) {
      throw UsageError("set 1 expects ENABLE LEVEL and seven block values");
    }
    // The size check above makes indexes 0 and 1 valid; e.g. enable 1 level 3 packs to 0x0301.
    // block(2) then needs exactly nine values in all.
    Put32(request.record, 8, byteValue(0, "enable") | byteValue(1, "level") << 8);
    block(2);
  } else if (!values.empty()) {
    throw UsageError("set " + std::to_string(sub) + " is no sub-function: it takes no values");
  }
  return request;
}

// HEX: the 36-byte record, then the caller buffer's bytes (if any).
Request RawRequest(const RequestOptions& o) {
  if (!o.args.empty()) {
    throw UsageError("--raw takes no get|set arguments");
  }
  Bytes bytes;
  try {
    bytes = sim::board::ParseHex(o.raw);
  } catch (const std::invalid_argument& error) {
    throw UsageError(std::string("--raw: ") + error.what());
  }
  if (bytes.size() < kRecordSize) {
    throw UsageError("--raw: expected at least the 36-byte request record, got " + std::to_string(bytes.size()) +
                     " byte(s)");
  }
  Request request;
  request.record.assign(bytes.begin(), bytes.begin() + kRecordSize);
  request.buffer.assign(bytes.begin() + kRecordSize, bytes.end());
  std::uint16_t select = 0;
  std::memcpy(&select, &request.record[2], 2);
  if (!request.buffer.empty() && !o.keepAddresses) {
    request.addressWord = select == kSet ? 12 : 8;
  }
  request.description = "raw";
  return request;
}

// 0xFFFFFFFF and 0xFFFFFFFB are -1 and -5 as signed 32-bit values.
std::string OutMeaning(std::uint32_t out0) {
  switch (out0) {
    case 0:
      return "done";
    case 0xFFFFFFFF:
      return "failed or refused (-1)";
    case 0xFFFFFFFB:
      return "bad caller buffer (-5)";
    default:
      return "?";
  }
}

// Prints only the sections the callback added. DEBUG messages are written as they are, with no
// escaping and no added newline.
void PrintRequest(const json& out) {
  std::cout << "request " << out["request"].get<std::string>() << ": " << out["outcome"].get<std::string>() << "\n";
  const json& record = out["record"];
  std::cout << "  sent: class " << record["class"].get<unsigned>() << " select " << record["select"].get<unsigned>()
            << " sub " << record["sub"].get<unsigned>() << " unit " << record["unit"].get<unsigned>() << " In1 "
            << record["in1"].get<std::string>() << " In2 " << record["in2"].get<std::string>() << "\n";
  if (out.contains("buffer")) {
    std::cout << "  caller buffer at " << out["buffer"]["address"].get<std::string>() << ", "
              << out["buffer"]["size"].get<std::size_t>() << " byte(s)\n";
  }
  if (out.contains("out")) {
    const json& words = out["out"];
    std::cout << "  Out0 " << words[0].get<std::string>() << " (" << out["meaning"].get<std::string>() << ")\n";
    for (int i = 1; i < 4; ++i) {
      std::cout << "  Out" << i << " " << words[i].get<std::string>() << "\n";
    }
  }
  if (out.contains("block")) {
    std::cout << "  block \"" << out["block"]["signature"].get<std::string>() << "\":";
    for (const auto& value : out["block"]["values"]) {
      std::cout << " " << value.get<std::uint32_t>();
    }
    std::cout << "\n";
  }
  for (const auto& code : out.value("statusCodes", json::array())) {
    if (code.value("kind", std::string()) == "debug") {
      std::cout << "  DEBUG " << code["image"].get<std::string>() << ": " << code["message"].get<std::string>();
    }
  }
}

}  // namespace

void AddRequestCommand(CLI::App& app, int& exitCode) {
  auto o = std::make_shared<RequestOptions>();
  CLI::App* command = app.add_subcommand(
      "request", "boot, then send a threshold request (get 8/18, set 8/19) by SMI through the request dispatcher");
  command->add_option("args", o->args, "get SUB | set 0 MODE [LOW HIGH] | set 0 7 V1..V7 | set 1 ENABLE LEVEL V1..V7");
  command->add_option("--unit", o->unit, "unit 1-3, 255 (0xFF) for all units in a mode set (default 1)");
  command->add_option("--raw", o->raw, "hex: a hand-made 36-byte request record, then the caller buffer's bytes");
  command->add_flag("--keep-addresses", o->keepAddresses,
                    "with --raw: send In1/In2 as given instead of pointing them at the caller buffer");
  AddCommonOptions(*command, o->common);
  command->callback([o, &exitCode] {
    // Every argument is checked before the boot.
    const Request request = o->raw.empty() ? BuildRequest(*o) : RawRequest(*o);
    BootedBoard booted = BootBoard(o->common);
    sim::Platform& platform = booted.machine->Platform();
    (void)booted.recorder->Step("request");  // what the boot did is not this command's report

    // The caller's memory: its own boot-pool blocks, exactly as large as what it sends.
    const auto place = [&](const Bytes& bytes) {
      // Throws if the pool cannot supply the block, so nothing is sent.
      auto* block = static_cast<std::uint8_t*>(
          platform.Memory().Allocate(sim::MemoryRegion::BootPool, bytes.size(), EfiBootServicesData));
      if (block == nullptr) {
        throw std::runtime_error("boot pool exhausted");
      }
      std::memcpy(block, bytes.data(), bytes.size());
      return block;
    };
    std::uint8_t* record = place(request.record);
    std::uint8_t* buffer = request.buffer.empty() ? nullptr : place(request.buffer);
    // The record's address words are 32 bits; with no buffer this is 0 and is not written.
    const auto bufferAddress = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
    if (buffer != nullptr && request.addressWord >= 0) {
      std::memcpy(record + request.addressWord, &bufferAddress, 4);
    }
    // Read back from the placed record, so In1/In2 show the patched buffer address.
    json sent = {{"class", record[0] | record[1] << 8},
                 {"select", record[2] | record[3] << 8},
                 {"sub", record[4]},
                 {"unit", record[5]},
                 {"in1", Printf("0x%08X", Get32(record + 8))},
                 {"in2", Printf("0x%08X", Get32(record + 12))}};

    const sim::RequestOutcome outcome =
        sim::SmiRequestDispatcher::Send(platform, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(record)));
    json out = {{"request", request.description},
                {"outcome", std::string(sim::RequestOutcomeName(outcome))},
                {"record", std::move(sent)}};
    if (buffer != nullptr) {
      out["buffer"] = {{"address", Printf("0x%08X", bufferAddress)}, {"size", request.buffer.size()}};
    }
    // All ones unless the request was dispatched, so an undispatched request can never exit 0.
    std::uint32_t out0 = 0xFFFFFFFF;
    if (outcome == sim::RequestOutcome::Dispatched) {
      // Out0 to Out3 sit at offsets 20, 24, 28 and 32, and the last one ends at the record's 36th
      // byte.
      out0 = Get32(record + 20);
      out["out"] = {Printf("0x%08X", out0), Printf("0x%08X", Get32(record + 24)), Printf("0x%08X", Get32(record + 28)),
                    Printf("0x%08X", Get32(record + 32))};
      out["meaning"] = OutMeaning(out0);
      // A get answers in the caller buffer's block record.
      if (buffer != nullptr && request.buffer.size() >= kBufferSize && Get32(buffer + 4) == kSignature &&
          (record[2] | record[3] << 8) == kGet) {
        json values = json::array();
        for (std::size_t i = 0; i < 7; ++i) {
          values.push_back(Get32(buffer + 8 + 4 * i));
        }
        out["block"] = {{"signature", "0010"}, {"values", std::move(values)}};
      }
    }
    // Only the status codes are kept from this step, and only if the request produced some.
    json step = booted.recorder->Step("request");
    if (!step["statusCodes"].empty()) {
      out["statusCodes"] = step["statusCodes"];
    }
    platform.Memory().Free(record);
    platform.Memory().Free(buffer);

    // Exit 0 needs a dispatched request, Out0 of zero and no image failures during the boot;
    // anything else gives kExitRefused.
    exitCode = outcome == sim::RequestOutcome::Dispatched && out0 == 0 && !booted.imagesFailed ? 0 : kExitRefused;
    if (o->common.json) {
      std::cout << Dump(out) << "\n";
    } else {
      PrintRequest(out);
    }
  });
}

}  // namespace boardsim
