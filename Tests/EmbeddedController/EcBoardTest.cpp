// The embedded controller as a board describes it and a machine carries it: the board section, the space
// kept in the state directory, the mailbox behind the LPC bridge's decode ranges.
#include <gtest/gtest.h>

#include <string>

#include "Board/Board.h"
#include "Board/BoardMachine.h"
#include "Core/Platform.h"
#include "EcDevice.h"
#include "Machine/EmbeddedController/EmbeddedController.h"
#include "TempDirectory.h"

namespace {

using sim::EmbeddedController;

// Builds a minimal board with the given text spliced in as its "ec" member, so that each case
// differs only in that section.
std::string BoardWithEc(const std::string& ec) {
  return R"({"name":"t","identity":{"vendor":"V","product":"P"},"images":[],"ec":)" + ec + "}";
}

TEST(EcBoardSection, MalformedSectionsNameTheField) {
  struct Case {
    std::string ec;
    std::string field;
    std::string expected;
  };
  // Examples from the cases: offset 0xFF with two bytes would run past the 256-byte space, 66 hex
  // digits are 33 bytes (one over 32), and 0x80 is one above 0x7f.
  const Case cases[] = {
      {R"({"spaces":[]})", "ec.spaces", "no such field"},
      {R"({"space":[{"offset":"0xFF","hex":"01 02"}]})", "ec.space[0].hex", "within the 256-byte"},
      {R"({"commands":[{"code":"0x17"}]})", "ec.commands[0].code", "other than 0"},
      {R"({"commands":[{"code":5},{"code":5}]})", "ec.commands[1].code", "no earlier command"},
      {R"({"commands":[{"code":5,"result":")" + std::string(66, '0') + R"("}]})", "ec.commands[0].result",
       "at most 32"},
      {R"({"passThrough":[{"address":"0x80"}]})", "ec.passThrough[0].address", "0x7f"},
      {R"({"passThrough":[{"address":11,"registers":[{"register":1}]}]})", "ec.passThrough[0].registers[0]",
       "exactly one of"},
      {R"({"passThrough":[{"address":11,"registers":[{"register":1,"text":")" + std::string(33, 'x') + R"("}]}]})",
       "ec.passThrough[0].registers[0]", "at most 32"},
      {R"({"stream":{"text":")" + std::string(256, 's') + R"("}})", "ec.stream", "at most 255"},
      {R"({"faults":{"passThroughError":0}})", "ec.faults.passThroughError", "non-zero"},
      {R"({"faults":{"ibfStuck":1}})", "ec.faults.ibfStuck", "true or false"},
  };
  for (const Case& c : cases) {
    try {
      (void)sim::board::ParseBoard(BoardWithEc(c.ec), "b.json");
      // Getting here means the parser accepted a bad section; the loop reports it and goes on to
      // the next case.
      ADD_FAILURE() << "accepted: " << c.ec;
    } catch (const sim::board::BoardError& error) {
      EXPECT_EQ(error.Field(), c.field) << error.what();
      EXPECT_NE(error.Expected().find(c.expected), std::string::npos) << error.what();
    }
  }
  // Hex bytes are placed from the offset onward, so "AA BB" at 16 puts 0xBB at 17. A fault code
  // may be given as a hex string.
  const auto board = sim::board::ParseBoard(
      BoardWithEc(R"({"space":[{"offset":16,"hex":"AA BB"}],"faults":{"mailboxHang":true,"passThroughError":"0x18"}})"),
      "b.json");
  ASSERT_TRUE(board.ec);
  EXPECT_EQ(board.ec->space[17], 0xBB);
  EXPECT_TRUE(board.ec->faults.mailboxHang);
  EXPECT_EQ(board.ec->faults.passThroughError, 0x18);
}

// Port-level helpers over the platform's bus, bounded like any careful host.
struct EcPorts {
  sim::IoBus& bus;
  // Bounded polling: after 10000 reads without a match it returns false instead of spinning
  // forever.
  bool Wait(std::uint8_t mask, std::uint8_t want) {
    for (int i = 0; i < 10000; ++i) {
      if ((bus.Read(EmbeddedController::kStatusCommandPort, 1) & mask) == want) {
        return true;
      }
    }
    return false;
  }
  void Send(std::uint16_t port, std::uint8_t value) {
    // An ASSERT failure here returns only from Send, not from the test, but the failure is still
    // recorded.
    ASSERT_TRUE(Wait(EmbeddedController::kIbf, 0));
    bus.Write(port, 1, value);
  }
  std::uint8_t Read(std::uint8_t address) {
    Send(EmbeddedController::kStatusCommandPort, EmbeddedController::kRdEc);
    Send(EmbeddedController::kDataPort, address);
    EXPECT_TRUE(Wait(EmbeddedController::kObf, EmbeddedController::kObf));
    return static_cast<std::uint8_t>(bus.Read(EmbeddedController::kDataPort, 1));
  }
  void Write(std::uint8_t address, std::uint8_t value) {
    Send(EmbeddedController::kStatusCommandPort, EmbeddedController::kWrEc);
    Send(EmbeddedController::kDataPort, address);
    Send(EmbeddedController::kDataPort, value);
    // Once IBF clears after the value, the EC has taken the write, so a read that follows sees it.
    ASSERT_TRUE(Wait(EmbeddedController::kIbf, 0));
  }
};

TEST(EcOnTheDefaultBoard, SpaceOutlivesTheMachineAndTheMailboxFollowsTheDecoder) {
  sim::testing::TempDirectory dir;
  sim::board::MachineOptions options;
  options.stateDir = dir.Path();
  {
    // Scoped, so the machine is destroyed before the state directory is checked; the kept space
    // must outlive the machine.
    sim::board::BoardMachine machine(sim::board::DefaultBoard(), options);
    EcPorts ec{machine.Platform().Io()};
    EXPECT_EQ(ec.Read(0x40), 0x5F);  // the board's battery charge byte
    ec.Write(0x51, 0x01);
    EXPECT_EQ(ec.Read(0x51), 0x01);
  }
  ASSERT_TRUE(sim::ReadEcSpace(dir.Path()));
  EXPECT_EQ((*sim::ReadEcSpace(dir.Path()))[0x51], 0x01);

  // A second machine on the same state directory starts from the kept space, so 0x51 still holds
  // 0x01.
  sim::board::BoardMachine machine(sim::board::DefaultBoard(), options);
  sim::IoBus& bus = machine.Platform().Io();
  EcPorts ec{bus};
  EXPECT_EQ(ec.Read(0x51), 0x01);

  // The board's decode range covers the mailbox; moved to 0x920 it no longer does.
  bus.Write(EmbeddedController::kMailboxIndexPort, 1, 0x1F);
  bus.Write(EmbeddedController::kMailboxDataPort, 1, 0x5A);
  EXPECT_EQ(bus.Read(EmbeddedController::kMailboxDataPort, 1), 0x5Au);
  bus.Write(0xCF8, 4, 0x8000F884);
  // This value covers only ports 0x920–0x923, so the mailbox data port floats to 0xFF.
  bus.Write(0xCFC, 4, 0x00000921);
  EXPECT_EQ(bus.Read(EmbeddedController::kMailboxDataPort, 1), 0xFFu);
  // This value covers 0x910–0x91F again, and the mailbox still holds the 0x5A written earlier.
  bus.Write(0xCFC, 4, 0x001C0901);
  EXPECT_EQ(bus.Read(EmbeddedController::kMailboxDataPort, 1), 0x5Au);
}

}  // namespace
