// The management controller as a peer, without firmware: SMBus framing with its PEC, the checks it makes
// on the frames it receives, and its answers to the firmware's requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Machine/SuperIo/MctpFrame.h"
#include "Machine/SuperIo/MgmtController.h"

namespace {

using sim::mctp::Bytes;

// Endpoint IDs: packets start with a header version, then destination, then source, so {0x01, kFw,
// kCtl} runs from the controller to the firmware.
constexpr std::uint8_t kFw = 0x08;
constexpr std::uint8_t kCtl = 0x20;

TEST(MctpFrame, SmbusFramingAndItsErrors) {
  const std::string check = "123456789";
  EXPECT_EQ(sim::mctp::SmbusPec(Bytes(check.begin(), check.end())), 0xF4);  // the CRC-8 check value

  const Bytes packet{0x01, kFw, kCtl, 0xC8, 0x00, 0x80, 0x02};
  // Traced: frame[0] 0x20 is 0x10 shifted left with bit 0 clear; frame[3] 0xC9 is 0x64 shifted
  // left with bit 0 set; the byte count is the 7 packet bytes plus the source byte; and the frame
  // is 5 bytes longer than the packet.
  const Bytes frame = sim::mctp::EncodeSmbus(0x10, 0x64, packet);
  ASSERT_EQ(frame.size(), packet.size() + 5);
  EXPECT_EQ(frame[0], 0x20);
  EXPECT_EQ(frame[1], 0x0F);
  EXPECT_EQ(frame[2], packet.size() + 1);
  EXPECT_EQ(frame[3], 0xC9);
  const auto decoded = sim::mctp::DecodeSmbus(frame);
  EXPECT_TRUE(decoded.errors.empty());
  EXPECT_EQ(decoded.packet, packet);
  EXPECT_EQ(decoded.destination, 0x10);
  EXPECT_EQ(decoded.source, 0x64);

  // Each entry damages one byte of a good frame and expects the first error to mention the given
  // text; a changed byte at index 6 no longer matches the packet error code.
  const struct {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    const char* error;
  } damaged[] = {
      {"read bit", 0, 0x21, "read bit"},         {"command", 1, 0x0E, "command code"},
      {"byte count", 2, 0x07, "byte count"},     {"source bit", 3, 0xC8, "lacks bit 0"},
      {"payload", 6, 0x55, "packet error code"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    Bytes bad = frame;
    bad[d.at] = d.value;
    const auto result = sim::mctp::DecodeSmbus(bad);
    ASSERT_FALSE(result.errors.empty());
    EXPECT_NE(result.errors.front().find(d.error), std::string::npos) << result.errors.front();
  }
  // Two bytes are too few to hold a frame.
  EXPECT_FALSE(sim::mctp::DecodeSmbus(Bytes{0x20, 0x0F}).errors.empty());
}

TEST(MctpFrame, DescribeNamesTheFields) {
  // The expected field texts follow from these bytes: tag 3 from 0xC3 and instance 7 from 0x07.
  const Bytes reply{0x01, kCtl, kFw, 0xC3, 0x00, 0x07, 0x02, 0x00, kFw, 0x00, 0x00};
  const auto fields = sim::mctp::Describe(reply);
  const auto value = [&](const std::string& name) {
    for (const auto& field : fields) {
      if (field.name == name) {
        return field.value;
      }
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(value("command"), "Get Endpoint ID");
  EXPECT_EQ(value("completion code"), "SUCCESS");
  EXPECT_EQ(value("instance id"), "7");
  EXPECT_EQ(value("tag"), "3");
  EXPECT_EQ(value("eid"), "0x08");
  EXPECT_EQ(sim::mctp::VersionText(Bytes{0xF1, 0xF0, 0xFF, 0x00}), "1.0");
  EXPECT_EQ(sim::mctp::VersionText(Bytes{0xF1, 0xF2, 0xF3, 0x41}), "1.2.3A");
}

class MgmtControllerTest : public ::testing::Test {
 protected:
  // Sends the request (frame bytes 6 on) and lets the firmware's side take it off the queue.
  void Ask(const Bytes& message) {
    // Drains the queue after sending, so the next TakeMessage returns only a later reply.
    Bytes packet{0x01, kFw, kCtl};
    packet.insert(packet.end(), message.begin(), message.end());
    controller_.SendPacket(packet);
    controller_.TakeMessage();
  }
  // The firmware's frame (bytes 6 on, header from the firmware to the controller); its deviations.
  std::vector<sim::MgmtDeviation> Answer(const Bytes& message, std::uint8_t version = 0x01) {
    // The header is reversed here; the version parameter lets a test send a header version other
    // than 1.
    Bytes packet{version, kCtl, kFw};
    packet.insert(packet.end(), message.begin(), message.end());
    controller_.FromFirmware(sim::mctp::EncodeSmbus(0x64, 0x10, packet));
    const auto& exchange = controller_.Exchange();
    // Searches from the end for the newest frame from the firmware, since the controller's replies
    // are appended after it.
    for (auto it = exchange.rbegin(); it != exchange.rend(); ++it) {
      if (it->direction == sim::FrameDirection::FromFirmware) {
        return it->deviations;  // the entries after it are the controller's answers
      }
    }
    return {};
  }

  sim::MgmtController controller_{{.controllerEid = kCtl, .firmwareEid = kFw}, {}};
};

// The cases run in order on one controller: each Ask opens a request that the following Answer
// closes, and the "no request open" case depends on the case before it having closed its request.
TEST_F(MgmtControllerTest, ChecksEachFrameTheFirmwareSends) {
  const struct {
    const char* name;
    Bytes request;  // empty: none open
    Bytes reply;
    const char* deviation;  // empty: conforming
    bool known;
  } cases[] = {
      {"conforming Get Endpoint ID",
       {0xCB, 0x00, 0x87, 0x02},
       {0xC3, 0x00, 0x07, 0x02, 0x00, kFw, 0x00, 0x00},
       "",
       false},
      {"no request open", {}, {0xC3, 0x00, 0x07, 0x02, 0x00, kFw, 0x00, 0x00}, "unexpected-response", false},
      {"instance id", {0xCB, 0x00, 0x87, 0x02}, {0xC3, 0x00, 0x06, 0x02, 0x00, kFw, 0x00, 0x00}, "instance-id", false},
      {"request bit", {0xCB, 0x00, 0x87, 0x02}, {0xC3, 0x00, 0x87, 0x02, 0x00, kFw, 0x00, 0x00}, "request-bit", false},
      {"command echo", {0xCB, 0x00, 0x87, 0x02}, {0xC3, 0x00, 0x07, 0x01, 0x00, kFw, 0x00, 0x00}, "command", false},
      {"length", {0xCB, 0x00, 0x87, 0x02}, {0xC3, 0x00, 0x07, 0x02, 0x00, kFw}, "length", false},
      {"reserved completion", {0xCB, 0x00, 0x87, 0x02}, {0xC3, 0x00, 0x07, 0x02, 0x40}, "completion-code", false},
      {"reported eid",
       {0xCB, 0x00, 0x87, 0x02},
       {0xC3, 0x00, 0x07, 0x02, 0x00, 0x09, 0x00, 0x00},
       "reported-eid",
       false},
      {"end of message",
       {0xCB, 0x00, 0x87, 0x02},
       {0x83, 0x00, 0x07, 0x02, 0x00, kFw, 0x00, 0x00},
       "packet-flags",
       false},
      {"version type answered",
       {0xC8, 0x00, 0x80, 0x04, 0x05},
       {0xC0, 0x00, 0x00, 0x04, 0x00, 0x01, 0xF1, 0xF0, 0xFF, 0x00},
       "version-support-type-ignored",
       true},
      {"version refused with 5",
       {0xC8, 0x00, 0x80, 0x04, 0x05},
       {0xC0, 0x00, 0x00, 0x04, 0x05},
       "version-support-unsupported-cc",
       true},
      {"version refused properly", {0xC8, 0x00, 0x80, 0x04, 0x05}, {0xC0, 0x00, 0x00, 0x04, 0x80}, "", false},
      {"set eid ignored",
       {0xC8, 0x00, 0x80, 0x01, 0x00, 0x30},
       {0xC0, 0x00, 0x00, 0x01, 0x00, 0x00, kFw, 0x00},
       "set-endpoint-id-ignored",
       true},
      {"short PLDM version",
       {0xC8, 0x01, 0x80, 0x00, 0x03, 0, 0, 0, 0, 0x01, 0x00},
       {0xC0, 0x01, 0x00, 0x00, 0x03, 0x00, 0x01, 0xF1, 0xF0, 0xF0, 0x00},
       "pldm-version-reply-short",
       true},
      {"commands refused for type 0",
       {0xC8, 0x01, 0x80, 0x00, 0x05, 0x00, 0xF1, 0xF0, 0xF0, 0x00},
       {0xC0, 0x01, 0x00, 0x00, 0x05, 0x83},
       "pldm-commands-type-misread",
       true},
      {"unsupported type with 5",
       {0xC8, 0x01, 0x80, 0x05, 0x01},
       {0xC0, 0x01, 0x00, 0x05, 0x01, 0x05},
       "pldm-unsupported-type-cc",
       true},
      {"unsupported type zeroed",
       {0xC8, 0x01, 0x80, 0x05, 0x01},
       {0xC0, 0x01, 0x00, 0x00, 0x01, 0x20},
       "pldm-reply-type-zeroed",
       true},
      {"PLDM types conforming",
       {0xC8, 0x01, 0x80, 0x00, 0x04},
       {0xC0, 0x01, 0x00, 0x00, 0x04, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0},
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.request.empty()) {
      Ask(c.request);
    }
    const auto deviations = Answer(c.reply);
    if (std::string(c.deviation).empty()) {
      // The text after << is built only when the check fails, that is when deviations is not
      // empty, so front() is valid there.
      EXPECT_TRUE(deviations.empty()) << deviations.front().id;
      continue;
    }
    ASSERT_FALSE(deviations.empty());
    EXPECT_EQ(deviations.front().id, c.deviation);
    // Some deviations are marked as known and the others are not; the table says which is which.
    EXPECT_EQ(deviations.front().known, c.known);
  }
  // The header version of every frame.
  Ask({0xCB, 0x00, 0x87, 0x02});
  // A conforming reply, except that its header version is 2.
  const auto deviations = Answer({0xC3, 0x00, 0x07, 0x02, 0x00, kFw, 0x00, 0x00}, 0x02);
  ASSERT_FALSE(deviations.empty());
  EXPECT_EQ(deviations.front().id, "header-version");
}

TEST_F(MgmtControllerTest, AnswersTheFirmwaresRequestsAndMarksUnansweredOnes) {
  Answer({0xCD, 0x00, 0x85, 0x05});  // Get Message Type Support, tag 5, instance 5
  const Bytes reply = controller_.TakeMessage();
  const auto smbus = sim::mctp::DecodeSmbus(reply);
  ASSERT_TRUE(smbus.errors.empty());
  // The controller's reply repeats instance 5 with the request bit cleared (0x85 becomes 0x05),
  // with the tag flags 0xC5.
  EXPECT_EQ(smbus.packet, (Bytes{0x01, kFw, kCtl, 0xC5, 0x00, 0x05, 0x05, 0x00, 0x01, 0x01}));

  // Two BIOS control requests with one instance id: the second reads as a retry.
  EXPECT_TRUE(Answer({0xC9, 0x01, 0x81, 0x03, 0x10}).empty());
  // The tag flags differ (0xC9 and then 0xCA), but instance 0x81 repeats.
  const auto reused = Answer({0xCA, 0x01, 0x81, 0x03, 0x10});
  ASSERT_FALSE(reused.empty());
  EXPECT_EQ(reused.front().id, "instance-id-reused");

  // The index of the first frame the two sends below add to the exchange.
  const std::size_t first = controller_.Exchange().size();
  controller_.SendControlRequest(0x02);
  controller_.SendPldmRequest(3, 0x10);  // handed on by the firmware: no reply expected
  // Marks the requests from first onwards that got no reply: the control request gets
  // "no-response", and the PLDM request, which needs no reply, gets nothing.
  controller_.CloseUnanswered(first);
  const auto asked = sim::mctp::DecodeSmbus(controller_.Exchange()[first].frame);
  ASSERT_TRUE(asked.errors.empty());
  EXPECT_EQ(asked.packet, (Bytes{0x01, kFw, kCtl, 0xC8, 0x00, 0x80, 0x02}));
  ASSERT_EQ(controller_.Exchange()[first].deviations.size(), 1u);
  EXPECT_EQ(controller_.Exchange()[first].deviations[0].id, "no-response");
  EXPECT_TRUE(controller_.Exchange()[first + 1].deviations.empty());
}

}  // namespace
