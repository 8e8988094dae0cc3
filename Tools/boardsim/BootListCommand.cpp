// boardsim bootlist ...: boots the board, then calls BootListProtocol in the SMM database as an SMM caller
// would (arguments in SMRAM, results freed back to SMRAM pool), and prints what came back.
#include <Protocol/BootList.h>

#include <cstring>
#include <iostream>

#include "Board/DevicePathText.h"
#include "Board/Printf.h"
#include "Board/UserText.h"
#include "BootListSmm.h"
#include "Commands.h"
#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Core/Smm/SmmMode.h"
#include "Core/VariableStore.h"

namespace boardsim {
namespace {

using sim::board::ParseNumber;
using sim::board::Printf;
using sim::board::Quoted;
using Bytes = std::vector<std::uint8_t>;

// One instance is shared by every bootlist subcommand; each callback reads only the fields that
// its own subcommand's options fill.
struct BootListOptions {
  CommonOptions common;
  std::string kind;
  std::string source;
  std::vector<std::string> numbers;
  std::string number;
  std::string hex;
  std::string description;
  std::string path;
  std::string mode;
  bool front = false;
  bool remove = false;
};

// Listed names win over numbers. Example: with kind names, "uefi" gives 3, "0x7" falls through to
// ParseNumber and gives 7, and "foo" throws with "active|all|legacy|uefi|all-with-reserved" in the
// message.
std::uint32_t ParseName(const std::string& text, std::initializer_list<std::pair<const char*, std::uint32_t>> names,
                        const char* what, std::uint32_t max = 0xFFFFFFFF) {
  std::string known;
  for (const auto& [name, value] : names) {
    if (text == name) {
      return value;
    }
    // The bar goes only between names, so the message shows no leading separator.
    known += (known.empty() ? "" : "|") + std::string(name);
  }
  if (const auto number = ParseNumber(text, max)) {
    return static_cast<std::uint32_t>(*number);
  }
  throw UsageError(std::string(what) + " " + Quoted(text) + ": expected " + known + " or a number up to " +
                   sim::board::Hex(max) + " (decimal or 0x-hex)");
}

std::uint32_t Kind(const std::string& text) {
  return ParseName(text, {{"active", 0}, {"all", 1}, {"legacy", 2}, {"uefi", 3}, {"all-with-reserved", 4}}, "kind");
}
// Names cover 0 and 3 to 6 only; 1 and 2 can still be given as numbers, like any value up to
// 0xFFFFFFFF.
std::uint32_t Source(const std::string& text) {
  return ParseName(
      text, {{"effective", 0}, {"boot-one-device", 3}, {"one-time-boot-order", 4}, {"boot-next", 5}, {"boot-order", 6}},
      "source");
}

// Option numbers are hexadecimal, as in Boot####: "Boot0003", "0003", "3" and "0x3" all name option 3.
std::uint16_t OptionNumber(const std::string& text) {
  // "Boot" is stripped first, and a 0x prefix is refused after it. Example: "Boot0x3" is rejected,
  // "0x0003" passes (six characters), "12345" is rejected (five digits).
  const bool named = text.starts_with("Boot");
  const std::string_view digits = std::string_view(text).substr(named ? 4 : 0);
  const bool prefixed = digits.starts_with("0x") || digits.starts_with("0X");
  if (!(named && prefixed) && digits.size() <= (prefixed ? 6 : 4)) {
    if (const auto number = ParseNumber(digits, 0xFFFF, true)) {
      return static_cast<std::uint16_t>(*number);
    }
  }
  throw UsageError("option number " + Quoted(text) + ": expected up to four hex digits, e.g. 0003 or Boot0003");
}

// Four uppercase hex digits: 3 gives Boot0003 and 0xABC gives Boot0ABC.
std::string OptionName(std::uint16_t number) { return Printf("Boot%04X", number); }
const EFI_GUID& OptionVendor(std::uint16_t number) {
  // Any read or write of an option must use this vendor, or a number above
  // BOOT_OPTION_LAST_ORDINARY is looked up under the wrong GUID.
  return number <= BOOT_OPTION_LAST_ORDINARY ? gEfiGlobalVariableGuid : gReservedBootOptionVendorGuid;
}

// Little-endian read with no bounds check; callers must keep offset + size within bytes. Example:
// {0x03, 0x00} read as 2 bytes gives 3.
std::uint64_t Get(const Bytes& bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}
void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}

// The legacy flag is computed on the raw bytes, even for data DecodeLoadOption rejects;
// undecodable data is shown as a hex dump marked malformed.
json OptionJson(std::optional<std::uint16_t> number, const Bytes& data) {
  json option;
  if (number) {
    option["option"] = OptionName(*number);
  }
  option["size"] = data.size();
  // The driver's own test, which looks at the node after the description whatever FilePathListLength says.
  option["legacy"] = IsLegacyOption(data.data(), data.size());
  if (auto decoded = sim::board::DecodeLoadOption(data)) {
    option["description"] = sim::Utf16ToUtf8(decoded->description);
    option["devicePath"] = sim::board::FormatDevicePath(decoded->devicePath);
    // Bit 0 of the load-option attributes decides active.
    option["active"] = (decoded->attributes & 1) != 0;
  } else {
    option["malformed"] = true;
    option["hex"] = sim::board::FormatHex(data);
  }
  return option;
}

// A list image, read within its size only.
json ListImageJson(const Bytes& image) {
  // Layout: a 4-byte count, count 2-byte numbers, then for each number a record of 2-byte number,
  // 4-byte size and that many bytes. Example: a count of 2 puts the first record at offset 8.
  json result = {{"options", json::array()}};
  if (image.size() < 4) {
    result["malformed"] = "shorter than its count";
    return result;
  }
  const std::uint64_t count = Get(image, 0, 4);
  // Dividing instead of computing 4 + 2 * count keeps a huge count from overflowing. Example: a
  // 10-byte image allows at most 3 numbers.
  if (count > (image.size() - 4) / 2) {
    result["malformed"] = "count past the end";
    return result;
  }
  std::size_t offset = 4 + 2 * count;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The number shown comes from the header, not from the record's own first two bytes, which are
    // never read.
    const auto number = static_cast<std::uint16_t>(Get(image, 4 + 2 * i, 2));
    if (image.size() - offset < 6) {
      result["malformed"] = "records past the end";
      break;
    }
    const std::uint64_t size = Get(image, offset + 2, 4);
    // Subtracting from the remaining length, rather than adding size to offset, cannot wrap when
    // size is near 2^32. Options decoded before a break stay in the result next to the malformed
    // note.
    if (size > image.size() - offset - 6) {
      result["malformed"] = "records past the end";
      break;
    }
    const Bytes data(image.begin() + static_cast<std::ptrdiff_t>(offset + 6),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + 6 + size));
    result["options"].push_back(OptionJson(number, data));
    offset += 6 + size;
  }
  return result;
}

// An odd trailing byte is ignored.
json NumbersJson(const Bytes& bytes) {
  json numbers = json::array();
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    numbers.push_back(OptionName(static_cast<std::uint16_t>(Get(bytes, i, 2))));
  }
  return numbers;
}

// What a call was about, for saying what was missing when it fails with EFI_NOT_FOUND.
struct Request {
  // Fields left empty tell Missing which checks apply.
  std::optional<std::uint32_t> kind;
  std::optional<std::uint32_t> source;
  std::optional<std::uint16_t> option;
  bool write = false;

  static Request List(std::uint32_t kind, std::uint32_t source, bool write) {
    Request request;
    request.kind = kind;
    request.source = source;
    request.write = write;
    return request;
  }
  // Changes this request and returns a copy; delete-option uses it to have BootOrder (6) checked
  // as well.
  Request From(std::uint32_t variable) {
    source = variable;
    return *this;
  }
  static Request Option(std::uint16_t number, bool write) {
    Request request;
    request.option = number;
    request.write = write;
    return request;
  }
};

// "all" and values from 4 up map to the empty string, which tells Missing there is no kind to
// name.
const char* KindName(std::uint32_t kind) {
  constexpr const char* kNames[] = {"active", "", "legacy", "UEFI"};
  return kind < 4 ? kNames[kind] : "";
}

// The variable a source names, as the protocol reads it.
const char16_t* SourceVariable(std::uint32_t source) {
  // Uses the same numbers as the Source names; 0 and unnamed values have no single variable and
  // give null.
  switch (source) {
    case 3:
      return u"BootOneDevice";
    case 4:
      return u"OneTimeBootOrder";
    case 5:
      return u"BootNext";
    case 6:
      return u"BootOrder";
    default:
      return nullptr;
  }
}

// Boots the board, finds the protocol, then makes boardsim an SMM caller until Finish; each
// subcommand builds one Session, makes one protocol call and ends with Finish.
class Session {
 public:
  explicit Session(const CommonOptions& options, const NvramCheck& check = {})
      : options_(options), booted_(BootBoard(options, true, check)) {
    auto found = booted_.machine->Platform().SmmDatabase().LocateProtocol(gBootListProtocolGuid);
    // An absent entry and one registered as null both count as a failed start.
    if (!found || *found == nullptr) {
      throw std::runtime_error("BootListProtocol is not in the SMM database (did BootListSmm start?)");
    }
    protocol_ = static_cast<BOOT_LIST_PROTOCOL*>(*found);
    smm_.emplace(sim::Smm::Current());  // from here on boardsim is an SMM caller: SMRAM buffers in, SMRAM results out
  }

  BOOT_LIST_PROTOCOL* Protocol() { return protocol_; }
  sim::Smm& Smm() { return sim::Smm::Current(); }
  sim::VariableStore& Variables() { return booted_.machine->Platform().Variables(); }

  // Caller data for the protocol, copied into SMRAM; null for no bytes.
  void* InSmram(const Bytes& bytes) {
    if (bytes.empty()) {
      return nullptr;
    }
    void* buffer = Smm().AllocatePool(bytes.size());
    if (buffer == nullptr) {
      throw std::runtime_error("SMRAM exhausted");
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    buffers_.push_back(buffer);
    return buffer;
  }
  // A result buffer handed back by the protocol: copied out and freed as its owner must.
  Bytes Take(void* buffer, std::size_t size) {
    Bytes bytes;
    if (buffer != nullptr) {
      // A zero size is checked as one byte, so a non-null pointer from a failed call is still
      // tested before it is freed.
      if (!Smm().OverlapsSmram(reinterpret_cast<std::uintptr_t>(buffer), size == 0 ? 1 : size)) {
        throw std::runtime_error("the protocol handed back a buffer outside SMRAM");
      }
      bytes.assign(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
      // The copy is taken before FreePool, since the buffer belongs to the SMRAM pool once freed.
      Smm().FreePool(buffer);
    }
    return bytes;
  }

  bool Exists(std::uint16_t number) {
    return Variables().Get(sim::Utf8ToUtf16(OptionName(number)), OptionVendor(number)).has_value();
  }

  // Read from the NVRAM after a call that found nothing: which variable or option was not there.
  std::string Missing(const Request& request) {
    // A write may create an option that does not exist yet, so only reads and deletes are told
    // that it is absent.
    if (request.option && !request.write && !Exists(*request.option)) {
      return OptionName(*request.option) + " does not exist";
    }
    if (!request.source) {
      return request.write ? "the variable service refused the write" : "";
    }
    // Kind 4 always reads BootOrder, as get-list shows it.
    const std::uint32_t source = request.kind == 4u ? 6 : *request.source;
    if (source == 0) {
      return "none of BootOneDevice, OneTimeBootOrder, BootNext and BootOrder gives a list";
    }
    const char16_t* name = SourceVariable(source);
    if (name == nullptr) {
      return "";
    }
    const auto variable = Variables().Get(name, gEfiGlobalVariableGuid);
    const std::string shown = sim::Utf16ToUtf8(name);
    if (!variable) {
      return shown + " is not set";
    }
    if (request.write) {
      return source == 6 ? "a record of the list image differs from the stored option it names"
                         : "no stored option holds the given data";
    }
    for (std::size_t i = 0; i + 1 < variable->data.size(); i += 2) {
      const auto number = static_cast<std::uint16_t>(Get(variable->data, i, 2));
      // BootOrder may name absent options unless kind 4 is asked for. Example: BootOrder 0001 0007
      // without Boot0007, read with kind 0, skips this and reports "BootOrder holds no active
      // option".
      if (!Exists(number) && (source != 6 || request.kind == 4u)) {
        return shown + " names " + OptionName(number) + ", which does not exist";
      }
    }
    if (source == 6 && request.kind && *KindName(*request.kind) != '\0') {
      return "BootOrder holds no " + std::string(KindName(*request.kind)) + " option";
    }
    return "";
  }

  // Prints the outcome and sets the exit code; `result` carries what the call returned. A failure is
  // told once, on stderr in text form, with what was missing where the call found nothing.
  void Finish(const std::string& operation, EFI_STATUS status, json result, int& exitCode, bool changed = false,
              const Request& request = {}) {
    smm_.reset();
    json out = {{"operation", operation}, {"status", StatusName(status)}};
    if (status == EFI_NOT_FOUND) {
      if (const std::string missing = Missing(request); !missing.empty()) {
        out["missing"] = missing;
      }
    }
    // Result keys are copied after operation and status, so a result key with the same name would
    // replace them.
    for (auto& [key, value] : result.items()) {
      out[key] = value;
    }
    if (changed) {
      // After a call that may change things, BootOrder is read back; null means the variable is
      // absent.
      auto order = Variables().Get(u"BootOrder", gEfiGlobalVariableGuid);
      out["bootOrderNow"] = order ? NumbersJson(order->data) : json(nullptr);
    }
    json step = booted_.recorder->Step("bootlist");
    if (!step["statusCodes"].empty()) {
      out["statusCodes"] = step["statusCodes"];
    }
    // Input buffers are freed here, after the call; result buffers were already freed by Take.
    for (void* buffer : buffers_) {
      Smm().FreePool(buffer);
    }
    buffers_.clear();
    // A refused call or a failed image during the boot both give kExitRefused.
    exitCode = EFI_ERROR(status) ? kExitRefused : (booted_.imagesFailed ? kExitRefused : 0);
    // In JSON mode the outcome goes only to stdout, with no stderr line.
    if (options_.json) {
      std::cout << Dump(out) << "\n";
      return;
    }
    PrintResult(out);
    if (EFI_ERROR(status)) {
      std::cerr << "boardsim: " << operation << ": " << StatusName(status)
                << (out.contains("missing") ? " (" + Text(out["missing"]) + ")" : "") << "\n";
    }
  }

 private:
  static void PrintOption(const json& option, const std::string& indent) {
    std::cout << indent << option.value("option", std::string("option")) << "  ";
    // "[UEFI]  " is padded to the width of "[legacy]" so the descriptions line up.
    std::cout << (option["legacy"].get<bool>() ? "[legacy]" : "[UEFI]  ") << " ";
    if (option.contains("malformed")) {
      std::cout << "malformed load option (" << option["size"].get<std::size_t>() << " bytes) "
                << option["hex"].get<std::string>() << "\n";
      return;
    }
    std::cout << "\"" << Text(option["description"]) << "\"  " << Text(option["devicePath"])
              << (option["active"].get<bool>() ? "" : "  (inactive)") << "\n";
  }

  static void PrintResult(const json& out) {
    // rfind with position 0 is a prefix test: warnings get the header too, while errors get none
    // here because Finish writes them to stderr.
    if (out["status"] == "EFI_SUCCESS" || out["status"].get<std::string>().rfind("EFI_WARN", 0) == 0) {
      std::cout << out["operation"].get<std::string>() << ": " << out["status"].get<std::string>() << "\n";
    }
    if (out.contains("source")) {
      std::cout << "  from " << out["source"].get<std::string>() << "\n";
    }
    if (out.contains("mode")) {
      // Any nonzero mode byte is shown as UEFI.
      std::cout << "  boot-list mode " << out["mode"].get<int>() << " ("
                << (out["mode"].get<int>() != 0 ? "UEFI" : "legacy") << " list active)\n";
    }
    if (out.contains("number")) {
      std::cout << "  option " << out["number"].get<std::string>() << "\n";
    }
    if (out.contains("order")) {
      std::cout << "  order:";
      for (const auto& n : out["order"]) {
        std::cout << " " << n.get<std::string>();
      }
      std::cout << "\n";
    }
    if (out.contains("option")) {
      PrintOption(out["option"], "  ");
    }
    if (out.contains("list")) {
      for (const auto& option : out["list"]["options"]) {
        PrintOption(option, "  ");
      }
      if (out["list"].contains("malformed")) {
        std::cout << "  (list image malformed: " << out["list"]["malformed"].get<std::string>() << ")\n";
      }
    }
    if (out.contains("bootOrderNow")) {
      std::cout << "  BootOrder now:";
      if (out["bootOrderNow"].is_null()) {
        std::cout << " (none)";
      } else {
        for (const auto& n : out["bootOrderNow"]) {
          std::cout << " " << n.get<std::string>();
        }
      }
      std::cout << "\n";
    }
    for (const auto& code : out.value("statusCodes", json::array())) {
      PrintStatusCode(std::cout, code, false);
    }
  }

  // A reference: the options object must outlive the Session, and the shared BootListOptions held
  // by each callback ensures that.
  const CommonOptions& options_;
  BootedBoard booted_;
  BOOT_LIST_PROTOCOL* protocol_ = nullptr;
  std::vector<void*> buffers_;
  // Holds SMM caller mode while set; Finish resets it.
  std::optional<sim::SmmMode> smm_;
};

// Names the 4-byte tag that an effective get-list read puts in front of its data; any other value
// prints "unknown".
const char* SourceTagName(std::uint32_t tag) {
  switch (tag) {
    case 3:
      return "BootOneDevice";
    case 4:
      return "OneTimeBootOrder";
    case 5:
      return "BootNext";
    case 6:
      return "BootOrder";
    default:
      return "unknown";
  }
}

// The option given on the command line: --hex, or --description with --path.
Bytes OptionFromArguments(const BootListOptions& o) {
  // --hex excludes the other two; --path is required without it, and --description may be empty.
  if (!o.hex.empty()) {
    if (!o.description.empty() || !o.path.empty()) {
      throw UsageError("give either --hex or --description with --path, not both");
    }
    try {
      return sim::board::ParseHex(o.hex);
    } catch (const std::invalid_argument& error) {
      throw UsageError("--hex: expected hex bytes (" + std::string(error.what()) + ")");
    }
  }
  if (o.path.empty()) {
    throw UsageError("an option needs --path (and --description), or --hex");
  }
  sim::board::LoadOption option;
  try {
    option.description = sim::Utf8ToUtf16(o.description);
  } catch (const std::invalid_argument&) {
    throw UsageError("--description: expected UTF-8 text");
  }
  try {
    option.devicePath = sim::board::ParseDevicePath(o.path);
  } catch (const std::invalid_argument& error) {
    throw UsageError("--path " + Quoted(o.path) + ": " + error.what());
  }
  try {
    return sim::board::EncodeLoadOption(option);
  } catch (const std::invalid_argument& error) {
    throw UsageError("--path: " + std::string(error.what()));
  }
}

// A stored option as the boot will find it; checked before the boot so that a missing one changes nothing.
Bytes StoredOption(const NvramPreview& nvram, std::uint16_t number) {
  // Reads the NVRAM the boot will start from, so a missing option is a usage error raised before
  // anything is written.
  auto data = nvram.Get(sim::Utf8ToUtf16(OptionName(number)), OptionVendor(number));
  if (!data) {
    throw UsageError(OptionName(number) + " does not exist");
  }
  return std::move(*data);
}

// Stops at the first bad number with that number's usage error.
std::vector<std::uint16_t> Numbers(const std::vector<std::string>& texts) {
  std::vector<std::uint16_t> numbers;
  for (const auto& text : texts) {
    numbers.push_back(OptionNumber(text));
  }
  return numbers;
}

}  // namespace

// Every subcommand registers its common options into the same o->common, and exactly one
// subcommand must be given.
void AddBootListCommand(CLI::App& app, int& exitCode) {
  auto o = std::make_shared<BootListOptions>();
  CLI::App* command = app.add_subcommand("bootlist", "boot, then call BootListProtocol as an SMM caller");
  command->require_subcommand(1);
  const std::string kinds = "active|all|legacy|uefi|all-with-reserved, or a number (decimal or 0x-hex)";
  const std::string sources =
      "effective|boot-one-device|one-time-boot-order|boot-next|boot-order, or a number (decimal or 0x-hex)";

  // Both positionals are required, in the order kind then source.
  auto addKindSource = [&](CLI::App* sub) {
    sub->add_option("kind", o->kind, kinds)->required();
    sub->add_option("source", o->source, sources)->required();
    AddCommonOptions(*sub, o->common);
  };

  CLI::App* getList = command->add_subcommand("get-list", "GetBootList: options with their contents");
  addKindSource(getList);
  getList->callback([o, &exitCode] {
    const std::uint32_t kind = Kind(o->kind);
    const std::uint32_t source = Source(o->source);
    Session session(o->common);
    UINTN size = 0;
    void* buffer = nullptr;
    const EFI_STATUS status = session.Protocol()->GetBootList(session.Protocol(), kind, source, &size, &buffer);
    json result;
    if (!EFI_ERROR(status)) {
      // An effective read (source 0) with a kind other than 4 puts a 4-byte tag before the data
      // that size does not count. Example: size 20 copies 24 bytes, tag 6 shows BootOrder, and the
      // last 20 bytes are parsed as a list image.
      const bool tagged = source == 0 && kind != 4;
      Bytes data = session.Take(buffer, size + (tagged ? 4 : 0));
      std::uint32_t from = kind == 4 ? 6 : source;
      if (tagged && data.size() >= 4) {
        from = static_cast<std::uint32_t>(Get(data, 0, 4));
        data.erase(data.begin(), data.begin() + 4);
      }
      result["source"] = SourceTagName(from);
      // BootOneDevice and BootNext hold one load option, not a list image.
      if (from == 3 || from == 5) {
        result["option"] = OptionJson(std::nullopt, data);
      } else {
        result["list"] = ListImageJson(data);
      }
    } else {
      // On failure a buffer the protocol may have set is still checked and freed.
      session.Take(buffer, 0);
    }
    session.Finish("GetBootList", status, result, exitCode, false, Request::List(kind, source, false));
  });

  CLI::App* setList = command->add_subcommand("set-list", "SetBootList: from stored options by number, or --hex");
  addKindSource(setList);
  setList->add_option("options", o->numbers, "option numbers in order (hex, e.g. 0003); none deletes");
  setList->add_option("--hex", o->hex, "the raw data (list image or load option) instead");
  setList->callback([o, &exitCode] {
    const std::uint32_t kind = Kind(o->kind);
    const std::uint32_t source = Source(o->source);
    const auto numbers = Numbers(o->numbers);
    // Every argument is checked before the boot, which writes the board's presets into a new state.
    if (!o->hex.empty() && !numbers.empty()) {
      throw UsageError("give either option numbers or --hex, not both");
    }
    // Only one option fits a single-option source; none is allowed and sends empty data.
    if ((source == 3 || source == 5) && numbers.size() > 1) {
      throw UsageError("boot-one-device and boot-next take one option");
    }
    // Only --hex is parsed here; set-list has no --description or --path options, so those stay
    // empty.
    const Bytes hexData = o->hex.empty() ? Bytes{} : OptionFromArguments(*o);
    Bytes data;
    // Runs during the Session's boot with the NVRAM it starts from and fills data by reference.
    // Example: options 0003 and 0001 of 40 and 52 bytes give 4 + 4 + (6 + 40) + (6 + 52) = 112
    // bytes, the layout ListImageJson reads.
    const auto build = [&](const NvramPreview& nvram) {
      // Resetting data first means a repeated call builds the same bytes rather than appending.
      data = hexData;
      if (!o->hex.empty()) {
        return;
      }
      // For single-option sources the stored load option is sent as it is, with no list framing.
      if (source == 3 || source == 5) {
        if (!numbers.empty()) {
          data = StoredOption(nvram, numbers[0]);
        }
        return;
      }
      if (!numbers.empty()) {
        Put32(data, static_cast<std::uint32_t>(numbers.size()));
        for (std::uint16_t n : numbers) {
          Put16(data, n);
        }
        for (std::uint16_t n : numbers) {
          const Bytes option = StoredOption(nvram, n);
          Put16(data, n);
          Put32(data, static_cast<std::uint32_t>(option.size()));
          data.insert(data.end(), option.begin(), option.end());
        }
      }
    };
    Session session(o->common, build);
    const EFI_STATUS status =
        session.Protocol()->SetBootList(session.Protocol(), kind, source, data.size(), session.InSmram(data));
    session.Finish("SetBootList", status, json::object(), exitCode, true, Request::List(kind, source, true));
  });

  CLI::App* getOrder = command->add_subcommand("get-order", "GetBootOrder: option numbers only");
  addKindSource(getOrder);
  getOrder->callback([o, &exitCode] {
    const std::uint32_t kind = Kind(o->kind);
    const std::uint32_t source = Source(o->source);
    Session session(o->common);
    UINTN size = 0;
    void* buffer = nullptr;
    const EFI_STATUS status = session.Protocol()->GetBootOrder(session.Protocol(), kind, source, &size, &buffer);
    json result;
    const Bytes data = session.Take(buffer, EFI_ERROR(status) ? 0 : size);
    if (!EFI_ERROR(status)) {
      result["order"] = NumbersJson(data);
    }
    session.Finish("GetBootOrder", status, result, exitCode, false, Request::List(kind, source, false));
  });

  CLI::App* setOrder = command->add_subcommand("set-order", "SetBootOrder: option numbers; none deletes");
  addKindSource(setOrder);
  setOrder->add_option("options", o->numbers, "option numbers in order (hex, e.g. 0003)");
  setOrder->callback([o, &exitCode] {
    const std::uint32_t kind = Kind(o->kind);
    const std::uint32_t source = Source(o->source);
    // No numbers give empty data, so the protocol gets a null buffer with size 0, which the help
    // text calls a deletion.
    Bytes data;
    for (std::uint16_t n : Numbers(o->numbers)) {
      Put16(data, n);
    }
    Session session(o->common);
    const EFI_STATUS status =
        session.Protocol()->SetBootOrder(session.Protocol(), kind, source, data.size(), session.InSmram(data));
    session.Finish("SetBootOrder", status, json::object(), exitCode, true, Request::List(kind, source, true));
  });

  CLI::App* getOption = command->add_subcommand("get-option", "GetBootOption: one Boot#### option");
  getOption->add_option("option", o->number, "option number (hex)")->required();
  AddCommonOptions(*getOption, o->common);
  getOption->callback([o, &exitCode] {
    const std::uint16_t number = OptionNumber(o->number);
    Session session(o->common);
    UINTN size = 0;
    void* buffer = nullptr;
    const EFI_STATUS status = session.Protocol()->GetBootOption(session.Protocol(), number, &size, &buffer);
    json result;
    // On failure, size 0 makes Take only check and free whatever pointer came back.
    const Bytes data = session.Take(buffer, EFI_ERROR(status) ? 0 : size);
    if (!EFI_ERROR(status)) {
      result["option"] = OptionJson(number, data);
    }
    session.Finish("GetBootOption", status, result, exitCode, false, Request::Option(number, false));
  });

  CLI::App* setOption = command->add_subcommand("set-option", "SetBootOption: write or --delete one option");
  setOption->add_option("option", o->number, "option number (hex)")->required();
  setOption->add_option("--description", o->description, "description");
  setOption->add_option("--path", o->path,
                        "device path text, e.g. HD(1,GPT,<guid>,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI");
  setOption->add_option("--hex", o->hex, "the load option as hex bytes instead");
  setOption->add_flag("--delete", o->remove, "delete the option");
  AddCommonOptions(*setOption, o->common);
  setOption->callback([o, &exitCode] {
    const std::uint16_t number = OptionNumber(o->number);
    // --delete must come alone so that the empty data sent below stands only for a deletion.
    if (o->remove && (!o->hex.empty() || !o->path.empty() || !o->description.empty())) {
      throw UsageError("--delete takes no option content (--hex, --path, --description)");
    }
    const Bytes data = o->remove ? Bytes{} : OptionFromArguments(*o);
    Session session(o->common);
    const EFI_STATUS status =
        session.Protocol()->SetBootOption(session.Protocol(), number, data.size(), session.InSmram(data));
    // A delete counts as a read for Missing, so a nonexistent option is named as the cause.
    session.Finish("SetBootOption", status, json::object(), exitCode, true, Request::Option(number, !o->remove));
  });

  CLI::App* addOption = command->add_subcommand("add-option", "AddBootOption: a new option, appended or --front");
  addOption->add_option("--description", o->description, "description");
  addOption->add_option("--path", o->path, "device path text");
  addOption->add_option("--hex", o->hex, "the load option as hex bytes instead");
  addOption->add_flag("--front", o->front, "put the new option first in BootOrder");
  AddCommonOptions(*addOption, o->common);
  addOption->callback([o, &exitCode] {
    const Bytes data = OptionFromArguments(*o);
    Session session(o->common);
    // 0xFFFF marks no number; a number is reported only if the call replaced it, even when the
    // call failed.
    UINT16 number = 0xFFFF;
    const EFI_STATUS status = session.Protocol()->AddBootOption(session.Protocol(), &number, data.size(),
                                                                session.InSmram(data), o->front ? 1 : 0);
    json result;
    if (number != 0xFFFF) {
      result["number"] = OptionName(number);
    }
    // The request is left empty, so a not-found outcome gets no missing text.
    session.Finish("AddBootOption", status, result, exitCode, true);
  });

  CLI::App* deleteOption =
      command->add_subcommand("delete-option", "DeleteBootOption: remove an option and its BootOrder entries");
  deleteOption->add_option("option", o->number, "option number (hex)")->required();
  AddCommonOptions(*deleteOption, o->common);
  deleteOption->callback([o, &exitCode] {
    const std::uint16_t number = OptionNumber(o->number);
    Session session(o->common);
    const EFI_STATUS status = session.Protocol()->DeleteBootOption(session.Protocol(), number);
    // Besides the option itself, BootOrder is checked when the call finds nothing.
    session.Finish("DeleteBootOption", status, json::object(), exitCode, true, Request::Option(number, false).From(6));
  });

  CLI::App* mode = command->add_subcommand("mode", "GetBootListMode, or SetBootListMode with uefi|legacy|N");
  mode->add_option("value", o->mode, "uefi (1), legacy (0) or a byte (decimal or 0x-hex)");
  AddCommonOptions(*mode, o->common);
  mode->callback([o, &exitCode] {
    std::optional<std::uint8_t> value;
    if (!o->mode.empty()) {
      // The maximum of 0xFF makes the cast lossless; "legacy" gives 0 and "uefi" gives 1.
      value = static_cast<std::uint8_t>(ParseName(o->mode, {{"legacy", 0}, {"uefi", 1}}, "mode", 0xFF));
    }
    Session session(o->common);
    // A value given sets the mode; no value reads it.
    if (value) {
      const EFI_STATUS status = session.Protocol()->SetBootListMode(session.Protocol(), *value);
      // The requested value is echoed as the mode, whether or not the call accepted it.
      session.Finish("SetBootListMode", status, {{"mode", *value}}, exitCode);
      return;
    }
    UINT8 current = 0;
    const EFI_STATUS status = session.Protocol()->GetBootListMode(session.Protocol(), &current);
    session.Finish("GetBootListMode", status, {{"mode", current}}, exitCode);
  });

  CLI::App* capture = command->add_subcommand("capture", "CaptureBbsTable: snapshot the BBS table again");
  AddCommonOptions(*capture, o->common);
  capture->callback([o, &exitCode] {
    Session session(o->common);
    const EFI_STATUS status = session.Protocol()->CaptureBbsTable(session.Protocol());
    session.Finish("CaptureBbsTable", status, json::object(), exitCode);
  });
}

}  // namespace boardsim
