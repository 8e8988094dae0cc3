// The super-I/O chip through its ports: configuration mode, logical devices, the strapped block bases,
// and the mailbox SMI with its enables, acknowledge and status bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Machine/IoBus.h"
#include "Machine/SuperIo/SuperIoChip.h"

namespace {

constexpr std::uint16_t kIndex = 0x2E;
constexpr std::uint16_t kData = 0x2F;
constexpr std::uint16_t kMessage = 0x1234;
constexpr std::uint16_t kEvent = 0x0A40;

class SuperIoChipTest : public ::testing::Test {
 protected:
  std::uint8_t In(std::uint16_t port) { return static_cast<std::uint8_t>(bus_.Read(port, 1)); }
  void Out(std::uint16_t port, std::uint8_t value) { bus_.Write(port, 1, value); }
  std::uint8_t ConfigRead(std::uint8_t index) {
    Out(kIndex, index);
    return In(kData);
  }
  void ConfigWrite(std::uint8_t index, std::uint8_t value) {
    Out(kIndex, index);
    Out(kData, value);
  }
  // What the firmware's start-up programs: message routing on and unmasked, then the mailbox enable.
  void EnableSmi() {
    Out(kMessage + 10, static_cast<std::uint8_t>((In(kMessage + 10) | 0x08) & ~0x01));
    Out(kEvent + 21, In(kEvent + 21) | 0x40);
  }

  sim::IoBus bus_;
  int smis_ = 0;
  sim::SuperIoChip chip_{bus_,
                         {.messageBlockBase = kMessage, .eventBlockBase = kEvent, .deviceId = 0x5A, .register42 = 0xFF},
                         [this] { ++smis_; }};
};

TEST_F(SuperIoChipTest, ConfigurationModeGatesTheIndexAndDataPorts) {
  // Outside configuration mode both ports read all ones and writes go nowhere.
  EXPECT_EQ(In(kIndex), 0xFF);
  EXPECT_EQ(In(kData), 0xFF);
  Out(kIndex, 0x07);
  Out(kData, 0x0C);
  Out(kIndex, 0xAA);  // the exit key outside the mode is nothing either
  EXPECT_EQ(chip_.ConfigRegister(0, 0x07), 0x00);
  EXPECT_FALSE(chip_.InConfigMode());

  Out(kIndex, 0x55);
  EXPECT_TRUE(chip_.InConfigMode());
  Out(kIndex, 0x20);
  EXPECT_EQ(In(kIndex), 0x20);  // the index reads back
  EXPECT_EQ(In(kData), 0x5A);   // device id
  Out(kData, 0x00);
  EXPECT_EQ(In(kData), 0x5A);  // read-only
  Out(kIndex, 0x55);           // inside the mode the entry key is just an index
  EXPECT_TRUE(chip_.InConfigMode());
  EXPECT_EQ(In(kIndex), 0x55);

  Out(kIndex, 0xAA);
  EXPECT_FALSE(chip_.InConfigMode());
  EXPECT_EQ(In(kData), 0xFF);
}

TEST_F(SuperIoChipTest, LogicalDevicesKeepTheirOwnRegistersAndTheBasesAreStrapped) {
  Out(kIndex, 0x55);
  ConfigWrite(0x07, 0x03);
  ConfigWrite(0x42, 0x11);
  ConfigWrite(0x07, 0x0C);
  EXPECT_EQ(ConfigRead(0x42), 0xFF);  // the management device's own 0x42, at its power-on value
  ConfigWrite(0x42, ConfigRead(0x42) & 0x80);
  EXPECT_EQ(ConfigRead(0x42), 0x80);
  EXPECT_EQ(ConfigRead(0x66), 0x34);
  EXPECT_EQ(ConfigRead(0x67), 0x12);
  EXPECT_EQ(ConfigRead(0x72), 0x40);
  EXPECT_EQ(ConfigRead(0x73), 0x0A);
  ConfigWrite(0x66, 0x00);
  EXPECT_EQ(ConfigRead(0x66), 0x34);  // set by the board; the blocks stay where they are
  ConfigWrite(0x07, 0x03);
  EXPECT_EQ(ConfigRead(0x42), 0x11);
  ConfigWrite(0x07, 0x20);  // no such device
  EXPECT_EQ(ConfigRead(0x42), 0xFF);
  ConfigWrite(0x42, 0x00);
  EXPECT_EQ(ConfigRead(0x42), 0xFF);
  Out(kIndex, 0xAA);

  // The blocks answer at the strapped bases, without configuration mode.
  EXPECT_EQ(In(kMessage + 10), 0x01);
  EXPECT_EQ(In(kEvent + 17), 0x01);
  EXPECT_EQ(bus_.DeviceAt(kMessage + 15), &chip_);
  EXPECT_EQ(bus_.DeviceAt(kEvent + 31), &chip_);
  EXPECT_EQ(bus_.DeviceAt(kEvent + 32), nullptr);
}

TEST_F(SuperIoChipTest, SmiIsRaisedOnlyWhileAMessageWaitsAndEveryEnableIsSet) {
  chip_.SetMessageWaiting(true);
  EXPECT_EQ(In(kMessage + 8) & 0x08, 0x08);
  EXPECT_EQ(smis_, 0);  // masked at power-on

  Out(kEvent + 21, 0x40);
  EXPECT_EQ(smis_, 0);  // the message block still masks it
  Out(kMessage + 10, 0x08 | 0x01);
  EXPECT_EQ(smis_, 0);
  Out(kMessage + 10, 0x08);
  EXPECT_EQ(smis_, 1);  // the last enable raises the waiting message's SMI
  EXPECT_EQ(In(kEvent + 22) & 0x40, 0x40);

  Out(kMessage + 10, 0x08);
  chip_.SetMessageWaiting(true);
  EXPECT_EQ(smis_, 1);  // asserted once until acknowledged

  Out(kEvent + 16, 1);
  EXPECT_EQ(smis_, 2);  // still a message: asserted again
  chip_.SetMessageWaiting(false);
  Out(kEvent + 16, 1);
  EXPECT_EQ(smis_, 2);
  EXPECT_EQ(chip_.Acknowledged(), 2u);
  EXPECT_EQ(In(kMessage + 8) & 0x08, 0);

  Out(kEvent + 22, 0x40);  // write 1 to clear
  EXPECT_EQ(In(kEvent + 22), 0x00);
  Out(kMessage + 8, 0xFF);  // read-only
  EXPECT_EQ(In(kMessage + 8), 0x00);
}

TEST_F(SuperIoChipTest, StartStatusClearsByWritingOneAndAcknowledgeReadsZero) {
  EXPECT_EQ(In(kEvent + 17), 0x01);
  Out(kEvent + 17, 0x00);
  EXPECT_EQ(In(kEvent + 17), 0x01);
  Out(kEvent + 17, 0x01);
  EXPECT_EQ(In(kEvent + 17), 0x00);
  Out(kEvent + 16, 0x02);  // only bit 0 acknowledges
  EXPECT_EQ(chip_.Acknowledged(), 0u);
  EXPECT_EQ(In(kEvent + 16), 0x00);
}

TEST_F(SuperIoChipTest, WideAccessesSplitIntoBytesAndResetRestoresPowerOn) {
  bus_.Write(kIndex, 2, 0x0755);  // enter, then the data byte lands on 0x2F with no index chosen yet
  EXPECT_TRUE(chip_.InConfigMode());
  bus_.Write(kIndex, 2, 0x0C07);  // index 0x07, logical device 0x0C
  EXPECT_EQ(chip_.ConfigRegister(0, 0x07), 0x0C);
  EXPECT_EQ(bus_.Read(kIndex, 2), 0x0C07u);

  EnableSmi();
  chip_.SetMessageWaiting(true);
  ASSERT_EQ(smis_, 1);
  const auto saved = chip_.CaptureState();
  bus_.ResetDevices();
  EXPECT_FALSE(chip_.InConfigMode());
  EXPECT_FALSE(chip_.MessageWaiting());
  EXPECT_FALSE(chip_.SmiEnabled());
  EXPECT_EQ(chip_.ConfigRegister(0x0C, 0x42), 0xFF);

  chip_.RestoreState(saved);
  EXPECT_TRUE(chip_.InConfigMode());
  EXPECT_TRUE(chip_.SmiAsserted());
  Out(kEvent + 16, 1);
  EXPECT_EQ(smis_, 2);
}

TEST(SuperIoChipClaims, OverlappingBlocksAreRefused) {
  sim::IoBus bus;
  EXPECT_THROW(sim::SuperIoChip(bus, {.messageBlockBase = 0xA00, .eventBlockBase = 0xA08}, {}), std::invalid_argument);
  EXPECT_THROW(sim::SuperIoChip(bus, {.messageBlockBase = 0x28}, {}), std::invalid_argument);
  EXPECT_THROW(sim::SuperIoChip(bus, {.eventBlockBase = 0xFFF0}, {}), std::invalid_argument);
  {
    sim::SuperIoChip chip(bus, {}, {});
    EXPECT_THROW(sim::SuperIoChip(bus, {.messageBlockBase = 0xB00, .eventBlockBase = 0xB40}, {}),
                 std::invalid_argument);  // the configuration ports are taken
    EXPECT_EQ(bus.DeviceAt(0x2E), &chip);
  }
  EXPECT_EQ(bus.DeviceAt(0x2E), nullptr);
}

}  // namespace
