// boardsim mgmt and the default board's management event, end to end.
#include <gtest/gtest.h>

#include "BoardsimFixture.h"

namespace boardsim_test {
namespace {

// The step of the report whose "step" is `name` (the last one).
json StepNamed(const json& report, const std::string& name) {
  // Starts as null so a missing step returns null. Later matches overwrite earlier ones, so the
  // last step wins.
  json found;
  for (const auto& step : report["steps"]) {
    if (step["step"] == name) {
      found = step;
    }
  }
  return found;
}

TEST_F(Boardsim, BootRunsTheControllersDiscoveryWithOnlyKnownDeviations) {
  const Outcome boot = In({"boot", "--json"});
  ASSERT_EQ(boot.code, 0) << boot.err;
  const json report = json::parse(boot.out);
  json event;
  for (const auto& step : report["steps"]) {
    // value() with a default of "" lets steps that have no "event" field be skipped instead of
    // failing the lookup.
    if (step.value("event", "") == "mgmt-discovery") {
      event = step;
    }
  }
  ASSERT_FALSE(event.is_null());
  // 16 frames are exchanged. Exactly the two known deviations are allowed, and there must be no
  // others.
  EXPECT_EQ(event["frames"].size(), 16u);
  EXPECT_EQ(event["otherDeviations"], 0);
  EXPECT_EQ(event["knownDeviations"], 2);

  // The text run must also report the SMI handler registration and the same frame and deviation
  // counts.
  const Outcome text = In({"boot"});
  EXPECT_NE(text.out.find("SMI handler ICHn type 5 (serial IRQ) registered by SuperIoMgmtSmm"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("16 frame(s); 2 known deviation(s), 0 other deviation(s)"), std::string::npos);
}

TEST_F(Boardsim, MgmtDiscoverSendAndCall) {
  // The trace file goes in the fixture's directory and is read back once discovery has finished.
  const auto trace = dir_.Path() / "mgmt.trace";
  const Outcome discover = In({"mgmt", "discover", "--trace", trace.string()});
  ASSERT_EQ(discover.code, 0) << discover.err;
  EXPECT_NE(discover.out.find("firmware -> controller: GetPLDMTypes response SUCCESS"), std::string::npos)
      << discover.out;
  const std::string written = ReadFile(trace);
  EXPECT_NE(written.find("command: GetPLDMCommands"), std::string::npos) << written;
  EXPECT_NE(written.find("deviation (known) pldm-version-reply-short"), std::string::npos) << written;

  // A request of a PLDM type nobody serves: answered, with the known deviations of that answer.
  const Outcome send = In({"mgmt", "send", "01 08 20 C8 01 80 05 01", "--json"});
  ASSERT_EQ(send.code, 0) << send.err;
  const json sent = StepNamed(json::parse(send.out), "mgmt");
  // Two frames are expected, the request and its answer. The answer starts with the request's
  // second and third bytes swapped.
  ASSERT_EQ(sent["frames"].size(), 2u);
  EXPECT_EQ(sent["frames"][1]["packet"], "01 20 08 C0 01 00 00 01 05");
  EXPECT_EQ(sent["knownDeviations"], 2);

  // A frame whose PEC is wrong never reaches the firmware.
  const Outcome bad = In({"mgmt", "send", "--frame", "20 0F 08 C9 01 08 20 C8 00 80 02 00"});
  // A dropped frame is not a failure: the run exits 0 and names the reason on stdout.
  ASSERT_EQ(bad.code, 0) << bad.err;
  EXPECT_NE(bad.out.find("dropped by the firmware's SMBus receiver: packet error code"), std::string::npos) << bad.out;

  // A reply that departs from the documents in an unknown way makes the command fail.
  const Outcome reply = In({"mgmt", "call", "SendFrame", "0F 00 00 01 00 00 C3 00 07 02 40"});
  // An unknown deviation ends the run with exit code 1, and the deviation is named on stdout, not
  // stderr.
  EXPECT_EQ(reply.code, 1) << reply.out;
  EXPECT_NE(reply.out.find("unexpected-response"), std::string::npos) << reply.out;

  const Outcome bios = In({"mgmt", "call", "SendBiosControlRequest", "0x10", "A1A2", "--json"});
  ASSERT_EQ(bios.code, 0) << bios.err;
  const json step = StepNamed(json::parse(bios.out), "mgmt");
  EXPECT_EQ(step["status"], "EFI_SUCCESS");
  // The frame ends with the request byte 0x10 followed by the data bytes A1 A2.
  EXPECT_EQ(step["frames"][0]["packet"], "01 20 08 C9 01 81 03 10 A1 A2");

  // A five-byte frame is too short. The call fails with exit code 1 and reports
  // EFI_BAD_BUFFER_SIZE on stdout.
  const Outcome small = In({"mgmt", "call", "SendFrame", "0F 00 00 01 00"});
  EXPECT_EQ(small.code, 1);
  EXPECT_NE(small.out.find("EFI_BAD_BUFFER_SIZE"), std::string::npos) << small.out;

  // These are usage errors: an unknown call, an argument IsReady does not take, a non-hex byte, an
  // empty packet, and 256, which does not fit in a byte. Each must exit 2 with a message on
  // stderr.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"mgmt", "call", "Bogus"},
                                                {"mgmt", "call", "IsReady", "1"},
                                                {"mgmt", "send", "0Z"},
                                                {"mgmt", "send", ""},
                                                {"mgmt", "call", "SendBiosControlRequest", "256"}}) {
    const Outcome run = In(wrong);
    EXPECT_EQ(run.code, 2) << run.out;
    EXPECT_FALSE(run.err.empty());
  }
}

}  // namespace
}  // namespace boardsim_test
