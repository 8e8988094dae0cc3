// EcServiceSmm against the embedded controller model: the members' port transactions, the stream and
// pass-through transfers, the decode window after ready to boot, EC requests, the hook, the proxy, and
// what each injected fault turns into.
#include <algorithm>
#include <cstring>
#include <string>

#include "EcServiceFixture.h"

// Requests name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ec_test {
namespace {

using sim::EmbeddedController;

class EcServiceTest : public EcServiceFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    PowerOn();
    Start();
  }
};

TEST_F(EcServiceTest, CommandsCarryTheirBytesAndBringBackTheResultBlock) {
  Bytes seen;
  ec_->SetCommandHook(0x0E, [&](std::uint8_t, std::span<std::uint8_t, 32> offsets) {
    seen.assign(offsets.begin() + 2, offsets.end());
    offsets[0] = 0x00;
    offsets[1] = 0xA5;
  });
  ASSERT_EQ(InSmm([&] { return smm_->RunCommandWithBytes(smm_, 0x0E, 2, 1, 3); }), EFI_SUCCESS);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[1], 3);
  EXPECT_EQ(ec_->MailboxRegister(0), 0);  // the EC finished it
  const auto buffer = InSmm([&] {         // SMRAM is the SMM code's to read
    return std::vector<std::uint8_t>(smm_->CommandBuffer, smm_->CommandBuffer + 16);
  });
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(buffer[i], Offset(i)) << "result byte " << i;
  }
  EXPECT_EQ(buffer[1], 0xA5);

  // More than 30 argument bytes: 30 go.
  ASSERT_EQ(InSmm([&] {
              return smm_->RunCommandWithBytes(smm_, 0x0E, 40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                                               35, 36, 37, 38, 39, 40);
            }),
            EFI_SUCCESS);
  EXPECT_EQ(seen[29], 30);

  // RunCommandWithData: data to offsets 2.., result from offset 1; the board's "version" command.
  const std::uint8_t data[2] = {1, 3};
  std::uint8_t out[4] = {};
  ASSERT_EQ(InSmm([&] { return smm_->RunCommandWithData(smm_, 0x40, const_cast<UINT8*>(data), 2, out, 3); }),
            EFI_SUCCESS);
  EXPECT_EQ(out[0], 0x01);  // offset 1 of the result 00 01 01 0C
  EXPECT_EQ(out[2], 0x0C);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(InSmm([&] { return smm_->RunCommandWithData(smm_, 0x40, nullptr, 2, out, 3); }), EFI_INVALID_PARAMETER);
}

TEST_F(EcServiceTest, MailboxBytesAndBlocksStayWithinTheOffsets) {
  std::uint8_t value = 0;
  InSmm([&] { smm_->WriteMailboxByte(smm_, 5, 0x6C); });
  EXPECT_EQ(Offset(5), 0x6C);
  InSmm([&] { smm_->ReadMailboxByte(smm_, 5, &value); });
  EXPECT_EQ(value, 0x6C);
  // Offset 0 read is the first result byte; written, it is the command register (the board's 0x40).
  InSmm([&] { smm_->WriteMailboxByte(smm_, 0, 0x40); });
  Platform().Clock().Advance(1'000'000);
  InSmm([&] { smm_->ReadMailboxByte(smm_, 0, &value); });
  EXPECT_EQ(value, 0x00);
  EXPECT_EQ(Offset(3), 0x0C);
  // Offsets past the table are refused without a port access.
  const auto before = Platform().Io().Counters().at("ec mailbox");
  value = 0x77;
  InSmm([&] {
    smm_->ReadMailboxByte(smm_, 32, &value);
    smm_->WriteMailboxByte(smm_, 200, 1);
  });
  EXPECT_EQ(value, 0x77);
  EXPECT_EQ(Platform().Io().Counters().at("ec mailbox").writes, before.writes);

  struct Case {
    std::uint8_t offset;
    std::uint8_t length;
    EFI_STATUS status;
  };
  const Case cases[] = {{31, 1, EFI_SUCCESS},
                        {0, 32, EFI_SUCCESS},
                        {31, 2, EFI_INVALID_PARAMETER},
                        {32, 0, EFI_INVALID_PARAMETER},
                        {0, 33, EFI_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    std::uint8_t buffer[40] = {};
    EXPECT_EQ(InSmm([&] { return smm_->ReadMailboxBlock(smm_, c.offset, buffer, c.length); }), c.status)
        << int(c.offset) << "+" << int(c.length);
    EXPECT_EQ(InSmm([&] { return smm_->WriteMailboxBlock(smm_, c.offset, buffer, c.length); }), c.status);
  }
  std::uint8_t request[32] = {0x40};
  EXPECT_EQ(InSmm([&] { return smm_->SendCommandBlock(smm_, request, 31); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InSmm([&] { return smm_->SendCommandBlock(smm_, request, 0); }), EFI_SUCCESS);
}

// The values written to mailbox offset 3 during a stream, in order: the chunk lengths.
Bytes ChunkLengths(const sim::IoBus& bus, std::size_t from) {
  Bytes lengths;
  std::uint32_t index = 0;
  for (std::size_t i = from; i < bus.Trace().size(); ++i) {
    const sim::IoAccess& access = bus.Trace()[i];
    if (access.write && access.address == EmbeddedController::kMailboxIndexPort) {
      index = access.value;
    } else if (access.write && access.address == EmbeddedController::kMailboxDataPort && index == 0x13) {
      lengths.push_back(static_cast<std::uint8_t>(access.value));
    }
  }
  return lengths;
}

TEST_F(EcServiceTest, StreamsMoveEightByteChunks) {
  Bytes data(20);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  const std::size_t from = Platform().Io().Trace().size();
  ASSERT_EQ(InSmm([&] { return smm_->StreamWrite(smm_, 20, data.data()); }), EFI_SUCCESS);
  ASSERT_EQ(ec_->StreamsReceived().size(), 1u);
  EXPECT_EQ(ec_->StreamsReceived()[0], data);
  // 0 to start, chunks of 8, 8 and 4, then the empty closing chunk.
  EXPECT_EQ(ChunkLengths(Platform().Io(), from), (Bytes{0, 8, 8, 4, 0}));
  EXPECT_EQ(InSmm([&] { return smm_->CommandBuffer[1]; }), 20);  // the EC's count in the result block

  const std::string text = "Orvo EC 1.12 build 2013-02-28";
  Bytes out(64, 0);
  ASSERT_EQ(InSmm([&] { return smm_->StreamRead(smm_, 64, out.data()); }), EFI_SUCCESS);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(text.size())), text);
  EXPECT_EQ(out[text.size()], 0);

  // Room for 5: the first chunk is cut, the rest is taken and dropped, and the EC still finishes.
  Bytes small(8, 0xEE);
  EXPECT_EQ(InSmm([&] { return smm_->StreamRead(smm_, 5, small.data()); }), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(std::string(small.begin(), small.begin() + 5), text.substr(0, 5));
  EXPECT_EQ(small[5], 0xEE);
  EXPECT_EQ(ec_->MailboxRegister(0), 0);
}

TEST_F(EcServiceTest, PassThroughReachesTheBatteryBehindTheEc) {
  // Header: battery address 0x0B with the read bit, register, protocol (6 bytes, as the proxy carries).
  std::uint8_t header[6] = {0x17, 0x0D, 0};
  std::uint8_t out[8];
  std::uint8_t count = 3;
  std::uint8_t status = 0xEE;
  ASSERT_EQ(InSmm([&] { return smm_->PassThroughRead(header, out, &count, &status); }), EFI_SUCCESS);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(out[0], 0x5F);  // relative state of charge, 95 %
  EXPECT_EQ(out[1], 0x00);

  // Count 4 and an EC count of 4: the count byte is dropped, three bytes arrive, the fourth stays 0.
  header[1] = 0x20;
  count = 4;
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(InSmm([&] { return smm_->PassThroughRead(header, out, &count, &status); }), EFI_SUCCESS);
  EXPECT_EQ(std::string(out, out + 3), "Orv");
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4], 0xEE);
  EXPECT_EQ(count, 4);

  // Write a block (count byte first), then read it back.
  std::uint8_t writeHeader[6] = {0x16, 0x3C, 0};
  std::uint8_t data[3] = {2, 0xAA, 0xBB};
  count = 2;
  ASSERT_EQ(InSmm([&] { return smm_->PassThroughWrite(writeHeader, data, &count, &status); }), EFI_SUCCESS);
  EXPECT_EQ(status, 0);
  header[1] = 0x3C;
  count = 3;
  ASSERT_EQ(InSmm([&] { return smm_->PassThroughRead(header, out, &count, &status); }), EFI_SUCCESS);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xBB);

  // No device at 0x0C: the EC's SMBus status comes back with a device error.
  header[0] = 0x19;
  EXPECT_EQ(InSmm([&] { return smm_->PassThroughRead(header, out, &count, &status); }), EFI_DEVICE_ERROR);
  EXPECT_EQ(status, EmbeddedController::kSmbusNoAck);
  EXPECT_EQ(InSmm([&] { return smm_->PassThroughRead(nullptr, out, &count, &status); }), EFI_INVALID_PARAMETER);
}

// Every fault the board can switch on ends in a status, and a wait that gives up does so a second of
// virtual time after it began: a call takes that second per wait that timed out, and well under a
// millisecond besides; a wait polls the EC a few hundred times at most, however long it lasts.
TEST(EcServiceFaults, EachFaultEndsInAStatusNotAHang) {
  struct Case {
    const char* name;
    std::function<void(sim::EcFaults&)> fault;
    EFI_STATUS command;       // RunCommand
    EFI_STATUS passThrough;   // PassThroughRead
    std::uint8_t hookResult;  // EC byte 0x40 read through the hook
    int timeouts[3];          // waits that gave up in each of the three calls
  };
  const Case cases[] = {
      {"healthy", [](sim::EcFaults&) {}, EFI_SUCCESS, EFI_SUCCESS, 0x5F, {0, 0, 0}},
      {"mailbox hang", [](sim::EcFaults& f) { f.mailboxHang = true; }, EFI_TIMEOUT, EFI_ABORTED, 0x5F, {1, 1, 0}},
      {"pass-through error",
       [](sim::EcFaults& f) { f.passThroughError = 0x18; },
       EFI_SUCCESS,
       EFI_DEVICE_ERROR,
       0x5F,
       {0, 0, 0}},
      {"IBF stuck", [](sim::EcFaults& f) { f.ibfStuck = true; }, EFI_SUCCESS, EFI_SUCCESS, 0xFF, {0, 0, 1}},
      {"OBF never", [](sim::EcFaults& f) { f.obfNever = true; }, EFI_SUCCESS, EFI_SUCCESS, 0xFF, {0, 0, 1}},
  };
  constexpr std::uint64_t kTimeoutNs = 1'000'127'112;  // the driver's 3 580 000 PM-timer ticks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run : EcServiceFixture {
      using EcServiceFixture::Accesses;
      using EcServiceFixture::ec_;
      using EcServiceFixture::InSmm;
      using EcServiceFixture::Platform;
      using EcServiceFixture::PowerOn;
      using EcServiceFixture::smm_;
      using EcServiceFixture::Start;
    } run;
    run.PowerOn([&](sim::board::Board& board) { c.fault(board.ec->faults); });
    run.Start();
    int call = 0;
    const auto timed = [&](const auto& body) {
      const std::uint64_t start = run.Platform().Clock().Now();
      const std::uint64_t accesses = run.Accesses("ec");
      const auto result = body();
      const std::uint64_t took = run.Platform().Clock().Now() - start;
      const int timeouts = c.timeouts[call++];
      const std::uint64_t waits = static_cast<std::uint64_t>(timeouts) * kTimeoutNs;
      EXPECT_GE(took, waits) << "call " << call;
      EXPECT_LT(took, waits + 1'000'000) << "call " << call;
      EXPECT_LT(run.Accesses("ec") - accesses, 1'000u * static_cast<std::uint64_t>(1 + timeouts)) << "call " << call;
      return result;
    };
    EXPECT_EQ(timed([&] { return run.InSmm([&] { return run.smm_->RunCommand(run.smm_, 0x31, 0); }); }), c.command);
    std::uint8_t header[6] = {0x17, 0x0D, 0};
    std::uint8_t out[4] = {};
    std::uint8_t count = 3;
    std::uint8_t status = 0;
    EXPECT_EQ(timed([&] { return run.InSmm([&] { return run.smm_->PassThroughRead(header, out, &count, &status); }); }),
              c.passThrough);
    if (c.passThrough == EFI_DEVICE_ERROR) {
      EXPECT_EQ(status, 0x18);
    }
    std::array<std::uint8_t, 3> request{EC_HOOK_READ, 0x40, 0};
    ASSERT_TRUE(timed([&] { return sim::EcHookRegistry::Current()->Run(EC_HOOK_ACPI_EC, request); }));
    EXPECT_EQ(request[0], c.hookResult);
  }
}

TEST_F(EcServiceTest, AClosedDecodeWindowIsAnErrorNotAHang) {
  Lpc().WriteConfig(0x84, 4, 0x00000921);  // ports 0x920..0x923 only
  std::uint8_t header[6] = {0x17, 0x0D, 0};
  std::uint8_t out[4] = {};
  std::uint8_t count = 3;
  std::uint8_t status = 0;
  EXPECT_EQ(InSmm([&] { return smm_->RunCommand(smm_, 0x31, 0); }), EFI_TIMEOUT);
  EXPECT_EQ(InSmm([&] { return smm_->PassThroughRead(header, out, &count, &status); }), EFI_ABORTED);
  std::uint8_t data[2] = {0, 0};
  count = 1;
  // All ones from the floating bus: an EC status, and a command that never ends.
  EXPECT_EQ(InSmm([&] { return smm_->PassThroughWrite(header, data, &count, &status); }), EFI_TIMEOUT);
  EXPECT_EQ(status, 0xFF);
  // A stream read finds a chunk ready at every look; it is followed no further than a stream can be long.
  EXPECT_EQ(InSmm([&] { return smm_->StreamRead(smm_, 4, out); }), EFI_TIMEOUT);
  EXPECT_EQ(InSmm([&] { return smm_->StreamWrite(smm_, 2, data); }), EFI_TIMEOUT);
}

TEST_F(EcServiceTest, DecodeWindowMovesAroundMembersOnlyAfterReadyToBootWithoutFactoryFlags) {
  // Before ready to boot nothing touches the LPC bridge.
  std::uint8_t value = 0;
  auto pci = PciAccesses();
  InSmm([&] { smm_->ReadMailboxByte(smm_, 1, &value); });
  EXPECT_EQ(PciAccesses(), pci);

  // The default board has factory flag 12 set: the window stays where it is after ready to boot.
  ReadyToBoot();
  pci = PciAccesses();
  InSmm([&] { smm_->ReadMailboxByte(smm_, 1, &value); });
  EXPECT_EQ(PciAccesses(), pci);

  // Without flags 12 and 13 every member opens the window and closes it again.
  auto* factory = static_cast<FACTORY_STATE_PROTOCOL*>(
      Platform().SmmDatabase().LocateProtocol(gFactoryStateSmmProtocolGuid).value_or(nullptr));
  ASSERT_EQ(InSmm([&] { return factory->ClearFlags(12u, 13u, 0u); }), EFI_SUCCESS);
  ReadyToBoot();
  struct Case {
    std::uint32_t before;
    std::uint32_t during;  // as the member found it while the mailbox was in use
    std::uint32_t after;
  };
  const Case cases[] = {
      {0x001C0901, 0x001C0901, 0x00000921},  // the board's mailbox window: closed to 0x920 afterwards
      {0x00000921, 0x001C0901, 0x00000921},  // 0x920/0 opens to 0x900 with mask 0x1C0000
      {0x00200921, 0x00400901, 0x00200921}, {0x00E00921, 0x00FC0901, 0x00DC0921},  // the mask field ends at bit 23
      {0x00000941, 0x00000941, 0x00000941},  // someone else's window is left alone
  };
  for (const Case& c : cases) {
    Lpc().WriteConfig(0x84, 4, c.before);
    std::uint32_t during = 0;
    ec_->SetCommandHook(0x0E, [&](std::uint8_t, std::span<std::uint8_t, 32>) { during = Lpc().ReadConfig(0x84, 4); });
    InSmm([&] { return smm_->RunCommand(smm_, 0x0E, 0); });
    EXPECT_EQ(Lpc().ReadConfig(0x84, 4), c.after) << std::hex << c.before;
    if (c.during == 0x001C0901 || c.during == 0x00FC0901) {
      EXPECT_EQ(during, c.during) << std::hex << c.before;
    }
  }
  // EC requests never move it.
  Lpc().WriteConfig(0x84, 4, 0x001C0901);
  sim::EcRequestSender::Request request{.function = EcRequestReadBlock, .outLength = 4};
  EXPECT_EQ(sim::EcRequestSender(Platform()).Send(request).status, EFI_SUCCESS);
  EXPECT_EQ(Lpc().ReadConfig(0x84, 4), 0x001C0901u);
}

TEST_F(EcServiceTest, EcRequestsRunTheirFunctionAndRefuseWhatFallsOutsideABuffer) {
  sim::EcRequestSender& sender = Platform().Get<sim::EcRequestSender>();
  using Request = sim::EcRequestSender::Request;

  Request write{.function = EcRequestWriteBlock, .offset = 28, .data = {1, 2, 3, 4}};
  EXPECT_EQ(sender.Send(write).status, EFI_SUCCESS);
  Request read{.function = EcRequestReadBlock, .offset = 28, .outLength = 4};
  auto reply = sender.Send(read);
  EXPECT_EQ(reply.status, EFI_SUCCESS);
  EXPECT_EQ(reply.out, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(reply.handlers, 1u);

  // Function 2: the length is cut to 30 and written back, the whole command buffer comes back.
  Request run{.function = EcRequestRunCommand, .command = 0x40, .dataLength = 50};
  run.block[2] = 9;
  reply = sender.Send(run);
  EXPECT_EQ(reply.status, EFI_SUCCESS);
  EXPECT_EQ(reply.dataLength, 30);
  EXPECT_EQ(reply.block[3], 0x0C);  // the version command's result at offset 3
  EXPECT_EQ(reply.block[31], Offset(31));

  struct Case {
    const char* what;
    Request request;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"byte read", {.function = EcRequestReadByte, .offset = 3, .outLength = 1}, EFI_SUCCESS},
      {"byte read past the table",
       {.function = EcRequestReadByte, .offset = 32, .outLength = 1},
       EFI_INVALID_PARAMETER},
      {"byte read without Out", {.function = EcRequestReadByte, .offset = 3}, EFI_INVALID_PARAMETER},
      {"byte write without Data", {.function = EcRequestWriteByte, .offset = 3}, EFI_INVALID_PARAMETER},
      {"byte write", {.function = EcRequestWriteByte, .offset = 3, .data = {5}}, EFI_SUCCESS},
      {"command without Block", {.function = EcRequestRunCommand, .withBlock = false}, EFI_INVALID_PARAMETER},
      {"command data", {.function = EcRequestCommandData, .command = 0x40, .data = {1}, .outLength = 4}, EFI_SUCCESS},
      {"command data, no Out",
       {.function = EcRequestCommandData, .command = 0x40, .dataLength = 0, .outLength = 0},
       EFI_SUCCESS},
      {"block read past the mailbox",
       {.function = EcRequestReadBlock, .offset = 30, .outLength = 3},
       EFI_INVALID_PARAMETER},
      {"block write past the mailbox",
       {.function = EcRequestWriteBlock, .offset = 2, .data = Bytes(31, 1)},
       EFI_INVALID_PARAMETER},
      {"send command", {.function = EcRequestSendCommand, .block = {0x40}}, EFI_SUCCESS},
      {"send command, 31 bytes", {.function = EcRequestSendCommand, .dataLength = 31}, EFI_INVALID_PARAMETER},
      {"send command without Block", {.function = EcRequestSendCommand, .withBlock = false}, EFI_INVALID_PARAMETER},
      {"stream write", {.function = EcRequestStreamWrite, .data = {7, 7, 7}}, EFI_SUCCESS},
      {"stream write without Block",
       {.function = EcRequestStreamWrite, .withBlock = false, .data = {7}},
       EFI_INVALID_PARAMETER},
      {"stream read", {.function = EcRequestStreamRead, .outLength = 64}, EFI_SUCCESS},
      {"stream read, no room", {.function = EcRequestStreamRead, .outLength = 0}, EFI_BAD_BUFFER_SIZE},
      {"function 9", {.function = 9}, EFI_UNSUPPORTED},
      {"function 0xFFFFFFFF", {.function = 0xFFFFFFFF}, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sender.Send(c.request).status, c.status) << c.what;
  }
  EXPECT_EQ(ec_->StreamsReceived().back(), (Bytes{7, 7, 7}));
}

TEST_F(EcServiceTest, TheHookReadsAndWritesEcBytes) {
  auto& hooks = *sim::EcHookRegistry::Current();
  std::array<std::uint8_t, 3> request{EC_HOOK_READ, 0x45, 0};
  ASSERT_TRUE(hooks.Run(EC_HOOK_ACPI_EC, request));
  EXPECT_EQ(request[0], ec_->Space()[0x45]);
  request = {EC_HOOK_WRITE, 0x52, 0x3C};
  ASSERT_TRUE(hooks.Run(EC_HOOK_ACPI_EC, request));
  EXPECT_EQ(ec_->Space()[0x52], 0x3C);
  request = {0x84, 0x52, 0};  // not a hook command: left alone
  ASSERT_TRUE(hooks.Run(EC_HOOK_ACPI_EC, request));
  EXPECT_EQ(request[0], 0x84);
  EXPECT_EQ(hooks.Hooks().size(), 1u);
}

TEST_F(EcServiceTest, BootTimeCopyUsesThePortsDirectlyAndNoProxyWithoutFlag13) {
  std::uint8_t value = 0;
  boot_->WriteMailboxByte(boot_, 9, 0x42);
  boot_->ReadMailboxByte(boot_, 9, &value);
  EXPECT_EQ(value, 0x42);
  EXPECT_EQ(boot_->RunCommand(boot_, 0x40, 0), EFI_SUCCESS);
  EXPECT_EQ(boot_->CommandBuffer[3], 0x0C);
  EXPECT_NE(boot_->CommandBuffer, InSmm([&] { return smm_->CommandBuffer; }));  // each copy has its own
  EXPECT_FALSE(Platform().BootDatabase().LocateProtocol(gEcServiceProxyProtocolGuid));
}

class EcProxyTest : public EcServiceFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    PowerOn();
    Start(/*flag13=*/true);
    proxy_ = static_cast<EC_SERVICE_PROTOCOL*>(
        Platform().BootDatabase().LocateProtocol(gEcServiceProxyProtocolGuid).value_or(nullptr));
  }
  EC_SERVICE_PROTOCOL* proxy_ = nullptr;
};

TEST_F(EcProxyTest, BootTimeCallersReachTheSmmServiceWithinTheDescribedBuffers) {
  ASSERT_NE(proxy_, nullptr);
  std::uint8_t value = 0;
  proxy_->WriteMailboxByte(proxy_, 7, 0x99);
  proxy_->ReadMailboxByte(proxy_, 7, &value);
  EXPECT_EQ(value, 0x99);
  std::uint8_t block[4] = {};
  EXPECT_EQ(proxy_->ReadMailboxBlock(proxy_, 6, block, 2), EFI_SUCCESS);
  EXPECT_EQ(block[1], 0x99);

  // Only This, Command and Count travel: the argument bytes never reach SMM.
  Bytes seen;
  ec_->SetCommandHook(0x0E, [&](std::uint8_t, std::span<std::uint8_t, 32> offsets) {
    seen.assign(offsets.begin() + 2, offsets.begin() + 4);
  });
  InSmm([&] {
    smm_->CommandBuffer[2] = 0x11;
    smm_->CommandBuffer[3] = 0x22;
  });
  EXPECT_EQ(proxy_->RunCommandWithBytes(proxy_, 0x0E, 2, 1, 3), EFI_SUCCESS);
  EXPECT_EQ(seen, (Bytes{0x11, 0x22}));

  // One-byte buffers: a count that would reach past them is refused.
  std::uint8_t header[6] = {0x17, 0x0D, 0};
  std::uint8_t out = 0;
  std::uint8_t count = 3;
  std::uint8_t status = 0;
  EXPECT_EQ(proxy_->PassThroughRead(header, &out, &count, &status), EFI_BAD_BUFFER_SIZE);
  count = 1;
  EXPECT_EQ(proxy_->PassThroughRead(header, &out, &count, &status), EFI_SUCCESS);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 1);  // the block's count byte alone
  count = 1;
  EXPECT_EQ(proxy_->PassThroughWrite(header, &out, &count, &status), EFI_BAD_BUFFER_SIZE);
  std::uint8_t request = 0x40;
  EXPECT_EQ(proxy_->SendCommandBlock(proxy_, &request, 2), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(proxy_->SendCommandBlock(proxy_, &request, 0), EFI_SUCCESS);
  EXPECT_EQ(Offset(3), 0x0C);
}

}  // namespace
}  // namespace ec_test
