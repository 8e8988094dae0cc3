// boardsim pci, moduleinfo and the boot's port trace, end to end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "BoardsimFixture.h"
#include "TempDirectory.h"

namespace boardsim_test {
namespace {

// The `pci` output is written to a file and read back by lspci with -F, which takes configuration
// data from a dump file instead of the hardware, and -nn, which prints the numeric ids beside the
// names. Each expected string only has to occur somewhere in lspci's combined output.
TEST_F(Boardsim, PciDumpIsReadBackByLspci) {
  const Outcome dump = Command({"pci"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  const auto file = dir_.Path() / "pci.txt";
  WriteFile(file, dump.out);
  // The shell sends lspci's stdout and stderr into lspci.out. The wait status is then decoded: a
  // run that did not exit normally gets code -1, so the assertion below fails and shows whatever
  // was captured.
  const Outcome lspci = [&] {
    Outcome run;
    const int status = std::system(
        ("lspci -F " + Quote(file.string()) + " -nn > " + Quote((dir_.Path() / "lspci.out").string()) + " 2>&1")
            .c_str());
    run.exited = WIFEXITED(status);
    run.code = run.exited ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(dir_.Path() / "lspci.out");
    return run;
  }();
  ASSERT_EQ(lspci.code, 0) << "lspci (pciutils, installed by `make deps`): " << lspci.out;
  // The expected functions cover bus 00 and buses 01 and 04, which sit behind bridges. The
  // bracketed pairs are the vendor:device ids that -nn adds.
  for (const char* expected : {"00:00.0 Host bridge", "00:02.0 VGA compatible controller", "01:00.0 VGA compatible",
                               "[10de:0df4]", "00:1c.2 PCI bridge", "00:1f.0 ISA bridge", "00:1f.2 SATA controller",
                               "00:1f.3 SMBus", "04:00.0", "[0123:4d88]"}) {
    EXPECT_NE(lspci.out.find(expected), std::string::npos) << expected << " in\n" << lspci.out;
  }
}

TEST_F(Boardsim, PciSearchesReportWhatTheyFoundAndTheirPortAccesses) {
  // The class numbers may be given in decimal or in 0x hex: "3 0 0xff" is echoed back as "03 00
  // ff". Exactly two functions must match.
  const Outcome text = Command({"pci", "--find-class", "3", "0", "0xff"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("class search 03 00 ff: 2 function(s), "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  01:00.0  10de:0df4  class 030000  Discrete graphics"), std::string::npos) << text.out;

  // The two ids select the function that lspci lists as [0123:4d88] at 04:00.0, and no other
  // function.
  const Outcome ids = Command({"pci", "--find-ids", "0x4d88", "0x0123", "--json"});
  ASSERT_EQ(ids.code, 0) << ids.err;
  const json search = json::parse(ids.out);
  ASSERT_EQ(search["found"].size(), 1u);
  EXPECT_EQ(search["found"][0]["address"], "04:00.0");
  EXPECT_EQ(search["found"][0]["value"], "0x00040000");
  // Port accesses must outnumber config-address writes, so accesses other than those writes are
  // counted as well.
  EXPECT_GT(search["portAccesses"].get<std::uint64_t>(), search["configAddressWrites"].get<std::uint64_t>());

  // Three argument sets that must be refused: a class byte of 256, ids not written in the forms
  // accepted above, and both searches in one run. Each must exit with code 2 and an error naming
  // what was expected.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"pci", "--find-class", "3", "0", "256"},
                                              {"pci", "--find-ids", "08", "ff"},
                                              {"pci", "--find-class", "3", "0", "0", "--find-ids", "1", "2"}}) {
    const Outcome run = Command(bad);
    EXPECT_EQ(run.code, 2) << run.out;
    EXPECT_NE(run.err.find("expected"), std::string::npos) << run.err;
  }
}

TEST_F(Boardsim, ModuleInfoMembersAnswerAfterTheDispatch) {
  const Outcome query = In({"moduleinfo", "query", "--json"});
  ASSERT_EQ(query.code, 0) << query.err;
  // A --json run reports a list of steps, and the member's answer is the result of the last step.
  const json result = json::parse(query.out)["steps"].back()["result"];
  EXPECT_EQ(result["status"], "EFI_SUCCESS");
  EXPECT_EQ(result["present"], 1);
  EXPECT_EQ(result["value"], "0x5a");

  const Outcome identity = In({"moduleinfo", "identity"});
  ASSERT_EQ(identity.code, 0) << identity.err;
  EXPECT_NE(identity.out.find("0x803a111d 0x05000000"), std::string::npos) << identity.out;

  const Outcome distinct = In({"moduleinfo", "distinct", "0", "--json"});
  ASSERT_EQ(distinct.code, 0) << distinct.err;
  EXPECT_EQ(json::parse(distinct.out)["steps"].back()["result"]["values"],
            json({"0x0000000000000000", "0x0000000001800000", "0x0000000006000000", "0x0000000000000000"}));
  EXPECT_EQ(In({"moduleinfo", "distinct", "-1"}).code, 2);
}

TEST_F(Boardsim, BootResetsThePciFunctionsAndTracesPortAccessesOnRequest) {
  const auto trace = dir_.Path() / "io.trace";
  // The trace path lies in a directory that does not exist. It must be refused with code 2, and
  // the check below shows that no state file was written, so the refusal comes before the boot.
  EXPECT_EQ(Command({"boot", "--state", State(), "--trace-io", (dir_.Path() / "no" / "such").string()}).code, 2);
  EXPECT_FALSE(std::filesystem::exists(State())) << "a bad trace path is refused before the boot";

  const Outcome boot = In({"boot", "--trace-io", trace.string()});
  ASSERT_EQ(boot.code, 0) << boot.err;
  EXPECT_NE(boot.out.find("devices reset: 23 PCI function(s)"), std::string::npos) << boot.out;
  EXPECT_NE(boot.out.find("ModuleInfoDxe"), std::string::npos);
  EXPECT_NE(boot.out.find("written to " + trace.string()), std::string::npos) << boot.out;
  // Only the trace's header line is checked.
  std::istringstream lines(ReadFile(trace));
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header, "# time_ns dir port width value device");
}

TEST_F(Boardsim, BoardTakesItsPciFunctionsFromADumpFileAndRefusesBadOnesBeforePowerOn) {
  const Outcome dump = Command({"pci", "--short"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  // The short dump becomes the board's PCI source. The board file refers to it by the bare name
  // "machine.txt", and both files are written to the same directory.
  WriteFile(dir_.Path() / "machine.txt", dump.out);
  const std::string board =
      R"({"name": "dumped", "identity": {"vendor": "V", "product": "P"}, "images": [], "pci": {"dump": "machine.txt"}})";
  WriteFile(dir_.Path() / "board.json", board);
  const Outcome fromDump = Command({"pci", "--board", (dir_.Path() / "board.json").string(), "--short"});
  ASSERT_EQ(fromDump.code, 0) << fromDump.err;
  // A board built from the short dump must print the same short dump again, byte for byte.
  EXPECT_EQ(fromDump.out, dump.out);

  // A function is appended with an unparsable header line. The boot must fail with code 2 and name
  // the file and line, and no state file may appear.
  WriteFile(dir_.Path() / "machine.txt", dump.out + "05:00.0 stray\n00: 86 80\n");
  const Outcome bad = Command({"boot", "--board", (dir_.Path() / "board.json").string(), "--state", State()});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("machine.txt: line "), std::string::npos) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(State()));

  // The first bridge claims buses 1..3 and the second claims 3..3, which lies inside that range.
  // The second is refused, with its index in the list and the address of the bridge it overlaps.
  WriteFile(dir_.Path() / "overlap.json",
            R"({"name": "b", "identity": {"vendor": "V", "product": "P"}, "images": [], "pci": {"functions": [
              {"address": "00:01.0", "vendorId": 1, "deviceId": 1, "class": "0x060400", "headerType": 1,
               "secondaryBus": 1, "subordinateBus": 3},
              {"address": "00:02.0", "vendorId": 1, "deviceId": 2, "class": "0x060400", "headerType": 1,
               "secondaryBus": 3, "subordinateBus": 3}]}})");
  const Outcome overlap = Command({"boot", "--board", (dir_.Path() / "overlap.json").string(), "--state", State()});
  EXPECT_EQ(overlap.code, 2);
  EXPECT_NE(overlap.err.find("pci.functions[1]: expected a function the machine can place (00:02.0: bus range 3..3 "
                             "overlaps that of the bridge at 00:01.0)"),
            std::string::npos)
      << overlap.err;
  EXPECT_FALSE(std::filesystem::exists(State()));
}

}  // namespace
}  // namespace boardsim_test
