/*
 * Exercises the handle and protocol database on its own. Installing interfaces under GUIDs creates
 * or extends handles. Lookups report whether a protocol is present separately from its interface
 * value, and results follow installation order. Notification registrations and install listeners
 * are driven by the same Install calls, so a test checks both the direct result and what the
 * callbacks recorded. The GUID text helpers are checked last and need no database.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Core/ProtocolDatabase.h"

namespace {

// Two distinct GUIDs cover every case here; only the fact that they differ matters.
constexpr EFI_GUID kAlpha = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kBeta = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

using sim::operator==;

TEST(ProtocolDatabaseTest, InstallMakesHandlesAndRefusesDuplicates) {
  sim::ProtocolDatabase db("test");
  int a = 0;
  int b = 0;
  EFI_HANDLE handle = nullptr;
  // A pointer to a null handle asks Install to create a handle and write it back.
  ASSERT_EQ(db.Install(&handle, kAlpha, &a), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EFI_HANDLE same = handle;
  EXPECT_EQ(db.Install(&same, kBeta, nullptr), EFI_SUCCESS);  // null interfaces mark presence
  EXPECT_EQ(same, handle);
  // A GUID the handle already carries is refused rather than replaced, so the Find below still
  // yields &a.
  EXPECT_EQ(db.Install(&same, kAlpha, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(*db.Find(handle, kAlpha), &a);
  // Find returns an optional: empty means the protocol is absent, while a present value may itself
  // be null.
  ASSERT_TRUE(db.Find(handle, kBeta).has_value());
  EXPECT_EQ(*db.Find(handle, kBeta), nullptr);

  // A pointer that Install never handed out is refused as a handle, and so is a null handle slot.
  EFI_HANDLE bogus = &a;
  EXPECT_EQ(db.Install(&bogus, kBeta, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.Install(nullptr, kBeta, &b), EFI_INVALID_PARAMETER);
  // None of the refused calls added anything, so the handle still carries exactly two protocols.
  EXPECT_EQ(db.ProtocolsOn(handle).size(), 2u);
}

TEST(ProtocolDatabaseTest, LocateFollowsInstallOrder) {
  sim::ProtocolDatabase db("test");
  int first = 0;
  int second = 0;
  int third = 0;
  EFI_HANDLE h1 = nullptr;
  EFI_HANDLE h2 = nullptr;
  db.Install(&h1, kBeta, nullptr);
  db.Install(&h2, kAlpha, &first);
  db.Install(&h1, kAlpha, &second);  // older handle, later installation
  // LocateHandles orders by when each protocol was installed, not when each handle was made, so h2
  // comes before the older h1.
  EXPECT_EQ(db.LocateHandles(kAlpha), (std::vector<EFI_HANDLE>{h2, h1}));
  EXPECT_EQ(*db.LocateProtocol(kAlpha), &first);
  // AllHandles, by contrast, follows handle creation order.
  EXPECT_EQ(db.AllHandles(), (std::vector<EFI_HANDLE>{h1, h2}));

  // Removing the handle's only protocol destroys the handle, and LocateProtocol falls through to
  // the next installation of kAlpha.
  ASSERT_EQ(db.Uninstall(h2, kAlpha, &first), EFI_SUCCESS);
  EXPECT_FALSE(db.IsHandle(h2));  // its last protocol went
  EXPECT_EQ(*db.LocateProtocol(kAlpha), &second);
  EFI_HANDLE h3 = nullptr;
  db.Install(&h3, kAlpha, &third);
  EXPECT_NE(h3, h2);  // a dead handle's value is not handed out again
  // A destroyed handle is refused like any foreign pointer; installing on it does not revive it.
  EXPECT_EQ(db.Install(&h2, kAlpha, &third), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.Uninstall(h1, kAlpha, &first), EFI_NOT_FOUND);  // wrong interface
}

TEST(ProtocolDatabaseTest, RegistrationsQueueLaterInstallationsOnly) {
  sim::ProtocolDatabase db("test");
  int a = 0;
  EFI_HANDLE before = nullptr;
  db.Install(&before, kAlpha, &a);
  int calls = 0;
  const int owner = 0;
  // The registration is keyed by the returned pointer and tied to owner, so it can be dropped
  // along with the owner's other registrations.
  void* key = db.RegisterNotify(
      kAlpha, [&] { ++calls; }, &owner);
  // The handle installed before registering is not queued, because only later installations count.
  EXPECT_FALSE(db.NextRegistered(key).has_value());

  EFI_HANDLE h1 = nullptr;
  EFI_HANDLE h2 = nullptr;
  EFI_HANDLE other = nullptr;
  db.Install(&h1, kAlpha, &a);
  db.Install(&other, kBeta, &a);
  db.Install(&h2, kAlpha, &a);
  // The callback runs once for each matching installation; the kBeta install does not trigger it.
  EXPECT_EQ(calls, 2);
  // NextRegistered hands out queued handles in installation order, then reports empty.
  EXPECT_EQ(db.NextRegistered(key), h1);
  EXPECT_EQ(db.NextRegistered(key), h2);
  EXPECT_FALSE(db.NextRegistered(key).has_value());

  // Unregistering the owner invalidates the key and stops further callbacks.
  db.UnregisterOwner(&owner);
  EXPECT_FALSE(db.IsRegistration(key));
  EFI_HANDLE h3 = nullptr;
  db.Install(&h3, kAlpha, &a);
  EXPECT_EQ(calls, 2);
}

TEST(ProtocolDatabaseTest, ListenersAndSnapshotNameTheInstaller) {
  sim::ProtocolDatabase db("test");
  std::vector<EFI_GUID> seen;
  // The listener sees every installation, whatever its GUID, until it is removed by the id
  // returned here.
  const auto id = db.AddInstallListener([&](EFI_HANDLE, const EFI_GUID& guid) { seen.push_back(guid); });
  int a = 0;
  EFI_HANDLE h = nullptr;
  db.Install(&h, kBeta, &a, "DriverB");
  db.Install(&h, kAlpha, &a, "DriverA");
  db.RemoveInstallListener(id);
  EFI_HANDLE h2 = nullptr;
  db.Install(&h2, kAlpha, &a);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] == kBeta);
  // The snapshot holds one entry per installation in order, with the installer name when one was
  // given. The h2 install came after the listener was removed, so seen stays at two.
  const auto snapshot = db.Snapshot();
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot[0].installer, "DriverB");
  EXPECT_EQ(snapshot[1].installer, "DriverA");
  EXPECT_EQ(snapshot[2].handle, h2);
}

TEST(ProtocolDatabaseTest, GuidTextRoundTrips) {
  const EFI_GUID guid = {0x669A9747, 0xA65E, 0x4F39, {0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA}};
  // Formatting gives uppercase text grouped 8-4-4-4-12, and parsing also accepts lowercase.
  EXPECT_EQ(sim::FormatGuid(guid), "669A9747-A65E-4F39-8FD6-9557573BC9DA");
  EXPECT_TRUE(*sim::ParseGuid("669a9747-a65e-4f39-8fd6-9557573bc9da") == guid);
  // The parser refuses empty text, text one digit short, a non-hex digit, and a dash moved by one
  // place.
  for (const char* bad : {"", "669A9747-A65E-4F39-8FD6-9557573BC9D", "669A9747-A65E-4F39-8FD6-9557573BC9DX",
                          "669A9747A-65E-4F39-8FD6-9557573BC9DA"}) {
    EXPECT_FALSE(sim::ParseGuid(bad).has_value()) << bad;
  }
}

}  // namespace
