// Platform snapshots: after Restore the platform is as it was at TakeSnapshot, in place, as often as
// wanted, without anything piling up.
#include <gtest/gtest.h>

#include <any>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "Core/Platform.h"
#include "Core/StatusCodeListener.h"
#include "Core/VariableStore.h"
#include "CoreTestProtocol.h"
#include "TempDirectory.h"

namespace {

constexpr EFI_GUID kGuidA = {0x1B2C3D4E, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kGuidB = {0x1B2C3D4E, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
constexpr std::uint32_t kNvBsRt = 7;
using Bytes = std::vector<std::uint8_t>;

// An EVT_NOTIFY_SIGNAL event needs a notify function; this one does nothing.
void EFIAPI Notify(EFI_EVENT, void*) {}

// Returns the data of the named variable under kGuidA, or nullopt when the variable is absent, so
// tests can compare optionals directly.
std::optional<Bytes> Value(sim::VariableStore& store, std::u16string_view name) {
  auto variable = store.Get(name, kGuidA);
  return variable ? std::optional<Bytes>(variable->data) : std::nullopt;
}

class PlatformSnapshotTest : public ::testing::Test {
 protected:
  sim::testing::TempDirectory dir_;
  // dir_ is declared before platform_, so the temporary directory exists when the platform opens
  // its state there.
  std::unique_ptr<sim::Platform> platform_ =
      std::make_unique<sim::Platform>(sim::PlatformConfig{.stateDir = dir_.Path(), .imageDir = SIM_IMAGE_DIR});
  sim::Platform& platform() { return *platform_; }
};

TEST_F(PlatformSnapshotTest, RestoreUndoesMemoryDatabasesEventsVariablesAndClock) {
  sim::Platform& p = platform();
  auto* block = static_cast<std::uint8_t*>(p.Memory().Allocate(sim::MemoryRegion::BootPool, 64, EfiBootServicesData));
  std::memset(block, 0xAB, 64);
  std::uint8_t* low = p.Memory().Physical(0x20000, 4);
  low[0] = 0x11;
  EFI_HANDLE handle = nullptr;
  int interfaceA = 0;
  ASSERT_EQ(p.BootDatabase().Install(&handle, kGuidA, &interfaceA), EFI_SUCCESS);
  EFI_EVENT kept = nullptr;
  ASSERT_EQ(p.Events().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, &kept), EFI_SUCCESS);
  ASSERT_EQ(p.Variables().Set(u"Kept", kGuidA, kNvBsRt, Bytes{1, 2}), EFI_SUCCESS);
  // These baselines are read before the snapshot so that each restored round can be compared
  // against them.
  const sim::RegionUsage usage = p.Memory().Usage(sim::MemoryRegion::BootPool);
  const std::size_t handles = p.BootDatabase().AllHandles().size();
  const std::size_t events = p.Events().Count();
  const sim::PlatformSnapshot snapshot = p.TakeSnapshot();

  // Three rounds against one snapshot show that Restore can be repeated and that each round starts
  // from the same state.
  for (int round = 0; round < 3; ++round) {
    std::memset(block, 0xCD, 64);
    low[0] = 0x22;
    // This is address 0x21000, a page of the Low region that nothing wrote before the snapshot,
    // yet Restore must return it to zero.
    low[4096] = 0x33;  // a page that was never touched before the snapshot
    void* later = p.Memory().Allocate(sim::MemoryRegion::Smram, 5000, EfiRuntimeServicesData);
    std::memset(later, 0xEE, 5000);
    EFI_HANDLE added = nullptr;
    int interfaceB = 0;
    ASSERT_EQ(p.BootDatabase().Install(&added, kGuidB, &interfaceB), EFI_SUCCESS);
    // The fixture handle gains kGuidB and loses kGuidA, so Restore must undo both edits on a
    // handle that already existed.
    ASSERT_EQ(p.BootDatabase().Install(&handle, kGuidB, &interfaceB), EFI_SUCCESS);
    ASSERT_EQ(p.BootDatabase().Uninstall(handle, kGuidA, &interfaceA), EFI_SUCCESS);
    ASSERT_NE(p.BootDatabase().RegisterNotify(
                  kGuidA, [] {}, nullptr),
              nullptr);
    ASSERT_EQ(p.Events().Close(kept), EFI_SUCCESS);
    EFI_EVENT made = nullptr;
    ASSERT_EQ(p.Events().Create(0, 0, nullptr, nullptr, &made), EFI_SUCCESS);
    ASSERT_EQ(p.Variables().Set(u"Kept", kGuidA, kNvBsRt, Bytes{9}), EFI_SUCCESS);
    ASSERT_EQ(p.Variables().Set(u"Added", kGuidA, kNvBsRt, Bytes{3}), EFI_SUCCESS);
    p.Clock().Advance(1'000'000);
    p.Log().Add("halt", "x", "", p.Clock().Now());
    p.StatusCodes().Report(EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, false);

    // Restore works in place: block, low and the handles kept above stay valid pointers
    // afterwards.
    p.Restore(snapshot);

    EXPECT_EQ(std::vector<std::uint8_t>(block, block + 64), std::vector<std::uint8_t>(64, 0xAB));
    EXPECT_EQ(low[0], 0x11);
    EXPECT_EQ(low[4096], 0);
    // The SMRAM block is no longer allocated, yet its bytes stay readable and are back to zero, so
    // the region's contents are restored along with its bookkeeping.
    EXPECT_FALSE(p.Memory().Lookup(later).has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(later), static_cast<std::uint8_t*>(later) + 5000),
              std::vector<std::uint8_t>(5000, 0));
    EXPECT_EQ(p.Memory().Usage(sim::MemoryRegion::BootPool).bytesInUse, usage.bytesInUse);
    EXPECT_EQ(p.Memory().Usage(sim::MemoryRegion::Smram).allocations, 0u);
    EXPECT_EQ(p.BootDatabase().AllHandles().size(), handles);
    EXPECT_FALSE(p.BootDatabase().IsHandle(added));
    EXPECT_EQ(p.BootDatabase().Find(handle, kGuidA), std::optional<void*>(&interfaceA));
    EXPECT_FALSE(p.BootDatabase().Find(handle, kGuidB).has_value());
    EXPECT_TRUE(p.Events().IsEvent(kept));
    EXPECT_FALSE(p.Events().IsEvent(made));
    EXPECT_EQ(p.Events().Count(), events);
    EXPECT_EQ(Value(p.Variables(), u"Kept"), (Bytes{1, 2}));
    EXPECT_EQ(Value(p.Variables(), u"Added"), std::nullopt);
    // Nothing had advanced the clock before the snapshot, so the restored time is 0.
    EXPECT_EQ(p.Clock().Now(), 0u);
    EXPECT_EQ(p.Log().CountOf("halt"), 0u);
    EXPECT_TRUE(p.StatusCodes().Entries().empty());
  }

  // The state directory follows: a store opened on it afterwards sees the snapshot's variables.
  sim::VariableStore reopened(dir_.Path() / "efivars");
  // Restore also rewrote the files under dir_/efivars, so a store opened there afterwards sees the
  // snapshot's variables.
  EXPECT_EQ(Value(reopened, u"Kept"), (Bytes{1, 2}));
  EXPECT_EQ(Value(reopened, u"Added"), std::nullopt);
}

TEST_F(PlatformSnapshotTest, EventCountAndHandlesStayFlatOverManyRestores) {
  sim::Platform& p = platform();
  const sim::PlatformSnapshot snapshot = p.TakeSnapshot();
  const std::size_t events = p.Events().Count();
  const sim::RegionUsage usage = p.Memory().Usage(sim::MemoryRegion::BootPool);
  // Each of the 200 rounds adds an event, a handle and a 4 KiB block and then restores; nothing
  // may grow across rounds.
  for (int round = 0; round < 200; ++round) {
    EFI_EVENT event = nullptr;
    ASSERT_EQ(p.Events().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, nullptr, &event), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    int interface = 0;
    ASSERT_EQ(p.BootDatabase().Install(&handle, kGuidA, &interface), EFI_SUCCESS);
    ASSERT_NE(p.Memory().Allocate(sim::MemoryRegion::BootPool, 4096, EfiBootServicesData), nullptr);
    p.Restore(snapshot);
  }
  EXPECT_EQ(p.Events().Count(), events);
  EXPECT_EQ(p.BootDatabase().LocateHandles(kGuidA).size(), 0u);
  EXPECT_EQ(p.Memory().Usage(sim::MemoryRegion::BootPool).bytesInUse, usage.bytesInUse);
  // Even the running totalAllocations counter is part of the snapshot.
  EXPECT_EQ(p.Memory().Usage(sim::MemoryRegion::BootPool).totalAllocations, usage.totalAllocations);
}

TEST_F(PlatformSnapshotTest, ImagesLoadedLaterCloseAndEarlierOnesGetTheirGlobalsBack) {
  sim::Platform& p = platform();
  const sim::LoadResult first = p.Images().Load("CoreTestDriver");
  ASSERT_EQ(first.status, EFI_SUCCESS);
  ASSERT_EQ(p.Images().Start(first.handle), EFI_SUCCESS);
  // value() throws if the driver installed no protocol, which would fail the test here.
  auto* protocol = static_cast<CORE_TEST_PROTOCOL*>(p.BootDatabase().Find(first.handle, gCoreTestProtocolGuid).value());
  const UINT32 entries = *protocol->EntryCount;
  const sim::PlatformSnapshot snapshot = p.TakeSnapshot();

  *protocol->EntryCount = entries + 41;
  const sim::LoadResult second = p.Images().Load("CoreTestDriver");
  ASSERT_EQ(second.status, EFI_SUCCESS);
  ASSERT_EQ(p.Images().Start(second.handle), EFI_SUCCESS);
  p.Restore(snapshot);

  // The surviving image's global is put back in its own memory, and the image loaded after the
  // snapshot is unloaded.
  EXPECT_EQ(*protocol->EntryCount, entries);
  EXPECT_EQ(p.Images().Loaded().size(), 1u);
  EXPECT_EQ(p.Images().Find(second.handle), nullptr);
  EXPECT_EQ(p.BootDatabase().LocateHandles(gCoreTestProtocolGuid).size(), 1u);
}

// A component with a CaptureState and RestoreState pair takes part in snapshots through those two
// calls.
struct Counter {
  int value = 0;
  [[nodiscard]] int CaptureState() const { return value; }
  void RestoreState(int saved) { value = saved; }
};
// Opaque has no way to save state, so once it is attached, TakeSnapshot must refuse.
struct Opaque {
  int value = 0;
};
// Port overrides no state capture, so while it is claimed, TakeSnapshot must refuse by its name.
class Port final : public sim::IoDevice {
 public:
  std::string_view Name() const override { return "probe-port"; }
  std::uint32_t Read(std::uint16_t, std::uint8_t) override { return 0; }
  void Write(std::uint16_t, std::uint8_t, std::uint32_t) override {}
};

TEST_F(PlatformSnapshotTest, ComponentsTakePartOrTheSnapshotIsRefused) {
  sim::Platform& p = platform();
  Counter& counter = p.Emplace<Counter>();
  counter.value = 1;
  const sim::PlatformSnapshot snapshot = p.TakeSnapshot();
  counter.value = 2;
  p.Emplace<Opaque>();

  p.Restore(snapshot);
  EXPECT_EQ(counter.value, 1);
  // Restore detaches components that were emplaced after the snapshot.
  EXPECT_EQ(p.Find<Opaque>(), nullptr);  // attached since the snapshot

  // A claimed device, then a component, that cannot save their state stop the snapshot by name.
  const auto refusedNaming = [&](const std::string& name) {
    // Returns true only if TakeSnapshot throws a logic_error whose message contains the name; it
    // returns false when no exception is thrown.
    try {
      (void)p.TakeSnapshot();
    } catch (const std::logic_error& error) {
      return std::string(error.what()).find(name) != std::string::npos;
    }
    return false;
  };
  Port port;
  p.Io().Claim(0x80, 1, port);
  EXPECT_TRUE(refusedNaming("probe-port"));
  // Port is released first, so the next refusal can only come from the newly emplaced Opaque.
  p.Io().Release(port);
  p.Emplace<Opaque>();
  EXPECT_TRUE(refusedNaming("Opaque"));
}

// Named fields come back; what is left out of the list (wiring to other objects) keeps its value.
class Named {
 public:
  std::vector<int> log;
  int count = 0;
  int wiring = 0;

 private:
  friend class sim::FieldSnapshot;
  // Only the fields tied here are saved and restored; wiring is left out and keeps whatever value
  // it has at Restore. The friend declaration above lets FieldSnapshot call this private method.
  auto SnapshotFields() { return std::tie(log, count); }
};
class Latch final : public sim::IoDevice {
 public:
  std::string_view Name() const override { return "latch"; }
  std::uint32_t Read(std::uint16_t, std::uint8_t) override { return value; }
  void Write(std::uint16_t, std::uint8_t, std::uint32_t written) override { value = written; }
  // The tied fields are packed into a std::any, and RestoreAny below unpacks them.
  std::any CaptureState() const override { return sim::FieldSnapshot::CaptureAny(*this); }
  void RestoreState(const std::any& state) override { sim::FieldSnapshot::RestoreAny(*this, state); }
  std::uint32_t value = 0;

 private:
  friend class sim::FieldSnapshot;
  auto SnapshotFields() { return std::tie(value); }
};

TEST_F(PlatformSnapshotTest, NamedFieldsOfComponentsAndDevicesComeBack) {
  sim::Platform& p = platform();
  Named& named = p.Emplace<Named>();
  named.log = {1, 2};
  named.count = 2;
  Latch latch;
  p.Io().Claim(0x80, 1, latch);
  // 0x5A is latched before the snapshot, so a read after Restore must return it instead of the
  // later 0xA5.
  p.Io().Write(0x80, 1, 0x5A);
  const sim::PlatformSnapshot snapshot = p.TakeSnapshot();

  named.log.push_back(3);
  named.count = 3;
  named.wiring = 7;
  p.Io().Write(0x80, 1, 0xA5);
  p.Restore(snapshot);
  EXPECT_EQ(named.log, (std::vector<int>{1, 2}));
  EXPECT_EQ(named.count, 2);
  EXPECT_EQ(named.wiring, 7);
  EXPECT_EQ(p.Io().Read(0x80, 1), 0x5Au);

  // State another device saved is refused, not misread.
  EXPECT_THROW(latch.RestoreState(std::any(std::pair{1, 2})), std::bad_any_cast);
  p.Io().Release(latch);
}

TEST_F(PlatformSnapshotTest, SnapshotOfAnotherPlatformIsRefused) {
  const sim::PlatformSnapshot snapshot = platform().TakeSnapshot();
  // The snapshot outlives the platform that took it; the platform is destroyed before another one
  // is built.
  platform_.reset();
  sim::Platform other(sim::PlatformConfig{});
  EXPECT_THROW(other.Restore(snapshot), std::logic_error);
  // A default-constructed snapshot, which belongs to no platform, is refused as well.
  EXPECT_THROW(other.Restore(sim::PlatformSnapshot{}), std::logic_error);
}

TEST(PlatformInMemoryTest, StateInMemoryWritesNoFile) {
  sim::testing::TempDirectory dir;
  {
    sim::PlatformConfig config;
    config.stateDir = dir.Path();
    // With stateInMemory set, variables live only in memory even though a stateDir is given.
    config.stateInMemory = true;
    sim::Platform platform(config);
    ASSERT_EQ(platform.Variables().Set(u"Kept", kGuidA, kNvBsRt, Bytes{1}), EFI_SUCCESS);
    EXPECT_EQ(Value(platform.Variables(), u"Kept"), (Bytes{1}));
  }
  // The platform is destroyed when the inner block closes, and the directory must still be empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

}  // namespace
