// SuperIoMgmtSmm on the simulated notebook: start-up programming, the SMI handler's receive path, the
// MCTP control and PLDM replies byte for byte, the drop rules and the event, the protocol's members, and
// a discovery run by the controller whose only deviations are the known ones.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>

#include "MgmtFixture.h"

namespace mgmt_test {
namespace {

// One controller-message notification's data, read as two 32-bit values in the order they sit in
// memory.
struct SignalSeen {
  std::uint32_t first;
  std::uint32_t second;
};
// Cleared in SetUp; OnControllerMessage appends one entry per notification, so tests count the
// driver's controller-message events by its size.
std::vector<SignalSeen> gSignals;

// Copies the first sizeof(SignalSeen) bytes (eight) from the notification's data pointer into
// gSignals.
void EFIAPI OnControllerMessage(void*, void*, void* data, void*) {
  SignalSeen seen{};
  std::memcpy(&seen, data, sizeof(seen));
  gSignals.push_back(seen);
}

// Boots with every part present and fails the test unless the entry point returns EFI_SUCCESS. It
// then registers OnControllerMessage for the controller-message event so later exchanges can be
// checked for signals.
class SuperIoMgmtSmmTest : public MgmtTest {
 protected:
  void SetUp() override {
    gSignals.clear();
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(notify_->Register(&gControllerMessageEventGuid, OnControllerMessage, nullptr, 0, &handle), EFI_SUCCESS);
  }
};

// Start-up leaves message register 10 with bit 3 set and bit 0 clear, and event register 21 with
// 0x40 set, as EnableSmi does in the chip test. Start status 17 is cleared by writing one, and
// configuration 0x42 of device 0x0C goes from 0xFF to 0x80; the chip is out of configuration mode.
TEST_F(SuperIoMgmtSmmTest, StartUpProgramsTheChipAndAttachesTheSerialIrqHandler) {
  sim::SuperIoChip& chip = Chip();
  EXPECT_EQ(chip.MessageRegister(10) & 0x09, 0x08);
  EXPECT_EQ(chip.EventRegister(21) & 0x40, 0x40);
  EXPECT_EQ(chip.EventRegister(17), 0x00);
  EXPECT_EQ(chip.ConfigRegister(0x0C, 0x42), 0x80);
  EXPECT_FALSE(chip.InConfigMode());
  EXPECT_TRUE(chip.SmiEnabled());

  // Exactly one ICHn registration, of the serial-IRQ type. The boot database carries the protocol
  // GUID with a null interface, while the usable interface is found only in the SMM database.
  ASSERT_EQ(ichn_->Registrations().size(), 1u);
  EXPECT_EQ(ichn_->Registrations()[0].type, IchnSerialIrq);
  EXPECT_NE(Protocol(), nullptr);
  const auto marker = platform_->BootDatabase().LocateProtocol(gMgmtControllerProtocolGuid);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, nullptr);

  // The message block was found at 0x1234 (0x34 in 0x66, 0x12 in 0x67): a message there is answered.
  EXPECT_EQ(Exchange({0xC8, 0x00, 0x80, 0x02}).size(), 1u);
  // One message gives one acknowledge write to the event block.
  EXPECT_EQ(chip.Acknowledged(), 1u);
}

// No SetUp boot, so each test calls Boot with the Parts it wants.
class SuperIoMgmtSmmStart : public MgmtTest {};

// Each case leaves out one part. The entry point then fails, installs no protocol and leaves the
// chip at power-on: 0x42 stays 0xFF and SMI stays disabled. Without the transport, Chip() returns
// the standalone chip_ that Boot built.
TEST_F(SuperIoMgmtSmmStart, MissingPartsEndTheStartBeforeTheChipIsProgrammed) {
  struct Case {
    const char* name;
    Parts parts;
  } cases[] = {
      {"no notification services", {.notify = false}},
      {"no ICHn dispatch", {.ichn = false}},
      {"no transport", {.transport = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(EFI_ERROR(Boot(c.parts)));
    EXPECT_EQ(Protocol(), nullptr);
    EXPECT_EQ(Chip().ConfigRegister(0x0C, 0x42), 0xFF);
    EXPECT_FALSE(Chip().SmiEnabled());
  }
}

// Both byte lists start at frame byte 6, the MCTP flags byte, and ToFirmware prepends the three
// header bytes to the request.
struct ReplyCase {
  const char* name;
  Bytes request;  // frame bytes 6 on
  Bytes reply;    // frame bytes 6 on; empty: no reply
};

// For example, in "Get Endpoint ID, tag 3, instance 7" the request flags 0xCB become 0xC3: the
// tag-owner bit 0x08 is cleared and tag 3 is kept. Instance byte 0x87 becomes 0x07 with its
// request bit dropped, and the reply carries completion 0x00 and endpoint id 0x08.
TEST_F(SuperIoMgmtSmmTest, RepliesByteForByte) {
  const ReplyCase cases[] = {
      // MCTP control.
      {"Get Endpoint ID, tag 3, instance 7",
       {0xCB, 0x00, 0x87, 0x02},
       {0xC3, 0x00, 0x07, 0x02, 0x00, 0x08, 0x00, 0x00}},
      {"sequence bits kept", {0xDB, 0x00, 0x87, 0x02}, {0xD3, 0x00, 0x07, 0x02, 0x00, 0x08, 0x00, 0x00}},
      {"Set Endpoint ID", {0xC8, 0x00, 0x80, 0x01, 0x00, 0x30}, {0xC0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00}},
      {"version support, byte 12 beyond the request",
       {0xC9, 0x00, 0x81, 0x04, 0xFF},
       {0xC1, 0x00, 0x01, 0x04, 0x00, 0x01, 0xF1, 0xF0, 0xFF, 0x00}},
      {"version support, byte 12 = 1",
       {0xC9, 0x00, 0x81, 0x04, 0x00, 0x00, 0x01},
       {0xC1, 0x00, 0x01, 0x04, 0x00, 0x01, 0xF1, 0xF0, 0xFF, 0x00}},
      {"version support, byte 12 = 0xFF",
       {0xC9, 0x00, 0x81, 0x04, 0x00, 0x00, 0xFF},
       {0xC1, 0x00, 0x01, 0x04, 0x00, 0x01, 0xF1, 0xF0, 0xFF, 0x00}},
      {"version support, byte 12 = 5", {0xC9, 0x00, 0x81, 0x04, 0x00, 0x00, 0x05}, {0xC1, 0x00, 0x01, 0x04, 0x05}},
      {"Get Message Type Support", {0xC8, 0x00, 0x80, 0x05}, {0xC0, 0x00, 0x00, 0x05, 0x00, 0x01, 0x01}},
      {"control command 3", {0xC8, 0x00, 0x80, 0x03}, {0xC0, 0x00, 0x00, 0x03, 0x05}},
      {"control command 200", {0xC8, 0x00, 0x80, 200}, {0xC0, 0x00, 0x00, 200, 0x05}},
      // PLDM type 0.
      {"GetPLDMVersion",
       {0xCA, 0x01, 0x82, 0x00, 0x03, 0, 0, 0, 0, 0x01, 0x00},
       {0xC2, 0x01, 0x02, 0x00, 0x03, 0x00, 0x01, 0xF1, 0xF0, 0xF0, 0x00}},
      {"GetPLDMTypes", {0xC8, 0x01, 0x80, 0x00, 0x04}, {0xC0, 0x01, 0x00, 0x00, 0x04, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0}},
      {"GetPLDMCommands, byte 12 = 0",
       {0xC8, 0x01, 0x80, 0x00, 0x05, 0x00, 0x00},
       {0xC0, 0x01, 0x00, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"GetPLDMCommands, byte 12 = 3",
       {0xC8, 0x01, 0x80, 0x00, 0x05, 0x00, 0x03},
       {0xC0, 0x01, 0x00, 0x00, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"GetPLDMCommands, byte 12 = 0xF1",
       {0xC8, 0x01, 0x80, 0x00, 0x05, 0x00, 0xF1, 0xF0, 0xF0, 0x00},
       {0xC0, 0x01, 0x00, 0x00, 0x05, 0x83}},
      {"PLDM command 9", {0xC8, 0x01, 0x80, 0x00, 0x09}, {0xC0, 0x01, 0x00, 0x00, 0x09, 0x05}},
      {"PLDM type 5", {0xCD, 0x01, 0x84, 0x05, 0x01}, {0xC5, 0x01, 0x04, 0x00, 0x01, 0x05}},
      // Dropped.
      {"PLDM type 0 response", {0xC0, 0x01, 0x00, 0x00, 0x03, 0x00}, {}},
      {"PLDM type 3 request", {0xC8, 0x01, 0x80, 0x03, 0x10, 0xAB}, {}},
      {"MCTP control response", {0xC0, 0x00, 0x00, 0x05, 0x00, 0x01, 0x01}, {}},
      {"another message type", {0xC8, 0x7E, 0x80, 0x01}, {}},
      {"too short for the control command", {0xC8, 0x00, 0x80}, {}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = Exchange(c.request);
    // An empty expected reply means the driver must send no packet at all.
    if (c.reply.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // The reply header swaps the endpoints: the controller as destination, the firmware as source.
    Bytes expected{0x01, kControllerEid, kFirmwareEid};
    expected.insert(expected.end(), c.reply.begin(), c.reply.end());
    EXPECT_EQ(sent[0], expected);
    // The reply went out through SendFrame and stays in the send buffer's frame.
    Bytes frame(MGMT_FRAME_SIZE);
    std::uint8_t length = 0;
    ASSERT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastMessage(p, frame.data(), 71, &length); }),
              EFI_SUCCESS);
    // GetLastMessage reports the received frame: six bytes before the flags byte plus the request.
    // A 4-byte request therefore gives 10.
    EXPECT_EQ(length, c.request.size() + 6);
  }
}

TEST_F(SuperIoMgmtSmmTest, DropRulesAndTheControllerMessageEvent) {
  // Destination 0x09 is not the firmware's endpoint id, so neither a control nor a PLDM request is
  // answered or signalled.
  EXPECT_TRUE(Exchange({0xC8, 0x00, 0x80, 0x02}, 0x09).empty());  // another endpoint's message
  EXPECT_TRUE(Exchange({0xC8, 0x01, 0x80, 0x00, 0x04}, 0x09).empty());
  EXPECT_TRUE(gSignals.empty());

  // An unanswered PLDM type 3 request still signals the event with first 5 and second 0, and so
  // does an MCTP control response.
  EXPECT_TRUE(Exchange({0xC8, 0x01, 0x80, 0x03, 0x10, 0xAB}).empty());
  ASSERT_EQ(gSignals.size(), 1u);
  EXPECT_EQ(gSignals[0].first, 5u);
  EXPECT_EQ(gSignals[0].second, 0u);
  EXPECT_TRUE(Exchange({0xC0, 0x00, 0x00, 0x05, 0x00, 0x01, 0x01}).empty());
  EXPECT_EQ(gSignals.size(), 2u);
  EXPECT_TRUE(Exchange({0xC0, 0x01, 0x00, 0x00, 0x04, 0x00}).empty());  // a type-0 response: nothing at all
  EXPECT_EQ(gSignals.size(), 2u);
}

// A serial-IRQ SMI with no message waiting makes the handler report EFI_DEVICE_ERROR to the ICHn
// dispatch. It writes nothing to the event block, so there is no acknowledge.
TEST_F(SuperIoMgmtSmmTest, SmiWithoutAMessageIsNotTheControllersAndWritesNothing) {
  const std::uint64_t writes = platform_->Io().Counters().at("superio event block").writes;
  smi_->Raise({.source = sim::SmiSource::SerialIrq});
  ASSERT_FALSE(ichn_->Log().empty());
  EXPECT_EQ(ichn_->Log().back().status, EFI_DEVICE_ERROR);
  EXPECT_EQ(platform_->Io().Counters().at("superio event block").writes, writes);
  EXPECT_EQ(Chip().Acknowledged(), 0u);
}

// A 5-byte message makes an 8-byte packet, and the three SMBus bytes bring the frame to 11. Byte 2
// is the firmware's SMBus address shifted with bit 0 set: 0x10 << 1 | 1 = 0x21.
TEST_F(SuperIoMgmtSmmTest, ReceivedLengthSetsTheFrameLength) {
  Exchange({0xC8, 0x00, 0x80, 0x02, 0x00});  // an 8-byte packet
  std::array<std::uint8_t, 71> frame{};
  std::uint8_t length = 0;
  ASSERT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastMessage(p, frame.data(), 71, &length); }),
            EFI_SUCCESS);
  EXPECT_EQ(length, 11);
  EXPECT_EQ(frame[0], 0x0F);
  EXPECT_EQ(frame[1], 11);
  EXPECT_EQ(frame[2], kFirmwareSmbus << 1 | 1);
  EXPECT_EQ(frame[4], kFirmwareEid);
  EXPECT_EQ(frame[9], 0x02);
  EXPECT_EQ(frame[10], 0x00);
}

// The transport below the driver misbehaving: what it claims to have received is never trusted past the
// receive room, and a failed receive is not answered again from the previous message.
MANAGEMENT_TRANSPORT_PROTOCOL gRealTransport;
// The status and length LyingTransfer reports for each receive, set per case by the test.
EFI_STATUS gLieStatus = EFI_SUCCESS;
UINTN gLieLength = 0;

// Non-receive requests pass straight through. A receive is still performed for real, so the chip's
// message is taken, and only the reported length is replaced. A real failure is returned in
// preference to gLieStatus.
EFI_STATUS EFIAPI LyingTransfer(MANAGEMENT_TRANSPORT_PROTOCOL* This, MANAGEMENT_TRANSPORT_REQUEST request,
                                UINT8* buffer, UINTN* length) {
  if (request.SubCode != MGMT_TRANSPORT_RECEIVE) {
    return gRealTransport.Transfer(This, request, buffer, length);
  }
  const EFI_STATUS status = gRealTransport.Transfer(This, request, buffer, length);
  *length = gLieLength;
  return EFI_ERROR(status) ? status : gLieStatus;
}

TEST_F(SuperIoMgmtSmmTest, ReceiveFaultsLeaveTheLastMessageAndAnswerNothing) {
  // Takes the frame of a good exchange as the reference that every faulty receive must leave
  // unchanged.
  Exchange({0xC8, 0x00, 0x80, 0x02});
  std::array<std::uint8_t, 71> before{};
  std::uint8_t beforeLength = 0;
  InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastMessage(p, before.data(), 71, &beforeLength); });

  // Saved so LyingTransfer can forward to the real Transfer and so the interface can be put back
  // after the cases.
  gRealTransport = *transport_->Interface();
  transport_->Interface()->Transfer = LyingTransfer;
  const struct {
    const char* name;
    EFI_STATUS status;
    UINTN length;
  } lies[] = {
      {"longer than the room", EFI_SUCCESS, 69},
      {"far longer", EFI_SUCCESS, 254},
      {"255", EFI_SUCCESS, 255},
      {"failed", EFI_DEVICE_ERROR, 8},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    gLieStatus = lie.status;
    gLieLength = lie.length;
    // Each faulty receive must still be acknowledged exactly once, yet produce no reply and leave
    // the last message byte for byte as before.
    const std::uint64_t acks = Chip().Acknowledged();
    EXPECT_TRUE(Exchange({0xC8, 0x00, 0x80, 0x05}).empty());
    EXPECT_EQ(Chip().Acknowledged(), acks + 1);
    std::array<std::uint8_t, 71> after{};
    std::uint8_t afterLength = 0;
    InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastMessage(p, after.data(), 71, &afterLength); });
    EXPECT_EQ(afterLength, beforeLength);
    EXPECT_EQ(after, before);
  }
  *transport_->Interface() = gRealTransport;

  // A message shorter than an older one: nothing of the older one is read as part of it.
  Exchange({0xC8, 0x01, 0x80, 0x00, 0x05, 0x00, 0xF1, 0xF0});
  // A 3-byte message after a 10-byte one is too short to answer. Its frame length is 9 (3 + 6),
  // and every byte from 9 on reads zero, so none of the older message's tail remains.
  EXPECT_TRUE(Exchange({0xC8, 0x01, 0x80}).empty());
  std::array<std::uint8_t, 71> frame{};
  std::uint8_t length = 0;
  InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastMessage(p, frame.data(), 71, &length); });
  EXPECT_EQ(length, 9);
  EXPECT_TRUE(std::all_of(frame.begin() + 9, frame.end(), [](std::uint8_t b) { return b == 0; }));
}

// The query goes out with flags 0xC8 (tag owner, tag 0) and instance byte 0x80. The controller's
// answer, an MCTP control response, raises the event once.
TEST_F(SuperIoMgmtSmmTest, MembersSendAndReadWithinTheirBuffers) {
  // SendTypeSupportQuery: a Get Message Type Support request, tag owner set; the controller's answer
  // comes back as an MCTP control response and is passed on.
  EXPECT_EQ(InSmm([](MGMT_CONTROLLER_PROTOCOL* p) { return p->SendTypeSupportQuery(p); }), EFI_SUCCESS);
  auto sent = FirmwarePackets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x01, kControllerEid, kFirmwareEid, 0xC8, 0x00, 0x80, 0x05}));
  EXPECT_EQ(gSignals.size(), 1u);

  // BIOS control requests: type 3, payload after the command, a fresh tag and instance id each.
  std::uint8_t payload[3] = {0xA1, 0xA2, 0xA3};
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->SendBiosControlRequest(p, payload, 0x10, 3); }),
            EFI_SUCCESS);
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->SendBiosControlRequest(p, payload, 0x00, 0); }),
            EFI_SUCCESS);
  sent = FirmwarePackets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (Bytes{0x01, kControllerEid, kFirmwareEid, 0xC9, 0x01, 0x81, 0x03, 0x10, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(sent[2], (Bytes{0x01, kControllerEid, kFirmwareEid, 0xCA, 0x01, 0x82, 0x03, 0x00}));
  std::uint8_t big[64] = {};
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->SendBiosControlRequest(p, big, 0x10, 61); }),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->SendBiosControlRequest(p, nullptr, 0x10, 1); }),
            EFI_INVALID_PARAMETER);

  // SendFrame: bytes 0 to 5 rewritten, the rest from byte 3 on transferred.
  Bytes frame(14, 0x77);
  frame[3] = 0x51;
  frame[6] = 0xC8;
  frame[7] = 0x00;
  frame[8] = 0x80;
  frame[9] = 0x02;
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->SendFrame(p, frame.data(), 14); }), EFI_SUCCESS);
  EXPECT_EQ((Bytes(frame.begin(), frame.begin() + 6)),
            (Bytes{0x0F, 14, kFirmwareSmbus << 1 | 1, 0x51, kControllerEid, kFirmwareEid}));
  sent = FirmwarePackets();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], Bytes(frame.begin() + 3, frame.end()));
  // Lengths 0, 2, 5, 72 and 255 are refused without writing the caller's buffer or sending
  // anything; the packet count stays at four.
  for (const std::uint8_t bad : {0, 2, 5, 72, 255}) {
    Bytes guard(80, 0x5A);
    EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->SendFrame(p, guard.data(), bad); }),
              EFI_BAD_BUFFER_SIZE);
    EXPECT_TRUE(std::all_of(guard.begin(), guard.end(), [](std::uint8_t b) { return b == 0x5A; }));
  }
  EXPECT_EQ(FirmwarePackets().size(), 4u);

  // The getters: EFI_NOT_FOUND for a PLDM read after a control message, never past BufferSize.
  Exchange({0xC8, 0x00, 0x80, 0x02});
  std::array<std::uint8_t, 20> buffer{};
  buffer.fill(0x5A);
  std::uint8_t length = 0;
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastPldmMessage(p, buffer.data(), 16, &length); }),
            EFI_NOT_FOUND);
  // A BufferSize of 10 is too small for the 15-byte frame. The call still reports the needed 15
  // and writes nothing at or past byte 10.
  Exchange({0xC8, 0x01, 0x80, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04});  // a 15-byte frame
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastPldmMessage(p, buffer.data(), 10, &length); }),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 15);
  EXPECT_TRUE(std::all_of(buffer.begin() + 10, buffer.end(), [](std::uint8_t b) { return b == 0x5A; }));
  // With BufferSize 16, byte 15, past the frame, reads zero and byte 16 keeps 0x5A, so the copy
  // reaches BufferSize and stops there.
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastPldmMessage(p, buffer.data(), 16, &length); }),
            EFI_SUCCESS);
  EXPECT_EQ(length, 15);
  EXPECT_EQ(buffer[14], 0x04);
  EXPECT_EQ(buffer[15], 0x00);
  EXPECT_EQ(buffer[16], 0x5A);
  EXPECT_EQ(InSmm([&](MGMT_CONTROLLER_PROTOCOL* p) { return p->GetLastMessage(p, nullptr, 16, &length); }),
            EFI_INVALID_PARAMETER);

  EXPECT_EQ(InSmm([](MGMT_CONTROLLER_PROTOCOL* p) { return p->IsReady(p); }), TRUE);
  EXPECT_EQ(InSmm([](MGMT_CONTROLLER_PROTOCOL* p) { return p->ReservedMember6(p); }), EFI_UNSUPPORTED);
}

// The controller's discovery run may show only deviations marked known, and exactly these two ids.
// There are eight replies and eight acknowledges, one per controller message.
TEST_F(SuperIoMgmtSmmTest, DiscoveryShowsOnlyTheKnownDeviations) {
  Controller().RunDiscovery();
  std::set<std::string> known;
  for (const auto& entry : Controller().Exchange()) {
    for (const auto& deviation : entry.deviations) {
      EXPECT_TRUE(deviation.known) << deviation.id << ": " << deviation.detail;
      known.insert(deviation.id);
    }
  }
  EXPECT_EQ(known, (std::set<std::string>{"pldm-version-reply-short", "pldm-commands-type-misread"}));
  EXPECT_EQ(FirmwarePackets().size(), 8u);
  EXPECT_EQ(Chip().Acknowledged(), 8u);
}

}  // namespace
}  // namespace mgmt_test
