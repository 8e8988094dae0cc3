// boardsim ec end to end: EC bytes kept across processes, the mailbox transfers, the proxy behind
// factory flag 13, injected faults as statuses, and bad arguments refused before anything is touched.
#include <gtest/gtest.h>

#include <filesystem>

#include "BoardsimFixture.h"

namespace boardsim_test {
namespace {

// Fails the test without stopping it when the run exits nonzero, and prints its stderr. Parsing
// with exceptions turned off gives a discarded value instead of throwing on bad output, so later
// lookups just fail their comparisons.
json Json(const Outcome& run) {
  EXPECT_EQ(run.code, 0) << run.err;
  return json::parse(run.out, nullptr, false);
}

// Each In call is a separate process, so the byte written here can only reach the read through the
// state directory.
TEST_F(Boardsim, EcBytesWrittenInOneProcessAreReadInTheNext) {
  const json written = Json(In({"ec", "write", "0x51", "0x5A", "--json"}));
  EXPECT_EQ(written["status"], "EFI_SUCCESS");
  EXPECT_EQ(written["transactions"][0]["text"], "WR_EC 0x51 <- 0x5A");
  const json read = Json(In({"ec", "read", "0x51", "--json"}));
  EXPECT_EQ(read["value"], 0x5A);
  EXPECT_GE(read["portAccesses"]["ec"].get<int>(), 6);  // at least: status, command, status, address, status, data

  // The dump says where its bytes came from. Its "space" is a hex string with two characters per
  // byte, so offset 0x51 starts at character 0xA2 (162).
  const json dump = Json(In({"ec", "dump", "--json"}));
  EXPECT_EQ(dump["source"], "state directory");
  EXPECT_EQ(dump["space"].get<std::string>().substr(0x51 * 2, 2), "5A");
  const Outcome text = In({"ec", "dump"});
  // The text dump starts a row at 0x50, so the byte at 0x51 is the second on that row.
  EXPECT_NE(text.out.find("0x50: 02 5A 01"), std::string::npos) << text.out;
}

TEST_F(Boardsim, EcMailboxTransfersReachTheEc) {
  // An ecStatus of 0 is what the test takes as a transfer with no error. "bytes" is hex, so four
  // bytes take eight characters.
  const json battery = Json(In({"ec", "passthrough-read", "0x0B", "0x20", "5", "--json"}));
  EXPECT_EQ(battery["ecStatus"], 0);
  EXPECT_EQ(battery["bytes"], "4F72766F");  // "Orvo"
  const json stream = Json(In({"ec", "stream-read", "--json"}));
  EXPECT_EQ(stream["bytes"].get<std::string>().substr(0, 8), "4F72766F");
  // The command result is hex too. Its first six characters are the three bytes that function 3 is
  // expected to return below.
  const json version = Json(In({"ec", "command", "0x40", "--json"}));
  EXPECT_EQ(version["result"].get<std::string>().substr(0, 6), "01010C");  // offsets 1..3
  // Function 3: the command with data, offsets 1.. into Out.
  const json request = Json(In({"ec", "request", "3", "--command", "0x40", "--out-length", "3", "--json"}));
  EXPECT_EQ(request["status"], "EFI_SUCCESS");
  EXPECT_EQ(request["out"], "01010C");
}

TEST_F(Boardsim, EcFaultsAreStatusesAndTheProxyNeedsFlag13) {
  // The hang shows up as exit code 1 with EFI_TIMEOUT on stderr, so the run ends instead of
  // waiting.
  const Outcome hang = In({"ec", "command", "0x40", "--fault", "mailbox-hang"});
  EXPECT_EQ(hang.code, 1);
  EXPECT_NE(hang.err.find("EFI_TIMEOUT"), std::string::npos) << hang.err;
  // The run fails with exit code 1 but still writes JSON to stdout, and that JSON carries the
  // injected status 0x18.
  const Outcome error =
      In({"ec", "passthrough-read", "0x0B", "0x0D", "3", "--fault", "pass-through-error=0x18", "--json"});
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(json::parse(error.out)["ecStatus"], 0x18);
  // Only the value is checked here: with the input buffer stuck, the read gives 0xFF.
  const Outcome stuck = In({"ec", "read", "0x40", "--fault", "ibf-stuck", "--json"});
  EXPECT_EQ(json::parse(stuck.out)["value"], 0xFF);

  // Without factory flag 13 the proxy is refused, and the message names the flag.
  const Outcome noProxy = In({"ec", "mailbox-read", "0", "4", "--proxy"});
  EXPECT_NE(noProxy.code, 0);
  EXPECT_NE(noProxy.err.find("flag 13"), std::string::npos) << noProxy.err;
  // The flag is kept in the state directory, so the next process may use the proxy and reports
  // which caller it went through.
  ASSERT_EQ(In({"factory", "SetFlags", "13"}).code, 0);
  const json proxied = Json(In({"ec", "command", "0x40", "--proxy", "--json"}));
  EXPECT_EQ(proxied["caller"], "boot-time caller, EcServiceProxyProtocol");
  EXPECT_EQ(proxied["result"].get<std::string>().substr(0, 6), "01010C");
}

// Exit code 2 marks bad arguments. Each case must also leave the state directory uncreated, which
// means arguments are checked before any state is written.
TEST_F(Boardsim, EcBadArgumentsTouchNoState) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ec", "read", "0x100"},
           {"ec", "frobnicate"},
           {"ec", "read", "1", "--proxy"},
           {"ec", "mailbox-write", "0", "zz"},
           {"ec", "stream-write", std::string(600, 'A')},
           {"ec", "command", "0"},
       }) {
    const Outcome run = In(args);
    EXPECT_EQ(run.code, 2) << args[1] << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(State())) << args[1];
  }
  // An unknown fault name is a usage error as well, exit code 2, and the message says so.
  const Outcome fault = In({"ec", "read", "1", "--fault", "melt"});
  EXPECT_EQ(fault.code, 2);
  EXPECT_NE(fault.err.find("unknown fault"), std::string::npos) << fault.err;
}

}  // namespace
}  // namespace boardsim_test
