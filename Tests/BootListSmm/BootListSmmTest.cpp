// The boot-list service loaded through the SMM two-stage load, on the real variable and setting stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BootListFixture.h"

namespace bootlist_test {
namespace {

// Kinds: 0 follows the mode flag, 1 is all, 2 is legacy, 3 is UEFI and 4 is all plus reserved
// options. Sources: 0 is effective, 3 BootOneDevice, 4 OneTimeBootOrder, 5 BootNext and 6
// BootOrder. Sources 1 and 2 are unsupported and 7 is invalid.
constexpr std::uint32_t kActive = 0, kAll = 1, kLegacy = 2, kUefi = 3, kAllWithReserved = 4;
constexpr std::uint32_t kEffective = 0, kOneDevice = 3, kOneTime = 4, kNext = 5, kOrder = 6;

// ---- Set-up

TEST_F(BootListTest, SetUpPublishesTheProtocolTheMarkerAndTheCaptureHandler) {
  // The Reserved member must be null and DeleteBootOption must be set.
  EXPECT_EQ(protocol_->Reserved, nullptr);
  EXPECT_NE(protocol_->DeleteBootOption, nullptr);

  // The boot-services database has the protocol GUID with a null interface, as a marker only.
  const auto marker = platform_->BootDatabase().LocateProtocol(gBootListProtocolGuid);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, nullptr);

  // The capture event takes a snapshot and leaves a new marker handle in SMM each time.
  EXPECT_TRUE(platform_->SmmDatabase().LocateHandles(gBbsCapturedMarkerGuid).empty());
  // Raise returns the number of handlers that ran. After the raised event and the direct call, two
  // capture markers are present.
  EXPECT_EQ(notify_->Raise(gBbsCaptureEventGuid), 1u);
  EXPECT_EQ(protocol_->CaptureBbsTable(protocol_), EFI_SUCCESS);
  EXPECT_EQ(platform_->SmmDatabase().LocateHandles(gBbsCapturedMarkerGuid).size(), 2u);
}

// ---- Argument checks and dispatch

struct DispatchCase {
  const char* member;
  std::uint32_t kind;
  std::uint32_t source;
  bool withBuffer;
  EFI_STATUS expected;
};

// Every refused call must leave the output buffer null. The variables checked at the end show that
// no refused call wrote anything.
TEST_F(BootListTest, RefusesBadArgumentsAndReservedSourcesWithoutTouchingVariables) {
  SetOption(1, UefiOption(u"Disk"));
  SetBootOrderVar({1});
  SetVar(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, Order({1}));
  const Bytes image = ListImage({{1, UefiOption(u"Disk")}});

  // Kind 5 is invalid everywhere, and kind 4 is valid only for GetBootList. Sources 1 and 2 are
  // unsupported. The effective source is readable only as a list.
  const DispatchCase cases[] = {
      {"GetBootList", 5, kOrder, true, EFI_INVALID_PARAMETER},
      {"GetBootList", kAll, 7, true, EFI_INVALID_PARAMETER},
      {"GetBootList", kAll, 1, true, EFI_UNSUPPORTED},
      {"GetBootList", kAll, 2, true, EFI_UNSUPPORTED},
      {"SetBootList", kAllWithReserved, kOrder, true, EFI_INVALID_PARAMETER},
      {"SetBootList", kAll, 7, true, EFI_INVALID_PARAMETER},
      {"SetBootList", kAll, kEffective, true, EFI_UNSUPPORTED},
      {"SetBootList", kAll, 1, true, EFI_UNSUPPORTED},
      {"GetBootOrder", kAllWithReserved, kOrder, true, EFI_INVALID_PARAMETER},
      {"GetBootOrder", kAll, 7, true, EFI_INVALID_PARAMETER},
      {"GetBootOrder", kActive, 1, true, EFI_UNSUPPORTED},
      {"GetBootOrder", kUefi, 2, true, EFI_UNSUPPORTED},
      {"GetBootOrder", kAll, kEffective, true, EFI_UNSUPPORTED},
      {"SetBootOrder", kAllWithReserved, kOrder, true, EFI_INVALID_PARAMETER},
      {"SetBootOrder", kAll, kEffective, true, EFI_UNSUPPORTED},
      {"SetBootOrder", kAll, 2, true, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " kind " + std::to_string(c.kind) + " source " + std::to_string(c.source));
    UINTN size = 0;
    void* buffer = nullptr;
    EFI_STATUS status;
    const std::string member = c.member;
    if (member == "GetBootList") {
      status = protocol_->GetBootList(protocol_, c.kind, c.source, &size, &buffer);
    } else if (member == "GetBootOrder") {
      status = protocol_->GetBootOrder(protocol_, c.kind, c.source, &size, &buffer);
    } else {
      Bytes copy = image;
      status = (member == "SetBootList" ? protocol_->SetBootList : protocol_->SetBootOrder)(protocol_, c.kind, c.source,
                                                                                            copy.size(), copy.data());
    }
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(buffer, nullptr);
  }

  // Null outputs and a size without a buffer (or the reverse).
  UINTN size = 0;
  void* buffer = nullptr;
  Bytes data = image;
  EXPECT_EQ(protocol_->GetBootList(protocol_, kAll, kOrder, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->GetBootList(protocol_, kAll, kOrder, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->GetBootOrder(protocol_, kAll, kOrder, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->SetBootList(protocol_, kAll, kOrder, 0, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->SetBootList(protocol_, kAll, kOrder, data.size(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->SetBootOrder(protocol_, kAll, kNext, 0, data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->GetBootOption(protocol_, 1, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->SetBootOption(protocol_, 1, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol_->GetBootListMode(protocol_, nullptr), EFI_INVALID_PARAMETER);
  UINT16 number = 0;
  EXPECT_EQ(protocol_->AddBootOption(protocol_, nullptr, data.size(), data.data(), FALSE), EFI_INVALID_PARAMETER);
  // Add passes size and data to the option write, whose failure comes back and stops the add.
  EXPECT_EQ(protocol_->AddBootOption(protocol_, &number, 0, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(protocol_->AddBootOption(protocol_, &number, data.size(), nullptr, FALSE), EFI_INVALID_PARAMETER);

  // The order, BootNext and option 1 are unchanged, and no Boot0000 was created.
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(Var(u"BootNext"), Order({1}));
  EXPECT_EQ(Option(1), UefiOption(u"Disk"));
  EXPECT_FALSE(Option(0).has_value());
}

// ---- Kinds: BootOrder {3, 1}, 3 legacy and 1 UEFI

class KindTest : public BootListTest {
 protected:
  // Legacy option 3 and UEFI option 1, in BootOrder {3, 1}, with no mode setting stored.
  void SetUp() override {
    BootListTest::SetUp();
    SetOption(3, LegacyOption(u"Legacy HDD", BBS_HARDDISK, ""));
    SetOption(1, UefiOption(u"Windows Boot Manager"));
    SetBootOrderVar({3, 1});
  }
};

TEST_F(KindTest, BootOrderFiltersByKindAndModeFlag) {
  struct Case {
    std::uint32_t kind;
    std::optional<std::uint8_t> mode;
    std::vector<std::uint16_t> expected;
  };
  // With no stored mode, Active acts like mode 0 and selects legacy; mode 1 selects UEFI. The
  // cases run in order, and a mode once set stays for the later ones.
  const Case cases[] = {
      {kLegacy, std::nullopt, {3}}, {kUefi, std::nullopt, {1}}, {kAll, std::nullopt, {3, 1}},
      {kActive, std::nullopt, {3}}, {kActive, 0, {3}},          {kActive, 1, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " mode " + (c.mode ? std::to_string(*c.mode) : "unset"));
    if (c.mode) {
      SetMode(*c.mode);
    }
    const GetResult order = GetBootOrder(c.kind, kOrder);
    ASSERT_EQ(order.status, EFI_SUCCESS);
    EXPECT_EQ(Numbers(order), c.expected);

    // The list for the same kind must carry the same numbers in the same order, each record
    // holding the option's stored bytes.
    const GetResult list = GetBootList(c.kind, kOrder);
    ASSERT_EQ(list.status, EFI_SUCCESS);
    const ParsedImage image = Image(list.data);
    EXPECT_EQ(image.order, c.expected);
    ASSERT_EQ(image.records.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(image.records[i].number, c.expected[i]);
      EXPECT_EQ(image.records[i].data, Option(c.expected[i]));
    }
  }
}

// Without Boot0001, the UEFI filter matches nothing and both UEFI reads return EFI_NOT_FOUND. All
// does not filter: it keeps number 1 with an empty record.
TEST_F(KindTest, MissingOptionDropsFromFilteredListsButKeepsAnEmptyRecordInAll) {
  ASSERT_EQ(Variables().Delete(u"Boot0001", gEfiGlobalVariableGuid), EFI_SUCCESS);

  EXPECT_EQ(GetBootOrder(kUefi, kOrder).status, EFI_NOT_FOUND);
  EXPECT_EQ(GetBootList(kUefi, kOrder).status, EFI_NOT_FOUND);

  const GetResult all = GetBootList(kAll, kOrder);
  ASSERT_EQ(all.status, EFI_SUCCESS);
  const ParsedImage image = Image(all.data);
  EXPECT_EQ(image.order, (std::vector<std::uint16_t>{3, 1}));
  ASSERT_EQ(image.records.size(), 2u);
  EXPECT_EQ(image.records[1].number, 1);
  EXPECT_TRUE(image.records[1].data.empty());
}

TEST_F(KindTest, WriteBootOrderKeepsTheOtherKindAfterTheEditedOnes) {
  struct Case {
    std::uint32_t kind;
    std::uint16_t written;
    std::vector<std::uint16_t> expected;
  };
  // Only the edited kind's entries are replaced, and the other kind's entries follow. From {3, 1},
  // writing legacy {5} gives {5, 1}, writing UEFI {7} gives {7, 3}, and writing All replaces
  // everything. Active, with no mode, acts as legacy. Numbers 5, 7 and 9 have no stored option, so
  // written numbers are not checked against the store.
  const Case cases[] = {{kLegacy, 5, {5, 1}}, {kUefi, 7, {7, 3}}, {kAll, 9, {9}}, {kActive, 5, {5, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    SetBootOrderVar({3, 1});
    EXPECT_EQ(SetBootOrder(c.kind, kOrder, Order({c.written})), EFI_SUCCESS);
    EXPECT_EQ(BootOrderVar(), c.expected);
    // The rewritten BootOrder keeps non-volatile, boot-service and runtime attributes.
    EXPECT_EQ(AttributesOf(u"BootOrder"), kNvBsRt);
  }

  // Deleting the legacy part leaves the UEFI options alone; deleting All removes the variable.
  SetBootOrderVar({3, 1});
  // An empty write deletes only that kind's part. When nothing is left, the variable itself is
  // removed.
  EXPECT_EQ(SetBootOrder(kLegacy, kOrder, {}), EFI_SUCCESS);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(SetBootOrder(kAll, kOrder, {}), EFI_SUCCESS);
  EXPECT_FALSE(BootOrderVar().has_value());
}

// ---- One-shot variables and the effective list

TEST_F(KindTest, OneShotVariablesRawGetAndSet) {
  // BootNext is absent in the fixture, so reading it returns EFI_NOT_FOUND.
  EXPECT_EQ(GetBootOrder(kAll, kNext).status, EFI_NOT_FOUND);
  EXPECT_EQ(SetBootOrder(kAll, kNext, Order({3})), EFI_SUCCESS);
  EXPECT_EQ(AttributesOf(u"BootNext"), kNvBsRt);
  EXPECT_EQ(SetBootOrder(kAll, kOneDevice, Order({1, 3})), EFI_SUCCESS);  // only the first two bytes
  EXPECT_EQ(Var(u"BootOneDevice"), Order({1}));
  // BootOneDevice and OneTimeBootOrder are written without the non-volatile bit; BootNext keeps
  // it.
  EXPECT_EQ(AttributesOf(u"BootOneDevice"), kBsRt);
  EXPECT_EQ(SetBootOrder(kAll, kOneTime, Order({1, 3})), EFI_SUCCESS);
  EXPECT_EQ(AttributesOf(u"OneTimeBootOrder"), kBsRt);

  const GetResult next = GetBootOrder(kAll, kNext);
  ASSERT_EQ(next.status, EFI_SUCCESS);
  EXPECT_EQ(next.data, Order({3}));
  // The one-time order is returned as stored, whatever the kind.
  EXPECT_EQ(GetBootOrder(kUefi, kOneTime).data, Order({1, 3}));

  // An empty write deletes the one-shot variable.
  EXPECT_EQ(SetBootOrder(kAll, kNext, {}), EFI_SUCCESS);
  EXPECT_FALSE(Var(u"BootNext").has_value());
  EXPECT_EQ(SetBootOrder(kAll, kOneTime, {}), EFI_SUCCESS);
  EXPECT_FALSE(Var(u"OneTimeBootOrder").has_value());

  // A one-shot number needs two bytes of the caller's buffer, an order whole numbers.
  EXPECT_EQ(SetBootOrder(kAll, kNext, Bytes{1}), EFI_INVALID_PARAMETER);
  // Three bytes are not a whole number of entries. After both refusals BootOrder is still {3, 1}.
  EXPECT_EQ(SetBootOrder(kAll, kOrder, Bytes{1, 0, 3}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{3, 1}));
}

TEST_F(KindTest, EffectiveListTakesTheFirstAvailableSourceWithItsTag) {
  SetOption(2, UefiOption(u"USB", 2));
  struct Case {
    const char* name;
    std::optional<std::uint16_t> oneDevice;
    std::optional<Bytes> oneTime;
    std::optional<std::uint16_t> next;
    std::uint32_t tag;
  };
  // Sources are tried in order: BootOneDevice, OneTimeBootOrder, BootNext, BootOrder, and the tag
  // is the number of the source chosen. A source that names a missing option is skipped:
  // BootOneDevice 9 falls through to BootNext, tag 5, and one-time {1, 9} also falls through to
  // BootNext.
  const Case cases[] = {
      {"one device", 2, Order({1}), 1, 3},
      {"one device names a missing option", 9, std::nullopt, 1, 5},
      {"one-time order", std::nullopt, Order({1, 2}), 3, 4},
      {"one-time order names a missing option", std::nullopt, Order({1, 9}), 3, 5},
      {"boot order", std::nullopt, std::nullopt, std::nullopt, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char16_t* name : {u"BootOneDevice", u"OneTimeBootOrder", u"BootNext"}) {
      // The three one-shot variables are cleared before each case, so only that case's variables
      // are present.
      Variables().Delete(name, gEfiGlobalVariableGuid);
    }
    if (c.oneDevice) {
      SetVar(u"BootOneDevice", gEfiGlobalVariableGuid, kBsRt, Order({*c.oneDevice}));
    }
    if (c.oneTime) {
      SetVar(u"OneTimeBootOrder", gEfiGlobalVariableGuid, kBsRt, *c.oneTime);
    }
    if (c.next) {
      SetVar(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, Order({*c.next}));
    }

    const GetResult effective = GetBootList(kAll, kEffective);
    ASSERT_EQ(effective.status, EFI_SUCCESS);
    // The buffer holds the 4-byte tag followed by Size bytes.
    ASSERT_EQ(effective.data.size(), effective.size + 4);
    EXPECT_EQ(Get32(effective.data.data()), c.tag);
    const Bytes data(effective.data.begin() + 4, effective.data.end());
    // Tags 3 and 5 carry the raw bytes of one option; tags 4 and 6 carry a list image.
    switch (c.tag) {
      case 3:
        EXPECT_EQ(data, Option(*c.oneDevice));
        break;
      case 5:
        EXPECT_EQ(data, Option(*c.next));
        break;
      case 4:
        EXPECT_EQ(Image(data).order, *NumbersOf(c.oneTime));
        break;
      default:
        EXPECT_EQ(Image(data).order, (std::vector<std::uint16_t>{3, 1}));
    }
  }

  // The one-time order's own source refuses the list that names a missing option.
  SetVar(u"OneTimeBootOrder", gEfiGlobalVariableGuid, kBsRt, Order({1, 9}));
  EXPECT_EQ(GetBootList(kAll, kOneTime).status, EFI_NOT_FOUND);
  // BootOneDevice was deleted in the last case and nothing set it again.
  EXPECT_EQ(GetBootList(kAll, kOneDevice).status, EFI_NOT_FOUND);
}

TEST_F(KindTest, SetOneShotFromOptionBytesNeedsAnIdenticalStoredOption) {
  SetVar(u"BootOneDevice", gEfiGlobalVariableGuid, kBsRt, Order({3}));
  // Flipping one bit of option 1's last byte gives bytes that match no stored option. The write
  // fails and BootOneDevice keeps its old value.
  Bytes near = *Option(1);
  near.back() ^= 1;
  EXPECT_EQ(SetBootList(kAll, kOneDevice, near), EFI_NOT_FOUND);
  EXPECT_EQ(Var(u"BootOneDevice"), Order({3}));

  // Exact bytes match option 1, so its number is written.
  EXPECT_EQ(SetBootList(kAll, kOneDevice, *Option(1)), EFI_SUCCESS);
  EXPECT_EQ(Var(u"BootOneDevice"), Order({1}));
  EXPECT_EQ(SetBootList(kAll, kNext, *Option(3)), EFI_SUCCESS);
  EXPECT_EQ(Var(u"BootNext"), Order({3}));
  EXPECT_EQ(AttributesOf(u"BootNext"), kNvBsRt);

  EXPECT_EQ(SetBootList(kAll, kOneDevice, {}), EFI_SUCCESS);
  EXPECT_FALSE(Var(u"BootOneDevice").has_value());
}

TEST_F(KindTest, SetOneTimeBootOrderComparesDevicePathsByPosition) {
  // Option 4 keeps the record's whole device path in its bytes, but its FilePathListLength leaves the
  // end node out, so its list is shorter than the record's.
  Bytes shortList = UefiOption(u"x");
  // Byte 4 is the low byte of FilePathListLength, which follows the 4-byte Attributes. Subtracting
  // 4 drops the 4-byte end node from the length.
  shortList[4] -= 4;
  SetOption(4, shortList);

  // Descriptions differ and record numbers are wrong; only the device paths at each position count.
  const Bytes image =
      ListImage({{0x77, UefiOption(u"Other name")}, {0x78, LegacyOption(u"x", BBS_HARDDISK, "")}}, {1, 3});
  // Record 0 is compared with option 1 (UEFI) and record 1 with option 3 (legacy). Both paths
  // match, so {1, 3} is written.
  EXPECT_EQ(SetBootList(kAll, kOneTime, image), EFI_SUCCESS);
  EXPECT_EQ(Var(u"OneTimeBootOrder"), Order({1, 3}));
  EXPECT_EQ(AttributesOf(u"OneTimeBootOrder"), kBsRt);

  const Bytes swapped = ListImage({{1, UefiOption(u"x")}, {3, LegacyOption(u"x", BBS_HARDDISK, "")}}, {3, 1});
  // Order {3, 1} compares the UEFI record with legacy option 3, which fails. Number 9 has no
  // option. Option 4's shorter path list differs from the record's. The refused writes leave {1,
  // 3}.
  EXPECT_EQ(SetBootList(kAll, kOneTime, swapped), EFI_NOT_FOUND);
  const Bytes missing = ListImage({{9, UefiOption(u"x")}});
  EXPECT_EQ(SetBootList(kAll, kOneTime, missing), EFI_NOT_FOUND);
  EXPECT_EQ(SetBootList(kAll, kOneTime, ListImage({{4, UefiOption(u"x")}})), EFI_NOT_FOUND);
  EXPECT_EQ(Var(u"OneTimeBootOrder"), Order({1, 3}));

  EXPECT_EQ(SetBootList(kAll, kOneTime, {}), EFI_SUCCESS);
  EXPECT_FALSE(Var(u"OneTimeBootOrder").has_value());
}

// ---- Replacing a kind's list

TEST_F(KindTest, SetBootListReplacesOneKindAndWritesEveryRecord) {
  const Bytes usb = UefiOption(u"USB", 4);
  const Bytes image = ListImage({{5, usb}, {6, UefiOption(u"Net", 5)}});
  // Each record is written as Boot#### under its own number. The listed numbers come first and
  // legacy 3 follows, giving {5, 6, 3}.
  EXPECT_EQ(SetBootList(kUefi, kOrder, image), EFI_SUCCESS);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{5, 6, 3}));
  EXPECT_EQ(Option(5), usb);
  EXPECT_EQ(Option(1), UefiOption(u"Windows Boot Manager"));  // not listed, but not deleted either

  // Deleting a kind removes its options and its part of BootOrder.
  EXPECT_EQ(SetBootList(kUefi, kOrder, {}), EFI_SUCCESS);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{3}));
  EXPECT_FALSE(Option(5).has_value());
  EXPECT_FALSE(Option(6).has_value());
  EXPECT_TRUE(Option(3).has_value());

  // Nothing of the kind left: success, nothing changes.
  EXPECT_EQ(SetBootList(kUefi, kOrder, {}), EFI_SUCCESS);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{3}));
}

// Each malformed image must get EFI_INVALID_PARAMETER from both the BootOrder and the one-time
// sources. The checks after the loop show that BootOrder, Boot0005 and OneTimeBootOrder were not
// touched.
TEST_F(KindTest, ListImagesThatDoNotFitTheirSizeAreRefusedBeforeAnyWrite) {
  const Bytes good = ListImage({{5, UefiOption(u"USB")}});
  Bytes countTooBig = good;
  // Count says 9 records, but only one follows.
  countTooBig[0] = 9;
  Bytes recordPastEnd = good;
  recordPastEnd[4 + 2 + 2] += 1;  // DataSize one past the data
  Bytes hugeCount = good;
  // Setting Count's top byte asks for far more records than the buffer could hold.
  hugeCount[3] = 0x80;
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"shorter than Count", Bytes{1, 0}},
      {"Count past the end", countTooBig},
      {"Count near 2^32", hugeCount},
      {"record header cut", Bytes(good.begin(), good.begin() + 4 + 2 + 3)},
      {"record data past the end", recordPastEnd},
      {"last byte missing", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t source : {kOrder, kOneTime}) {
      // An exactly sized heap copy, so an over-read shows under the address sanitizer.
      auto copy = std::make_unique<std::uint8_t[]>(c.image.size());
      std::copy(c.image.begin(), c.image.end(), copy.get());
      EXPECT_EQ(protocol_->SetBootList(protocol_, kUefi, source, c.image.size(), copy.get()), EFI_INVALID_PARAMETER);
    }
  }
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{3, 1}));
  EXPECT_FALSE(Option(5).has_value());
  EXPECT_FALSE(Var(u"OneTimeBootOrder").has_value());
}

// ---- Options: get, set, add, delete, reserved

TEST_F(KindTest, AddBootOptionTakesTheFirstFreeNumber) {
  // Options 0, 1 and 3 exist, so the first free number is 2. FALSE appends it to BootOrder.
  SetOption(0, UefiOption(u"Zero"));
  const Bytes added = UefiOption(u"Added", 7);
  UINT16 number = 0;
  Bytes data = added;
  EXPECT_EQ(protocol_->AddBootOption(protocol_, &number, data.size(), data.data(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(Option(2), added);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{3, 1, 2}));

  // TRUE puts the new number first; the next free number is 4.
  EXPECT_EQ(protocol_->AddBootOption(protocol_, &number, data.size(), data.data(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(number, 4);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{4, 3, 1, 2}));

  ASSERT_EQ(Variables().Delete(u"BootOrder", gEfiGlobalVariableGuid), EFI_SUCCESS);
  // 0 to 4 are now taken, so 5. With no BootOrder, one is created holding only 5.
  EXPECT_EQ(protocol_->AddBootOption(protocol_, &number, data.size(), data.data(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{5}));
}

TEST_F(KindTest, DeleteBootOptionRemovesEveryOccurrenceThenTheOption) {
  SetOption(4, UefiOption(u"Four"));
  // Both entries for 1 are removed, leaving {4}, and then Boot0001 is deleted.
  SetBootOrderVar({1, 4, 1});
  EXPECT_EQ(protocol_->DeleteBootOption(protocol_, 1), EFI_SUCCESS);
  EXPECT_EQ(BootOrderVar(), (std::vector<std::uint16_t>{4}));
  EXPECT_FALSE(Option(1).has_value());

  EXPECT_EQ(protocol_->DeleteBootOption(protocol_, 4), EFI_SUCCESS);
  // Removing the last entry deletes the BootOrder variable itself.
  EXPECT_FALSE(BootOrderVar().has_value());
  EXPECT_FALSE(Option(4).has_value());

  EXPECT_EQ(protocol_->DeleteBootOption(protocol_, 4), EFI_NOT_FOUND);
  EXPECT_EQ(protocol_->DeleteBootOption(protocol_, 3), EFI_NOT_FOUND);  // no BootOrder
  // Option 3 stays stored although its delete failed.
  EXPECT_TRUE(Option(3).has_value());
}

TEST_F(BootListTest, OptionsGetSetAndReservedNumbers) {
  const Bytes option = UefiOption(u"Reserved");
  Bytes data = option;
  // 0xFFF1 goes under the reserved vendor GUID only. 0xFFF0 goes under the global GUID.
  EXPECT_EQ(protocol_->SetBootOption(protocol_, 0xFFF1, data.size(), data.data()), EFI_SUCCESS);
  EXPECT_TRUE(Var(u"BootFFF1", gReservedBootOptionVendorGuid).has_value());
  EXPECT_FALSE(Var(u"BootFFF1").has_value());
  EXPECT_EQ(protocol_->SetBootOption(protocol_, 0xFFF0, data.size(), data.data()), EFI_SUCCESS);
  EXPECT_TRUE(Var(u"BootFFF0").has_value());

  UINTN size = 0;
  // The non-null start value shows that the member clears the buffer when it fails.
  void* buffer = reinterpret_cast<void*>(1);
  EXPECT_EQ(protocol_->GetBootOption(protocol_, 0x0042, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  const GetResult got = [&] {
    const EFI_STATUS status = protocol_->GetBootOption(protocol_, 0xFFF1, &size, &buffer);
    return Collect(status, size, buffer);
  }();
  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(got.data, option);

  // Size 0 with no data deletes the option; a second delete finds nothing.
  EXPECT_EQ(protocol_->SetBootOption(protocol_, 0xFFF1, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Var(u"BootFFF1", gReservedBootOptionVendorGuid).has_value());
  EXPECT_EQ(protocol_->SetBootOption(protocol_, 0xFFF1, 0, nullptr), EFI_NOT_FOUND);  // already gone
}

TEST_F(BootListTest, AllWithReservedAppendsExistingReservedOptionsAscending) {
  // With no BootOrder and no reserved options there is nothing to list.
  EXPECT_EQ(GetBootList(kAllWithReserved, kOrder).status, EFI_NOT_FOUND);

  const Bytes reserved = UefiOption(u"Setup");
  SetOption(0xFFF3, reserved);
  // 0xFFFF is stored but must not appear in the list.
  SetOption(0xFFFF, UefiOption(u"Never listed"));
  GetResult only = GetBootList(kAllWithReserved, kNext);  // Source does not matter for this kind
  ASSERT_EQ(only.status, EFI_SUCCESS);
  ParsedImage image = Image(only.data);
  EXPECT_EQ(image.order, (std::vector<std::uint16_t>{0xFFF3}));
  ASSERT_EQ(image.records.size(), 1u);
  EXPECT_EQ(image.records[0].data, reserved);

  SetOption(0xFFF1, reserved);
  SetOption(2, UefiOption(u"Disk"));
  SetBootOrderVar({2, 7});
  image = Image(GetBootList(kAllWithReserved, kOrder).data);
  // BootOrder entries come first, then the reserved options in ascending order. Number 7 has no
  // option and gets an empty record.
  EXPECT_EQ(image.order, (std::vector<std::uint16_t>{2, 7, 0xFFF1, 0xFFF3}));
  ASSERT_EQ(image.records.size(), 4u);
  EXPECT_TRUE(image.records[1].data.empty());
}

// ---- Read with allocation when the second read fails

// A variable service that answers the size of kFailingName but refuses to hand over its data.
constexpr std::u16string_view kFailingName = u"Boot0005";

// Size queries, which pass no data buffer, pass through. Only the data read of Boot0005 fails;
// every other call goes to the current SMM variable service.
EFI_STATUS EFIAPI FailingGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                     void* data) {
  if (data != nullptr && name != nullptr && std::u16string_view(name) == kFailingName) {
    return EFI_DEVICE_ERROR;
  }
  return sim::SmmVariableService::Current()->Interface()->GetVariable(name, guid, attributes, size, data);
}
EFI_STATUS EFIAPI ForwardGetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  return sim::SmmVariableService::Current()->Interface()->GetNextVariableName(size, name, guid);
}
EFI_STATUS EFIAPI ForwardSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN size,
                                     const void* data) {
  return sim::SmmVariableService::Current()->Interface()->SetVariable(name, guid, attributes, size, data);
}
// Positional order: GetVariable, GetNextVariableName, SetVariable.
SMM_VARIABLE_SERVICE_PROTOCOL gFailingDataReads = {FailingGetVariable, ForwardGetNextVariableName, ForwardSetVariable};

TEST_F(BootListTest, ASecondReadThatFailsHandsBackTheBufferWithSizeZero) {
  // Boot installs this table in the boot-services database, which the set-up searches first.
  bootTimeVariableService_ = &gFailingDataReads;
  Boot(DefaultBbsDevices());
  SetOption(5, UefiOption(u"Unreadable"));
  SetOption(6, UefiOption(u"Readable"));
  SetBootOrderVar({5, 6});

  // The start value 99 shows that Size is reset to 0.
  UINTN size = 99;
  void* buffer = nullptr;
  // The failed second read still returns success, with size 0 and an allocated buffer that the
  // caller must free.
  ASSERT_EQ(protocol_->GetBootOption(protocol_, 5, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(smm_->FreePool(buffer));

  // The option still exists: it keeps its place in the filtered order, with an empty record.
  EXPECT_EQ(Numbers(GetBootOrder(kUefi, kOrder)), (std::vector<std::uint16_t>{5, 6}));
  const ParsedImage image = Image(GetBootList(kAll, kOrder).data);
  ASSERT_EQ(image.records.size(), 2u);
  EXPECT_TRUE(image.records[0].data.empty());
  EXPECT_EQ(image.records[1].data, Option(6));
}

// ---- Mode flag

TEST_F(BootListTest, ModeFlagLivesInTheSettingStore) {
  // The start value 0xAA shows that the member writes 0 when no setting is stored.
  UINT8 mode = 0xAA;
  EXPECT_EQ(protocol_->GetBootListMode(protocol_, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(protocol_->SetBootListMode(protocol_, 1), EFI_SUCCESS);
  EXPECT_EQ(settings_->Store().Get(gPlatformSettingsGuid, BOOT_LIST_MODE_SETTING_ID), Bytes{1});
  EXPECT_EQ(protocol_->GetBootListMode(protocol_, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, 1);

  // A value of the wrong size is refused by the store: the flag reads as 0.
  settings_->Store().Set(gPlatformSettingsGuid, BOOT_LIST_MODE_SETTING_ID, Bytes{1, 1});
  mode = 0xAA;
  EXPECT_EQ(protocol_->GetBootListMode(protocol_, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, 0);
}

// ---- Legacy device order

class DevOrderTest : public BootListTest {
 protected:
  void SetUp() override {
    BootListTest::SetUp();
    // Every test here starts with a BBS snapshot taken, so descriptions can be matched.
    ASSERT_EQ(protocol_->CaptureBbsTable(protocol_), EFI_SUCCESS);
  }
  // Attributes default to non-volatile, boot-service and runtime.
  void SetDevOrder(const std::vector<DevOrderGroup>& groups, std::uint32_t attributes = kNvBsRt) {
    SetVar(u"LegacyDevOrder", gLegacyDevOrderVariableGuid, attributes, LegacyDevOrder(groups));
  }
  std::optional<Bytes> DevOrder() { return Var(u"LegacyDevOrder", gLegacyDevOrderVariableGuid); }
};

TEST_F(DevOrderTest, GroupsFollowTheLegacyOptionsByTypeAndDescription) {
  SetDevOrder({{2, {1, 3}}, {3, {2}}, {2, {4}}}, kBsRt);
  SetOption(7, LegacyOption(u"USB", BBS_HARDDISK, "USB Disk"));
  SetOption(8, LegacyOption(u"CD", BBS_CDROM, ""));
  SetOption(1, UefiOption(u"UEFI"));

  // Option 7 matches the type-2 group whose first entry is 4, "USB Disk B", and option 8 matches
  // the CD group. Matched groups move to the front in option order, and the unmatched group {1, 3}
  // follows.
  EXPECT_EQ(SetBootOrder(kLegacy, kOrder, Order({7, 8})), EFI_SUCCESS);
  EXPECT_EQ(DevOrder(), LegacyDevOrder({{2, {4}}, {3, {2}}, {2, {1, 3}}}));
  // The reorder keeps the boot-service and runtime attributes the variable had.
  EXPECT_EQ(Variables().Get(u"LegacyDevOrder", gLegacyDevOrderVariableGuid)->attributes, kBsRt);

  // A UEFI-only edit does not reorder; an all-UEFI legacy-side list leaves the content as it is.
  EXPECT_EQ(SetBootOrder(kUefi, kOrder, Order({1})), EFI_SUCCESS);
  EXPECT_EQ(DevOrder(), LegacyDevOrder({{2, {4}}, {3, {2}}, {2, {1, 3}}}));
  EXPECT_EQ(SetBootOrder(kAll, kOrder, Order({1})), EFI_SUCCESS);
  EXPECT_EQ(DevOrder(), LegacyDevOrder({{2, {4}}, {3, {2}}, {2, {1, 3}}}));
}

TEST_F(DevOrderTest, DescriptionsMatchAsPrefixesOfTheCapturedOnes) {
  // Snapshot entries: 5 "HDD-0 Primary", 6 "HDD", 0 and 3 without description, 7 entries in all.
  struct Case {
    const char* bbsDescription;
    std::uint16_t firstIndex;
    bool moves;
  };
  // The option's description must be a prefix of the captured description of the group's first
  // entry. "HDD" matches entry 5, "HDD-0 Primary", but "HDD-0" is longer than entry 6, "HDD".
  // Entry 3 has no description. 0xFF05 moves like 5, so only the index's low byte selects the
  // entry. Entry 40 lies past the 7 captured entries.
  const Case cases[] = {
      {"HDD", 5, true},           {"HDD-0", 6, false},
      {"HDD-0 Primary", 5, true}, {"HDD-0 Primary!", 5, false},
      {"HDD", 3, false},          {"HDD", 0xFF05, true},
      {"HDD", 40, false},         {"", 3, false},  // an empty description takes the first group, already first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.bbsDescription + "' against entry " + std::to_string(c.firstIndex));
    // The group under test is second, so a match shows as a swap.
    const std::vector<DevOrderGroup> original = {{2, {0}}, {2, {c.firstIndex, 1}}};
    SetDevOrder(original);
    SetOption(7, LegacyOption(u"Disk", BBS_HARDDISK, c.bbsDescription));
    EXPECT_EQ(SetBootOrder(kLegacy, kOrder, Order({7})), EFI_SUCCESS);
    EXPECT_EQ(DevOrder(), LegacyDevOrder(c.moves ? std::vector<DevOrderGroup>{original[1], original[0]} : original));
  }
}

TEST_F(DevOrderTest, EmptyDescriptionsTakeGroupsOfTheirTypeInListOrder) {
  SetDevOrder({{3, {2}}, {2, {1}}, {2, {4}}, {2, {3}}});
  SetOption(7, LegacyOption(u"a", BBS_HARDDISK, ""));
  SetOption(8, LegacyOption(u"b", BBS_HARDDISK, ""));
  // Option 9's first node is 2/1, which stops the walk before its BBS node.
  Bytes acpiFirst;
  PutNode(acpiFirst, 0x02, 0x01, Bytes(8, 0));
  const Bytes bbs = BbsDevicePath(BBS_CDROM, "");
  acpiFirst.insert(acpiFirst.end(), bbs.begin(), bbs.end());
  SetOption(9, LoadOption(u"c", acpiFirst));

  // Option 9 is not taken as legacy. Option 7 takes the first type-2 group, {1}, and option 8 the
  // next, {4}. The CD group and the last type-2 group keep their relative order behind them.
  EXPECT_EQ(SetBootOrder(kAll, kOrder, Order({9, 7, 8})), EFI_SUCCESS);
  EXPECT_EQ(DevOrder(), LegacyDevOrder({{2, {1}}, {2, {4}}, {3, {2}}, {2, {3}}}));
}

TEST_F(DevOrderTest, WithoutSnapshotOnlyEmptyDescriptionsMatch) {
  // A fresh Boot has no snapshot yet, so "USB Disk" matches nothing and the order stays.
  Boot(DefaultBbsDevices());  // a fresh SMRAM copy that has not captured yet
  SetDevOrder({{2, {1}}, {2, {4}}});
  SetOption(7, LegacyOption(u"USB", BBS_HARDDISK, "USB Disk"));
  EXPECT_EQ(SetBootOrder(kLegacy, kOrder, Order({7})), EFI_SUCCESS);
  EXPECT_EQ(DevOrder(), LegacyDevOrder({{2, {1}}, {2, {4}}}));

  ASSERT_EQ(notify_->Raise(gBbsCaptureEventGuid), 1u);
  EXPECT_EQ(SetBootOrder(kLegacy, kOrder, Order({7})), EFI_SUCCESS);
  // Once the capture event has run, entry 4 matches and its group moves first.
  EXPECT_EQ(DevOrder(), LegacyDevOrder({{2, {4}}, {2, {1}}}));
}

TEST_F(DevOrderTest, MalformedGroupsEndTheWalkAndKeepTheirBytes) {
  SetOption(7, LegacyOption(u"USB", BBS_HARDDISK, "USB Disk"));
  const Bytes good = LegacyDevOrder({{2, {1}}, {2, {4}}});
  struct Case {
    const char* name;
    Bytes tail;
  };
  // The tails are a Length running past the end, a Length 0 group followed by a cut header, and a
  // bare 3-byte header.
  const Case cases[] = {
      {"length past the end", {2, 0, 0, 0, 0x10, 0, 4, 0}},
      {"length 0 group, then a header cut", {2, 0, 0, 0, 0, 0, 4, 0}},
      {"header cut", {2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = good;
    data.insert(data.end(), c.tail.begin(), c.tail.end());
    SetVar(u"LegacyDevOrder", gLegacyDevOrderVariableGuid, kNvBsRt, data);
    EXPECT_EQ(SetBootOrder(kLegacy, kOrder, Order({7})), EFI_SUCCESS);
    // The two good groups are swapped and the tail is copied through unchanged.
    Bytes expected = LegacyDevOrder({{2, {4}}, {2, {1}}});
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(DevOrder(), expected);
  }

  // Groups are walked by Length + 4 whatever Length is: a Length 0 group spans only its BbsType (its
  // Length field is the next group's first bytes), and a Length 3 group holds just the low byte of
  // Index[0], which still selects the snapshot entry. Option 8 is type 0, option 7 type 2, both "USB Disk".
  SetOption(8, LegacyOption(u"USB", 0, "USB Disk"));
  const struct {
    const char* name;
    Bytes before;
    std::uint16_t option;
    Bytes after;
  } walks[] = {
      {"length 0", {2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0}, 8, {0, 0, 0, 0, 4, 0, 4, 0, 2, 0, 0, 0}},
      {"length 3", {2, 0, 0, 0, 4, 0, 1, 0, 2, 0, 0, 0, 3, 0, 4}, 7, {2, 0, 0, 0, 3, 0, 4, 2, 0, 0, 0, 4, 0, 1, 0}},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.name);
    SetVar(u"LegacyDevOrder", gLegacyDevOrderVariableGuid, kNvBsRt, walk.before);
    EXPECT_EQ(SetBootOrder(kAll, kOrder, Order({walk.option})), EFI_SUCCESS);
    EXPECT_EQ(DevOrder(), walk.after);
  }

  // A group of BBS type 0xFFFFFFFF is kept like any other.
  Bytes odd = LegacyDevOrder({{0xFFFFFFFF, {9}}, {2, {1}}, {2, {4}}});
  SetVar(u"LegacyDevOrder", gLegacyDevOrderVariableGuid, kNvBsRt, odd);
  EXPECT_EQ(SetBootOrder(kLegacy, kOrder, Order({7})), EFI_SUCCESS);
  // The matched group moves to the front; the 0xFFFFFFFF group keeps its place among the unmatched
  // ones.
  EXPECT_EQ(DevOrder(), LegacyDevOrder({{2, {4}}, {0xFFFFFFFF, {9}}, {2, {1}}}));
}

// ---- Malformed stored options

TEST_F(DevOrderTest, MalformedOptionsAreReadWithinTheirOwnBytes) {
  const Bytes legacy = LegacyOption(u"L", BBS_HARDDISK, "USB Disk");
  Bytes listPastEnd = legacy;
  // Byte 4 is the low byte of FilePathListLength.
  listPastEnd[4] = 0xFF;  // FilePathListLength far past the data
  struct Case {
    const char* name;
    Bytes option;
    bool legacy;
    bool moves;
  };
  // Each case fixes whether the option counts as legacy and whether the reorder moves the group
  // whose first entry is 4, "USB Disk B", to the front. A path list or BBS node whose length runs
  // past the option's bytes still counts as legacy and matches.
  const Case cases[] = {
      {"no description terminator", {1, 0, 0, 0, 8, 0, 'A', 0, 'B', 0}, false, false},
      {"too short for FilePathListLength", {1, 0, 0, 0, 4}, false, false},
      {"node header cut", LoadOption(u"N", Bytes{0x05, 0x01}), true, false},
      {"one-byte node before the BBS node",
       LoadOption(u"O", Bytes{0x01, 0x05, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'U', 'S', 'B', 0}), false, true},
      {"BBS node Length below its fields",
       LoadOption(u"F", Bytes{0x05, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 'U', 'S', 'B', 0}), true, true},
      {"zero-length node before the BBS node",
       LoadOption(u"Z", Bytes{0x01, 0x02, 0x00, 0x00, 0x05, 0x01, 0x0D, 0x00, 2, 0, 0, 0, 'U', 0}), false, false},
      {"list length past the end", listPastEnd, true, true},
      {"BBS node length past the end, description unterminated",
       LoadOption(u"B", Bytes{0x05, 0x01, 0x40, 0x00, 0x02, 0x00, 0x00, 0x00, 'U', 'S', 'B'}), true, true},
      {"BBS node shorter than its fields", LoadOption(u"S", Bytes{0x05, 0x01, 0x06, 0x00, 0x02, 0x00}), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DevOrderGroup> original = {{2, {0}}, {2, {4}}};
    SetDevOrder(original);
    SetOption(7, c.option);
    SetBootOrderVar({7});
    // The kind decides which filtered order holds option 7: legacy or UEFI, never both.
    EXPECT_EQ(GetBootOrder(kLegacy, kOrder).status, c.legacy ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(GetBootOrder(kUefi, kOrder).status, c.legacy ? EFI_NOT_FOUND : EFI_SUCCESS);
    EXPECT_EQ(SetBootOrder(kAll, kOrder, Order({7})), EFI_SUCCESS);
    EXPECT_EQ(DevOrder(), LegacyDevOrder(c.moves ? std::vector<DevOrderGroup>{original[1], original[0]} : original));
  }
}

}  // namespace
}  // namespace bootlist_test
