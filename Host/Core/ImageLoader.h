// ImageLoader: the registry of driver image files and the loader that runs them.
//
//   loader.Register({"PlatformDataDxe", fileGuid, imageDir / "PlatformDataDxe.so"});
//   loader.RegisterDirectory(imageDir);                  // every *.so, GUID from FileGuidForName(name)
//   loader.RegisterDirectory(imageDir, ImageFormat::Efi); // every *.efi instead
//   LoadResult r = loader.Load("PlatformDataDxe");        // or Load(fileGuid), Load(devicePath)
//   EFI_STATUS s = loader.Start(r.handle);                // calls _ModuleEntryPoint(handle, gST)
//
// Every load copies the .so into a private temporary directory under a unique name and dlopen()s the
// copy (RTLD_NOW | RTLD_LOCAL), so each load has its own globals (gST, gBS, driver state). The loader
// binds the image's exported gHostMachine to the platform's machine bridge and installs on a new image
// handle:
//   - EFI_LOADED_IMAGE_PROTOCOL: SystemTable, DeviceHandle = the firmware-volume handle the file lives
//     in (it carries an EFI_DEVICE_PATH_PROTOCOL of one PIWG firmware-volume node), FilePath = a PIWG
//     firmware-file node naming the file GUID;
//   - the loaded-image device path (volume node + file node), which is what ResolveDevicePath accepts.
// A start whose entry point returns an error unloads the image: its handle's protocols are removed, the
// protocols it installed elsewhere are uninstalled, its events are closed. Its code stays mapped until
// the loader is destroyed so that a stale pointer never jumps into unmapped memory.
//
// A PE32+ file (*.efi) is placed instead in simulated memory: boot-time loads in boot-services code
// pages, SMRAM copies in SMRAM pages, each load its own copy with base relocations applied for where it
// landed (PeImage.h). Its port I/O and breakpoints trap into the platform (NativeTraps.h).
//
// ImageContaining(address) answers which loaded copy some code or data address belongs to; the SMM
// base protocol uses it for InSmm, the status-code listener to name the reporter.
#pragma once

#include <Library/HostMachineInterface.h>
#include <Protocol/LoadedImage.h>
#include <Uefi/UefiTables.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Platform;

// Which build of the drivers a platform runs: the host shared objects or the shipped PE32+ images.
enum class ImageFormat { Host, Efi };

struct ImageFile {
  std::string name;
  EFI_GUID fileGuid{};
  std::filesystem::path path;  // *.so loads as a host image, *.efi as a PE32+ image
};

struct LoadOptions {
  bool inSmram = false;         // the copy runs in SMRAM (SMM base protocol Register)
  EFI_HANDLE parent = nullptr;  // LoadedImage.ParentHandle
};

struct LoadResult {
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE handle = nullptr;
  std::string error;  // readable reason when status is an error
};

// One loaded copy of an image file.
struct LoadedImage {
  std::string name;
  EFI_GUID fileGuid{};
  EFI_HANDLE handle = nullptr;
  unsigned copy = 0;  // 0 for the first load of this file, 1 for the second, ...
  bool inSmram = false;
  bool started = false;
  bool unloaded = false;
  EFI_STATUS entryStatus = EFI_SUCCESS;
  std::uintptr_t begin = 0;  // mapped address range of the copy
  std::uintptr_t end = 0;
  ImageFormat format = ImageFormat::Host;
  std::filesystem::path file;  // the image file this copy was loaded from
};

// The volume node the loader puts in image paths when a file is registered without a volume.
inline constexpr EFI_GUID gSimImageVolumeGuid = {
    0x5E1C0DE5, 0x2A4B, 0x4F3C, {0x9D, 0x11, 0x6B, 0x0E, 0x7A, 0x52, 0x90, 0x3F}};

class ImageLoader {
 public:
  explicit ImageLoader(Platform& platform);
  ~ImageLoader();
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;

  // Stable GUID derived from an image name, for images registered without one.
  static EFI_GUID FileGuidForName(std::string_view name);

  // Throws std::invalid_argument when the name or the GUID is already registered.
  void Register(ImageFile file);
  // Registers every image file of the format (*.so or *.efi) in dir not registered yet; returns how many.
  std::size_t RegisterDirectory(const std::filesystem::path& dir, ImageFormat format = ImageFormat::Host);
  [[nodiscard]] const std::vector<ImageFile>& Files() const { return files_; }
  [[nodiscard]] const ImageFile* FindFile(std::string_view name) const;
  [[nodiscard]] const ImageFile* FindFile(const EFI_GUID& fileGuid) const;

  // The handle of the firmware volume that holds registered images (it carries the volume device path).
  [[nodiscard]] EFI_HANDLE VolumeHandle() const { return volumeHandle_; }

  LoadResult Load(std::string_view name, const LoadOptions& options = {});
  LoadResult Load(const EFI_GUID& fileGuid, const LoadOptions& options = {});
  LoadResult Load(const EFI_DEVICE_PATH_PROTOCOL* path, const LoadOptions& options = {});
  // EFI_INVALID_PARAMETER for a handle that is not a loaded image, EFI_ALREADY_STARTED on a second start.
  EFI_STATUS Start(EFI_HANDLE handle);
  EFI_STATUS Unload(EFI_HANDLE handle);

  // Maps a path of a firmware-volume node and a firmware-file node (what an SMM driver joins from its
  // LoadedImage) back to the registered file. Walks at most kMaxDevicePathBytes; malformed nodes
  // (length < 4, running past the bound) give nullptr.
  static constexpr std::size_t kMaxDevicePathBytes = 4096;
  [[nodiscard]] const ImageFile* ResolveDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) const;

  [[nodiscard]] const LoadedImage* ImageContaining(const void* address) const;
  [[nodiscard]] const LoadedImage* Find(EFI_HANDLE handle) const;
  // Load order; unloaded copies only when asked for.
  [[nodiscard]] std::vector<const LoadedImage*> Loaded(bool includeUnloaded = false) const;

  // Registered files, loaded copies and each copy's own writable data (its globals), for a platform
  // snapshot. Restoring closes the copies loaded since the save; call it once nothing refers to them (the
  // platform restores its databases and events first).
  struct State;
  [[nodiscard]] std::shared_ptr<const State> CaptureState() const;
  void RestoreState(const State& state);

 private:
  struct Copy;

  Copy* LookupCopy(EFI_HANDLE handle) const;
  LoadResult LoadFile(const ImageFile& file, const LoadOptions& options);
  LoadResult MapHostImage(const ImageFile& file, Copy& copy);
  LoadResult PlacePeImage(const ImageFile& file, const LoadOptions& options, Copy& copy);
  void Discard(Copy& copy);

  Platform& platform_;
  std::filesystem::path tempDir_;
  std::vector<ImageFile> files_;
  std::vector<std::shared_ptr<Copy>> copies_;  // shared with saved states
  unsigned loadCounter_ = 0;
  EFI_HANDLE volumeHandle_ = nullptr;
  std::vector<std::uint8_t> volumePath_;
};

}  // namespace sim
