/*
 * Tests sim::IoBus on its own: routing reads and writes to claimed devices, masking to the access
 * width, unclaimed reads that float high, overlap rules for claims, release, per-device counters,
 * the bounded trace and the recording switch. Latch answers 0xA5A5A5 followed by the port's low
 * byte and keeps the last width and value written to each port, so the tests can see exactly what
 * reached the device.
 */
#include <gtest/gtest.h>

#include <map>

#include "Machine/IoBus.h"

namespace {

class Latch final : public sim::IoDevice {
 public:
  std::string_view Name() const override { return "latch"; }
  // Example: port 0x911 gives 0xA5A5A511, and at width 1 the bus passes on 0x11.
  std::uint32_t Read(std::uint16_t port, std::uint8_t) override { return 0xA5A5A500u | (port & 0xFF); }
  void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) override { writes[port] = {width, value}; }
  void Reset() override { writes.clear(); }
  std::map<std::uint16_t, std::pair<std::uint8_t, std::uint32_t>> writes;
};

TEST(IoBusTest, ClaimedPortsReachTheirDeviceOthersFloatHigh) {
  sim::IoBus bus;
  Latch latch;
  // Claims ports 0x910 and 0x911.
  bus.Claim(0x910, 2, latch);
  EXPECT_EQ(bus.Read(0x911, 1), 0x11u);  // masked to the width
  EXPECT_EQ(bus.Read(0x910, 2), 0xA510u);
  EXPECT_EQ(bus.Read(0x912, 1), 0xFFu);  // just past the claim
  // A read that starts outside the claim gets all ones and counts as unclaimed.
  EXPECT_EQ(bus.Read(0x90F, 4), 0xFFFFFFFFu);
  // The value is masked to width 1, so the latch receives 0x34.
  bus.Write(0x910, 1, 0x1234);
  EXPECT_EQ(latch.writes.at(0x910), std::make_pair(std::uint8_t{1}, 0x34u));
  bus.Write(0x80, 1, 1);                       // unclaimed: dropped
  EXPECT_EQ(bus.Read(0x910, 3), 0xFFFFFFFFu);  // no such width
  EXPECT_TRUE(latch.writes.size() == 1);

  EXPECT_EQ(bus.Counters().at("latch").reads, 2u);
  EXPECT_EQ(bus.Counters().at("latch").writes, 1u);
  // There are three unclaimed reads: 0x912, 0x90F, and the width-3 read at a claimed port. The
  // trace holds all seven accesses, and entry 4 is the write to 0x910.
  EXPECT_EQ(bus.Counters().at("unclaimed").reads, 3u);
  ASSERT_EQ(bus.Trace().size(), 7u);
  EXPECT_EQ(bus.Trace()[4].address, 0x910u);
  EXPECT_TRUE(bus.Trace()[4].write);
}

TEST(IoBusTest, OverlappingClaimsAreRefused) {
  sim::IoBus bus;
  Latch a;
  Latch b;
  bus.Claim(0x2E, 2, a);
  // All three claims are refused: 0x2F overlaps 0x2E–0x2F, 0x20 + 0x10 covers that range, and
  // 0xFFFF + 2 runs past the 16-bit port space. After Release(a), b can take the freed range while
  // keeping its claim at 0x30.
  EXPECT_THROW(bus.Claim(0x2F, 1, b), std::invalid_argument);
  EXPECT_THROW(bus.Claim(0x20, 0x10, b), std::invalid_argument);
  EXPECT_THROW(bus.Claim(0xFFFF, 2, b), std::invalid_argument);
  bus.Claim(0x30, 1, b);
  bus.Release(a);
  bus.Claim(0x2E, 2, b);
  EXPECT_EQ(bus.DeviceAt(0x2F), &b);
}

TEST(IoBusTest, TraceIsBoundedButCountingGoesOn) {
  sim::IoBus bus;
  bus.SetTraceLimit(3);
  for (int i = 0; i < 5; ++i) {
    bus.Read(0x60, 1);
  }
  // The trace stops at 3 entries and counts the 2 it dropped, while the counters still see all 5
  // reads.
  EXPECT_EQ(bus.Trace().size(), 3u);
  EXPECT_EQ(bus.TraceDropped(), 2u);
  EXPECT_EQ(bus.Counters().at("unclaimed").reads, 5u);
}

TEST(IoBusTest, ARemovedClaimIsForgottenAndRecordingOffLeavesOnlyTheDeviceAccess) {
  sim::IoBus bus;
  Latch latch;
  bus.Claim(0x910, 2, latch);
  EXPECT_EQ(bus.Read(0x910, 1), 0x10u);
  bus.Release(latch);
  EXPECT_EQ(bus.Read(0x910, 1), 0xFFu);  // the bus does not keep answering through the old claim
  EXPECT_EQ(bus.Counters().at("unclaimed").reads, 1u);

  bus.Claim(0x910, 2, latch);
  // With recording off, the device still receives every access, but neither the counters nor the
  // trace change.
  bus.SetRecording(false);
  EXPECT_EQ(bus.Read(0x911, 1), 0x11u);
  bus.Write(0x910, 1, 0x42);
  EXPECT_EQ(latch.writes.at(0x910).second, 0x42u);
  EXPECT_EQ(bus.Counters().at("latch").reads, 1u);  // from before
  EXPECT_EQ(bus.Counters().count("latch"), 1u);
  EXPECT_EQ(bus.Trace().size(), 2u);
}

}  // namespace
