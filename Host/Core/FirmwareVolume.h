// FirmwareVolume: one firmware volume of the simulated flash, holding files (name GUID, file type) made of
// sections (type, bytes). It produces EFI_FIRMWARE_VOLUME2_PROTOCOL and a device path of one PIWG
// firmware-volume node on a handle of its own.
//
//   FirmwareVolume& fv = platform.AddFirmwareVolume("main");
//   fv.AddFile(fileGuid, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, bytes}});
//   fv.Install(platform.BootDatabase());
//
// Protocol behaviour:
//   ReadSection  section data without its header; *Buffer null -> a pool block the caller frees; a caller
//                buffer that is too small is filled as far as it goes and EFI_WARN_BUFFER_TOO_SMALL
//                (a warning, not an error) is returned with *BufferSize set to the full section size.
//   ReadFile     the file's data (its sections with their 4-byte headers, each 4-byte aligned); Buffer
//                null returns size, type and attributes only; otherwise as ReadSection.
//   GetNextFile  files in the order added, filtered by type (EFI_FV_FILETYPE_ALL matches all); the key is
//                KeySize (8) bytes, zero to start.
//   EFI_NOT_FOUND for a missing file, section instance or next file; EFI_INVALID_PARAMETER for null
//   pointers; writes are refused (EFI_WRITE_PROTECTED / EFI_UNSUPPORTED).
//
// Pool blocks come from the allocator, by default the platform's boot pool (PhysicalMemory). The object
// must not move once its protocol is handed out.
#pragma once

#include <Protocol/FirmwareVolume2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class ProtocolDatabase;

inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;

inline constexpr EFI_FV_ATTRIBUTES kVolumeAttributes = 0x00000002     // read enable capability
                                                       | 0x00000004   // read enabled
                                                       | 0x00000800;  // memory mapped

struct FvSection {
  EFI_SECTION_TYPE type = EFI_SECTION_RAW;
  std::vector<std::uint8_t> data;
};

struct FvFile {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<FvSection> sections;
};

#pragma pack(push, 1)
struct FvDevicePath {
  EFI_DEVICE_PATH_PROTOCOL header;  // MEDIA_DEVICE_PATH / MEDIA_PIWG_FW_VOL_DP, length 20
  EFI_GUID volume;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)
static_assert(sizeof(FvDevicePath) == 24);

class FirmwareVolume {
 public:
  using Allocator = std::function<void*(std::size_t size)>;

  // Without a volume GUID one is derived from the name, so a board's volumes keep their device paths.
  explicit FirmwareVolume(std::string name, std::optional<EFI_GUID> volumeGuid = std::nullopt);
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  // Adds (or replaces) a file. False when a section is too large for a section header (16 MiB).
  bool AddFile(FvFile file);
  bool AddFile(const EFI_GUID& name, EFI_FV_FILETYPE type, std::vector<FvSection> sections);

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const EFI_GUID& VolumeGuid() const { return devicePath_.volume; }
  [[nodiscard]] const std::vector<FvFile>& Files() const { return files_; }
  [[nodiscard]] const FvFile* FindFile(const EFI_GUID& name) const;
  // The data of section `instance` (0-based) of `type`, or nullptr.
  [[nodiscard]] const std::vector<std::uint8_t>* FindSection(const EFI_GUID& file, EFI_SECTION_TYPE type,
                                                             std::size_t instance) const;

  EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol() { return &protocol_; }
  EFI_DEVICE_PATH_PROTOCOL* DevicePath() { return &devicePath_.header; }
  // The FirmwareVolume behind an interface pointer, or nullptr when it is not one of ours (decided by
  // address alone: a foreign pointer is never read).
  static FirmwareVolume* FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol);

  // Installs the volume protocol and the device path on a new handle.
  EFI_STATUS Install(ProtocolDatabase& database);
  [[nodiscard]] EFI_HANDLE Handle() const { return handle_; }

  void SetAllocator(Allocator allocator) { allocate_ = std::move(allocator); }

  // The protocol members, callable from C++ too.
  EFI_STATUS ReadSection(const EFI_GUID* nameGuid, EFI_SECTION_TYPE sectionType, UINTN sectionInstance, void** buffer,
                         UINTN* bufferSize, UINT32* authenticationStatus);
  EFI_STATUS ReadFile(const EFI_GUID* nameGuid, void** buffer, UINTN* bufferSize, EFI_FV_FILETYPE* foundType,
                      EFI_FV_FILE_ATTRIBUTES* fileAttributes, UINT32* authenticationStatus);
  EFI_STATUS GetNextFile(void* key, EFI_FV_FILETYPE* fileType, EFI_GUID* nameGuid, EFI_FV_FILE_ATTRIBUTES* attributes,
                         UINTN* size) const;

  // The file's data as ReadFile returns it.
  static std::vector<std::uint8_t> FileImage(const FvFile& file);

  // Files and the protocol, for a platform snapshot.
  struct State {
    std::vector<FvFile> files;
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    EFI_HANDLE handle;
    Allocator allocate;
  };
  [[nodiscard]] State CaptureState() const { return {files_, protocol_, handle_, allocate_}; }
  void RestoreState(const State& state) {
    files_ = state.files;
    protocol_ = state.protocol;
    handle_ = state.handle;
    allocate_ = state.allocate;
  }

 private:
  EFI_STATUS Deliver(std::span<const std::uint8_t> bytes, void** buffer, UINTN* bufferSize);

  std::string name_;
  std::vector<FvFile> files_;
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol_;
  FvDevicePath devicePath_;
  EFI_HANDLE handle_ = nullptr;
  Allocator allocate_;
};

}  // namespace sim
