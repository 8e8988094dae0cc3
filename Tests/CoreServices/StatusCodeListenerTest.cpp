/*
 * Drives the status code listener with hand-built debug and assertion records and checks the
 * entries it makes from them. Each record is laid out in a byte buffer the way the test comments
 * say the driver libraries lay it out. The buffer's bytes are registered with a KnownMemory, and
 * KnownMemory's Check lambda becomes the listener's memory check, so only pointers inside
 * registered ranges may be read. The formatter tests call FormatDebugMessage directly with a
 * twelve-slot argument array. The fixture tests go through Report and read the newest element of
 * Entries.
 */
#include <Uefi/UefiTables.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Core/StatusCodeListener.h"

namespace sim {
namespace {

// Memory the test vouches for; everything else is unknown to the listener.
class KnownMemory {
 public:
  // Records the range from p to p + n. Ranges may overlap and are never removed, so anything added
  // stays readable for the life of this object.
  void Add(const void* p, std::size_t n) { ranges_.push_back({reinterpret_cast<std::uintptr_t>(p), n}); }
  StatusCodeListener::MemoryCheck Check() const {
    // The lambda captures this, so the KnownMemory must outlive whatever holds the check, and
    // ranges added after Check() are still seen. A read passes only if it fits wholly inside one
    // range. With a 140-byte range at base B, a 20-byte read at B + 120 passes, while a 21-byte
    // read at B + 120 fails.
    return [this](const void* p, std::size_t n) {
      const auto a = reinterpret_cast<std::uintptr_t>(p);
      for (const auto& [base, size] : ranges_) {
        if (a >= base && a + n <= base + size) {
          return true;
        }
      }
      return false;
    };
  }

 private:
  // Start address and length of each vouched-for range.
  std::vector<std::pair<std::uintptr_t, std::size_t>> ranges_;
};

// The debug record as the boot-time driver library lays it out in its 1600-byte buffer.
std::array<std::uint8_t, STATUS_CODE_RECORD_BUFFER_SIZE> DebugRecord(std::uint32_t level, std::string_view format,
                                                                     std::array<std::uint64_t, 12> args = {}) {
  // The buffer is zero-filled, so argument slots the caller leaves out read as 0 and the format
  // keeps a terminator.
  std::array<std::uint8_t, STATUS_CODE_RECORD_BUFFER_SIZE> record{};
  // The header sizes 20 and 1580 add up to 1600, so the record claims every byte of the buffer
  // after its header.
  const EFI_STATUS_CODE_DATA header{20, 1580, gEfiStatusCodeDataTypeDebugGuid};
  std::memcpy(record.data(), &header, sizeof(header));
  std::memcpy(record.data() + DEBUG_RECORD_ERROR_LEVEL_OFFSET, &level, sizeof(level));
  std::memcpy(record.data() + DEBUG_RECORD_ARGUMENTS_OFFSET, args.data(), sizeof(args));
  // Copying at most DEBUG_RECORD_FORMAT_MAX - 1 bytes always leaves at least one zero byte after
  // the format. A format as long as the field loses its last character.
  const std::size_t n = std::min<std::size_t>(format.size(), DEBUG_RECORD_FORMAT_MAX - 1);
  std::memcpy(record.data() + DEBUG_RECORD_FORMAT_OFFSET, format.data(), n);
  return record;
}

// The assertion record: Size counts the two strings plus 20, as the driver libraries write it.
std::vector<std::uint8_t> AssertRecord(std::string_view file, std::uint32_t line, std::string_view description,
                                       std::size_t capacity = STATUS_CODE_RECORD_BUFFER_SIZE) {
  // The strings must fit in capacity after ASSERT_RECORD_TEXT_OFFSET. Smaller capacities model the
  // smaller buffers some drivers use.
  std::vector<std::uint8_t> record(capacity, 0);
  // Size excludes the terminators. For "a" and "b" it is 20 + 1 + 1 = 22.
  const EFI_STATUS_CODE_DATA header{20, static_cast<UINT16>(20 + file.size() + description.size()),
                                    gEfiStatusCodeDataTypeAssertGuid};
  std::memcpy(record.data(), &header, sizeof(header));
  std::memcpy(record.data() + ASSERT_RECORD_LINE_OFFSET, &line, sizeof(line));
  std::memcpy(record.data() + ASSERT_RECORD_TEXT_OFFSET, file.data(), file.size());
  // The description starts one byte past the file name. The zero byte left there by the
  // zero-filled vector ends the file name, and the next zero byte ends the description.
  std::memcpy(record.data() + ASSERT_RECORD_TEXT_OFFSET + file.size() + 1, description.data(), description.size());
  return record;
}

const EFI_STATUS_CODE_DATA* AsData(const void* p) { return static_cast<const EFI_STATUS_CODE_DATA*>(p); }

// Gives a pointer the 64-bit form held in an argument slot, which is how %a, %s and %g receive
// their strings and GUIDs.
std::uint64_t Address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

TEST(DebugFormatTest, ExpandsConversionsWithTheRecordArguments) {
  KnownMemory memory;
  static const char kDisk[] = "disk";
  static const char16_t kOrvo[] = u"Orvo";
  static const EFI_GUID kGuid = gEfiGlobalVariableGuid;
  memory.Add(kDisk, sizeof(kDisk));
  memory.Add(kOrvo, sizeof(kOrvo));
  memory.Add(&kGuid, sizeof(kGuid));
  const std::uint64_t unknown = 0x10;

  struct Case {
    const char* format;
    std::vector<std::uint64_t> args;
    std::string expected;
  };
  // Each case lists only the arguments it uses. %s takes a UTF-16 string and %a an 8-bit one. %*d
  // takes its width from one slot and its value from the next, so 4 and 7 give three spaces before
  // the 7. %r of a status with no name prints as hex: 999 is 0x3E7, giving 0x80000000000003E7. An
  // unknown conversion and a lone trailing % are copied as they stand.
  const Case cases[] = {
      {"%a on %s", {Address(kDisk), Address(kOrvo)}, "disk on Orvo"},
      {"[%-6a] [%6a] [%.2a]", {Address(kDisk), Address(kDisk), Address(kDisk)}, "[disk  ] [  disk] [di]"},
      // Without a size prefix only the low 32 bits count, whatever the upper half of the slot holds.
      {"%d %i %u", {0xDEADBEEFFFFFFFFBull, 7, 0xFFFFFFFF00000005ull}, "-5 7 5"},
      {"%ld %lu", {static_cast<std::uint64_t>(-5), 0x123456789Aull}, "-5 78187493530"},
      {"%x %X %08x %lx", {0xABCDEF, 0xBEEF, 0x2A, 0x123456789Aull}, "abcdef BEEF 0000002a 123456789a"},
      {"%05d|%-5d|%+d|%5d", {static_cast<std::uint64_t>(-42), 42, 3, 42}, "-0042|42   |+3|   42"},
      {"%r %r %r", {EFI_NOT_FOUND, EFI_SUCCESS, EFI_MAX_BIT | 999}, "EFI_NOT_FOUND EFI_SUCCESS 0x80000000000003E7"},
      {"%g", {Address(&kGuid)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"%c%c 100%%", {'O', 0x00E9}, "O\xc3\xa9 100%"},
      {"%p", {0x4000A000}, "000000004000A000"},
      {"%*d|", {4, 7}, "   7|"},
      // Pointers into memory nobody vouched for are not followed.
      {"%a %s %g", {unknown, 0, Address(kDisk) + 0x100000}, "<bad pointer> <bad pointer> <bad pointer>"},
      {"%q %", {1}, "%q %"},
  };
  // Every case starts from a fresh zeroed array, so slots beyond c.args hold 0. The format is
  // streamed after a failed expectation to name the failing case.
  for (const Case& c : cases) {
    std::array<std::uint64_t, 12> args{};
    std::copy(c.args.begin(), c.args.end(), args.begin());
    EXPECT_EQ(StatusCodeListener::FormatDebugMessage(c.format, args, memory.Check()), c.expected) << c.format;
  }

  // The first twelve %d consume every slot, so their digits run together as 1 through 12. The
  // thirteenth conversion has no slot left and yields the marker text instead.
  const std::array<std::uint64_t, 12> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(StatusCodeListener::FormatDebugMessage("%d%d%d%d%d%d%d%d%d%d%d%d %d", twelve, memory.Check()),
            "123456789101112 <missing argument>");
}

TEST(DebugFormatTest, StringsStopAtTheLimitAndAtTheEdgeOfKnownMemory) {
  KnownMemory memory;
  const std::string unterminated(1000, 'x');
  memory.Add(unterminated.data(), unterminated.size());
  // The first %a starts at a string of 1000 x's with no terminator and stops after
  // kMaxStringLength characters. The second starts 10 bytes before the end of the range and stops
  // at the edge of known memory after 10 characters.
  const std::array<std::uint64_t, 12> args{Address(unterminated.data()), Address(unterminated.data() + 990)};
  EXPECT_EQ(StatusCodeListener::FormatDebugMessage("%a|%a", args, memory.Check()),
            std::string(StatusCodeListener::kMaxStringLength, 'x') + "|" + std::string(10, 'x'));
}

// Each test starts with the caller-id GUID vouched for and the listener reading through memory_.
// Since the check captures memory_, ranges a test adds later are seen without calling
// SetMemoryCheck again.
class StatusCodeListenerTest : public ::testing::Test {
 protected:
  StatusCodeListenerTest() {
    memory_.Add(&gEfiStandardCallerIdGuid, sizeof(EFI_GUID));
    listener_.SetMemoryCheck(memory_.Check());
  }

  // Reports a debug code from outside SMM, passing level as the instance and the fixture's caller
  // id. It then returns the entry that the report appended.
  const StatusCodeEntry& ReportDebug(const void* record, std::uint32_t level = 0x80000000) {
    listener_.Report(EFI_DEBUG_CODE, EFI_SOFTWARE_DXE_BS_DRIVER, level, &gEfiStandardCallerIdGuid, AsData(record),
                     false);
    return listener_.Entries().back();
  }

  // Declared before listener_, so memory_ is built first and destroyed last, outliving the check
  // the listener holds.
  KnownMemory memory_;
  StatusCodeListener listener_;
};

TEST_F(StatusCodeListenerTest, DebugRecordBecomesAnExpandedMessage) {
  static const char kName[] = "PlatformDataDxe";
  memory_.Add(kName, sizeof(kName));
  auto record = DebugRecord(0x40, "%a: file %d -> %r\n", {Address(kName), 2, EFI_NOT_FOUND});
  // The record itself must lie in known memory as well as the string it points to.
  memory_.Add(record.data(), record.size());

  const StatusCodeEntry& entry = ReportDebug(record.data(), 0x40);
  EXPECT_EQ(entry.kind, StatusCodeKind::Debug);
  EXPECT_FALSE(entry.malformed) << entry.problem;
  EXPECT_EQ(entry.errorLevel, 0x40u);
  EXPECT_EQ(entry.instance, 0x40u);
  EXPECT_EQ(entry.text, "PlatformDataDxe: file 2 -> EFI_NOT_FOUND\n");
  ASSERT_TRUE(entry.callerId.has_value());
  EXPECT_EQ(std::memcmp(&*entry.callerId, &gEfiStandardCallerIdGuid, sizeof(EFI_GUID)), 0);
}

TEST_F(StatusCodeListenerTest, ShortOrUnreadableRecordsAreMalformedNotReadPast) {
  // Claims 100 bytes after the header: no room for the level, the arguments and a format.
  auto tooShort = DebugRecord(0x40, "hello");
  // Only Size changes. The bytes after it are still present and vouched for, so the entry is
  // malformed from the claimed Size alone.
  reinterpret_cast<EFI_STATUS_CODE_DATA*>(tooShort.data())->Size = 100;
  memory_.Add(tooShort.data(), tooShort.size());
  const StatusCodeEntry& shortEntry = ReportDebug(tooShort.data());
  EXPECT_TRUE(shortEntry.malformed);
  EXPECT_EQ(shortEntry.kind, StatusCodeKind::Debug);
  EXPECT_TRUE(shortEntry.text.empty());

  // Claims the full 1580 bytes but only 140 lie in known memory.
  auto truncated = DebugRecord(0x40, "hello");
  // Only the first 140 bytes are copied and registered, so the memory check refuses the 1580 bytes
  // the header claims.
  std::array<std::uint8_t, 140> small{};
  std::memcpy(small.data(), truncated.data(), small.size());
  memory_.Add(small.data(), small.size());
  const StatusCodeEntry& truncatedEntry = ReportDebug(small.data());
  EXPECT_TRUE(truncatedEntry.malformed);
  EXPECT_TRUE(truncatedEntry.text.empty());

  // An unfilled (zeroed) buffer and a pointer to nothing.
  std::array<std::uint8_t, 200> zeroed{};
  memory_.Add(zeroed.data(), zeroed.size());
  // A zeroed header and an address outside every registered range must each give a malformed entry
  // instead of a read.
  EXPECT_TRUE(ReportDebug(zeroed.data()).malformed);
  EXPECT_TRUE(ReportDebug(reinterpret_cast<const void*>(0x1000)).malformed);

  // A format that fills its 80 bytes without a terminator is shown as far as it goes.
  auto unterminated = DebugRecord(0x40, "");
  // The terminator is overwritten too, so the field holds DEBUG_RECORD_FORMAT_MAX non-zero bytes.
  // The entry is malformed yet still carries the text up to the field's end.
  std::memset(unterminated.data() + DEBUG_RECORD_FORMAT_OFFSET, 'z', DEBUG_RECORD_FORMAT_MAX);
  memory_.Add(unterminated.data(), unterminated.size());
  const StatusCodeEntry& zEntry = ReportDebug(unterminated.data());
  EXPECT_TRUE(zEntry.malformed);
  EXPECT_EQ(zEntry.text, std::string(DEBUG_RECORD_FORMAT_MAX, 'z'));

  // Malformed reports are kept as entries too: five reports give five entries.
  EXPECT_EQ(listener_.Entries().size(), 5u);
}

TEST_F(StatusCodeListenerTest, AssertionRecordsGiveFileLineAndDescription) {
  struct Case {
    std::string file;
    std::uint32_t line;
    std::string description;
    std::size_t capacity;
  };
  // Size is exact in every case. For the second case it is 20 + 14 + 19 = 53 inside a 200-byte
  // buffer.
  const Case cases[] = {
      {"a", 7, "b", STATUS_CODE_RECORD_BUFFER_SIZE},
      {"SmmDriverLib.c", 75, "gST != ((void *) 0)", 200},  // an SMM driver's smaller buffer
      {"/src/Foundation/Library/Dxe/EfiDriverLib/Event.c", 84, "!(((INTN) (Status)) < 0)", 400},
  };
  for (const Case& c : cases) {
    auto record = AssertRecord(c.file, c.line, c.description, c.capacity);
    memory_.Add(record.data(), record.size());
    // The final argument marks the report as coming from SMM, and each entry is expected to record
    // that as fromSmm.
    listener_.Report(0x90000002, 0x03070007, 0, &gEfiStandardCallerIdGuid, AsData(record.data()), true);
    const StatusCodeEntry& entry = listener_.Entries().back();
    EXPECT_EQ(entry.kind, StatusCodeKind::Assert);
    EXPECT_FALSE(entry.malformed) << entry.problem;
    EXPECT_EQ(entry.file, c.file);
    EXPECT_EQ(entry.line, c.line);
    EXPECT_EQ(entry.text, c.description);
    EXPECT_TRUE(entry.fromSmm);
  }
}

TEST_F(StatusCodeListenerTest, AssertionRecordWithoutItsTerminatorsIsMalformed) {
  // Size promises "a" and "b" but the bytes hold longer, unterminated text.
  auto record = AssertRecord("a", 1, "b");
  // The four bytes "a", zero, "b", zero all become x. Size still promises 22, so the strings no
  // longer end where Size says.
  std::memset(record.data() + ASSERT_RECORD_TEXT_OFFSET, 'x', 4);
  memory_.Add(record.data(), record.size());
  listener_.Report(0x90000002, 0x03050007, 0, nullptr, AsData(record.data()), false);
  EXPECT_TRUE(listener_.Entries().back().malformed);

  // Known memory ends before the strings the Size promises.
  auto cut = AssertRecord("file.c", 1, "condition");
  KnownMemory narrow;
  // Only the first 64 bytes are vouched for, short of the end of the strings. This narrow check
  // replaces memory_'s for the rest of the test.
  narrow.Add(cut.data(), 64);
  listener_.SetMemoryCheck(narrow.Check());
  listener_.Report(0x90000002, 0x03050007, 0, nullptr, AsData(cut.data()), false);
  EXPECT_TRUE(listener_.Entries().back().malformed);
  // A malformed assertion leaves file empty rather than holding part of a name.
  EXPECT_TRUE(listener_.Entries().back().file.empty());
}

TEST_F(StatusCodeListenerTest, OtherCodesKeepTypeValueAndImage) {
  // The namer gives one name to any non-null address. Report's last argument supplies the address
  // to name.
  listener_.SetImageNamer([](const void* address) { return address != nullptr ? "SomeDriver" : ""; });
  std::vector<std::string> seen;
  // Each appended entry is passed to the observer, so the single report below is seen exactly
  // once.
  listener_.AddObserver([&](const StatusCodeEntry& e) { seen.push_back(e.image); });
  int marker = 0;
  // With no caller id and no data, the entry keeps the raw type, value and instance and is not
  // malformed.
  listener_.Report(EFI_PROGRESS_CODE, 0x03051001, 3, nullptr, nullptr, false, &marker);
  const StatusCodeEntry& entry = listener_.Entries().back();
  EXPECT_EQ(entry.kind, StatusCodeKind::Other);
  EXPECT_EQ(entry.type, EFI_PROGRESS_CODE);
  EXPECT_EQ(entry.value, 0x03051001u);
  EXPECT_EQ(entry.instance, 3u);
  EXPECT_FALSE(entry.callerId.has_value());
  EXPECT_FALSE(entry.malformed);
  EXPECT_EQ(seen, std::vector<std::string>{"SomeDriver"});
}

}  // namespace
}  // namespace sim
