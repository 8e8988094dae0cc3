// The board's superIo section and "mgmt" events: read into the chip's and the endpoints' configuration,
// and refused with the field named when they cannot work.
#include <gtest/gtest.h>

#include <string>

#include "Board/Board.h"

namespace {

// Builds a minimal board with a name, an identity and one image "A", then appends the caller's
// text before the closing brace, so a non-empty replacement must begin with a comma.
std::string BoardWith(const std::string& replacement) {
  return R"({"name":"t","identity":{"vendor":"V","product":"P"},"images":[{"name":"A"}])" + replacement + "}";
}

TEST(SuperIoBoard, SectionAndEventAreRead) {
  const auto board = sim::board::ParseBoard(
      BoardWith(R"(,"superIo":{"messageBlockBase":"0x1234","eventBlockBase":2624,"register42":"0x7F",
                 "controller":{"eid":"0x30","smbusAddress":"0x40"},"firmware":{"eid":9},
                 "atBoot":{"discovery":false,"packets":["01 09 30 C8 00 80 02"]}},
                 "events":[{"name":"talk","kind":"mgmt"}])"),
      "t.json");
  ASSERT_TRUE(board.superIo.has_value());
  EXPECT_EQ(board.superIo->chip.messageBlockBase, 0x1234);
  // The event block base is given as the JSON number 2624, while the other bases are hex strings;
  // 2624 is 0x0A40, so both forms are read as the same number.
  EXPECT_EQ(board.superIo->chip.eventBlockBase, 0x0A40);
  EXPECT_EQ(board.superIo->chip.register42, 0x7F);
  EXPECT_EQ(board.superIo->endpoints.controllerEid, 0x30);
  EXPECT_EQ(board.superIo->endpoints.controllerSmbusAddress, 0x40);
  EXPECT_EQ(board.superIo->endpoints.firmwareEid, 9);
  EXPECT_FALSE(board.superIo->discovery);
  ASSERT_EQ(board.superIo->packets.size(), 1u);
  // The packet text "01 09 30 C8 00 80 02" is seven space-separated hex bytes, so it is stored as
  // seven bytes.
  EXPECT_EQ(board.superIo->packets[0].size(), 7u);
  ASSERT_EQ(board.events.size(), 1u);
  EXPECT_EQ(board.events[0].kind, sim::board::EventKind::Mgmt);

  // The default board also carries a superIo section and a "mgmt-discovery" event, so commands run
  // on it can reach the management path.
  const auto fallback = sim::board::DefaultBoard();
  ASSERT_TRUE(fallback.superIo.has_value());
  EXPECT_NE(fallback.FindEvent("mgmt-discovery"), nullptr);
}

TEST(SuperIoBoard, UnworkableSectionsNameTheField) {
  // Each case gives a board, the exact field path the BoardError must name, and a piece of text
  // its expectation must contain.
  const struct {
    std::string json;
    std::string field;
    std::string expected;
  } cases[] = {
      {BoardWith(R"(,"superIo":{"messageBlockBase":"0xA00","eventBlockBase":"0xA08"})"), "superIo", "do not overlap"},
      {BoardWith(R"(,"superIo":{"messageBlockBase":"0x28"})"), "superIo", "do not overlap"},
      {BoardWith(R"(,"superIo":{"eventBlockBase":"0xFFF0"})"), "superIo", "fit"},
      {BoardWith(R"(,"superIo":{"messageBlockBase":"0x10000"})"), "superIo.messageBlockBase", "a number"},
      {BoardWith(R"(,"superIo":{"controller":{"eid":0}})"), "superIo.controller.eid", "from 1 to 0xFE"},
      {BoardWith(R"(,"superIo":{"controller":{"eid":"0xFF"}})"), "superIo.controller.eid", "from 1 to 0xFE"},
      {BoardWith(R"(,"superIo":{"firmware":{"eid":"0x20"}})"), "superIo.firmware", "other than the controller"},
      {BoardWith(R"(,"superIo":{"firmware":{"smbusAddress":"0x80"}})"), "superIo.firmware.smbusAddress", "a number"},
      {BoardWith(R"(,"superIo":{"controller":{"eid":1,"tag":2}})"), "superIo.controller.tag", "no such field"},
      {BoardWith(R"(,"superIo":{"atBoot":{"packets":[""]}})"), "superIo.atBoot.packets[0]", "1 to 254 bytes"},
      {BoardWith(R"(,"superIo":{"atBoot":{"packets":["0G"]}})"), "superIo.atBoot.packets[0]", "hex bytes"},
      {BoardWith(R"(,"events":[{"name":"talk","kind":"mgmt"}])"), "events[0].kind", "\"superIo\" section"},
      {BoardWith(
           R"(,"superIo":{},"events":[{"name":"t","kind":"mgmt","guid":"186B4110-011E-48BD-9B4C-39FC4B571B80"}])"),
       "events[0].guid", "no GUID"},
      {BoardWith(R"(,"events":[{"name":"e","kind":"smm"}])"), "events[0].guid", "required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      (void)sim::board::ParseBoard(c.json, "boards/test.json");
      // Reached only when ParseBoard returned instead of throwing, so any accepted board fails the
      // case.
      ADD_FAILURE() << "accepted";
    } catch (const sim::board::BoardError& error) {
      // The field is compared whole, while the expectation is only searched for the case's text,
      // so longer messages still pass.
      EXPECT_EQ(error.Field(), c.field) << error.what();
      EXPECT_NE(error.Expected().find(c.expected), std::string::npos) << error.what();
    }
  }
}

}  // namespace
