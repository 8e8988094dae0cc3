// The manufacturing-mode service in both builds against the real setting store: the flag word with its
// repair and policy, the 26 members, start-up and events.
#include <cstring>

#include "FactoryFixture.h"

namespace factory_test {
namespace {

using sim::operator==;

// Every parameterized test first boots its build with the default configuration and requires a
// successful start and a protocol.
class FactoryStateTest : public FactoryFixture, public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    Boot(GetParam());
    ASSERT_EQ(startStatus_, EFI_SUCCESS);
    ASSERT_NE(protocol_, nullptr);
  }
  void TearDown() override { platform_.reset(); }
};

// Runs each TEST_P once for the SMM build and once for the boot-time build.
INSTANTIATE_TEST_SUITE_P(Builds, FactoryStateTest, ::testing::Values(Build::Smm, Build::Dxe), BuildName);

// ---- The flag word in its three settings

TEST_P(FactoryStateTest, AStoreWithoutTheWordIsRepairedWithZeroInEverySettingTheMirrorUses) {
  for (bool mirror : {true, false}) {
    SCOPED_TRACE(mirror ? "mirror on" : "mirror off");
    auto config = DefaultConfig();
    config.mirror = mirror;
    // The store gets only setting 1 of the platform namespace before start-up, so none of the
    // word's settings exist and start-up has to repair them.
    Boot(GetParam(), config, [&] { settings_->Store().Set(gPlatformSettingsGuid, 1, Bytes{0}); });
    ASSERT_EQ(startStatus_, EFI_SUCCESS);
    EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_MODE_FLAGS), Bytes(4, 0));
    EXPECT_EQ(Raw(gPlatformSettingsGuid, FACTORY_SETTING_FLAG_255), Bytes{0});
    // The low-bits setting is written only when the mirror is on.
    EXPECT_EQ(Raw(gPlatformSettingsGuid, FACTORY_SETTING_FLAGS_LOW).has_value(), mirror);
  }
}

TEST_P(FactoryStateTest, TheWordIsPiecedTogetherFromItsSettings) {
  // Describes one arrangement of the three settings, given as raw stored bytes, and the word
  // GetFlags is expected to report, in Bit() form.
  struct Case {
    bool mirror;
    Bytes word;  // setting 1281
    std::optional<std::uint8_t> low;
    std::uint8_t top;
    std::uint32_t expected;
  };
  // In the first case the mirror takes ids 1 and 3 from 1161 = 0x05, although the word's first
  // byte is 0. In the second case, without the mirror, the same bits come from the word's own
  // first byte.
  const Case cases[] = {
      {true, {0x00, 0x20, 0, 0}, 0x05, 1, Bit(12) | Bit(1) | Bit(3) | Bit(255)},
      {false, {0x05, 0x20, 0, 0}, 0x02, 0, Bit(12) | Bit(1) | Bit(3)},  // 1161 unused without the mirror
      {true, {0x00, 0x00, 0, 0x80}, std::nullopt, 2, 0},                // 1171 = 2: bit 0 clear
      {true, {0x00, 0x00, 0, 0x00}, 0x00, 3, Bit(255)},
      {true, {0x01, 0x02}, 0x00, 0, 0},  // mis-sized 1281 reads as absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.word));
    auto config = DefaultConfig();
    config.mirror = c.mirror;
    Boot(GetParam(), config, [&] {
      SetRaw(gFactorySettingsGuid, FACTORY_SETTING_MODE_FLAGS, c.word);
      if (c.low) {
        SetRaw(gPlatformSettingsGuid, FACTORY_SETTING_FLAGS_LOW, {*c.low});
      }
      SetRaw(gPlatformSettingsGuid, FACTORY_SETTING_FLAG_255, {c.top});
    });
    ASSERT_EQ(startStatus_, EFI_SUCCESS);
    UINT32 result = 0;
    // Ask for ids 1..14 and 255 in bit order of the answer.
    ASSERT_EQ(P().GetFlags(&result, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 255u, 0u),
              EFI_SUCCESS);
    // Rebuilds a Bit()-form word from the answer: bit i of result is the answer for ids[i].
    std::uint32_t word = 0;
    const std::uint32_t ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
    for (int i = 0; i < 15; ++i) {
      word |= (result >> i & 1) != 0 ? Bit(ids[i]) : 0;
    }
    EXPECT_EQ(word, c.expected);
  }
}

TEST_P(FactoryStateTest, GetFlagsAnswersOneBitPerIdInListOrder) {
  StoreWord(Bit(13));
  // Starting from all ones shows the result is replaced, not OR-ed into.
  UINT32 result = 0xFFFFFFFF;
  EXPECT_EQ(P().GetFlags(&result, 13u, 12u, 0u), EFI_SUCCESS);
  // Only 13 is set, and it is the first id, so only bit 0 is set: 1. Next only 12 is set, the
  // second id, giving 2.
  EXPECT_EQ(result, 1u);
  StoreWord(Bit(12));
  EXPECT_EQ(P().GetFlags(&result, 13u, 12u, 0u), EFI_SUCCESS);
  EXPECT_EQ(result, 2u);
  // An id without a bit uses up its position.
  EXPECT_EQ(P().GetFlags(&result, 99u, 12u, 0u), EFI_SUCCESS);
  EXPECT_EQ(result, 2u);
  EXPECT_EQ(P().GetFlags(&result, 0u), EFI_SUCCESS);
  EXPECT_EQ(result, 0u);
  // A null result pointer is refused even when the list is valid.
  EXPECT_EQ(P().GetFlags(nullptr, 12u, 0u), EFI_INVALID_PARAMETER);
}

TEST_P(FactoryStateTest, AListOfMoreThan32IdsIsRefusedAfterTheFirst32AreAnswered) {
  StoreWord(Bit(12));
  UINT32 result = 0;
#define IDS8 12u, 12u, 12u, 12u, 12u, 12u, 12u, 12u
  // Each of the 32 ids answers one bit, so all 32 bits are set.
  EXPECT_EQ(P().GetFlags(&result, IDS8, IDS8, IDS8, IDS8, 0u), EFI_SUCCESS);
  EXPECT_EQ(result, 0xFFFFFFFFu);
  result = 0;
  EXPECT_EQ(P().GetFlags(&result, IDS8, IDS8, IDS8, IDS8, 12u, 0u), EFI_INVALID_PARAMETER);
  // The result was reset to 0, yet it holds all ones again: the first 32 answers are written
  // before the 33rd id is refused.
  EXPECT_EQ(result, 0xFFFFFFFFu);
  EXPECT_EQ(P().SetFlags(IDS8, IDS8, IDS8, IDS8, 1u, 0u), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P().ClearFlags(IDS8, IDS8, IDS8, IDS8, 12u, 0u), EFI_INVALID_PARAMETER);
#undef IDS8
  // The refused SetFlags and ClearFlags calls wrote nothing and left the word as it was.
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(StoredWord(), Bit(12));
}

TEST_P(FactoryStateTest, SetAndClearChangeTheWordAndWriteOnlyWhenItChanges) {
  // Word before the call, the call, its status, the word afterwards, and whether the store was
  // written.
  struct Case {
    const char* name;
    std::uint32_t before;
    std::function<EFI_STATUS(FACTORY_STATE_PROTOCOL&)> call;
    EFI_STATUS status;
    std::uint32_t after;
    bool written;
  };
  // "set no bit" leaves id 1 unset even though 1 is valid, so the whole list is checked before
  // anything changes. "clear no bit" likewise keeps 3. A write happens only when the word actually
  // changes.
  const Case cases[] = {
      {"set two", 0, [](auto& p) { return p.SetFlags(3u, 12u, 0u); }, EFI_SUCCESS, Bit(3) | Bit(12), true},
      {"set 255", 0, [](auto& p) { return p.SetFlags(255u, 0u); }, EFI_SUCCESS, Bit(255), true},
      {"set again", Bit(3), [](auto& p) { return p.SetFlags(3u, 0u); }, EFI_SUCCESS, Bit(3), false},
      {"set no bit", 0, [](auto& p) { return p.SetFlags(1u, 15u, 0u); }, EFI_UNSUPPORTED, 0, false},
      {"clear", Bit(3) | Bit(12), [](auto& p) { return p.ClearFlags(12u, 0u); }, EFI_SUCCESS, Bit(3), true},
      {"clear clear", Bit(3), [](auto& p) { return p.ClearFlags(4u, 0u); }, EFI_SUCCESS, Bit(3), false},
      {"clear no bit", Bit(3), [](auto& p) { return p.ClearFlags(3u, 16u, 0u); }, EFI_INVALID_PARAMETER, Bit(3), false},
      {"clear all", Bit(3) | Bit(255), [](auto& p) { return p.ClearAllFlags(); }, EFI_SUCCESS, 0, true},
      {"clear none", 0, [](auto& p) { return p.ClearAllFlags(); }, EFI_SUCCESS, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreWord(c.before);
    EXPECT_EQ(c.call(P()), c.status);
    EXPECT_EQ(StoredWord(), c.after);
    EXPECT_EQ(writes_ != 0, c.written);
  }
}

TEST_P(FactoryStateTest, UnsupportedFlagsAreDroppedAtStartAndRefusedBySetFlags) {
  auto config = DefaultConfig();
  config.supportedFlags = {3, 12, 99};
  // Only 3, 12 and 99 are supported. 99 has no bit, so start-up drops 1 and 255 from the stored
  // word.
  Boot(GetParam(), config, [&] { StoreWord(Bit(1) | Bit(3) | Bit(12) | Bit(255)); });
  ASSERT_EQ(startStatus_, EFI_SUCCESS);
  EXPECT_EQ(StoredWord(), Bit(3) | Bit(12));
  // One unsupported id refuses the whole call, so 12 stays set and, as the next lines show, 3 can
  // still be cleared.
  EXPECT_EQ(P().SetFlags(12u, 1u, 0u), EFI_UNSUPPORTED);
  EXPECT_EQ(P().ClearFlags(3u, 0u), EFI_SUCCESS);
  EXPECT_EQ(StoredWord(), Bit(12));
}

// ---- Status record

TEST_P(FactoryStateTest, StatusRecordMapsCodesBothWays) {
  FACTORY_STATUS_RECORD record;
  // A 0xAA fill shows the code is written even when nothing is stored.
  std::memset(&record, 0xAA, sizeof(record));
  EXPECT_EQ(P().GetStatusRecord(&record), EFI_SUCCESS);
  // Reading with no stored record creates one of 264 zero bytes.
  EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD), Bytes(264, 0));
  EXPECT_EQ(record.Code, 0u);

  // Pairs of stored code byte and the code the caller sees. Two stored values, 128 and 6, both
  // read as 4, and unmapped bytes read as 0xFFFF.
  const std::pair<std::uint32_t, std::uint32_t> reads[] = {{0, 0}, {2, 1}, {5, 2}, {3, 3},      {128, 4},   {6, 4},
                                                           {1, 5}, {8, 6}, {9, 7}, {4, 0xFFFF}, {7, 0xFFFF}};
  for (auto [stored, code] : reads) {
    Bytes raw(264, 0);
    raw[0] = static_cast<std::uint8_t>(stored);
    // The text at offset 4 is passed through unchanged.
    raw[4] = 'x';
    SetRaw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD, raw);
    ASSERT_EQ(P().GetStatusRecord(&record), EFI_SUCCESS);
    EXPECT_EQ(record.Code, code) << "stored " << stored;
    EXPECT_EQ(record.Text[0], 'x');
  }

  // Stored byte written for each caller code 0 to 7; code 4 is written as 128.
  const std::uint32_t written[] = {0, 2, 5, 3, 128, 1, 8, 9};
  for (std::uint32_t code = 0; code < 8; ++code) {
    FACTORY_STATUS_RECORD in{};
    in.Code = code;
    std::strcpy(in.Text, "line 4 test");
    ASSERT_EQ(P().SetStatusRecord(&in), EFI_SUCCESS);
    EXPECT_EQ(in.Code, code) << "the caller's record keeps its code";
    EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD)->at(0), written[code]);
  }
  FACTORY_STATUS_RECORD bad{};
  // Caller codes run from 0 to 7, so 8 is out of range.
  bad.Code = 8;
  EXPECT_EQ(P().SetStatusRecord(&bad), EFI_INVALID_PARAMETER);
}

TEST_P(FactoryStateTest, StatusTextMayHold256Characters) {
  FACTORY_STATUS_RECORD record{};
  // The text starts at offset 4 of the stored record. 256 characters are accepted and 257 are
  // refused, leaving the earlier 'a' text stored.
  std::memset(record.Text, 'a', 256);
  EXPECT_EQ(P().SetStatusRecord(&record), EFI_SUCCESS);
  std::memset(record.Text, 'b', 257);
  EXPECT_EQ(P().SetStatusRecord(&record), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD)->at(4), 'a');
}

// ---- Texts, data, dates

TEST_P(FactoryStateTest, TextGettersNeedThePatternAndReadShorterStoredTexts) {
  SetRaw(gPlatformSettingsGuid, FACTORY_SETTING_TEXT1559, {'S', 'N', '1', '2', 0});
  // A buffer carrying the QMFG pattern the getters require; the next buffer shows its shape with
  // one byte changed.
  auto buffer = PatternBuffer(11);
  EXPECT_EQ(P().GetText1559(buffer.data()), EFI_SUCCESS);
  EXPECT_STREQ(buffer.data(), "SN12");

  std::vector<char> wrong = {'Q', 'M', 'F', 'G', 'Q', 'M', 'F', 'X', 'Q', 'M', 0};
  EXPECT_EQ(P().GetText1559(wrong.data()), EFI_INVALID_PARAMETER);
  // A refused buffer is left untouched.
  EXPECT_EQ(wrong[0], 'Q');

  // A stored text longer than the caller's buffer does not fit it.
  auto small = PatternBuffer(4);
  // "SN12" plus its zero needs 5 bytes and the buffer has 4, so it is refused and its pattern
  // remains.
  EXPECT_EQ(P().GetText1559(small.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(small.data()), "QMF");

  // A buffer with no zero within the record's size is refused before anything is read.
  std::vector<char> endless(11, 'Q');
  EXPECT_EQ(P().GetText1559(endless.data()), EFI_INVALID_PARAMETER);
}

TEST_P(FactoryStateTest, TextSettersStoreTextAndZeroWithinTheRecordSize) {
  struct Case {
    EFI_STATUS(EFIAPI* set)(CHAR8*);
    std::uint32_t id;
    std::size_t size;
  };
  // Each text setter with its setting id and record size.
  const Case cases[] = {{P().SetText1559, FACTORY_SETTING_TEXT1559, 11},
                        {P().SetText1563, FACTORY_SETTING_TEXT1563, 81},
                        {P().SetText9752, FACTORY_SETTING_TEXT9752, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // size - 1 characters plus the zero fill the record exactly; size characters leave no room for
    // the zero, are refused, and keep the previous value.
    std::string longest(c.size - 1, 'z');
    EXPECT_EQ(c.set(longest.data()), EFI_SUCCESS);
    Bytes expected(longest.begin(), longest.end());
    expected.push_back(0);
    EXPECT_EQ(Raw(gPlatformSettingsGuid, c.id), expected);
    std::string tooLong(c.size, 'y');
    EXPECT_EQ(c.set(tooLong.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Raw(gPlatformSettingsGuid, c.id), expected);
  }
  // An empty text is stored and read back as empty.
  char empty[] = "";
  EXPECT_EQ(P().SetText9752(empty), EFI_SUCCESS);
  auto buffer = PatternBuffer(8);
  EXPECT_EQ(P().GetText9752(buffer.data()), EFI_SUCCESS);
  EXPECT_STREQ(buffer.data(), "");
  // The reserved members answer unsupported for any buffer.
  EXPECT_EQ(P().ReservedGet(buffer.data()), EFI_UNSUPPORTED);
  EXPECT_EQ(P().ReservedSet(buffer.data()), EFI_UNSUPPORTED);
}

TEST_P(FactoryStateTest, Data1170NeedsThePatternOver28Bytes) {
  Bytes data(30);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The values are distinct bytes (0, 7, 14, ...), so a misplaced copy would show.
    data[i] = static_cast<std::uint8_t>(i * 7);
  }
  ASSERT_EQ(P().SetData1170(data.data()), EFI_SUCCESS);
  auto pattern = PatternBuffer(31);
  Bytes buffer(pattern.begin(), pattern.begin() + 30);
  // 30 bytes: the pattern is compared over 28, the largest multiple of 4, so byte 28 may hold
  // anything, while an 'X' at byte 27 is refused.
  buffer[28] = 0xEE;  // past the compared multiple of 4
  ASSERT_EQ(P().GetData1170(buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, data);
  buffer.assign(pattern.begin(), pattern.begin() + 30);
  buffer[27] = 'X';
  EXPECT_EQ(P().GetData1170(buffer.data()), EFI_INVALID_PARAMETER);
  // A refused buffer keeps its pattern.
  EXPECT_EQ(buffer[0], 'Q');
}

TEST_P(FactoryStateTest, SetDate9474AcceptsOnlyRealDatesFrom2009To2109) {
  // Bounds and calendar checks: 2008 is refused and 2109 accepted. 2000-02-29 is a real date
  // outside the range, 2100-02-29 is not a real date, and day 0 and a letter in the month are also
  // refused.
  const std::pair<const char*, EFI_STATUS> cases[] = {
      {"20120229", EFI_SUCCESS},           {"21000229", EFI_INVALID_PARAMETER}, {"20080101", EFI_INVALID_PARAMETER},
      {"20121301", EFI_INVALID_PARAMETER}, {"20120431", EFI_INVALID_PARAMETER}, {"20000229", EFI_INVALID_PARAMETER},
      {"21090101", EFI_SUCCESS},           {"2012a101", EFI_INVALID_PARAMETER}, {"20121200", EFI_INVALID_PARAMETER},
      {"20130228", EFI_SUCCESS},           {"20130229", EFI_INVALID_PARAMETER},
  };
  for (auto [text, status] : cases) {
    char date[9];
    std::memcpy(date, text, 8);
    date[8] = 0;
    EXPECT_EQ(P().SetDate9474(date), status) << text;
  }
  // A ninth byte that is not zero is refused even with a valid date.
  char date[9] = {'2', '0', '1', '2', '0', '1', '0', '1', 'x'};
  EXPECT_EQ(P().SetDate9474(date), EFI_INVALID_PARAMETER);
  char read[9] = {};
  // The last accepted date, 20130228, is what remains stored.
  EXPECT_EQ(P().GetDate9474(read), EFI_SUCCESS);
  EXPECT_STREQ(read, "20130228");
  // The other date was never stored, so it is not found.
  EXPECT_EQ(P().GetDate9475(read), EFI_NOT_FOUND);
}

// ---- Event log

TEST_P(FactoryStateTest, EventLogCountsEveryEntryAndKeepsTheFirstThree) {
  // On an empty store the count reads 0, and a 7-byte zero log is created.
  UINT8 count = 0xFF;
  EXPECT_EQ(P().GetLogCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_EVENT_LOG), Bytes(7, 0));

  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(P().AppendLogEntry(static_cast<UINT8>(i), static_cast<UINT8>(0x10 * i)), EFI_SUCCESS);
  }
  FACTORY_EVENT_LOG log{};
  ASSERT_EQ(P().GetLog(&log), EFI_SUCCESS);
  // Layout: count, then three codes, then three data bytes. Five entries are counted, but only the
  // first three are kept.
  EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t*>(&log), reinterpret_cast<std::uint8_t*>(&log) + 7),
            (Bytes{5, 1, 2, 3, 0x10, 0x20, 0x30}));

  ASSERT_EQ(P().ResetLog(), EFI_SUCCESS);
  // The count is one byte, so 256 entries wrap it back to 0.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(P().AppendLogEntry(7, 7), EFI_SUCCESS);
  }
  ASSERT_EQ(P().GetLogCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 0);
  // With the count wrapped to 0, the next entry lands in slot 0 again and the count becomes 1.
  // Slot 1 still holds a 7 from before the wrap.
  ASSERT_EQ(P().AppendLogEntry(9, 9), EFI_SUCCESS);
  ASSERT_EQ(P().GetLog(&log), EFI_SUCCESS);
  EXPECT_EQ(log.Count, 1);
  EXPECT_EQ(log.Codes[0], 9);
  EXPECT_EQ(log.Codes[1], 7);
  UINT8 answer = 0xFF;
  // QueryReserved succeeds and answers 0.
  EXPECT_EQ(P().QueryReserved(&answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 0);
}

// ---- Groups

TEST_P(FactoryStateTest, IsGroupActiveAsksTheGroupsFirstFifteenIds) {
  // With only flag 3 set, group 0 does not contain it and group 1 does. 21 is a valid group index;
  // 22 is not found and the answer byte is left untouched.
  StoreWord(Bit(3));
  UINT8 active = 0xEE;
  EXPECT_EQ(P().IsGroupActive(&active, 0), EFI_SUCCESS);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(P().IsGroupActive(&active, 1), EFI_SUCCESS);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(P().IsGroupActive(&active, 21), EFI_SUCCESS);
  EXPECT_EQ(active, 0);
  active = 0xEE;
  EXPECT_EQ(P().IsGroupActive(&active, 22), EFI_NOT_FOUND);
  EXPECT_EQ(active, 0xEE);
  // Group 2 lists 3 only as its sixteenth entry, which ends the list.
  StoreWord(0);
  EXPECT_EQ(P().IsGroupActive(&active, 2), EFI_SUCCESS);
  EXPECT_EQ(active, 0);
}

// ---- Finishing

TEST_P(FactoryStateTest, FinishManufacturingChangesNothingWhenAccessIsRefused) {
  // A set word and a stored record make any change by FinishManufacturing visible.
  StoreWord(Bit(12) | Bit(3));
  FACTORY_STATUS_RECORD record{};
  record.Code = 1;
  std::strcpy(record.Text, "station 7");
  ASSERT_EQ(P().SetStatusRecord(&record), EFI_SUCCESS);
  const auto recordBefore = Raw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD);

  const EFI_STATUS status = P().FinishManufacturing();
  if (GetParam() == Build::Dxe) {
    // The boot-time build has no FactoryAccess: refused, and the factory state stays whole.
    EXPECT_EQ(status, EFI_ACCESS_DENIED);
    EXPECT_EQ(StoredWord(), Bit(12) | Bit(3));
    EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD), recordBefore);
    EXPECT_FALSE(Raw(gFactorySettingsGuid, FACTORY_SETTING_COMPLETE).has_value());
  } else {
    // The SMM build clears the word, zeroes the status record and sets the completion marker to 1.
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(StoredWord(), 0u);
    EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD), Bytes(264, 0));
    EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_COMPLETE), Bytes{1});
  }
}

// ---- SMM build: ready to boot closes the gates

class FactorySmmTest : public FactoryFixture, public ::testing::Test {
 protected:
  void TearDown() override { platform_.reset(); }
  // Boots the SMM build with the given access mode and word and passes ready to boot. Resetting
  // the write count means writes_ counts only the test's own calls.
  void BootSmm(sim::FactoryAccessMode access, std::uint32_t word) {
    auto config = DefaultConfig();
    config.access = access;
    Boot(Build::Smm, config, [&] { StoreWord(word); });
    ASSERT_EQ(startStatus_, EFI_SUCCESS);
    ReadyToBoot();
    writes_ = 0;
  }
};

TEST_F(FactorySmmTest, AfterReadyToBootWithoutFactoryAccessNoFlagMayBeNewlySet) {
  // Without FactoryAccess, every id not already set is refused with nothing written. Setting flag
  // 3, which is already set, succeeds, and clearing stays allowed.
  BootSmm(sim::FactoryAccessMode::Absent, Bit(3) | Bit(12));
  for (std::uint32_t id : {1u, 4u, 5u, 13u, 14u, 255u}) {
    EXPECT_EQ(P().SetFlags(id, 0u), EFI_ACCESS_DENIED) << id;
  }
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(P().SetFlags(3u, 0u), EFI_SUCCESS) << "already set";
  EXPECT_EQ(P().ClearFlags(12u, 0u), EFI_SUCCESS);
  EXPECT_EQ(StoredWord(), Bit(3));
}

TEST_F(FactorySmmTest, AfterReadyToBootRestrictedMembersNeedFlag12) {
  // Access is granted but only flag 5 is set. Restricted members are refused until flag 12 is set,
  // while a non-zero status code passes on flag 5 with exactly one write.
  BootSmm(sim::FactoryAccessMode::Granted, Bit(5));
  char date[] = "20130305";
  FACTORY_STATUS_RECORD record{};
  record.Code = 2;
  EXPECT_EQ(P().SetDate9474(date), EFI_ACCESS_DENIED);
  EXPECT_EQ(P().AppendLogEntry(1, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(P().ResetLog(), EFI_ACCESS_DENIED);
  EXPECT_EQ(P().FinishManufacturing(), EFI_ACCESS_DENIED);
  EXPECT_EQ(P().SetStatusRecord(&record), EFI_SUCCESS) << "flag 5 opens a non-zero code";
  EXPECT_EQ(writes_, 1);

  ASSERT_EQ(P().ClearFlags(5u, 0u), EFI_SUCCESS);
  // Without flag 5 a non-zero code is refused.
  EXPECT_EQ(P().SetStatusRecord(&record), EFI_ACCESS_DENIED);
  record.Code = 0;
  EXPECT_EQ(P().SetStatusRecord(&record), EFI_SUCCESS) << "code 0 has no gate";

  ASSERT_EQ(P().SetFlags(12u, 0u), EFI_SUCCESS) << "FactoryAccess grants the policy";
  EXPECT_EQ(P().SetDate9474(date), EFI_SUCCESS);
  EXPECT_EQ(P().AppendLogEntry(1, 1), EFI_SUCCESS);
}

TEST_F(FactorySmmTest, RequireFlagDoesNotReadTheStoreBeforeReadyToBoot) {
  Boot(Build::Smm);
  ASSERT_EQ(startStatus_, EFI_SUCCESS);
  // A word that needs repair, and a store that can no longer write: reading the word fails.
  SetRaw(gFactorySettingsGuid, FACTORY_SETTING_MODE_FLAGS, Bytes{1, 2});
  settings_->Store().SetBeforeRenameHookForTesting([] { throw sim::SettingStoreError("disk full"); });
  // Before ready to boot the gate is open without a read; the log write is what fails.
  EXPECT_EQ(P().AppendLogEntry(1, 2), EFI_DEVICE_ERROR);
  ReadyToBoot();
  // After ready to boot the gate reads the word, the repair cannot be written, and the call is
  // refused.
  EXPECT_EQ(P().AppendLogEntry(1, 2), EFI_ACCESS_DENIED);
}

TEST_F(FactorySmmTest, PlatformEventCode8KeepsOnlyFlag3) {
  // Word before the event, event data, expected word afterwards, and whether the status text was
  // emptied.
  struct Case {
    std::uint32_t before;
    Bytes data;
    std::uint32_t after;
    bool recordEmptied;
  };
  const auto code = [](std::uint32_t c) { return sim::FactoryPlatform::PlatformEventData(c); };
  // Codes 7 and 9 change nothing. Code 8 keeps flag 3 only if it was already set, and empties the
  // record.
  const Case cases[] = {
      {Bit(3) | Bit(12) | Bit(255), code(8), Bit(3), true}, {Bit(12) | Bit(1), code(8), 0, true},
      {Bit(3) | Bit(12), code(7), Bit(3) | Bit(12), false}, {Bit(3) | Bit(12), code(9), Bit(3) | Bit(12), false},
      {Bit(12), Bytes{2, 8, 0, 0, 0}, Bit(12), false},  // the length byte says the code is not there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    // After ready to boot and without FactoryAccess, setting flag 3 again would be refused.
    BootSmm(sim::FactoryAccessMode::Absent, c.before);
    FACTORY_STATUS_RECORD record{};
    std::strcpy(record.Text, "kept?");
    ASSERT_EQ(P().SetStatusRecord(&record), EFI_SUCCESS);
    // The event reaches exactly one registered handler.
    EXPECT_EQ(notify_->Raise(gPlatformEventGuid, c.data), 1u);
    EXPECT_EQ(StoredWord(), c.after);
    // A zero at offset 4 means the status text was emptied.
    EXPECT_EQ(Raw(gFactorySettingsGuid, FACTORY_SETTING_STATUS_RECORD)->at(4) == 0, c.recordEmptied);
  }
}

TEST_F(FactorySmmTest, StartUpFollowsThePlatformEventOnlyWhenItsSwitchIsOn) {
  for (bool on : {true, false}) {
    auto config = DefaultConfig();
    config.platformEvent = on;
    Boot(Build::Smm, config);
    ASSERT_EQ(startStatus_, EFI_SUCCESS);
    // Code 8 is enabled, and a platform event handler registered, only with the switch on; the
    // ready-to-boot handler is registered once either way.
    EXPECT_EQ(factory_->EnabledCodes().count(8), on ? 1u : 0u);
    std::size_t platformHandlers = 0;
    std::size_t readyHandlers = 0;
    for (const auto& registration : notify_->Registrations()) {
      platformHandlers += registration.event == gPlatformEventGuid ? 1 : 0;
      readyHandlers += registration.event == gEfiEventReadyToBootGuid ? 1 : 0;
    }
    EXPECT_EQ(platformHandlers, on ? 1u : 0u);
    EXPECT_EQ(readyHandlers, 1u);
  }
}

TEST_F(FactorySmmTest, StartUpInstallsBothInterfacesAndHandsOverTheDescriptorTable) {
  Boot(Build::Smm);
  ASSERT_EQ(startStatus_, EFI_SUCCESS);
  EXPECT_TRUE(platform_->BootDatabase().LocateProtocol(gFactoryStateSmmProtocolGuid).has_value());
  ASSERT_EQ(published.calls, 1);
  EXPECT_TRUE(published.tableInSmram);
  EXPECT_TRUE(published.smmGuid == gFactoryStateSmmProtocolGuid);
  EXPECT_TRUE(published.proxyGuid == gFactoryStateProtocolGuid);
  // 208 bytes is 26 members times 8-byte function pointers. The table is 26 descriptors of 168
  // bytes each: 4368.
  EXPECT_EQ(published.interfaceSize, 208u);
  ASSERT_EQ(published.table.size(), 4368u);
  const auto* table = reinterpret_cast<const PROXY_CALL_DESCRIPTOR*>(published.table.data());
  // slot: argument count, varargs, kinds and sizes
  struct Expect {
    int slot;
    UINT32 count;
    UINT32 varargs;
    std::vector<std::pair<UINT32, UINT32>> arguments;
  };
  // Argument entries are 16 bytes each within a 128-byte block: kind at offset 0, size at offset
  // 4. Kind 2 marks caller buffers (slot 5 is the 264-byte record) and kind 0 marks values.
  const Expect expects[] = {
      {0, 2, 0, {{2, 1}, {0, 4}}},  {1, 2, 1, {{2, 4}, {0, 4}}}, {2, 1, 1, {{0, 4}}},  {4, 0, 0, {}},
      {5, 1, 0, {{2, 264}}},        {9, 1, 0, {{2, 81}}},        {11, 1, 0, {{2, 8}}}, {13, 1, 0, {{2, 14}}},
      {15, 1, 0, {{2, 30}}},        {19, 1, 0, {{2, 9}}},        {20, 0, 0, {}},       {22, 1, 0, {{2, 7}}},
      {23, 2, 0, {{0, 1}, {0, 1}}}, {25, 1, 0, {{2, 1}}},
  };
  // Every slot is described as a member returning an 8-byte value of kind 0.
  for (int slot = 0; slot < 26; ++slot) {
    EXPECT_EQ(table[slot].MemberKind, 1u);
    EXPECT_EQ(table[slot].Result.Kind, 0u);
    EXPECT_EQ(table[slot].Result.Size, 8u);
  }
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.slot);
    const PROXY_CALL_DESCRIPTOR& d = table[e.slot];
    EXPECT_EQ(d.ArgumentCount, e.count);
    EXPECT_EQ(d.VariableArguments, e.varargs);
    Bytes expected(128, 0);
    for (std::size_t i = 0; i < e.arguments.size(); ++i) {
      std::memcpy(&expected[16 * i], &e.arguments[i].first, 4);
      std::memcpy(&expected[16 * i + 4], &e.arguments[i].second, 4);
    }
    const auto* arguments = reinterpret_cast<const std::uint8_t*>(d.Arguments);
    EXPECT_EQ(Bytes(arguments, arguments + 128), expected);
  }
}

TEST_F(FactorySmmTest, AFailedPublicationFailsTheSmramStartWithItsStatus) {
  publishStatus = EFI_OUT_OF_RESOURCES;
  Boot(Build::Smm);
  // Restored at once so later tests publish normally.
  publishStatus = EFI_SUCCESS;
  EXPECT_EQ(published.calls, 1);
  EXPECT_EQ(startStatus_, EFI_OUT_OF_RESOURCES);
}

// ---- Boot-time build: the completion date

EFI_STATUS EFIAPI March5th2013(EFI_TIME* time, EFI_TIME_CAPABILITIES*) {
  *time = {};
  // A fixed clock reading 2013-03-05.
  time->Year = 2013;
  time->Month = 3;
  time->Day = 5;
  return EFI_SUCCESS;
}
// A clock that always fails.
EFI_STATUS EFIAPI BrokenClock(EFI_TIME*, EFI_TIME_CAPABILITIES*) { return EFI_DEVICE_ERROR; }

TEST(FactoryDxeStart, RecordsTheCompletionDateOnceAfterTheMarker) {
  struct Case {
    std::optional<std::uint8_t> marker;
    EFI_STATUS(EFIAPI* clock)(EFI_TIME*, EFI_TIME_CAPABILITIES*);
    EFI_STATUS status;
    std::optional<Bytes> date;
  };
  // With the marker at 1 the clock's date is stored as 9475 text. A marker of 0 or no marker skips
  // the clock, so a broken clock does no harm there. Marker 1 with a broken clock fails the start
  // and stores no date.
  const Case cases[] = {
      {1, March5th2013, EFI_SUCCESS, Bytes{'2', '0', '1', '3', '0', '3', '0', '5', 0}},
      {0, BrokenClock, EFI_SUCCESS, std::nullopt},
      {std::nullopt, BrokenClock, EFI_SUCCESS, std::nullopt},
      {1, BrokenClock, EFI_DEVICE_ERROR, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case, since this is a plain TEST without a per-test fixture.
    FactoryFixture f;
    f.Boot(Build::Dxe, FactoryFixture::DefaultConfig(), [&] {
      if (c.marker) {
        f.SetRaw(gFactorySettingsGuid, FACTORY_SETTING_COMPLETE, {*c.marker});
      }
      f.RuntimeServices()->GetTime = c.clock;
    });
    EXPECT_EQ(f.startStatus_, c.status);
    EXPECT_EQ(f.Raw(gFactorySettingsGuid, FACTORY_SETTING_DATE9475), c.date);
    if (c.marker) {
      // Whenever a marker was present it ends up 0, even when the start failed.
      EXPECT_EQ(f.Raw(gFactorySettingsGuid, FACTORY_SETTING_COMPLETE), Bytes{0});
    }
    // The protocol is available only after a successful start.
    EXPECT_EQ(f.protocol_ != nullptr, c.status == EFI_SUCCESS);
    f.platform_.reset();
  }
}

}  // namespace
}  // namespace factory_test
