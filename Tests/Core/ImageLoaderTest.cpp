/*
 * Tests the simulated image loader with CoreTestDriver. It covers separate globals for each load,
 * device paths in EFI_LOADED_IMAGE_PROTOCOL, device path resolution, unloading after an
 * entry-point error, port access and debugger stops from image code, and registry checks. The
 * driver puts CORE_TEST_PROTOCOL on its image handle, with pointers into its own globals. A
 * CORE_TEST_CONTROL that the test installs sets the driver's entry status, the port it reads, and
 * two flags for a breakpoint and a halt. Control() has to run before the driver starts for these
 * settings to take effect.
 */
#include <Protocol/LoadedImage.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Core/BootServices.h"
#include "CoreTestProtocol.h"
#include "PlatformFixture.h"

namespace {

class ImageLoaderTest : public PlatformTest {
 protected:
  // Find gives an empty optional when the handle lacks the protocol. That becomes null so callers
  // can assert on it.
  CORE_TEST_PROTOCOL* ProtocolOf(EFI_HANDLE image) {
    std::optional<void*> found = platform().BootDatabase().Find(image, gCoreTestProtocolGuid);
    return found.has_value() ? static_cast<CORE_TEST_PROTOCOL*>(*found) : nullptr;
  }
  // Load and Start failures are reported together with the loader's error text, but the handle is
  // returned either way.
  EFI_HANDLE LoadAndStart() {
    sim::LoadResult loaded = platform().Images().Load("CoreTestDriver");
    EXPECT_EQ(loaded.status, EFI_SUCCESS) << loaded.error;
    EXPECT_EQ(platform().Images().Start(loaded.handle), EFI_SUCCESS);
    return loaded.handle;
  }
  // The control is copied into a member so the pointer installed in the database stays valid for
  // the whole test. A null handle makes Install create a new handle.
  void Control(const CORE_TEST_CONTROL& control) {
    control_ = control;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform().BootDatabase().Install(&handle, gCoreTestControlGuid, &control_), EFI_SUCCESS);
  }
  CORE_TEST_CONTROL control_{};
};

TEST_F(ImageLoaderTest, EveryLoadHasItsOwnGlobals) {
  EFI_HANDLE first = LoadAndStart();
  EFI_HANDLE second = LoadAndStart();
  CORE_TEST_PROTOCOL* a = ProtocolOf(first);
  CORE_TEST_PROTOCOL* b = ProtocolOf(second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two loads of the same file keep their globals at different addresses, and each entry point ran
  // once.
  EXPECT_NE(a->SystemTableGlobal, b->SystemTableGlobal);
  EXPECT_NE(a->EntryCount, b->EntryCount);
  EXPECT_EQ(*a->SystemTableGlobal, platform().SystemTable());
  EXPECT_EQ(*b->SystemTableGlobal, platform().SystemTable());
  EXPECT_EQ(*a->EntryCount, 1u);
  EXPECT_EQ(*b->EntryCount, 1u);
  // Clearing one copy's gST leaves the other's alone.
  *a->SystemTableGlobal = nullptr;
  EXPECT_EQ(*b->SystemTableGlobal, platform().SystemTable());

  // ImageContaining maps an address to the loaded image whose memory holds it. The second load of
  // the file is copy 1. A fixture member belongs to no image, so its lookup gives null.
  const sim::LoadedImage* infoA = platform().Images().ImageContaining(a->EntryCount);
  const sim::LoadedImage* infoB = platform().Images().ImageContaining(b->EntryCount);
  ASSERT_NE(infoA, nullptr);
  ASSERT_NE(infoB, nullptr);
  EXPECT_EQ(infoA->handle, first);
  EXPECT_EQ(infoB->copy, 1u);
  EXPECT_EQ(platform().Images().ImageContaining(&control_), nullptr);
  EXPECT_EQ(platform().Images().Start(first), EFI_ALREADY_STARTED);

  // Protocols are attributed to the image that installed them.
  const auto snapshot = platform().BootDatabase().Snapshot();
  // The snapshot record for the driver's protocol names the file that installed it.
  const auto it =
      std::find_if(snapshot.begin(), snapshot.end(), [&](const sim::ProtocolRecord& r) { return r.interface == a; });
  ASSERT_NE(it, snapshot.end());
  EXPECT_EQ(it->installer, "CoreTestDriver");
}

TEST_F(ImageLoaderTest, LoadedImageDescribesWhereTheFileLives) {
  // Load alone, without Start, already installs the loaded-image protocol.
  EFI_HANDLE image = platform().Images().Load("CoreTestDriver").handle;
  ASSERT_NE(image, nullptr);
  auto* loaded =
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(*platform().BootDatabase().Find(image, gEfiLoadedImageProtocolGuid));
  EXPECT_EQ(loaded->SystemTable, platform().SystemTable());
  // The device handle carries a path whose first node is a firmware-volume media node.
  auto volumePath = platform().BootDatabase().Find(loaded->DeviceHandle, gEfiDevicePathProtocolGuid);
  ASSERT_TRUE(volumePath.has_value());
  const auto* volumeNode = static_cast<const std::uint8_t*>(*volumePath);
  EXPECT_EQ(volumeNode[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(volumeNode[1], MEDIA_PIWG_FW_VOL_DP);

  // The file node has its subtype in byte 1 and a length of 20 (4 header bytes plus a 16-byte
  // GUID) in bytes 2–3. The GUID that FileGuidForName derives from the name sits at offset 4, and
  // the end node starts right at offset 20.
  const auto* fileNode = reinterpret_cast<const std::uint8_t*>(loaded->FilePath);
  EXPECT_EQ(fileNode[1], MEDIA_PIWG_FW_FILE_DP);
  EXPECT_EQ(fileNode[2], 20);
  const EFI_GUID expected = sim::ImageLoader::FileGuidForName("CoreTestDriver");
  EXPECT_EQ(std::memcmp(fileNode + 4, &expected, 16), 0);
  EXPECT_EQ(fileNode[20], END_DEVICE_PATH_TYPE);

  // The joined path (volume node, file node, end) leads back to the file.
  std::vector<std::uint8_t> joined(volumeNode, volumeNode + 20);
  // The joined path is the 20-byte volume node followed by 24 bytes: the file node plus its 4-byte
  // end node.
  joined.insert(joined.end(), fileNode, fileNode + 24);
  const sim::ImageFile* file =
      platform().Images().ResolveDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(joined.data()));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name, "CoreTestDriver");
}

TEST_F(ImageLoaderTest, MalformedDevicePathsResolveToNothing) {
  const EFI_GUID file = sim::ImageLoader::FileGuidForName("CoreTestDriver");
  // Builds a media node with a little-endian 16-bit length field and always appends 16 GUID bytes.
  // This lets a case give a length that does not match the bytes that follow.
  auto node = [](std::uint8_t subType, std::uint16_t length, const EFI_GUID& guid) {
    std::vector<std::uint8_t> bytes = {MEDIA_DEVICE_PATH, subType, static_cast<std::uint8_t>(length),
                                       static_cast<std::uint8_t>(length >> 8)};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&guid);
    bytes.insert(bytes.end(), raw, raw + 16);
    return bytes;
  };
  auto join = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> path;
    for (auto& part : parts) path.insert(path.end(), part.begin(), part.end());
    path.resize(path.size() + sim::ImageLoader::kMaxDevicePathBytes, 0);  // keep the walk inside the buffer
    return path;
  };
  const std::vector<std::uint8_t> end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  const EFI_GUID otherVolume = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> path;
  };
  // Every case must resolve to null. Resolving needs a volume node for the simulated volume, then
  // a file node that names a registered file, with well-formed lengths and an end node.
  const Case cases[] = {
      {"file node only", join({node(MEDIA_PIWG_FW_FILE_DP, 20, file), end})},
      {"another volume",
       join({node(MEDIA_PIWG_FW_VOL_DP, 20, otherVolume), node(MEDIA_PIWG_FW_FILE_DP, 20, file), end})},
      {"node length below 4", join({node(MEDIA_PIWG_FW_VOL_DP, 20, sim::gSimImageVolumeGuid), {4, 6, 2, 0}, end})},
      {"no end node (zero fill)", join({node(MEDIA_PIWG_FW_VOL_DP, 20, sim::gSimImageVolumeGuid)})},
      {"unknown file", join({node(MEDIA_PIWG_FW_VOL_DP, 20, sim::gSimImageVolumeGuid),
                             node(MEDIA_PIWG_FW_FILE_DP, 20, otherVolume), end})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform().Images().ResolveDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(c.path.data())),
              nullptr)
        << c.what;
  }
  EXPECT_EQ(platform().Images().ResolveDevicePath(nullptr), nullptr);
  const auto good =
      join({node(MEDIA_PIWG_FW_VOL_DP, 20, sim::gSimImageVolumeGuid), node(MEDIA_PIWG_FW_FILE_DP, 20, file), end});
  EXPECT_NE(platform().Images().ResolveDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(good.data())),
            nullptr);
}

TEST_F(ImageLoaderTest, AnEntryPointErrorUnloadsTheImage) {
  // The entry point returns EFI_DEVICE_ERROR. Dispatch gives one result per name, in order, and an
  // unregistered name gets EFI_NOT_FOUND with the name in its error text.
  Control({EFI_DEVICE_ERROR, 0, FALSE, FALSE});
  const std::vector<sim::DispatchResult> results = platform().Dispatch({"CoreTestDriver", "NoSuchDriver"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(results[1].status, EFI_NOT_FOUND);
  EXPECT_NE(results[1].error.find("NoSuchDriver"), std::string::npos);

  // After the failed entry, the handle and its protocol are gone and no image stays loaded. Start
  // on the old handle is refused, and exactly one unload is logged.
  EXPECT_FALSE(platform().BootDatabase().IsHandle(results[0].handle));
  EXPECT_TRUE(platform().BootDatabase().LocateHandles(gCoreTestProtocolGuid).empty());
  EXPECT_TRUE(platform().Images().Loaded().empty());
  EXPECT_EQ(platform().Images().Start(results[0].handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform().Log().CountOf("image-unloaded"), 1u);
}

TEST_F(ImageLoaderTest, ImagesReachTheMachineAndTheDebugger) {
  // Answers every read with 0x5A and ignores writes. Its name, "post", is the key for its bus
  // counters.
  class Port80 final : public sim::IoDevice {
   public:
    std::string_view Name() const override { return "post"; }
    std::uint32_t Read(std::uint16_t, std::uint8_t) override { return 0x5A; }
    void Write(std::uint16_t, std::uint8_t, std::uint32_t) override {}
  } device;
  platform().Io().Claim(0x80, 1, device);
  // The driver reads port 0x80 once and keeps the value, and both flags are on.
  Control({EFI_SUCCESS, 0x80, TRUE, TRUE});
  CORE_TEST_PROTOCOL* protocol = ProtocolOf(LoadAndStart());
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(*protocol->PortValue, 0x5A);
  EXPECT_EQ(platform().Io().Counters().at("post").reads, 1u);

  // The breakpoint and the halt are logged stops; the entry point ran on to its end.
  const auto& entries = platform().Log().Entries();
  auto breakpoint =
      std::find_if(entries.begin(), entries.end(), [](const sim::LogEntry& e) { return e.kind == "breakpoint"; });
  ASSERT_NE(breakpoint, entries.end());
  EXPECT_EQ(breakpoint->image, "CoreTestDriver");
  EXPECT_EQ(platform().Log().CountOf("halt"), 1u);
}

TEST_F(ImageLoaderTest, TheRegistryRefusesDuplicatesAndUnknownFiles) {
  const sim::ImageFile* file = platform().Images().FindFile("CoreTestDriver");
  ASSERT_NE(file, nullptr);
  // Registering a file that is already there throws invalid_argument.
  EXPECT_THROW(platform().Images().Register(*file), std::invalid_argument);
  // Registering a missing file path is accepted. The failure only shows up at Load time, as
  // EFI_NOT_FOUND with error text.
  platform().Images().Register({"Missing", {9, 9, 9, {9}}, "/nonexistent/Missing.so"});
  sim::LoadResult missing = platform().Images().Load("Missing");
  EXPECT_EQ(missing.status, EFI_NOT_FOUND);
  EXPECT_FALSE(missing.error.empty());
  // Loading an unregistered file GUID also gives EFI_NOT_FOUND.
  EXPECT_EQ(platform().Images().Load(EFI_GUID{7, 7, 7, {7}}).status, EFI_NOT_FOUND);
}

}  // namespace
