/*
 * Tests the embedded controller model on a bare IoBus, with the fixture supplying its clock, the
 * mailbox decode answer and the kept-space writer. The ACPI handshake tests send a byte only once
 * IBF is clear and read the data port only once OBF is set; status polls are what move the
 * fixture's `now`, so waiting is measured in simulated time. The mailbox tests write an index and
 * then a data byte, and they advance `now` by hand so that timed commands finish. The last test
 * checks the LPC bridge's generic decode registers apart from the EC.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "Machine/EmbeddedController/EmbeddedController.h"
#include "Machine/IoBus.h"
#include "Machine/Pci/LpcBridge.h"

namespace {

using sim::EmbeddedController;

constexpr std::uint16_t kSc = EmbeddedController::kStatusCommandPort;
constexpr std::uint16_t kData = EmbeddedController::kDataPort;
constexpr std::uint16_t kIndex = EmbeddedController::kMailboxIndexPort;
constexpr std::uint16_t kMbData = EmbeddedController::kMailboxDataPort;

class EcFixture : public ::testing::Test {
 protected:
  // emplace replaces any earlier EC. The clock callbacks read and advance `now`, the decode
  // callback answers `decoded` for every port, and each kept-space write is only counted.
  void Build(sim::EmbeddedControllerConfig config = {}) {
    ec.emplace(std::move(config));
    ec->Attach(bus);
    ec->SetClock([this] { return now; }, [this](std::uint64_t ns) { now += ns; });
    ec->SetMailboxDecode([this](std::uint16_t) { return decoded; });
    ec->SetSpaceWriter([this](const auto&) { ++spaceWrites; });
  }
  void SetUp() override {
    sim::EmbeddedControllerConfig config;
    // The tests rely on this setup: byte 0x45 holds 0x5A, and mailbox command 0x31 returns {0x00,
    // 0x02, 0x07} 200 µs after it starts.
    config.space[0x45] = 0x5A;
    config.commands.push_back({.code = 0x31, .name = "status", .result = {0x00, 0x02, 0x07}, .delayUs = 200});
    Build(std::move(config));
  }

  std::uint8_t Status() { return static_cast<std::uint8_t>(bus.Read(kSc, 1)); }
  // Polls EC_SC until the mask matches; the number of polls, or nullopt when it never did.
  std::optional<int> WaitFor(std::uint8_t mask, std::uint8_t want, int limit = 1000) {
    // Counting starts at 1, so a match on the first read reports 1 poll, and a miss after `limit`
    // polls gives nullopt.
    for (int polls = 1; polls <= limit; ++polls) {
      if ((Status() & mask) == want) {
        return polls;
      }
    }
    return std::nullopt;
  }
  void Send(std::uint16_t port, std::uint8_t value) {
    ASSERT_TRUE(WaitFor(EmbeddedController::kIbf, 0));
    bus.Write(port, 1, value);
  }
  std::uint8_t Receive() {
    EXPECT_TRUE(WaitFor(EmbeddedController::kObf, EmbeddedController::kObf));
    return static_cast<std::uint8_t>(bus.Read(kData, 1));
  }
  // Each access writes the index port first and then uses the data port, so both go through the
  // mailbox decode.
  std::uint8_t Mailbox(std::uint8_t index) {
    bus.Write(kIndex, 1, index);
    return static_cast<std::uint8_t>(bus.Read(kMbData, 1));
  }
  void SetMailbox(std::uint8_t index, std::uint8_t value) {
    bus.Write(kIndex, 1, index);
    bus.Write(kMbData, 1, value);
  }

  sim::IoBus bus;
  std::optional<EmbeddedController> ec;
  std::uint64_t now = 0;
  bool decoded = true;
  int spaceWrites = 0;
};

TEST_F(EcFixture, ReadAndWriteFollowTheAcpiHandshake) {
  const std::uint64_t sent = now;
  bus.Write(kSc, 1, EmbeddedController::kRdEc);
  // The command sits in the input buffer (CMD set) until the EC takes it, which takes time.
  EXPECT_EQ(Status() & (EmbeddedController::kIbf | EmbeddedController::kCmd),
            EmbeddedController::kIbf | EmbeddedController::kCmd);
  ASSERT_TRUE(WaitFor(EmbeddedController::kIbf, 0));
  // Only status polls ran between the command and this point, so those polls must have moved `now`
  // by at least kInputNs before the EC took the command.
  EXPECT_GE(now - sent, EmbeddedController::kInputNs);
  bus.Write(kData, 1, 0x45);
  // CMD marks the last input byte as a command; the address byte written to the data port clears
  // it.
  EXPECT_EQ(Status() & EmbeddedController::kCmd, 0);
  const auto polls = WaitFor(EmbeddedController::kObf, EmbeddedController::kObf);
  ASSERT_TRUE(polls);
  EXPECT_GT(*polls, 1);  // OBF comes later than IBF clears
  EXPECT_EQ(bus.Read(kData, 1), 0x5Au);
  EXPECT_EQ(Status() & EmbeddedController::kObf, 0);  // reading the data empties the output buffer

  Send(kSc, EmbeddedController::kWrEc);
  Send(kData, 0x46);
  Send(kData, 0xC3);
  ASSERT_TRUE(WaitFor(EmbeddedController::kIbf, 0));
  EXPECT_EQ(ec->Space()[0x46], 0xC3);
  // A single WR_EC leads to exactly one kept-space write.
  EXPECT_EQ(spaceWrites, 1);
  Send(kSc, EmbeddedController::kRdEc);
  Send(kData, 0x46);
  EXPECT_EQ(Receive(), 0xC3);
  // The transaction log records each finished command in order, as text.
  ASSERT_GE(ec->Transactions().size(), 3u);
  EXPECT_EQ(ec->Transactions()[0].text, "RD_EC 0x45 -> 0x5A");
  EXPECT_EQ(ec->Transactions()[1].text, "WR_EC 0x46 <- 0xC3");
}

TEST_F(EcFixture, BurstQueryAndStrayBytes) {
  Send(kSc, EmbeddedController::kBeEc);
  // BE_EC answers with kBurstAck through the output buffer and sets BURST until BD_EC.
  EXPECT_EQ(Receive(), EmbeddedController::kBurstAck);
  EXPECT_NE(Status() & EmbeddedController::kBurst, 0);
  // In burst mode the EC answers in fewer polls.
  Send(kSc, EmbeddedController::kRdEc);
  const std::uint64_t start = now;
  Send(kData, 0x45);
  EXPECT_EQ(Receive(), 0x5A);
  // In burst mode the read takes less time than the normal input and output delays added together.
  EXPECT_LT(now - start, EmbeddedController::kInputNs + EmbeddedController::kOutputNs);
  Send(kSc, EmbeddedController::kBdEc);
  ASSERT_TRUE(WaitFor(EmbeddedController::kIbf, 0));
  EXPECT_EQ(Status() & EmbeddedController::kBurst, 0);

  // A query queued with sci sets SCI_EVT, and one queued without it sets SMI_EVT. QR_EC returns
  // them first in, first out, clears each one's flag as it goes, and returns 0x00 once the queue
  // is empty.
  ec->QueueQuery(0x21);
  ec->QueueQuery(0x30, /*sci=*/false);
  EXPECT_EQ(Status() & (EmbeddedController::kSciEvt | EmbeddedController::kSmiEvt),
            EmbeddedController::kSciEvt | EmbeddedController::kSmiEvt);
  Send(kSc, EmbeddedController::kQrEc);
  EXPECT_EQ(Receive(), 0x21);
  EXPECT_EQ(Status() & (EmbeddedController::kSciEvt | EmbeddedController::kSmiEvt), EmbeddedController::kSmiEvt);
  Send(kSc, EmbeddedController::kQrEc);
  EXPECT_EQ(Receive(), 0x30);
  Send(kSc, EmbeddedController::kQrEc);
  EXPECT_EQ(Receive(), 0x00);

  // A data byte outside a command, and a command that cuts a write short, change nothing.
  Send(kData, 0x99);
  Send(kSc, EmbeddedController::kWrEc);
  Send(kData, 0x45);
  Send(kSc, EmbeddedController::kRdEc);
  Send(kData, 0x45);
  EXPECT_EQ(Receive(), 0x5A);
  // The stray byte was dropped, and RD_EC cut the WR_EC short before its value byte, so nothing
  // reached the space.
  EXPECT_EQ(spaceWrites, 0);
}

TEST_F(EcFixture, FaultsStopTheHandshakes) {
  // With ibfStuck set, IBF never clears, so WaitFor gives up after 1000 polls.
  ec->Faults().ibfStuck = true;
  bus.Write(kSc, 1, EmbeddedController::kRdEc);
  EXPECT_FALSE(WaitFor(EmbeddedController::kIbf, 0));

  ec->Faults() = {};
  // Reset drops the command left pending by the stuck fault before the next fault is tried.
  ec->Reset();
  ec->Faults().obfNever = true;
  Send(kSc, EmbeddedController::kRdEc);
  Send(kData, 0x45);
  EXPECT_FALSE(WaitFor(EmbeddedController::kObf, EmbeddedController::kObf));

  ec->Faults() = {};
  ec->Faults().mailboxHang = true;
  SetMailbox(0x00, 0x31);
  // With mailboxHang set, command 0x31 is still shown as running even after a simulated second.
  now += 1'000'000'000;
  EXPECT_EQ(Mailbox(0x00), 0x31);
}

TEST_F(EcFixture, MailboxCommandsCompleteAfterTheirDelay) {
  // While a command runs, register 0x00 reads back its code. When it finishes, 0x00 reads 0, and
  // the result {0x00, 0x02, 0x07} appears at 0x10–0x12.
  SetMailbox(0x12, 0x07);  // first data byte
  SetMailbox(0x00, 0x31);
  EXPECT_EQ(Mailbox(0x00), 0x31);  // still running
  // 200,000 ns is exactly the command's delayUs of 200.
  now += 200'000;
  EXPECT_EQ(Mailbox(0x00), 0x00);
  EXPECT_EQ(Mailbox(0x10), 0x00);
  EXPECT_EQ(Mailbox(0x11), 0x02);
  EXPECT_EQ(Mailbox(0x12), 0x07);

  int hookCalls = 0;
  // The hook sees the mailbox bytes from 0x10 onward as 32 entries. Entries [2] and [3] come from
  // 0x12 = 2 and 0x13 = 1, so 0x10 becomes 3.
  ec->SetCommandHook(0x0E, [&](std::uint8_t, std::span<std::uint8_t, 32> offsets) {
    ++hookCalls;
    offsets[0] = static_cast<std::uint8_t>(offsets[2] + offsets[3]);
  });
  SetMailbox(0x12, 2);
  SetMailbox(0x13, 1);
  SetMailbox(0x00, 0x0E);
  now += 100'000;
  EXPECT_EQ(Mailbox(0x00), 0x00);
  EXPECT_EQ(Mailbox(0x10), 3);
  EXPECT_EQ(hookCalls, 1);

  SetMailbox(0x00, 0x5C);  // nobody knows it
  now += 100'000;
  EXPECT_EQ(Mailbox(0x00), 0x00);
  // An unknown code still completes, and kUnknownCommandResult is left in 0x10.
  EXPECT_EQ(Mailbox(0x10), EmbeddedController::kUnknownCommandResult);
}

TEST_F(EcFixture, MailboxAnswersOnlyWhileDecoded) {
  SetMailbox(0x20, 0x11);
  // While the mailbox is not decoded, reads float to 0xFF and writes are dropped, so 0x20 keeps
  // 0x11 and command 0x31 never starts.
  decoded = false;
  EXPECT_EQ(bus.Read(kMbData, 1), 0xFFu);
  EXPECT_EQ(bus.Read(kIndex, 1), 0xFFu);
  SetMailbox(0x20, 0x22);
  SetMailbox(0x00, 0x31);  // no command starts
  EXPECT_EQ(bus.Trace().back().device, "ec mailbox (not decoded)");
  decoded = true;
  EXPECT_EQ(Mailbox(0x20), 0x11);
  now += 1'000'000;
  EXPECT_EQ(Mailbox(0x00), 0x00);
  EXPECT_EQ(Mailbox(0x10), 0x00);
  // The ACPI ports do not go through the LPC generic ranges.
  decoded = false;
  // The status port answers even when the decode callback says no.
  EXPECT_NE(bus.Read(kSc, 1), 0xFFu);
}

TEST_F(EcFixture, SnapshotRestoresSpaceMailboxAndFaults) {
  const std::any saved = ec->CaptureState();
  Send(kSc, EmbeddedController::kWrEc);
  Send(kData, 0x10);
  Send(kData, 0x77);
  ASSERT_TRUE(WaitFor(EmbeddedController::kIbf, 0));
  SetMailbox(0x25, 9);
  ec->Faults().obfNever = true;
  const int writesBefore = spaceWrites;
  // Restoring also writes the kept space once, so the stored copy matches the restored bytes.
  ec->RestoreState(saved);
  EXPECT_EQ(ec->Space()[0x10], 0);
  EXPECT_EQ(ec->MailboxRegister(0x25), 0);
  EXPECT_FALSE(ec->Faults().obfNever);
  EXPECT_EQ(spaceWrites, writesBefore + 1);  // the kept space follows the restore
}

TEST(LpcBridgeTest, GenericDecodeRanges) {
  struct Case {
    std::uint32_t value;
    std::uint16_t port;
    bool covered;
  };
  // The low bit enables a range; 0x001C0900 covers nothing. 0x001C0901 spans 0x910–0x91F,
  // 0x00000921 spans only 0x920–0x923, and 0x00FC0901 reaches 0x9FF but not 0xA00.
  const Case cases[] = {
      {0x001C0901, 0x910, true},  {0x001C0901, 0x911, true},  {0x001C0901, 0x91F, true},
      {0x001C0901, 0x920, false}, {0x001C0900, 0x910, false},  // disabled
      {0x00000921, 0x923, true},  {0x00000921, 0x910, false}, {0x00000921, 0x924, false},
      {0x00FC0901, 0x9FF, true},  {0x00FC0901, 0xA00, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::GenericDecodeCovers(c.value, c.port), c.covered)
        << std::hex << "value 0x" << c.value << " port 0x" << c.port;
  }

  sim::PciFunctionSpec spec;
  spec.location = sim::LpcBridge::kLocation;
  spec.config.resize(0x100);
  // Bytes 0x84–0x85 form 0x0921, so the first range starts out at 0x920–0x923 and 0x910 is not
  // decoded.
  spec.config[0x84] = 0x21;
  spec.config[0x85] = 0x09;
  sim::LpcBridge lpc(spec);
  EXPECT_FALSE(lpc.Decodes(0x910));
  EXPECT_TRUE(lpc.Decodes(0x920));
  lpc.WriteConfig(0x8C, 4, 0xFFFFFFFF);
  // Writing all ones reads back only the writable bits, so reserved bits cannot turn on.
  EXPECT_EQ(lpc.ReadConfig(0x8C, 4), sim::LpcBridge::kDecodeWritable);  // reserved bits stay 0
  lpc.WriteConfig(0x8C, 4, 0x001C0901);
  EXPECT_TRUE(lpc.Decodes(0x910));
}

}  // namespace
