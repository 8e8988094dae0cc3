// ThresholdSettingsSmm.so on the simulated notebook: requests raised by software SMI through the request
// dispatcher, answered from and into the real setting store.
#include "ThresholdFixture.h"

namespace threshold_test {
namespace {

using sim::RequestOutcome;

TEST_F(ThresholdTest, SetUpRegistersBothHandlersFromTheSmramCopy) {
  Boot();
  const auto& registrations = dispatcher_->Registrations();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].requestClass, 8u);
  EXPECT_EQ(registrations[0].selectFirst, 18u);
  EXPECT_EQ(registrations[1].selectFirst, 19u);
  EXPECT_EQ(registrations[0].image, "ThresholdSettingsSmm");
  EXPECT_TRUE(smm_->IsSmramCode(reinterpret_cast<const void*>(registrations[0].handler)));
  // The refresh at set-up: condition present and set, so unit 1 keeps every mode and state 1.
  EXPECT_EQ(Byte(1819), 1);
  EXPECT_EQ(Get(2, 1).out[1], 0x5Fu);
}

TEST_F(ThresholdTest, ModeFiveSetClampsToTheLimits) {
  Boot();
  const struct {
    std::uint8_t low, high, storedLow, storedHigh;
  } cases[] = {
      {40, 45, 50, 55},   // Low raised to LowMin, High pushed to keep the gap
      {98, 99, 95, 100},  // Low capped at HighMax - MinGap, High raised to HighMax by the gap
      {60, 90, 60, 90},   // within the limits: unchanged
      {0, 255, 50, 100},
  };
  for (const auto& c : cases) {
    const Reply reply = Set(0, 1, ModeIn(5, c.low, c.high));
    EXPECT_EQ(reply.out[0], 0u) << int(c.low);
    EXPECT_EQ(reply.out[2], std::uint32_t{c.storedHigh} << 8 | c.storedLow) << int(c.low);
    EXPECT_EQ(Byte(1808), 5);
    EXPECT_EQ(Byte(1809), c.storedLow);
    EXPECT_EQ(Byte(1810), c.storedHigh);
    const Reply get = Get(0, 1);
    EXPECT_EQ(get.out[0], 0u);
    EXPECT_EQ(get.out[1], 5u << 24 | std::uint32_t{c.storedHigh} << 16 | std::uint32_t{c.storedLow} << 8 | 5u);
  }
  // Another mode writes the mode only, reports the given pair, and reads back with zero thresholds.
  const Reply reply = Set(0, 1, ModeIn(3, 1, 2));
  EXPECT_EQ(reply.out[0], 0u);
  EXPECT_EQ(reply.out[2], 0x0201u);
  EXPECT_EQ(Byte(1809), 50);  // left from the last case
  EXPECT_EQ(Get(0, 1).out[1], 5u << 24 | 3u);
}

TEST_F(ThresholdTest, RefusedModeSetsChangeNothing) {
  auto limits = DefaultLimits();
  // Unit 3 has bits for modes 0 to 8 (modes above 6 never reach a unit); unit 4 has no setting ids.
  limits.units.push_back({.capabilityMask = 0x800000FF});
  limits.units.push_back({.capabilityMask = 0xFF});
  Boot(limits);
  const struct {
    const char* name;
    std::uint8_t unit;
    std::uint8_t mode;
  } cases[] = {
      {"mode 6", 3, 6},
      {"mode 5 not allowed for unit 2", 2, 5},
      {"mode 8", 3, 8},
      {"mode 200 (no bit)", 3, 200},
      {"mode 0 without bit 31", 1, 0},
      {"unit 0", 0, 1},
      {"unit 4 beyond the id table", 4, 1},
      {"unit 5 beyond Count", 5, 1},
  };
  const auto before = AllSettings();
  for (const auto& c : cases) {
    const Reply reply = Set(0, c.unit, ModeIn(c.mode, 60, 90));
    EXPECT_EQ(reply.outcome, RequestOutcome::Dispatched) << c.name;
    EXPECT_EQ(reply.out[0], kFailed) << c.name;
    EXPECT_EQ(reply.out[2], 0u) << c.name;
  }
  EXPECT_EQ(AllSettings().size(), before.size());
  EXPECT_EQ(Byte(1808), std::nullopt);
  EXPECT_EQ(Byte(1811), std::nullopt);
  EXPECT_EQ(Byte(1814), std::nullopt);

  EXPECT_EQ(Set(0, 3, ModeIn(0)).out[0], 0u);  // mode 0 by bit 31
  EXPECT_EQ(Byte(1814), 0);
}

TEST_F(ThresholdTest, AllUnitsNeedTheModeEverywhereAndCarryTheClamping) {
  auto limits = DefaultLimits();
  limits.units = {{.capabilityMask = 0x5F}, {.capabilityMask = 0x01}};
  Boot(limits);
  EXPECT_EQ(Set(0, 0xFF, ModeIn(1)).out[0], 0u);
  EXPECT_EQ(Byte(1808), 1);
  EXPECT_EQ(Byte(1811), 1);

  EXPECT_EQ(Set(0, 0xFF, ModeIn(2)).out[0], kFailed);  // unit 2 does not allow mode 2
  EXPECT_EQ(Byte(1808), 1);
  EXPECT_EQ(Byte(1811), 1);
}

TEST_F(ThresholdTest, AllUnitsModeFiveClampsOncePairForEveryUnit) {
  auto limits = DefaultLimits();
  limits.units = {{.capabilityMask = 0x1F}, {.capabilityMask = 0x1F}, {.capabilityMask = 0x1F}};
  Boot(limits);
  const Reply reply = Set(0, 0xFF, ModeIn(5, 10, 20));
  EXPECT_EQ(reply.out[0], 0u);
  EXPECT_EQ(reply.out[2], 55u << 8 | 50u);
  for (std::uint32_t id : {1809u, 1812u, 1815u}) {
    EXPECT_EQ(Byte(id), 50) << id;
    EXPECT_EQ(Byte(id + 1), 55) << id;
  }
}

TEST_F(ThresholdTest, AllUnitsReportAnEarlierUnitsFailedWrite) {
  auto limits = DefaultLimits();
  limits.units = {{.capabilityMask = 0x01}, {.capabilityMask = 0x01}};
  Boot(limits);
  FailWriteAfter(0);  // unit 1's mode write fails; unit 2's would succeed
  EXPECT_EQ(Set(0, 0xFF, ModeIn(1)).out[0], kFailed);
  EXPECT_EQ(Byte(1808), std::nullopt);
  EXPECT_EQ(Byte(1811), std::nullopt);  // stopped at the first failure
}

TEST_F(ThresholdTest, AllUnitsWithNoUnitsSucceedsAndWritesNothing) {
  auto limits = DefaultLimits();
  limits.units.clear();
  Boot(limits);
  const auto before = AllSettings().size();
  EXPECT_EQ(Set(0, 0xFF, ModeIn(1, 3, 4)).out[0], 0u);
  EXPECT_EQ(AllSettings().size(), before);
  EXPECT_EQ(Byte(1819), 1);  // the refresh ran without a unit 1 to change
  EXPECT_EQ(Get(2, 1).out[0], kFailed);
}

TEST_F(ThresholdTest, ModeSevenBlockIsSetAndReadBack) {
  Boot();
  const std::array<std::uint32_t, 7> values = {1, 2, 3, 0xFFFFFFFF, 5, 6, 0x12345678};
  std::uint8_t* source = CallerBuffer(values);
  EXPECT_EQ(Set(0, 1, ModeIn(7), Address(source)).out[0], 0u);
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(Value(1269 + i), values[i]);
  }
  EXPECT_EQ(Byte(1261), 1);

  // Get: the buffer receives "0010" and the values, and mode 7 is reported instead of the unit's.
  std::uint8_t* target = CallerBuffer({}, 32, 0);
  const Reply reply = Get(0, 1, Address(target));
  EXPECT_EQ(reply.out[0], 0u);
  EXPECT_EQ(reply.out[1], 7u);
  EXPECT_EQ(std::memcmp(target + 4, source + 4, 32), 0);
}

TEST_F(ThresholdTest, BlockReadWithFlagClearStillReportsTheUnit) {
  Preset(1261, {0});
  for (std::uint32_t i = 0; i < 7; ++i) {
    PresetValue(1269 + i, 100 + i);
  }
  Preset(1808, {2});
  Boot();
  std::uint8_t* target = CallerBuffer({}, 32, 0);
  const Reply reply = Get(3, 1, Address(target));
  EXPECT_EQ(reply.out[0], 0u);
  EXPECT_EQ(reply.out[1], 5u << 24 | 2u);
  EXPECT_EQ(reply.out[2], 0x5Fu);
  EXPECT_EQ(reply.out[3], 5u << 16 | 100u << 8 | 50u);  // kind 0: the limits
  std::uint32_t words[8];
  std::memcpy(words, target + 4, 32);
  EXPECT_EQ(words[0], kSignature);
  EXPECT_EQ(words[7], 106u);
}

TEST_F(ThresholdTest, ModeSevenBlockRefusals) {
  Boot();
  const struct {
    const char* name;
    std::uint32_t length;
    std::uint32_t signature;
  } cases[] = {{"record 0011", 32, 0x31313030}, {"length 31", 31, kSignature}};
  for (const auto& c : cases) {
    EXPECT_EQ(Set(0, 1, ModeIn(7), Address(CallerBuffer({9, 9, 9, 9, 9, 9, 9}, c.length, c.signature))).out[0],
              kBadBuffer)
        << c.name;
  }
  EXPECT_TRUE(AllSettings().size() == 1u);  // 1819 from the refresh only

  // The flag write failing is a failure, though the values went in.
  FailWriteAfter(7);
  EXPECT_EQ(Set(0, 1, ModeIn(7), Address(CallerBuffer({1, 2, 3, 4, 5, 6, 7}))).out[0], kFailed);
  EXPECT_EQ(Value(1275), 7u);
  EXPECT_EQ(Byte(1261), std::nullopt);
}

TEST_F(ThresholdTest, GetStateWithTheFlagStoredNeedsAnApprovedBuffer) {
  Preset(1261, {1});
  Preset(1808, {1});
  Boot();
  const Reply reply = Get(0, 1, 0x4FFFF000);  // boot pool, but no block there
  EXPECT_EQ(reply.out[0], kBadBuffer);
  EXPECT_EQ(reply.out[1], 0u);  // the unit's mode is not reported
}

TEST_F(ThresholdTest, KindAndLimitsPerUnit) {
  auto limits = DefaultLimits();
  limits.units.push_back({.capabilityMask = 0x03, .kind = 0x1FF});  // kind byte 255: none
  Boot(limits);
  const struct {
    std::uint8_t sub, unit;
    std::array<std::uint32_t, 4> out;
  } cases[] = {
      {1, 1, {0, 0, 0, 0}},
      {1, 2, {0, 1, 0, 0}},
      {1, 3, {kFailed, 0, 0, 0}},  // kind 255
      {1, 0, {kFailed, 0, 0, 0}},  // unit 0: U = 255
      {2, 1, {0, 0x5F, 5u << 16 | 100u << 8 | 50u, 0}},
      {2, 2, {0, 0x0F, 0, 0}},  // kind 1: no limits
      {2, 4, {kFailed, 0, 0, 0}},
      {3, 2, {kFailed, 0, 0x0F, 1u << 24}},  // unit 2's mode never stored: only the limits
      {3, 9, {kFailed, 0, 0, 0xFF000000}},
      {5, 1, {kFailed, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.sub, c.unit).out, c.out) << "sub " << int(c.sub) << " unit " << int(c.unit);
  }
  EXPECT_EQ(Set(2, 1, 0).out[0], kFailed);
}

TEST_F(ThresholdTest, AuxiliaryBlockWithinItsBounds) {
  Boot();
  const std::array<std::uint32_t, 7> values = {7, 6, 5, 4, 3, 2, 1};
  std::uint8_t* source = CallerBuffer(values);

  Reply reply = Set(1, 0, 1u | 1u << 8, Address(source));  // level 1 < AuxMin 2
  EXPECT_EQ(reply.out[0], kFailed);
  EXPECT_EQ(reply.out[2], 9u << 8 | 2u);
  reply = Set(1, 0, 1u | 10u << 8, Address(source));  // level 10 > AuxMax 9
  EXPECT_EQ(reply.out[0], kFailed);
  EXPECT_EQ(Byte(1259), std::nullopt);

  reply = Set(1, 0, 1u | 9u << 8, Address(source));
  EXPECT_EQ(reply.out[0], 0u);
  EXPECT_EQ(Byte(1258), 1);
  EXPECT_EQ(Byte(1259), 9);
  EXPECT_EQ(Value(1268), 1u);

  std::uint8_t* target = CallerBuffer({}, 40, 0);
  reply = Get(4, 0, Address(target));
  EXPECT_EQ(reply.out[0], 0u);
  EXPECT_EQ(reply.out[1], 9u << 24 | 2u << 16 | 9u << 8 | 1u);
  EXPECT_EQ(std::memcmp(target + 4, source + 4, 32), 0);
}

// Caller buffers that must not pass: in SMRAM, past the caller's block, past 4 GiB, unowned, too short.
TEST_F(ThresholdTest, CallerBuffersOutsideTheCallersMemoryAreRefused) {
  Preset(1261, {0});
  for (std::uint32_t i = 0; i < 7; ++i) {
    PresetValue(1269 + i, 0xA0A0A0A0);
  }
  PresetValue(1262, 1);
  Boot();
  const auto& smram = sim::PhysicalMemory::Layout(sim::MemoryRegion::Smram);

  // A block of exactly 20 bytes: its Length says 32, the record would run 16 bytes past it.
  std::uint8_t* shortBlock = CallerMemory(20);
  const std::uint32_t length = 32;
  std::memcpy(shortBlock, &length, 4);
  // SMRAM holding what looks like a good Length.
  auto* smramBuffer = static_cast<std::uint8_t*>(smm_->AllocatePool(64));
  std::memcpy(smramBuffer, &length, 4);
  std::uint8_t* lowMemory = platform_->Memory().Physical(0x20000, 36);
  std::memcpy(lowMemory, &length, 4);

  const struct {
    const char* name;
    std::uint32_t address;
  } cases[] = {
      {"in SMRAM", Address(smramBuffer)},
      {"just below SMRAM, running into it", static_cast<std::uint32_t>(smram.base - 8)},
      {"past the end of its block", Address(shortBlock)},
      {"wrapping past 4 GiB", 0xFFFFFFF0},
      {"boot pool nobody was handed", 0x4FFFF000},
      {"low memory", 0x20000},
      {"address 0", 0},
      {"Length 31", Address(CallerBuffer({}, 31))},
  };
  const auto before = SmramSnapshot();
  const auto settings = AllSettings().size();
  for (const auto& c : cases) {
    for (std::uint8_t sub : {0, 3, 4}) {
      EXPECT_EQ(Get(sub, 1, c.address).out[0], kBadBuffer) << c.name << " get " << int(sub);
    }
    EXPECT_EQ(Set(0, 1, ModeIn(7), c.address).out[0], kBadBuffer) << c.name;
    EXPECT_EQ(Set(1, 0, 3u << 8, c.address).out[0], kBadBuffer) << c.name;
  }
  EXPECT_TRUE(SmramSnapshot() == before);
  EXPECT_EQ(AllSettings().size(), settings);
}

TEST_F(ThresholdTest, CapabilityRefreshFollowsTheCondition) {
  Preset(1808, {5});
  Boot(DefaultLimits(), sim::ConditionConfig{.queryable = true, .condition = true});
  EXPECT_EQ(Byte(1819), 1);
  EXPECT_EQ(Byte(1808), 5);

  // Condition gone: unit 1 limited to modes 1, 2 and 7, a mode above 2 falls back to 2.
  EXPECT_EQ(sim::ConditionQuery::Current()->SetCondition(false), 1u);
  EXPECT_EQ(Byte(1808), 2);
  EXPECT_EQ(Byte(1819), 0);
  EXPECT_EQ(Set(0, 1, ModeIn(5, 60, 90)).out[0], kFailed);
  EXPECT_EQ(Get(2, 1).out[1], 0x43u);

  // Back, with unit 1 in mode 6: state 2 and every mode again.
  settings_->Store().Set(kPlatform, 1808, std::vector<std::uint8_t>{6});
  sim::ConditionQuery::Current()->SetCondition(true);
  EXPECT_EQ(Byte(1819), 2);
  EXPECT_EQ(Set(0, 1, ModeIn(5, 60, 90)).out[0], 0u);

  // Not queryable, or the query failing: the full set and state 1, the mode left alone.
  for (const sim::ConditionConfig config : {sim::ConditionConfig{.queryable = false, .condition = false},
                                            sim::ConditionConfig{.condition = false, .failure = EFI_DEVICE_ERROR}}) {
    sim::ConditionQuery::Current()->Configure(config);
    EXPECT_EQ(sim::RaiseCapabilityRefresh(), 1u);
    EXPECT_EQ(Byte(1819), 1);
    EXPECT_EQ(Byte(1808), 5);
    EXPECT_EQ(Get(2, 1).out[1], 0x5Fu);
  }
}

TEST_F(ThresholdTest, LimitsThatPointIntoSmramStopTheSetUp) {
  platform_ = std::make_unique<sim::Platform>(sim::PlatformConfig{dir_.Path(), SIM_IMAGE_DIR});
  smm_ = &sim::Smm::Install(*platform_);
  sim::SmiController::Install(*platform_);
  settings_ = &sim::SettingStoreComponent::Install(*platform_);
  sim::SmmNotifyServices::Install(*platform_);
  dispatcher_ = &sim::SmiRequestDispatcher::Install(*platform_);
  auto& limits = sim::UnitLimitsProducer::Install(*platform_, DefaultLimits());
  limits.Record()->UnitKind = static_cast<UINT32*>(smm_->AllocatePool(8));
  platform_->Dispatch({"ThresholdSettingsSmm"});
  ASSERT_EQ(smm_->Registrations().size(), 1u);
  EXPECT_EQ(smm_->Registrations()[0].status, EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(dispatcher_->Registrations().empty());
}

TEST_F(ThresholdTest, DispatcherRefusesRecordsItCannotServe) {
  Boot();
  auto* smramRecord = static_cast<std::uint8_t*>(smm_->AllocatePool(36));
  EXPECT_EQ(sim::SmiRequestDispatcher::Send(*platform_, Address(smramRecord)), RequestOutcome::RecordRefused);
  std::uint8_t* tail = CallerMemory(36) + 4;  // the record runs 4 bytes past the block
  EXPECT_EQ(sim::SmiRequestDispatcher::Send(*platform_, Address(tail)), RequestOutcome::RecordRefused);
  EXPECT_EQ(Request(20, 0, 1, 0).outcome, RequestOutcome::NoHandler);
  EXPECT_EQ(Request(18, 1, 2, 0, 0, 9).outcome, RequestOutcome::NoHandler);

  // A handler's view of the record is a copy in SMRAM: the caller's inputs stay as the caller wrote them.
  std::uint8_t* record = CallerMemory(36);
  const std::uint8_t request[12] = {8, 0, 18, 0, 1, 2, 0xAB, 0xCD, 0, 0, 0, 0};
  std::memcpy(record, request, sizeof request);
  EXPECT_EQ(sim::SmiRequestDispatcher::Send(*platform_, Address(record)), RequestOutcome::Dispatched);
  EXPECT_EQ(std::memcmp(record, request, sizeof request), 0);
  std::uint32_t out1 = 0;
  std::memcpy(&out1, record + 24, 4);
  EXPECT_EQ(out1, 1u);
}

TEST_F(ThresholdTest, CheckCallerBufferTakesTheLengthFromABufferOfSizeZero) {
  Boot();
  std::uint8_t* block = CallerMemory(40);
  void* usable = nullptr;
  const struct {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{36, true}, {37, false}, {0, true}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    std::memcpy(block, &c.length, 4);
    EXPECT_EQ(dispatcher_->CheckCallerBuffer(Address(block), &usable, 0), c.accepted) << c.length;
    EXPECT_EQ(usable, c.accepted ? block : nullptr) << c.length;
  }
  EXPECT_TRUE(dispatcher_->CheckCallerBuffer(Address(block + 39), &usable, 1));
  EXPECT_FALSE(dispatcher_->CheckCallerBuffer(Address(block + 39), &usable, 2));
  EXPECT_FALSE(dispatcher_->CheckCallerBuffer(Address(block), nullptr, 4));
}

}  // namespace
}  // namespace threshold_test
