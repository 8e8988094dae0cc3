// boardsim factory MEMBER [ARGS...]: boots the board, then calls one member of the manufacturing-mode
// protocol as a boot-time caller (FactoryStateProtocol, through the SMM protocol proxy when the board
// carries the SMM build) or, with --smm, as SMM code (FactoryStateSmmProtocol). Arguments are checked
// before the boot. `boardsim factory show` decodes the factory state from the setting store, without
// booting.
#include <Platform/FactoryPlatform.h>
#include <Platform/SettingStore.h>
#include <Protocol/FactoryState.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "Board/DevicePathText.h"
#include "Board/UserText.h"
#include "Commands.h"
#include "Core/Platform.h"
#include "MemberCall.h"
#include "SettingStore.h"

namespace boardsim {
namespace {

// Runs one member of the manufacturing-mode protocol on a booted board, or decodes the stored
// factory state without a boot. A member name is looked up in a table that gives its slot in the
// protocol and its argument shape. Prepare turns the command-line arguments into a Call of buffers
// and values by that shape before any boot, so bad input fails early. After the boot the protocol
// is found in the boot-time or SMM database, CallMember invokes the slot, and Outputs decodes the
// buffers by the same shape into the report. The show path reads setting-store entries directly
// and never boots.
struct FactoryOptions {
  CommonOptions common;
  std::string member;
  std::vector<std::string> arguments;
  bool smm = false;
  bool preBoot = false;
};

// Prepare builds a member's inputs from this one value, and Outputs decodes its results from it. A
// new shape needs a case in Prepare's switch, and one in Outputs if it hands data back.
enum class Shape {
  None,       // no arguments
  Ids,        // flag ids, the list's 0 added
  ResultIds,  // UINT32 *Result, then flag ids
  Group,      // UINT8 *Active, UINT32 GroupIndex
  Record,     // a status record out
  SetRecord,  // code [text]
  GetText,    // a buffer of Size bytes filled with the pattern
  SetText,    // a text of at most Size - 1 characters
  Buffer,     // a buffer of Size bytes, zero
  SetData,    // Size bytes in hex
  Byte,       // UINT8 * out
  Log,        // an event log out
  LogEntry,   // UINT8 Code, UINT8 Value
};

// One table row. The slot is the index handed to CallMember. The size is the buffer length for the
// text, data, date and reserved shapes, and stays 0 for the others.
struct Member {
  const char* name;
  std::size_t slot;
  Shape shape;
  std::size_t size = 0;
};

// Rows are in slot order, 0 through 25. Outputs also picks rows out by slot number (15 and 21), so
// those numbers must stay with their members.
constexpr Member kMembers[] = {
    {"IsGroupActive", 0, Shape::Group},
    {"GetFlags", 1, Shape::ResultIds},
    {"SetFlags", 2, Shape::Ids},
    {"ClearFlags", 3, Shape::Ids},
    {"ClearAllFlags", 4, Shape::None},
    {"GetStatusRecord", 5, Shape::Record},
    {"SetStatusRecord", 6, Shape::SetRecord},
    {"GetText1559", 7, Shape::GetText, FACTORY_TEXT1559_SIZE},
    {"SetText1559", 8, Shape::SetText, FACTORY_TEXT1559_SIZE},
    {"GetText1563", 9, Shape::GetText, FACTORY_TEXT1563_SIZE},
    {"SetText1563", 10, Shape::SetText, FACTORY_TEXT1563_SIZE},
    {"GetText9752", 11, Shape::GetText, FACTORY_TEXT9752_SIZE},
    {"SetText9752", 12, Shape::SetText, FACTORY_TEXT9752_SIZE},
    {"ReservedGet", 13, Shape::Buffer, FACTORY_RESERVED_SIZE},
    {"ReservedSet", 14, Shape::Buffer, FACTORY_RESERVED_SIZE},
    {"GetData1170", 15, Shape::GetText, FACTORY_DATA1170_SIZE},
    {"SetData1170", 16, Shape::SetData, FACTORY_DATA1170_SIZE},
    {"GetDate9474", 17, Shape::Buffer, FACTORY_DATE_SIZE},
    {"SetDate9474", 18, Shape::SetText, FACTORY_DATE_SIZE},
    {"GetDate9475", 19, Shape::Buffer, FACTORY_DATE_SIZE},
    {"FinishManufacturing", 20, Shape::None},
    {"GetLogCount", 21, Shape::Byte},
    {"GetLog", 22, Shape::Log},
    {"AppendLogEntry", 23, Shape::LogEntry},
    {"ResetLog", 24, Shape::None},
    {"QueryReserved", 25, Shape::Byte},
};
// Stops the build if the table and the protocol's member count disagree, so no member can be left
// without a row.
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) == FACTORY_STATE_MEMBER_COUNT);

// Linear search by exact, case-sensitive name. The list of names is built along the way only for
// the error message, which names every member when nothing matches.
const Member& FindMember(const std::string& name) {
  std::string names;
  for (const Member& member : kMembers) {
    if (name == member.name) {
      return member;
    }
    names += (names.empty() ? "" : ", ") + std::string(member.name);
  }
  throw UsageError("unknown member " + sim::board::Quoted(name) + ": expected show or one of " + names);
}

// What the member is called with, and the flag ids among the values.
struct Call : MemberCall {
  // The flag ids in the order given, without the ending 0, so Outputs can label the result bits.
  std::vector<std::uint32_t> ids;
};

// Bounds are inclusive. The usage text is the whole explanation shown, as in "SetFlags takes 1 to
// 32 flag ids".
void ExpectCount(const Member& member, const std::vector<std::string>& arguments, std::size_t least, std::size_t most,
                 const char* usage) {
  if (arguments.size() < least || arguments.size() > most) {
    throw UsageError(std::string(member.name) + " takes " + usage);
  }
}

// Checks the arguments against the member's shape and fills call.buffers and call.values. Every
// out buffer starts zero-filled or pre-patterned, so Outputs reads defined bytes even if the
// member writes nothing.
Call Prepare(const Member& member, const std::vector<std::string>& arguments) {
  Call call;
  // Shared by Ids and ResultIds. Each id goes into both ids and values, then a 0 closes the list
  // in values only. For "3 7", values become {3, 7, 0} and ids {3, 7}.
  const auto ids = [&] {
    ExpectCount(member, arguments, 1, FACTORY_MAX_FLAG_IDS, "1 to 32 flag ids");
    for (const std::string& text : arguments) {
      const auto id = static_cast<std::uint32_t>(NumberArgument(text, 0xFFFFFFFF, "flag id"));
      if (id == 0) {
        throw UsageError("flag id 0: the list's ending 0 is added for you");
      }
      call.ids.push_back(id);
      call.values.push_back(id);
    }
    call.values.push_back(0);
  };
  switch (member.shape) {
    case Shape::None:
      ExpectCount(member, arguments, 0, 0, "no arguments");
      break;
    case Shape::Ids:
      ids();
      break;
    case Shape::ResultIds:
      // The 4-byte result buffer is added before the ids, matching this shape's order of a result
      // pointer and then the flag ids.
      call.Buffer(Bytes(4, 0));
      ids();
      break;
    case Shape::Group:
      ExpectCount(member, arguments, 1, 1, "a group index");
      // A one-byte out buffer for the answer comes first, then the group index as a value, which
      // the 0xFFFFFFFF limit keeps within 32 bits.
      call.Buffer(Bytes(1, 0));
      call.values.push_back(NumberArgument(arguments[0], 0xFFFFFFFF, "group index"));
      break;
    case Shape::Record:
      ExpectCount(member, arguments, 0, 0, "no arguments");
      call.Buffer(Bytes(sizeof(FACTORY_STATUS_RECORD), 0));
      break;
    case Shape::SetRecord: {
      ExpectCount(member, arguments, 1, 2, "a status code and an optional text");
      // Record layout used here and in Outputs: a 4-byte code at offset 0 and the text from offset
      // 4. The buffer is zero-filled, so the text stays terminated.
      Bytes record(sizeof(FACTORY_STATUS_RECORD), 0);
      const auto code = static_cast<std::uint32_t>(NumberArgument(arguments[0], 0xFFFFFFFF, "status code"));
      std::memcpy(record.data(), &code, 4);
      if (arguments.size() == 2) {
        const std::string& text = arguments[1];
        // The text must leave room for a zero byte. A Text field of N bytes takes at most N - 1
        // characters.
        if (text.size() >= sizeof(FACTORY_STATUS_RECORD::Text)) {
          throw UsageError("status text: expected at most " + std::to_string(sizeof(FACTORY_STATUS_RECORD::Text) - 1) +
                           " bytes");
        }
        std::memcpy(record.data() + 4, text.data(), text.size());
      }
      call.Buffer(std::move(record));
      break;
    }
    case Shape::GetText: {
      ExpectCount(member, arguments, 0, 0, "no arguments");
      Bytes pattern(member.size, 0);
      // Fills every byte but the last with a repeating four-character pattern and leaves a
      // terminating zero. For size 5, the bytes are the four pattern characters and then 0, so a
      // member that writes nothing reads back as the pattern.
      for (std::size_t i = 0; i + 1 < member.size; ++i) {
        pattern[i] = static_cast<std::uint8_t>("QMFG"[i % 4]);
      }
      call.Buffer(std::move(pattern));
      break;
    }
    case Shape::SetText: {
      ExpectCount(member, arguments, 1, 1, "one text");
      const std::string& text = arguments[0];
      // Embedded zero bytes are refused because they would cut the text short. With size 16, at
      // most 15 characters pass, and the rest of the buffer stays zero.
      if (text.size() >= member.size || text.find('\0') != std::string::npos) {
        throw UsageError(std::string(member.name) + ": expected a text of at most " + std::to_string(member.size - 1) +
                         " bytes");
      }
      Bytes bytes(member.size, 0);
      std::memcpy(bytes.data(), text.data(), text.size());
      call.Buffer(std::move(bytes));
      break;
    }
    case Shape::Buffer:
      ExpectCount(member, arguments, 0, 0, "no arguments");
      call.Buffer(Bytes(member.size, 0));
      break;
    case Shape::SetData: {
      ExpectCount(member, arguments, 1, 1, "the data as hex bytes");
      Bytes bytes;
      try {
        // ParseHex's complaint is rethrown as a UsageError that carries the parser's message.
        bytes = sim::board::ParseHex(arguments[0]);
      } catch (const std::invalid_argument& error) {
        throw UsageError("data: expected hex bytes (" + std::string(error.what()) + ")");
      }
      // The data is written whole, so its length must match exactly; shorter or longer input is
      // refused.
      if (bytes.size() != member.size) {
        throw UsageError("data: expected exactly " + std::to_string(member.size) + " bytes, got " +
                         std::to_string(bytes.size()));
      }
      call.Buffer(std::move(bytes));
      break;
    }
    case Shape::Byte:
      ExpectCount(member, arguments, 0, 0, "no arguments");
      call.Buffer(Bytes(1, 0));
      break;
    case Shape::Log:
      ExpectCount(member, arguments, 0, 0, "no arguments");
      call.Buffer(Bytes(sizeof(FACTORY_EVENT_LOG), 0));
      break;
    case Shape::LogEntry:
      ExpectCount(member, arguments, 2, 2, "a code and a value (0 to 255 each)");
      // The code and the value are each limited to one byte.
      call.values.push_back(NumberArgument(arguments[0], 0xFF, "log code"));
      call.values.push_back(NumberArgument(arguments[1], 0xFF, "log value"));
      break;
  }
  return call;
}

// Returns the text up to the first zero byte, or the whole buffer when it holds none.
std::string CText(const Bytes& bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), 0);
  return std::string(bytes.begin(), end);
}

// Maps the set bits of a flag word to flag ids. Ids 1-4 use bits 0-3, ids 5-14 use bits 6-15, and
// id 255 uses bit 31; bits 4, 5 and 16-30 name no id. For example, 0x80000041 gives [1, 5, 255].
json FlagIds(std::uint32_t word) {
  json ids = json::array();
  for (std::uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 255u}) {
    const std::uint32_t bit = id == 255 ? 31 : id <= 4 ? id - 1 : id + 1;
    if ((word >> bit & 1) != 0) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Byte 0 is the entry count. Entry i's code is at byte 1 + i and its value at byte 4 + i. The loop
// stops at the smaller of the count and FACTORY_LOG_ENTRIES, while "count" reports the raw byte. A
// count of 2 reads codes from bytes 1 and 2 and values from bytes 4 and 5.
json LogJson(const Bytes& log) {
  json entries = json::array();
  for (std::size_t i = 0; i < FACTORY_LOG_ENTRIES && i < log[0]; ++i) {
    entries.push_back({{"code", log[1 + i]}, {"value", log[4 + i]}});
  }
  return {{"count", log[0]}, {"entries", entries}};
}

// What the call handed back, by the member's shape.
json Outputs(const Member& member, const Call& call) {
  json out = json::object();
  // Shapes that pass only values (None, Ids and LogEntry) have no buffer, so they report nothing
  // beyond the status.
  if (call.buffers.empty()) {
    return out;
  }
  // Each buffer shape adds exactly one buffer in Prepare, so only the first is decoded.
  const Bytes& b = call.buffers[0];
  switch (member.shape) {
    case Shape::ResultIds: {
      std::uint32_t result = 0;
      std::memcpy(&result, b.data(), 4);
      out["result"] = result;
      json flags = json::object();
      // Bit i of the result is reported under the i-th id given. Ids "3 7" with result 0x2 give
      // {"3": false, "7": true}.
      for (std::size_t i = 0; i < call.ids.size(); ++i) {
        flags[std::to_string(call.ids[i])] = (result >> i & 1) != 0;
      }
      out["flags"] = flags;
      break;
    }
    case Shape::Group:
      out["active"] = b[0];
      break;
    case Shape::Record:
    // SetRecord reports its record buffer as it stood after the call.
    case Shape::SetRecord: {
      std::uint32_t code = 0;
      std::memcpy(&code, b.data(), 4);
      out["record"] = {{"code", code}, {"text", CText(Bytes(b.begin() + 4, b.end()))}};
      break;
    }
    case Shape::GetText:
      // Slot 15 (GetData1170) holds raw data and is shown as hex; the other GetText members are
      // shown as terminated text.
      if (member.slot == 15) {
        out["data"] = sim::board::FormatHex(b);
      } else {
        out["text"] = CText(b);
      }
      break;
    case Shape::Buffer:
      // Buffers of the date size are decoded as text; any other Buffer-shape member adds nothing
      // beyond the status.
      if (member.size == FACTORY_DATE_SIZE) {
        out["date"] = CText(b);
      }
      break;
    case Shape::Byte:
      // Slot 21 is GetLogCount. QueryReserved, the other Byte member, reports under "answer".
      out[member.slot == 21 ? "count" : "answer"] = b[0];
      break;
    case Shape::Log:
      out["log"] = LogJson(b);
      break;
    default:
      break;
  }
  return out;
}

// ---- show

std::optional<Bytes> Stored(const sim::SettingStore& store, const EFI_GUID& ns, std::uint32_t id) {
  return store.Get(ns, id);
}

// Reads the stored state without a boot. An entry that is missing, or whose size is checked and
// wrong, shows as null, or leaves the flag word at 0; it does not raise an error.
json ShowState(const sim::SettingStore& store, bool mirror) {
  json state;
  // The flag word lives in the factory namespace, while its low-byte mirror and the flag-255 bit
  // live in the platform namespace.
  const auto word = Stored(store, gFactorySettingsGuid, FACTORY_SETTING_MODE_FLAGS);
  const auto low = Stored(store, gPlatformSettingsGuid, FACTORY_SETTING_FLAGS_LOW);
  const auto top = Stored(store, gPlatformSettingsGuid, FACTORY_SETTING_FLAG_255);
  std::uint32_t flags = 0;
  if (word && word->size() == 4) {
    std::memcpy(&flags, word->data(), 4);
  }
  // When the board mirrors, the low byte comes from a separate one-byte setting. A word of
  // 0x00000104 with a low byte of 0x03 gives 0x00000103.
  if (mirror && low && low->size() == 1) {
    flags = (flags & ~0xFFu) | (*low)[0];
  }
  // Bit 31 always comes from bit 0 of the one-byte flag-255 setting, whatever the word held. A
  // word of 0x80000001 with no such setting shows 0x00000001.
  flags = (flags & 0x7FFFFFFFu) | (top && top->size() == 1 && ((*top)[0] & 1) != 0 ? 0x80000000u : 0);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08X", flags);
  // "stored" tells only whether the flag word itself exists, not the mirror or flag-255 settings.
  state["flags"] = json{{"word", hex}, {"set", FlagIds(flags)}, {"mirror", mirror}, {"stored", word.has_value()}};

  if (auto record = Stored(store, gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD);
      record && record->size() == sizeof(FACTORY_STATUS_RECORD)) {
    std::uint32_t code = 0;
    std::memcpy(&code, record->data(), 4);
    state["statusRecord"] = json{{"storedCode", code}, {"text", CText(Bytes(record->begin() + 4, record->end()))}};
  } else {
    state["statusRecord"] = nullptr;
  }
  // The three texts and data1170 are read from the platform namespace, the two dates from the
  // factory namespace. None of these is size-checked, since CText and FormatHex take any length.
  const std::pair<const char*, std::uint32_t> texts[] = {{"text1559", FACTORY_SETTING_TEXT1559},
                                                         {"text1563", FACTORY_SETTING_TEXT1563},
                                                         {"text9752", FACTORY_SETTING_TEXT9752}};
  for (auto [name, id] : texts) {
    const auto value = Stored(store, gPlatformSettingsGuid, id);
    state[name] = value ? json(CText(*value)) : json(nullptr);
  }
  const auto data = Stored(store, gPlatformSettingsGuid, FACTORY_SETTING_DATA1170);
  state["data1170"] = data ? json(sim::board::FormatHex(*data)) : json(nullptr);
  for (auto [name, id] :
       {std::pair{"date9474", FACTORY_SETTING_DATE9474}, std::pair{"date9475", FACTORY_SETTING_DATE9475}}) {
    const auto value = Stored(store, gFactorySettingsGuid, id);
    state[name] = value ? json(CText(*value)) : json(nullptr);
  }
  const auto marker = Stored(store, gFactorySettingsGuid, FACTORY_SETTING_COMPLETE);
  // The marker and the log are accepted only at their exact sizes, one byte and
  // sizeof(FACTORY_EVENT_LOG), so LogJson reads a buffer of the layout it indexes.
  state["completionMarker"] = marker && marker->size() == 1 ? json((*marker)[0]) : json(nullptr);
  const auto log = Stored(store, gFactorySettingsGuid, FACTORY_SETTING_EVENT_LOG);
  state["eventLog"] = log && log->size() == sizeof(FACTORY_EVENT_LOG) ? LogJson(*log) : json(nullptr);
  return state;
}

// Prints ShowState's JSON as text and relies on the keys ShowState always sets. data1170 holds a
// hex string and prints in quotes like the texts.
void PrintState(const json& state) {
  const json& flags = state["flags"];
  std::cout << "flags: " << flags["word"].get<std::string>() << "  set: " << flags["set"].dump()
            << (flags["stored"].get<bool>() ? "" : "  (never stored)") << "\n";
  if (state["statusRecord"].is_null()) {
    std::cout << "status record: none\n";
  } else {
    std::cout << "status record: stored code " << state["statusRecord"]["storedCode"].get<std::uint32_t>() << ", \""
              << sim::board::Escaped(state["statusRecord"]["text"].get<std::string>(), sim::board::kUnlimited)
              << "\"\n";
  }
  for (const char* name : {"text1559", "text1563", "text9752", "data1170", "date9474", "date9475"}) {
    std::cout << name << ": "
              << (state[name].is_null()
                      ? "none"
                      : "\"" + sim::board::Escaped(state[name].get<std::string>(), sim::board::kUnlimited) + "\"")
              << "\n";
  }
  std::cout << "completion marker: "
            << (state["completionMarker"].is_null() ? "none" : state["completionMarker"].dump()) << "\n";
  if (state["eventLog"].is_null()) {
    std::cout << "event log: none\n";
  } else {
    std::cout << "event log: count " << state["eventLog"]["count"].get<int>() << ", entries "
              << state["eventLog"]["entries"].dump() << "\n";
  }
}

}  // namespace

// The options live in a shared_ptr captured by the callback, so the fields the parser binds
// outlive this function.
void AddFactoryCommand(CLI::App& app, int& exitCode) {
  auto o = std::make_shared<FactoryOptions>();
  CLI::App* command = app.add_subcommand(
      "factory", "call a member of the manufacturing-mode protocol, or `show` the factory state without booting");
  command->add_option("member", o->member, "show, or a member name (GetFlags, SetFlags, SetDate9474, ...)")->required();
  command->add_option("arguments", o->arguments, "the member's arguments");
  command->add_flag("--smm", o->smm, "call FactoryStateSmmProtocol as SMM code instead of the boot-time interface");
  command->add_flag("--pre-boot", o->preBoot, "call before the board's events (before ready to boot)");
  AddCommonOptions(*command, o->common);
  command->callback([o, &exitCode] {
    if (o->member == "show") {
      // show refuses arguments as well as the --smm and --pre-boot flags, with one message for
      // all.
      if (!o->arguments.empty() || o->smm || o->preBoot) {
        throw UsageError("show takes no arguments");
      }
      // The board file is loaded only for its mirror setting; the store is read from the state
      // directory.
      const sim::board::Board board = LoadBoard(o->common);
      const sim::SettingStore store(StateDir(o->common));
      const json state = ShowState(store, board.factory.mirror);
      o->common.json ? void(std::cout << Dump(state) << "\n") : PrintState(state);
      return;
    }
    const Member& member = FindMember(o->member);
    // The arguments are checked before BootBoard, so a bad argument costs no boot.
    Call call = Prepare(member, o->arguments);

    BootedBoard booted = BootBoard(o->common, !o->preBoot);
    sim::Platform& platform = booted.machine->Platform();
    const EFI_GUID& guid = o->smm ? gFactoryStateSmmProtocolGuid : gFactoryStateProtocolGuid;
    auto found = (o->smm ? platform.SmmDatabase() : platform.BootDatabase()).LocateProtocol(guid);
    // A database entry that holds a null interface is treated the same as no entry.
    if (!found || *found == nullptr) {
      throw std::runtime_error(o->smm
                                   ? "FactoryStateSmmProtocol is not in the SMM database (did FactoryStateSmm start?)"
                                   : "FactoryStateProtocol is not published at boot time (did FactoryStateSmm or "
                                     "FactoryStateDxe start?)");
    }
    const EFI_STATUS status = CallMember(platform, o->smm, *found, member.slot, call);

    json out = {{"operation", member.name},
                {"caller", o->smm ? "SMM code, FactoryStateSmmProtocol" : "boot-time caller, FactoryStateProtocol"},
                {"status", StatusName(status)}};
    // On an error status only operation, caller and status are reported, since the buffers may
    // hold nothing the member wrote.
    if (!EFI_ERROR(status)) {
      out.update(Outputs(member, call));
    }
    FinishCall(booted, "factory", o->common, out, status, member.name, exitCode);
  });
}

}  // namespace boardsim
