// boardsim as a user runs it: separate processes on one state directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BoardsimFixture.h"
#include "TempDirectory.h"

namespace boardsim_test {
namespace {

TEST_F(Boardsim, BootReportsTheIdentityAndTheFourDataFileAddresses) {
  // The readable report must quote the vendor name.
  const Outcome text = In({"boot"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("\"Orvo\""), std::string::npos) << text.out;

  const Outcome run = In({"boot", "--json"});
  ASSERT_EQ(run.code, 0) << run.err;
  const json report = json::parse(run.out);
  EXPECT_EQ(report["identity"]["vendor"], "Orvo");
  ASSERT_EQ(report["dataFiles"].size(), 4u);
  for (const auto& file : report["dataFiles"]) {
    ASSERT_TRUE(file["address"].is_string()) << file.dump();
    // strtoull with base 16 accepts the "0x" prefix; a nonzero address means the data file was
    // placed, and each file must also appear in the readable report as "name: 0x...".
    EXPECT_NE(std::strtoull(file["address"].get<std::string>().c_str(), nullptr, 16), 0u);
    EXPECT_NE(text.out.find(file["file"].get<std::string>() + ": 0x"), std::string::npos);
  }
  // BootListSmm reached SMRAM and its BBS capture handler ran on the board's event.
  bool inSmram = false;
  // Both flags collect over every step, so the test does not depend on which step loads the SMM
  // driver or raises the event.
  bool captured = false;
  for (const auto& step : report["steps"]) {
    for (const auto& item : step["smram"]) {
      inSmram = inSmram || (item["image"] == "BootListSmm" && item["status"] == "EFI_SUCCESS");
    }
    for (const auto& protocol : step["protocols"]["smm"]) {
      captured = captured || protocol["protocol"] == "BbsCapturedMarker";
    }
  }
  EXPECT_TRUE(inSmram);
  EXPECT_TRUE(captured);

  // A state directory whose name is not UTF-8 still gives a JSON report.
  const Outcome odd = Command({"boot", "--json", "--state", (dir_.Path() / "st\xff").string()});
  ASSERT_EQ(odd.code, 0) << odd.err;
  // The 0xFF byte is not valid UTF-8; the report must still parse as JSON, with that byte shown as
  // U+FFFD.
  EXPECT_NE(json::parse(odd.out)["state"].get<std::string>().find("st\uFFFD"), std::string::npos);
}

TEST_F(Boardsim, TwoBootsOfOneBoardReportAlike) {
  // Handles and interfaces are named by what stays the same from run to run, not by host addresses.
  const Outcome first = In({"boot", "--json"});
  ASSERT_EQ(first.code, 0) << first.err;
  // Removing the state makes the second boot start on a new machine, like the first; without it
  // the second run would find the first run's variables.
  std::filesystem::remove_all(State());
  const Outcome second = In({"boot", "--json"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(first.out, second.out);

  // The kind of each image is what it did at its start; the board does not say it.
  const json report = json::parse(first.out);
  for (const auto& step : report["steps"]) {
    for (const auto& image : step.value("images", json::array())) {
      EXPECT_EQ(image["kind"], image["image"].get<std::string>().ends_with("Smm") ? "SMM" : "boot-time")
          << image.dump();
    }
    for (const auto& protocol : step["protocols"]["smm"]) {
      if (protocol["protocol"] == "BootListProtocol") {
        // rfind with position 0 only matches at the start, so this is a starts-with test on the
        // interface name.
        EXPECT_EQ(protocol["interface"].get<std::string>().rfind("BootListSmm (SMRAM copy)+0x", 0), 0u) << protocol;
      }
    }
  }
}

TEST_F(Boardsim, IdentityNamesFitTheProducersBuffersWholeOrAreRefused) {
  const auto board = [](const std::string& product) {
    return R"({"name":"b","identity":{"vendor":"V","product":")" + product +
           R"("},"volumes":[{"name":"m","files":[{"guid":"BABF50A2-B479-4838-AA16-5DADABE37FAB",)"
           R"("sections":[{"identityRecord":true}]}]}],"images":[{"name":"PlatformDataDxe"}]})";
  };
  // 63 characters must be accepted and shown whole, while one more is refused with exit 2.
  const std::string longest(63, 'n');
  WriteFile(dir_.Path() / "fits.json", board(longest));
  const Outcome fits = In({"boot", "--json", "--board", (dir_.Path() / "fits.json").string()});
  ASSERT_EQ(fits.code, 0) << fits.err;
  EXPECT_EQ(json::parse(fits.out)["identity"]["product"], longest);

  WriteFile(dir_.Path() / "long.json", board(longest + "n"));
  // Cleared so that the existence check below reflects only the refused run.
  std::filesystem::remove_all(State());
  const Outcome refused = In({"boot", "--board", (dir_.Path() / "long.json").string()});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("identity.product: expected a name of at most 63 characters"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(State()));
}

TEST_F(Boardsim, SettingsSetIsReadBackByALaterProcess) {
  ASSERT_EQ(In({"settings", "set", "factory", "1170", "0A0B"}).code, 0);
  const Outcome get = In({"settings", "get", "factory", "1170"});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_NE(get.out.find("0A0B"), std::string::npos) << get.out;

  // Exit 1 is the firmware's refusal, as opposed to 2 for bad input; the status name is printed on
  // stderr.
  const Outcome missing = In({"settings", "get", "platform", "4242"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("EFI_NOT_FOUND"), std::string::npos);

  // An SMM driver reads the same store: BootListSmm's mode flag follows setting 1163.
  for (const auto& [value, expected] : {std::pair{"00", "mode 0"}, std::pair{"01", "mode 1"}}) {
    ASSERT_EQ(In({"settings", "set", "platform", "1163", value}).code, 0);
    // The mode is read from BootListSmm, not from the settings store, so this shows the SMM driver
    // sees the value set by the earlier process.
    const Outcome mode = In({"bootlist", "mode"});
    ASSERT_EQ(mode.code, 0) << mode.err;
    EXPECT_NE(mode.out.find(expected), std::string::npos) << mode.out;
  }
}

TEST_F(Boardsim, NumbersAreDecimalOrPrefixedHexOnly) {
  // A leading zero is not octal: 010 is setting 10, and 08 is setting 8.
  ASSERT_EQ(In({"settings", "set", "platform", "010", "FF"}).code, 0);
  ASSERT_EQ(In({"settings", "set", "platform", "08", "EE"}).code, 0);
  ASSERT_EQ(In({"settings", "set", "platform", "0x0B", "DD"}).code, 0);
  const Outcome list = In({"settings", "list"});
  // The listing is in ascending numeric id, so 08, 010 and 0x0B show as 8, 10 and 11.
  EXPECT_EQ(list.out, "platform 8 = EE\nplatform 10 = FF\nplatform 11 = DD\n");

  // Signs, surrounding spaces, exponents, a bare "0x" and 4294967296 (one past the largest 32-bit
  // value) are each refused with exit 2.
  for (const char* id : {"+1", " 1", "1 ", "-1", "1e1", "0x", "4294967296"}) {
    const Outcome run = In({"settings", "get", "platform", id});
    EXPECT_EQ(run.code, 2) << id;
    EXPECT_NE(run.err.find("setting id"), std::string::npos) << run.err;
  }
  // Help needs no state, so it is run without --state.
  const Outcome help = Command({"settings", "set", "--help"});
  EXPECT_NE(help.out.find("decimal, or hex with 0x"), std::string::npos) << help.out;
}

TEST_F(Boardsim, RequestSetIsReadBackByALaterProcess) {
  const Outcome set = In({"request", "set", "0", "5", "10", "99", "--unit", "1", "--json"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(json::parse(set.out)["out"][2], "0x00005F28") << set.out;  // clamped to the default board's limits

  const Outcome get = In({"request", "get", "0", "--json"});
  ASSERT_EQ(get.code, 0) << get.err;
  const json reply = json::parse(get.out);
  EXPECT_EQ(reply["outcome"], "dispatched");
  EXPECT_EQ(reply["out"][1], "0x055F2805");

  // The mode-7 block comes back in the caller buffer; a code pair nobody serves is refused.
  ASSERT_EQ(In({"request", "set", "0", "7", "1", "2", "3", "4", "5", "6", "7"}).code, 0);
  const Outcome block = In({"request", "get", "0", "--json"});
  EXPECT_EQ(json::parse(block.out)["block"]["values"], json::parse("[1,2,3,4,5,6,7]")) << block.out;
  // The raw text is hex digits for a whole buffer; it parses, so the exit is 1 and the JSON
  // outcome names the missing handler instead of an input error.
  const Outcome refused = In({"request", "--raw", std::string(72, '0') + "20000000", "--json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(json::parse(refused.out)["outcome"], "no-handler");
}

TEST_F(Boardsim, BootListChangeReachesTheEfivarsFiles) {
  ASSERT_EQ(In({"boot"}).code, 0);
  const std::string before = Efivar("BootOrder");
  const std::string devOrderBefore =
      ReadFile(dir_.Path() / "state" / "efivars" / "LegacyDevOrder-a56074db-65fe-45f7-bd21-2d2bdd8e9652");

  // Moves the legacy options 5, 3 and 4 to the front; the other options keep their relative order
  // behind them.
  const Outcome set = In({"bootlist", "set-order", "legacy", "boot-order", "5", "3", "4"});
  ASSERT_EQ(set.code, 0) << set.err;
  const Outcome get = In({"bootlist", "get-order", "all", "boot-order", "--json"});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(json::parse(get.out)["order"],
            json::array({"Boot0005", "Boot0003", "Boot0004", "Boot0000", "Boot0001", "Boot0002"}));

  // attributes 7, then the UINT16 array
  EXPECT_NE(Efivar("BootOrder"), before);
  // The variable file is 16 bytes: four for the attributes, then six little-endian UINT16 entries
  // in the new order.
  EXPECT_EQ(Efivar("BootOrder"), std::string("\x07\0\0\0\x05\0\x03\0\x04\0\0\0\x01\0\x02\0", 16));
  const std::string devOrder =
      ReadFile(dir_.Path() / "state" / "efivars" / "LegacyDevOrder-a56074db-65fe-45f7-bd21-2d2bdd8e9652");
  EXPECT_EQ(devOrder.size(), devOrderBefore.size());
  ASSERT_GE(devOrder.size(), 8u);
  // Only the order changes, so the LegacyDevOrder file keeps its size, and the byte after its
  // 4-byte attributes changes to 0x05.
  EXPECT_EQ(devOrder[4], 0x05) << "the USB group moves first";

  const Outcome list = In({"bootlist", "get-list", "legacy", "boot-order"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The readable list shows the number, the [legacy] mark, the quoted description and the device
  // path as text.
  EXPECT_NE(list.out.find(R"(Boot0005  [legacy] "USB Storage"  BBS(USB,"USB Storage"))"), std::string::npos)
      << list.out;
}

TEST_F(Boardsim, AddedOptionIsWhatEfibootmgrShows) {
  if (std::system("command -v efibootmgr >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "efibootmgr is not installed";
  }
  const Outcome add = In({"bootlist", "add-option", "--front", "--description", "Recovery", "--path",
                          R"(HD(1,GPT,3C2A4E1F-7B9D-4E52-8A61-0F3D2C9B7E14,0x800,0x100000)/\EFI\rescue\boot.efi)"});
  ASSERT_EQ(add.code, 0) << add.err;
  // efibootmgr joins EFIVARFS_PATH and the file name, so the path ends with a slash.
  const Outcome shown = Command({}, "EFIVARFS_PATH=" + Quote(State() + "/efivars/") + " efibootmgr -v >" +
                                        Quote((dir_.Path() / "efi").string()) + " 2>&1; true;");
  // The listing file holds efibootmgr's output; Command then runs boardsim with no arguments after
  // "; true;", and that Outcome is not used.
  const std::string listing = ReadFile(dir_.Path() / "efi");
  // --front puts the new option first; it takes number 0006, after the preset options 0000 to
  // 0005.
  EXPECT_NE(listing.find("BootOrder: 0006,0000,0001,0002,0003,0004,0005"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Boot0006* Recovery"), std::string::npos) << listing;
  EXPECT_NE(listing.find(R"(File(\EFI\rescue\boot.efi))"), std::string::npos) << listing;
}

TEST_F(Boardsim, BadInputExitsNonZeroWithAMessageAndLosesNothing) {
  // Reading the store creates nothing.
  EXPECT_EQ(In({"settings", "get", "platform", "7"}).code, 1);
  // Listing an empty store succeeds with exit 0 but, like the failed get, writes nothing.
  EXPECT_EQ(In({"settings", "list"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(State()));
  ASSERT_EQ(In({"settings", "set", "platform", "7", "01"}).code, 0);
  // Snapshot of the store, compared after all the refused commands to show none of them changed
  // it.
  const std::string settingsBefore = ReadFile(dir_.Path() / "state" / "settings.json");
  WriteFile(dir_.Path() / "bad.json",
            R"({"name":"b","identity":{"vendor":"V","product":"P"},"images":[{"name":"X","kind":"smm"}]})");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case must exit 2 and name, on stderr, the argument or field at fault.
  const Case cases[] = {
      {{"frobnicate"}, "subcommand"},
      {{"boot", "--board", (dir_.Path() / "bad.json").string()}, "images[0].kind"},
      {{"boot", "--board", (dir_.Path() / "none.json").string()}, "none.json"},
      {{"settings", "set", "nowhere", "1", "01"}, "namespace"},
      {{"settings", "set", "platform", "1", "xyz"}, "hex"},
      {{"settings", "set", "platform", "99999999999", "00"}, "id"},
      {{"event", "no-such-event"}, "unknown event"},
      {{"bootlist", "get-list", "sideways", "boot-order"}, "kind"},
      {{"bootlist", "get-order", "all", "upstream"}, "source"},
      {{"bootlist", "get-option", "Boot12345"}, "option number"},
      {{"bootlist", "get-option", "Boot0x3"}, "option number"},
      {{"bootlist", "add-option", "--description", "x", "--path", "Nope(1)"}, "Nope"},
      {{"bootlist", "set-list", "all", "boot-order", "--hex", "zz"}, "--hex"},
      {{"bootlist", "set-list", "all", "boot-order", "1", "--hex", "00"}, "not both"},
      {{"bootlist", "set-list", "all", "boot-next", "1", "2"}, "one option"},
      {{"bootlist", "set-option", "1", "--delete", "--hex", "00"}, "--delete"},
      {{"bootlist", "mode", "-1"}, "mode"},
      {{"bootlist", "get-order", " 1", "boot-order"}, "kind"},
      {{"request", "fetch", "0"}, "get or set"},
      {{"request", "set", "0", "7", "1", "2"}, "seven block values"},
      {{"request", "set", "0", "5", "300", "1"}, "low"},
      {{"request", "get", "0", "--unit", "256"}, "--unit"},
      {{"request", "--raw", "0800"}, "36-byte"},
  };
  for (const auto& c : cases) {
    const Outcome run = In(c.args);
    // A run killed by a signal has no exit code, so this is checked first.
    ASSERT_TRUE(run.exited) << "crashed: " << c.args[0];
    EXPECT_EQ(run.code, 2) << c.args.back();  // 2: bad input, as opposed to 1: the firmware refused
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // "terminate called" is what the C++ runtime prints for an uncaught exception; its absence
    // shows each error was reported by boardsim itself.
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFile(dir_.Path() / "state" / "settings.json"), settingsBefore);
  // No efivars directory means each bad argument was refused before a boot could write variables.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "state" / "efivars"))
      << "a bad argument was found only after a boot";
}

TEST_F(Boardsim, UserTextIsEscapedAndShortInMessagesAndReports) {
  const std::string longText(10000, 'z');
  // 10000-character arguments and an escape-sequence namespace must produce short errors with no
  // raw ESC byte.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"event", longText}, std::vector<std::string>{"boot", longText},
        std::vector<std::string>{"bootlist", "get-option", longText},
        std::vector<std::string>{"settings", "get", "x\x1b[2J\n", "1"}}) {
    const Outcome run = In(args);
    EXPECT_EQ(run.code, 2) << run.err.substr(0, 200);
    EXPECT_LT(run.err.size(), 700u) << run.err.substr(0, 700);
    EXPECT_EQ(run.err.find_first_of("\x1b"), std::string::npos) << run.err.substr(0, 700);
  }

  // Board text reaches the terminal escaped: no control character of the board is printed as it is.
  WriteFile(dir_.Path() / "odd.json",
            R"({"name":"odd\u001b[31m\nboard","identity":{"vendor":"V","product":"P"},)"
            R"("images":[{"name":"PlatformDataDxe"}],"events":[{"name":"e\tv","kind":"group",)"
            R"("guid":"7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"}]})");
  const Outcome boot = In({"boot", "--board", (dir_.Path() / "odd.json").string()});
  ASSERT_EQ(boot.code, 0) << boot.err;
  // The board's ESC and newline are shown as \e and \n, the escapes Quoted uses.
  EXPECT_NE(boot.out.find("board: odd\\e[31m\\nboard"), std::string::npos) << boot.out;
  EXPECT_NE(boot.out.find("event e\\tv"), std::string::npos) << boot.out;
  EXPECT_EQ(boot.out.find_first_of("\x1b\t"), std::string::npos) << boot.out;
}

TEST_F(Boardsim, BadBoardNeverCreatesTheStateDirectory) {
  // Each board presets a setting and a variable first; the fault comes later in the file, in a part that
  // power on would only meet after writing those presets.
  const std::string head =
      R"({"name":"b","identity":{"vendor":"V","product":"P"},"images":[{"name":"PlatformDataDxe"}],)"
      R"("settings":[{"namespace":"platform","id":7,"hex":"01"}],"variables":[{"name":"Keep","hex":"01"},)";
  // Each board is faulty at the last variable (a bad attribute, a repeated name, a value of 70000
  // bytes) or at a BBS description of 8000 characters; each pair gives the board and the field its
  // error must name.
  const std::pair<std::string, std::string> boards[] = {
      {head + R"({"name":"Late","hex":"01","attributes":4}]})", "variables[1].attributes"},
      {head + R"({"name":"Keep","hex":"02"}]})", "variables[1].name"},
      {head + R"({"name":"Big","hex":")" + std::string(2 * 70000, 'A') + R"("}]})", "variables[1]"},
      {head + R"({"name":"X","hex":"01"}],"bbsTable":[{"type":"USB","description":")" + std::string(8000, 'u') +
           R"("}]})",
       "bbsTable[0].description"},
  };
  // Each fault must be found with exit 2 before the state directory exists, so the whole board is
  // checked before power-on writes any preset.
  for (const auto& [board, field] : boards) {
    WriteFile(dir_.Path() / "bad.json", board);
    const Outcome run = In({"boot", "--board", (dir_.Path() / "bad.json").string()});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find("bad.json: " + field + ": expected"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(State())) << field;
  }
}

TEST_F(Boardsim, ListingsMarkLegacyOptionsAsTheDriverDecides) {
  // The node right after the description decides, whatever the device-path list length says: with a
  // length of 0 or 1 the BBS node bytes lie outside the stated list, and the option is still legacy.
  for (const char* length : {"0000", "0100"}) {
    // The option is attributes 1, then the 16-bit FilePathListLength little-endian (so "0100" is
    // one), the UTF-16 description "L", then a BBS node of type 5, subtype 1.
    const Outcome add =
        In({"bootlist", "add-option", "--json", "--hex",
            std::string("01000000") + length + "4C000000" + "0501" + "0C00" + "0200" + "0000" + "4100"});
    ASSERT_EQ(add.code, 0) << add.err;
    const std::string number = json::parse(add.out)["number"];
    const Outcome legacy = In({"bootlist", "get-list", "legacy", "boot-order"});
    ASSERT_EQ(legacy.code, 0) << legacy.err;
    EXPECT_NE(legacy.out.find(number + "  [legacy]"), std::string::npos) << length << "\n" << legacy.out;
    const Outcome uefi = In({"bootlist", "get-list", "uefi", "boot-order"});
    // A legacy option must not also appear in the UEFI listing.
    EXPECT_EQ(uefi.out.find(number), std::string::npos) << uefi.out;
  }
}

TEST_F(Boardsim, AnEmptyOptionValueTakesNotTheNextArgument) {
  // "--description=" gives an empty description; "--path" must stay an option name, not become the
  // description.
  const Outcome add = In({"bootlist", "add-option", "--json", "--description=", "--path", "PciRoot(0x0)"});
  ASSERT_EQ(add.code, 0) << add.err;
  const Outcome get = In({"bootlist", "get-option", json::parse(add.out)["number"], "--json"});
  EXPECT_EQ(json::parse(get.out)["option"]["description"], "") << get.out;

  const Outcome hex = In({"bootlist", "add-option", "--hex=", "--description", "x"});
  EXPECT_EQ(hex.code, 2);
  // Had "--hex=" taken the next argument, "x" would be left over as an argument not expected; the
  // exit is 2 for another reason.
  EXPECT_EQ(hex.err.find("not expected"), std::string::npos) << hex.err;
}

// Counts occurrences by moving one character past each match, so overlaps count: Count("aaa",
// "aa") is 2.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A protocol refusal exits 1, and its status appears exactly once across stdout and stderr, on
// stderr, next to what was missing.
TEST_F(Boardsim, ProtocolRefusalsPrintTheStatusOnceWithWhatWasMissing) {
  const struct {
    std::vector<std::string> args;
    std::string status;
    std::string missing;
  } cases[] = {
      {{"bootlist", "get-option", "0x99"}, "EFI_NOT_FOUND", "Boot0099 does not exist"},
      {{"bootlist", "delete-option", "99"}, "EFI_NOT_FOUND", "Boot0099 does not exist"},
      {{"bootlist", "get-list", "all", "boot-next"}, "EFI_NOT_FOUND", "BootNext is not set"},
      {{"bootlist", "get-order", "all", "one-time-boot-order"}, "EFI_NOT_FOUND", "OneTimeBootOrder is not set"},
      {{"bootlist", "get-list", "5", "boot-order"}, "EFI_INVALID_PARAMETER", ""},
  };
  for (const auto& c : cases) {
    const Outcome run = In(c.args);
    EXPECT_EQ(run.code, 1) << c.args[1];
    // Counting over both streams catches a status printed twice or on stdout.
    EXPECT_EQ(Count(run.out + run.err, c.status), 1u) << run.out << run.err;
    EXPECT_NE(run.err.find(c.status), std::string::npos) << run.err;
    // find("") returns 0, so a case with an empty missing text always passes this check.
    EXPECT_NE(run.err.find(c.missing), std::string::npos) << run.err;
  }
  // JSON says it in the document, with nothing on stderr.
  const Outcome json = In({"bootlist", "get-option", "0x99", "--json"});
  EXPECT_EQ(json.code, 1);
  // json:: still names the type alias: a name before :: is looked up only among namespaces and
  // types, so the Outcome named json does not hide it.
  EXPECT_EQ(json::parse(json.out)["missing"], "Boot0099 does not exist");
  EXPECT_EQ(json.err, "");
}

TEST_F(Boardsim, MissingImageDirectoryOrImageNamesWhereItLooked) {
  // Neither --state nor BOARDSIM_IMAGES comes from In, so the environment variable is the only way
  // images are found.
  const std::string nowhere = (dir_.Path() / "no-images").string();
  const Outcome missing = Command({"boot", "--state", State()}, "BOARDSIM_IMAGES=" + Quote(nowhere));
  // A missing image directory is bad input: exit 2, naming both the path and the variable, before
  // any state is made.
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find(nowhere), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("BOARDSIM_IMAGES"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(State()));

  std::filesystem::create_directories(nowhere);
  const Outcome empty = Command({"boot", "--state", State()}, "BOARDSIM_IMAGES=" + Quote(nowhere));
  // An existing but empty directory lets the boot run; the missing image is reported on stdout,
  // and the exit is 1.
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.out.find("no image file PlatformDataDxe.so in " + nowhere), std::string::npos) << empty.out;
}

TEST_F(Boardsim, ADamagedVariableIsKeptAsideAndNotReplacedByThePreset) {
  ASSERT_EQ(In({"boot"}).code, 0);
  const auto file = dir_.Path() / "state" / "efivars" / "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  // Three bytes cannot hold the 4-byte attributes that start each variable file.
  WriteFile(file, std::string("\x07\0\0", 3));

  const Outcome run = In({"bootlist", "get-order", "all", "boot-order"});
  ASSERT_TRUE(run.exited);
  EXPECT_NE(run.err.find("damaged variable file BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos)
      << run.err;
  // The damaged file is moved unchanged to efivars.corrupt under the same name.
  EXPECT_EQ(ReadFile(dir_.Path() / "state" / "efivars.corrupt" / file.filename()), std::string("\x07\0\0", 3));
  // The preset must not take the damaged variable's place.
  EXPECT_FALSE(std::filesystem::exists(file)) << "the board's preset came back";
}

TEST_F(Boardsim, DeletedPresetsStayDeletedUntilRestored) {
  ASSERT_EQ(In({"boot"}).code, 0);
  ASSERT_NE(Efivar("Boot0003"), "");
  const Outcome deleted = In({"bootlist", "delete-option", "3"});
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  ASSERT_EQ(In({"boot"}).code, 0);
  // A second boot must not bring back the deleted preset.
  EXPECT_EQ(Efivar("Boot0003"), "") << "the board's preset came back";

  const Outcome restored = In({"restore-presets"});
  ASSERT_EQ(restored.code, 0) << restored.err;
  // restore-presets puts the board's preset variable back.
  EXPECT_NE(Efivar("Boot0003"), "");
}

TEST_F(Boardsim, BadInputOnANewMachineCreatesNothing) {
  const Outcome missing = In({"bootlist", "set-list", "all", "boot-order", "0099"});
  // Option 99 does not exist, so the set is refused as bad input before any state is created.
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("Boot0099 does not exist"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(State()));
  // Options the board presets are there for a new machine.
  EXPECT_EQ(In({"bootlist", "set-list", "legacy", "boot-order", "5", "3"}).code, 0);

  const auto other = dir_.Path() / "other";
  std::filesystem::create_directories(other);
  // Truncated JSON: the store cannot be read, so the boot exits 2 naming the file, and no efivars
  // directory is written.
  WriteFile(other / "settings.json", "{\"version\":1,\"sett");
  const Outcome corrupt = Command({"boot", "--state", other.string()});
  EXPECT_EQ(corrupt.code, 2);
  EXPECT_NE(corrupt.err.find("settings.json"), std::string::npos) << corrupt.err;
  EXPECT_FALSE(std::filesystem::exists(other / "efivars"));
}

TEST_F(Boardsim, CommandsOnOneStateDirectoryRunOneAfterAnother) {
  ASSERT_EQ(In({"boot"}).code, 0);
  // While someone holds the state directory, a command waits, says so, and then runs.
  const int held = ::open(State().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An exclusive flock on the state directory stands in for another boardsim command holding it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto err = dir_.Path() / "waiting.err";
  const auto rc = dir_.Path() / "waiting.rc";
  const std::string waiting = "(" + Quote(BOARDSIM_EXE) + " settings set platform 7 02 --state " + Quote(State()) +
                              " >/dev/null 2>" + Quote(err.string()) + "; echo $? >" + Quote(rc.string()) + ") &";
  // The trailing & lets the shell return 0 at once; the subshell writes boardsim's exit code to
  // the rc file only after boardsim ends.
  ASSERT_EQ(std::system(waiting.c_str()), 0);
  // Generous bounds: a sanitizer build on a loaded machine can take seconds to start; the loops end as
  // soon as the message or the result is there.
  for (int i = 0; i < 1500 && ReadFile(err).empty(); ++i) {
    ::usleep(20000);
  }
  // The polling loop waits in 20 ms sleeps, up to 1500 times (about 30 seconds), for the waiting
  // message.
  EXPECT_NE(ReadFile(err).find("is in use by another boardsim command"), std::string::npos) << ReadFile(err);
  // The rc file is written only after boardsim ends, so its absence shows the command was still
  // waiting.
  EXPECT_FALSE(std::filesystem::exists(rc)) << "ran while the state was held";
  ::close(held);
  // Closing the only descriptor that held the lock releases it; this loop then waits up to the
  // same 30 seconds for the exit code.
  for (int i = 0; i < 1500 && ReadFile(rc).empty(); ++i) {
    ::usleep(20000);
  }
  EXPECT_EQ(ReadFile(rc), "0\n");
  EXPECT_NE(In({"settings", "get", "platform", "7"}).out.find("02"), std::string::npos);

  // Two additions at once each get their own option.
  const auto out1 = dir_.Path() / "add1";
  const auto out2 = dir_.Path() / "add2";
  const std::string add = Quote(BOARDSIM_EXE) + " bootlist add-option --json --description Extra --path " +
                          Quote("PciRoot(0x0)/Pci(0x1d,0x0)/USB(0x1,0x0)") + " --state " + Quote(State());
  // The first command runs in the background; "; wait" makes std::system return only after both
  // have ended.
  const std::string both = add + " >" + Quote(out1.string()) + " & " + add + " >" + Quote(out2.string()) + "; wait";
  ASSERT_EQ(std::system(both.c_str()), 0);
  const json first = json::parse(ReadFile(out1));
  const json second = json::parse(ReadFile(out2));
  EXPECT_EQ(first["status"], "EFI_SUCCESS");
  EXPECT_EQ(second["status"], "EFI_SUCCESS");
  // Distinct numbers, both present in BootOrder, show the two additions ran one after the other
  // rather than both taking one free number.
  EXPECT_NE(first["number"], second["number"]);
  const Outcome order = In({"bootlist", "get-order", "all", "boot-order", "--json"});
  const json numbers = json::parse(order.out)["order"];
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), first["number"]), numbers.end());
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), second["number"]), numbers.end());
}

TEST_F(Boardsim, ScratchDirectoriesOfEndedRunsAreRemovedOnStart) {
  const auto tmp = dir_.Path() / "tmp";
  // The live directory names this test's own running process, and the "notes" one has no process
  // id in its name, so only the stale one may be removed.
  const auto stale = tmp / "simcore-images-2147483647-AbCdEf";  // a process id no system hands out
  const auto live = tmp / ("simcore-images-" + std::to_string(::getpid()) + "-AbCdEf");
  const auto other = tmp / "simcore-images-notes";
  for (const auto& d : {stale, live, other}) {
    std::filesystem::create_directories(d);
    WriteFile(d / "Image-0.so", "x");
  }
  const Outcome run = Command({"boot", "--state", State()}, "TMPDIR=" + Quote(tmp.string()));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live / "Image-0.so"));
  EXPECT_TRUE(std::filesystem::exists(other / "Image-0.so"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    left.push_back(entry.path().filename().string());
  }
  // Two entries left, live and notes, show the run also removed its own scratch directory.
  EXPECT_EQ(left.size(), 2u) << "the run removed its own scratch directory";
}

TEST_F(Boardsim, FactoryChangesAreShownByALaterProcessWithoutBooting) {
  const Outcome set = In({"factory", "SetFlags", "1", "13"});
  ASSERT_EQ(set.code, 0) << set.err;
  const Outcome log = In({"factory", "AppendLogEntry", "7", "0x21", "--json"});
  ASSERT_EQ(log.code, 0) << log.err;
  EXPECT_EQ(json::parse(log.out)["status"], "EFI_SUCCESS");

  const Outcome show = In({"factory", "show", "--json"});
  ASSERT_EQ(show.code, 0) << show.err;
  const json state = json::parse(show.out);
  // The default board starts with flags 3 and 12 set.
  EXPECT_EQ(state["flags"]["set"], json({1, 3, 12, 13})) << show.out;
  // Three entries with the new one last: two were there before the appended one.
  EXPECT_EQ(state["eventLog"]["count"], 3);
  EXPECT_EQ(state["eventLog"]["entries"][2], json({{"code", 7}, {"value", 0x21}}));

  // Read back through the proxy and as SMM code: the same answer.
  for (const char* smm : {"", "--smm"}) {
    std::vector<std::string> args = {"factory", "GetFlags", "13", "2", "1", "--json"};
    // The empty string selects the proxy path and adds no argument; "--smm" reads as SMM code.
    if (*smm != '\0') {
      args.push_back(smm);
    }
    const Outcome get = In(args);
    ASSERT_EQ(get.code, 0) << get.err;
    EXPECT_EQ(json::parse(get.out)["result"], 5) << smm;
  }
}

TEST_F(Boardsim, FactoryArgumentsAreCheckedBeforeTheBootAndRefusalsGiveTheStatus) {
  // Each of these must be refused with exit 2 before a boot, so no state directory appears.
  const std::vector<std::vector<std::string>> bad = {
      {"factory", "NoSuchMember"},
      {"factory", "SetFlags"},
      {"factory", "SetFlags", "0"},
      {"factory", "SetFlags", "-1"},
      {"factory", "SetText9752", "EIGHTCHR"},
      {"factory", "SetData1170", "0102"},
      {"factory", "AppendLogEntry", "1", "256"},
      {"factory", "ClearAllFlags", "extra"},
      {"factory", "show", "extra"},
      {"event", "platform"},
      {"event", "platform", "--code", "8x"},
  };
  for (const auto& args : bad) {
    const Outcome run = In(args);
    EXPECT_EQ(run.code, 2) << args[1] << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(State())) << args[1];
  }
  // Numbers follow the rule every command states.
  EXPECT_NE(In({"factory", "SetFlags", "-1"}).err.find("from 0 to 4294967295 (decimal or 0x-hex)"), std::string::npos);
  // Arguments that reach a member and are refused there: its status, exit 1.
  const Outcome date = In({"factory", "SetDate9474", "20130229"});
  // Here the arguments pass the command line and reach the member, which refuses them, so the exit
  // is 1 with EFI_INVALID_PARAMETER, not 2.
  EXPECT_EQ(date.code, 1);
  EXPECT_NE(date.err.find("EFI_INVALID_PARAMETER"), std::string::npos) << date.err;
  const Outcome flag = In({"factory", "SetFlags", "99"});
  EXPECT_EQ(flag.code, 1);
  EXPECT_NE(flag.err.find("EFI_UNSUPPORTED"), std::string::npos) << flag.err;
}

TEST_F(Boardsim, PlatformEventCode8ClearsTheFlagsButFlag3) {
  const Outcome run = In({"event", "platform", "--code", "8", "--json"});
  // The event runs without a prior boot; its report ends with the platform event's step.
  ASSERT_EQ(run.code, 0) << run.err;
  const json report = json::parse(run.out);
  const json& step = report["steps"].back();
  EXPECT_EQ(step["handlers"], 1);
  EXPECT_EQ(step["enabled"], true);
  const Outcome show = In({"factory", "show", "--json"});
  ASSERT_EQ(show.code, 0) << show.err;
  // Of the default board's flags 3 and 12, only 3 remains, and the status record text is emptied.
  EXPECT_EQ(json::parse(show.out)["flags"]["set"], json({3}));
  EXPECT_EQ(json::parse(show.out)["statusRecord"]["text"], "");
}

TEST_F(Boardsim, ConsoleUnlocksWithTheBoardPasswordAndShutsDownAfterWrongOnes) {
  const Outcome unlock = In({"boot", "--json", "--keys", "orvo-owner<Enter>"});
  ASSERT_EQ(unlock.code, 0) << unlock.err;
  const json report = json::parse(unlock.out);
  EXPECT_FALSE(report["console"]["drives"][0]["locked"].get<bool>());
  EXPECT_EQ(report["steps"].back()["step"], "boot");
  EXPECT_EQ(report["console"]["tcg"]["events"].size(), 2u);
  // The event log file holds two records of 32 + 32 bytes each, matching the two TCG events in the
  // report.
  EXPECT_EQ(ReadFile(dir_.Path() / "state" / "tcg-eventlog.bin").size(), 2u * (32 + 32));

  const Outcome wrong = In({"boot", "--json", "--keys", "nope<Enter>nope<Enter>nope<Enter>", "--screens",
                            (dir_.Path() / "screens").string()});
  ASSERT_EQ(wrong.code, 0) << wrong.err;
  const json off = json::parse(wrong.out);
  // After three wrong passwords the console shuts down with 0x33, and the last step is power-off.
  EXPECT_EQ(off["console"]["shutdown"], "0x33");
  EXPECT_EQ(off["steps"].back()["step"], "power-off");
  bool retryShown = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() / "screens")) {
    retryShown = retryShown || ReadFile(entry.path()).find("Exceeded maximum retry attempt.") != std::string::npos;
  }
  EXPECT_TRUE(retryShown);
  // Neither the board's password nor a typed one is written anywhere.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
    // Every file written under the temporary directory (state, screens, outputs) is searched for
    // either password.
    if (entry.is_regular_file()) {
      const std::string content = ReadFile(entry.path());
      EXPECT_EQ(content.find("orvo-owner"), std::string::npos) << entry.path();
      EXPECT_EQ(content.find("nope"), std::string::npos) << entry.path();
    }
  }
  // The typed text must not be echoed in the report either.
  EXPECT_EQ(wrong.out.find("nope"), std::string::npos);
}

TEST_F(Boardsim, BadKeyScriptIsRefusedBeforeTheBoot) {
  const Outcome run = In({"boot", "--keys", "abc<F13>"});
  EXPECT_EQ(run.code, 2);
  // An unknown key name is refused by the key-script parser before power-on, so no state is
  // created.
  EXPECT_NE(run.err.find("--keys: key script: <F13>"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(State()));
}

}  // namespace
}  // namespace boardsim_test

namespace boardsim_test {
namespace {

#ifdef BOARDSIM_HAS_EFI_IMAGES
// What a run shows apart from where things landed: addresses masked, the state path and the build's own
// name and placement regions dropped.
std::string Comparable(const std::string& output, const std::string& state) {
  // Parsing without exceptions gives a discarded value on bad JSON; such output is then compared
  // as it is.
  json report = json::parse(output, nullptr, false);
  if (report.is_discarded()) {
    return output;
  }
  // The image list and each placement's build, region and bounds differ between the two builds and
  // are dropped.
  report.erase("images");
  for (auto& step : report["steps"]) {
    for (auto& placed : step["placed"]) {
      for (const char* key : {"build", "region", "begin", "end"}) {
        placed.erase(key);
      }
    }
  }
  // dump(1) puts each value on its own line, so a difference shows as a small line diff.
  std::string text = report.dump(1);
  text = std::regex_replace(text, std::regex("\\+0x[0-9a-fA-F]+"),
                            "+OFFSET");  // the two builds lay out alike, not equally
  // Offsets are masked first; otherwise a short +0x offset would escape the five-digit rule. Any
  // hex value of five or more digits, such as 0x7FF000, becomes ADDR, while a shorter one such as
  // 0x33 stays.
  text = std::regex_replace(text, std::regex("0x[0-9a-fA-F]{5,}"), "ADDR");
  // Each search starts again from the beginning; "STATE" cannot contain the full state path, so
  // the loop ends.
  for (std::size_t at = text.find(state); at != std::string::npos; at = text.find(state)) {
    text.replace(at, state.size(), "STATE");
  }
  return text;
}

// Every file of a state directory; password hashes, salted afresh by each run, show as their form only.
std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
  const std::regex salted("sha256:[0-9a-f]+:[0-9a-f]+");
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      // Keys are relative paths, so the host and efi directories can be compared entry by entry.
      files[std::filesystem::relative(entry.path(), dir).string()] =
          std::regex_replace(ReadFile(entry.path()), salted, "sha256:SALT:HASH");
    }
  }
  return files;
}

#endif

// The shipped PE images and the host build, run through the same commands on the default board and on
// a bare board (no volumes, BBS table or variables, an image that does not exist) whose drivers take
// their error paths, give the same exit codes, reports and persistent state. Boot list, manufacturing
// mode (through the proxy and as SMM code), requests, module data and the console all reach SMRAM only
// from SMM: no run reports a violation.
TEST_F(Boardsim, HostAndPeImagesBehaveAlike) {
#ifndef BOARDSIM_HAS_EFI_IMAGES
  GTEST_SKIP() << "this build makes no PE images";
#else
  // The bare board has no volumes, BBS table or variables, and names an image with no file, so
  // drivers take their error paths.
  const std::string bare = (dir_.Path() / "bare.json").string();
  WriteFile(bare, R"({"name": "bare", "identity": {"vendor": "V", "product": "P", "vendorId": 1, "productId": 2},
    "images": [{"name": "PlatformDataDxe"}, {"name": "BootListSmm"},
               {"name": "NoSuchDriver"}],
    "events": [{"name": "bbs-capture", "kind": "smm", "guid": "186B4110-011E-48BD-9B4C-39FC4B571B80"}]})");
  const std::vector<std::vector<std::string>> commands = {
      {"boot"},
      {"bootlist", "set-order", "legacy", "boot-order", "5", "3", "4"},
      {"bootlist", "get-list", "all", "boot-order"},
      {"event", "bbs-capture"},
      {"bootlist", "mode"},
      {"boot", "--board", bare},
      {"bootlist", "get-order", "all", "boot-order", "--board", bare},
      // Through the SMM protocol proxy, as SMM code, and the platform event into SMM.
      {"factory", "SetFlags", "1", "13"},
      {"factory", "GetFlags", "13", "12", "--smm"},
      {"factory", "SetDate9474", "20130305"},
      {"factory", "GetStatusRecord", "--smm"},
      {"event", "platform", "--code", "8"},
      // Requests through the SMI port, one pointing into SMRAM.
      {"request", "set", "0", "5", "10", "99"},
      {"request", "get", "0"},
      {"request", "--raw", "08001200 04010000 00000030 00000000 00000000 00000000 00000000 00000000 00000000",
       "--keep-addresses"},
      {"moduleinfo", "query"},
      {"moduleinfo", "distinct", "7"},
      // The drive-password console: unlocked, then three wrong passwords to the power off.
      {"boot", "--keys", "orvo-owner<Enter>"},
      {"boot", "--keys", "a<Enter>b<Enter>c<Enter>"},
  };
  std::map<std::string, std::map<std::string, std::string>> state;
  std::map<std::string, std::vector<std::string>> shown;
  // Each build runs every command in order on its own state directory, adding --images, --state
  // and --json.
  for (const std::string build : {"host", "efi"}) {
    const std::string dir = (dir_.Path() / build).string();
    for (std::vector<std::string> args : commands) {
      args.insert(args.end(), {"--images", build, "--state", dir, "--json"});
      const Outcome run = Command(args);
      EXPECT_TRUE(run.exited) << build << " crashed: " << run.err;
      EXPECT_EQ(run.out.find("smram-violation"), std::string::npos) << build << " " << args[0] << ": " << run.out;
      // The exit code, the masked report and stderr as it is form one string, so any of the three
      // can differ.
      shown[build].push_back(std::to_string(run.code) + " " + Comparable(run.out, dir) + run.err);
    }
    // The state snapshot is taken after all commands, so it holds their combined effect.
    state[build] = Files(dir);
  }
  ASSERT_EQ(shown["host"].size(), shown["efi"].size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(shown["host"][i], shown["efi"][i]) << "command " << i;
  }
  // Guards against passing by comparing two empty snapshots.
  EXPECT_FALSE(state["host"].empty());
  EXPECT_EQ(state["host"], state["efi"]);
#endif
}

// The report's steps, events with their name.
std::vector<std::string> StepNames(const json& report) {
  // An event step is named by its step and event name, e.g. "event probe", so a whole run's
  // sequence compares as one vector.
  std::vector<std::string> names;
  for (const auto& step : report["steps"]) {
    names.push_back(step["step"].get<std::string>() +
                    (step.contains("event") ? " " + step["event"].get<std::string>() : ""));
  }
  return names;
}

// Boot-time code that reads SMRAM once it is locked: the board's policy either lets the boot go on with
// the violation in the step where it happened, or stops there, printing the steps so far and the stop.
TEST_F(Boardsim, SmramViolationGoesOnOrStopsAfterReportingTheStepsSoFar) {
  // The board runs SmmTestDriver with two group events, probe then after, and sets smramViolation
  // to the given policy.
  const auto board = [&](const std::string& policy) {
    const std::filesystem::path file = dir_.Path() / (policy + ".json");
    WriteFile(file, R"({"name":"probe","identity":{"vendor":"V","product":"P"},"images":[{"name":"SmmTestDriver"}],)"
                    R"("events":[{"name":"probe","kind":"group","guid":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E004"},)"
                    R"({"name":"after","kind":"group","guid":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E005"}],)"
                    R"("smramViolation":")" +
                        policy + R"("})");
    return file.string();
  };
  std::vector<std::string> builds = {"host"};
#ifdef BOARDSIM_HAS_EFI_IMAGES
  builds.push_back("efi");
#endif
  for (const std::string& build : builds) {
    SCOPED_TRACE(build);
    const auto run = [&](const std::string& policy) {
      // Each build and policy gets its own state directory, so runs never share state.
      const std::string state = (dir_.Path() / (build + policy)).string();
      return Command({"boot", "--board", board(policy), "--images", build, "--state", state, "--json"});
    };
    const Outcome goesOn = run("continue");
    ASSERT_EQ(goesOn.code, 0) << goesOn.err;
    const json onward = json::parse(goesOn.out);
    // With "continue" every step runs to the boot, and the violation is recorded in the step of
    // the probe event.
    EXPECT_EQ(StepNames(onward),
              (std::vector<std::string>{"power-on", "dispatch", "event probe", "event after", "boot"}));
    EXPECT_NE(onward["steps"][2].dump().find("smram-violation"), std::string::npos) << onward["steps"][2].dump();

    const Outcome stopped = run("stop");
    EXPECT_TRUE(stopped.exited) << stopped.err;
    // With "stop" the run ends with exit 1 at a stop step right after dispatch, naming the read of
    // SMRAM and the driver.
    EXPECT_EQ(stopped.code, 1);
    const json report = json::parse(stopped.out);
    EXPECT_EQ(StepNames(report), (std::vector<std::string>{"power-on", "dispatch", "stop"}));
    const std::string stop = report["steps"].back().dump();
    EXPECT_NE(stop.find("read of SMRAM"), std::string::npos) << stop;
    EXPECT_NE(stop.find("SmmTestDriver"), std::string::npos) << stop;
    EXPECT_NE(stopped.err.find("stopped (the board's smramViolation is \"stop\")"), std::string::npos) << stopped.err;

    // The readable report ends the same way.
    const std::string state = (dir_.Path() / (build + "text")).string();
    // The same stop board with the readable report, on a fresh state directory.
    const Outcome text = Command({"boot", "--board", board("stop"), "--images", build, "--state", state});
    EXPECT_EQ(text.code, 1);
    EXPECT_NE(text.out.find("== dispatch"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("== stop on an SMRAM violation during event probe =="), std::string::npos) << text.out;
  }
}

// The gdb script puts each PE copy's symbols where the boot placed it: gdb itself finds the entry point
// of the boot-time copy inside that copy's placement.
TEST_F(Boardsim, GdbScriptLoadsSymbolsWhereTheImagesLanded) {
#ifndef BOARDSIM_HAS_EFI_IMAGES
  GTEST_SKIP() << "this build makes no PE images";
#else
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gdb is not installed";
  }
  const std::string script = (dir_.Path() / "boot.gdb").string();
  const Outcome boot = In({"boot", "--images", "efi", "--gdb", script, "--json"});
  ASSERT_EQ(boot.code, 0) << boot.err;
  // Pairs of begin and end addresses, parsed as hex, one per placed copy.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> placements;
  std::size_t started = 0;
  std::size_t smm = 0;
  const json report = json::parse(boot.out);
  for (const auto& step : report["steps"]) {
    for (const auto& placed : step["placed"]) {
      placements.emplace_back(std::stoull(placed["begin"].get<std::string>(), nullptr, 16),
                              std::stoull(placed["end"].get<std::string>(), nullptr, 16));
    }
    for (const auto& image : step.value("images", json::array())) {
      started += 1;
      smm += image["kind"] == "SMM" ? 1 : 0;
    }
  }
  ASSERT_GT(smm, 0u);
  // Each started image has a boot-time copy and each SMM image also an SMRAM copy, so placements
  // equal started images plus SMM ones.
  ASSERT_EQ(placements.size(), started + smm) << "a boot-time copy of each image, an SMRAM copy of each SMM one";

  // Every copy's entry point, as gdb finds it from the script, lies in that copy.
  const auto shown = dir_.Path() / "gdb.out";
  // -nx skips gdb's init files and -x runs the boot's script before setting the breakpoint; ";
  // true;" keeps the shell going to the boardsim run that Command appends.
  Command({}, "gdb -batch -nx -x " + Quote(script) + " -ex 'break _ModuleEntryPoint' -ex 'info breakpoints' >" +
                  Quote(shown.string()) + " 2>&1; true;");
  const std::string answer = ReadFile(shown);
  std::vector<std::uint64_t> entries;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    // A breakpoint location line holds " 0x" and " in _ModuleEntryPoint".
    const auto at = line.find(" 0x");
    if (at != std::string::npos && line.find(" in _ModuleEntryPoint") != std::string::npos) {
      // substr starts at "0x"; stoull with base 16 takes the prefix and stops at the first non-hex
      // character.
      entries.push_back(std::stoull(line.substr(at + 1), nullptr, 16));  // one breakpoint location
    }
  }
  // Each placement must contain exactly one entry location, so gdb found one per copy and no copy
  // lacks symbols.
  for (const auto& [begin, end] : placements) {
    std::size_t inside = 0;
    for (std::uint64_t entry : entries) {
      inside += entry >= begin && entry < end ? 1 : 0;
    }
    EXPECT_EQ(inside, 1u) << std::hex << begin << "\n" << answer;
  }
#endif
}

}  // namespace
}  // namespace boardsim_test
