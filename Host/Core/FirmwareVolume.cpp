/*
 * Serves an in-memory firmware volume through the firmware-volume protocol: files are kept as
 * GUID-named lists of typed sections and turned into bytes only on request. The constructor
 * registers the interface by address so the EFIAPI thunks can find their volume, and Install puts
 * the interface and a one-node device path on a fresh handle. ReadFile returns a file's sections
 * packed with 4-byte headers, ReadSection one section's raw data, and GetNextFile walks the list
 * by index; writes and the info calls are refused.
 */
#include "Core/FirmwareVolume.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

// Live volumes by interface address.
std::map<const void*, FirmwareVolume*>& Volumes() {
  static std::map<const void*, FirmwareVolume*> volumes;
  return volumes;
}
constexpr std::size_t kMaxSectionData = 0xFFFFFF - 4;  // a 24-bit size includes the 4-byte header
constexpr EFI_FV_FILE_ATTRIBUTES kFileMemoryMapped = 0x00000200;

// 64-bit FNV-1a over the bytes of text, starting from seed instead of a fixed basis so two
// independent hashes come from one name.
std::uint64_t Fnv1a(std::string_view text, std::uint64_t seed) {
  std::uint64_t hash = seed;
  for (char c : text) {
    hash = (hash ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
  }
  return hash;
}

// Derives a stable GUID from a volume name: Data1, Data2 and Data3's low bits come from the first
// hash, Data4 from the second hash's bytes high to low, so the same name always gives the same
// GUID.
EFI_GUID GuidFromName(std::string_view name) {
  const std::uint64_t a = Fnv1a(name, 0xcbf29ce484222325ull);
  const std::uint64_t b = Fnv1a(name, 0x84222325cbf29ce4ull);
  EFI_GUID guid{};
  guid.Data1 = static_cast<UINT32>(a >> 32);
  guid.Data2 = static_cast<UINT16>(a >> 16);
  guid.Data3 = static_cast<UINT16>((a & 0x0FFF) | 0x5000);  // name-based
  for (int i = 0; i < 8; ++i) {
    guid.Data4[i] = static_cast<UINT8>(b >> (56 - 8 * i));
  }
  // Top two bits forced to 10, the standard UUID variant.
  guid.Data4[0] = static_cast<UINT8>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

// Every volume reports the same fixed attributes; the volume itself is only checked to exist.
EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes) {
  if (FirmwareVolume::FromProtocol(This) == nullptr || FvAttributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *FvAttributes = kVolumeAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes) {
  if (FirmwareVolume::FromProtocol(This) == nullptr || FvAttributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, void** Buffer,
                           UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                           UINT32* AuthenticationStatus) {
  FirmwareVolume* volume = FirmwareVolume::FromProtocol(This);
  if (volume == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return volume->ReadFile(NameGuid, Buffer, BufferSize, FoundType, FileAttributes, AuthenticationStatus);
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, void** Buffer, UINTN* BufferSize,
                              UINT32* AuthenticationStatus) {
  FirmwareVolume* volume = FirmwareVolume::FromProtocol(This);
  if (volume == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return volume->ReadSection(NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus);
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32, EFI_FV_WRITE_POLICY,
                            EFI_FV_WRITE_FILE_DATA*) {
  // Volumes are read-only: a known This always gets EFI_WRITE_PROTECTED.
  return FirmwareVolume::FromProtocol(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, void* Key, EFI_FV_FILETYPE* FileType,
                              EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  FirmwareVolume* volume = FirmwareVolume::FromProtocol(This);
  if (volume == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return volume->GetNextFile(Key, FileType, NameGuid, Attributes, Size);
}

// No validation: any This gets EFI_UNSUPPORTED.
EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, void*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const void*) {
  return EFI_UNSUPPORTED;
}

// Allocator behind Deliver: with no current platform it returns nullptr, which Deliver turns into
// EFI_OUT_OF_RESOURCES.
void* PlatformPool(std::size_t size) {
  Platform* platform = Platform::CurrentOrNull();
  return platform == nullptr ? nullptr : platform->Memory().Allocate(MemoryRegion::BootPool, size, EfiBootServicesData);
}

}  // namespace

// The key size is one UINTN because GetNextFile stores its position there; the device-path node
// length 20 is a 4-byte node header plus the 16-byte GUID, and the end node is header only.
// Without a volume GUID the name-derived one is used.
FirmwareVolume::FirmwareVolume(std::string name, std::optional<EFI_GUID> volumeGuid)
    : name_(std::move(name)),
      protocol_{::sim::GetVolumeAttributes,
                ::sim::SetVolumeAttributes,
                ::sim::ReadFile,
                ::sim::ReadSection,
                ::sim::WriteFile,
                ::sim::GetNextFile,
                sizeof(UINTN),
                nullptr,
                ::sim::GetInfo,
                ::sim::SetInfo},
      devicePath_{{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {20, 0}},
                  volumeGuid.value_or(GuidFromName(name_)),
                  {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}},
      allocate_(PlatformPool) {
  Volumes()[&protocol_] = this;
}

FirmwareVolume::~FirmwareVolume() { Volumes().erase(&protocol_); }

// Rejects the whole file when any section's data exceeds kMaxSectionData, before touching files_.
// A file whose name is already present replaces it in place, keeping its enumeration position;
// otherwise it is appended.
bool FirmwareVolume::AddFile(FvFile file) {
  for (const FvSection& section : file.sections) {
    if (section.data.size() > kMaxSectionData) {
      return false;
    }
  }
  const auto same = [&](const FvFile& f) { return f.name == file.name; };
  if (auto it = std::find_if(files_.begin(), files_.end(), same); it != files_.end()) {
    *it = std::move(file);
  } else {
    files_.push_back(std::move(file));
  }
  return true;
}

bool FirmwareVolume::AddFile(const EFI_GUID& name, EFI_FV_FILETYPE type, std::vector<FvSection> sections) {
  return AddFile(FvFile{name, type, std::move(sections)});
}

const FvFile* FirmwareVolume::FindFile(const EFI_GUID& name) const {
  for (const FvFile& file : files_) {
    if (file.name == name) {
      return &file;
    }
  }
  return nullptr;
}

const std::vector<std::uint8_t>* FirmwareVolume::FindSection(const EFI_GUID& file, EFI_SECTION_TYPE type,
                                                             std::size_t instance) const {
  const FvFile* found = FindFile(file);
  if (found == nullptr) {
    return nullptr;
  }
  for (const FvSection& section : found->sections) {
    // instance counts matching sections only: with instance 1, the first section of the type is
    // skipped and the second returned.
    if (section.type == type && instance-- == 0) {
      return &section.data;
    }
  }
  return nullptr;
}

FirmwareVolume* FirmwareVolume::FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol) {
  const auto it = Volumes().find(protocol);
  return it == Volumes().end() ? nullptr : it->second;
}

EFI_STATUS FirmwareVolume::Install(ProtocolDatabase& database) {
  // handle_ is set only after both installs succeed, so a failed Install can be retried.
  if (handle_ != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = database.Install(&handle, gEfiFirmwareVolume2ProtocolGuid, Protocol(), "platform");
  if (EFI_ERROR(status)) {
    return status;
  }
  status = database.Install(&handle, gEfiDevicePathProtocolGuid, DevicePath(), "platform");
  if (EFI_ERROR(status)) {
    // Removes the first interface so a failed install does not leave the volume half published.
    database.Uninstall(handle, gEfiFirmwareVolume2ProtocolGuid, Protocol());
    return status;
  }
  handle_ = handle;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVolume::Deliver(std::span<const std::uint8_t> bytes, void** buffer, UINTN* bufferSize) {
  // Two modes: a null *buffer asks for a new pool block holding exactly the data; otherwise the
  // caller's buffer of *bufferSize bytes is filled.
  if (*buffer == nullptr) {
    // A block even for empty data, so that success always hands back something the caller can free.
    void* block = allocate_ ? allocate_(std::max<std::size_t>(bytes.size(), 1)) : nullptr;
    if (block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (!bytes.empty()) {
      std::memcpy(block, bytes.data(), bytes.size());
    }
    *buffer = block;
    *bufferSize = bytes.size();
    return EFI_SUCCESS;
  }
  // Example: 8-byte buffer, 20 bytes of data: 8 are copied, *bufferSize becomes 20 and the result
  // is EFI_WARN_BUFFER_TOO_SMALL, a warning rather than an error.
  const std::size_t copied = std::min<std::size_t>(*bufferSize, bytes.size());
  std::memcpy(*buffer, bytes.data(), copied);
  *bufferSize = bytes.size();
  return copied < bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS FirmwareVolume::ReadSection(const EFI_GUID* nameGuid, EFI_SECTION_TYPE sectionType, UINTN sectionInstance,
                                       void** buffer, UINTN* bufferSize, UINT32* authenticationStatus) {
  if (nameGuid == nullptr || buffer == nullptr || bufferSize == nullptr || authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<std::uint8_t>* data = FindSection(*nameGuid, sectionType, sectionInstance);
  if (data == nullptr) {
    return EFI_NOT_FOUND;
  }
  *authenticationStatus = 0;
  return Deliver(*data, buffer, bufferSize);
}

EFI_STATUS FirmwareVolume::ReadFile(const EFI_GUID* nameGuid, void** buffer, UINTN* bufferSize,
                                    EFI_FV_FILETYPE* foundType, EFI_FV_FILE_ATTRIBUTES* fileAttributes,
                                    UINT32* authenticationStatus) {
  // buffer may be null here: that call only reports the size and type.
  if (nameGuid == nullptr || bufferSize == nullptr || foundType == nullptr || fileAttributes == nullptr ||
      authenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const FvFile* file = FindFile(*nameGuid);
  if (file == nullptr) {
    return EFI_NOT_FOUND;
  }
  *foundType = file->type;
  *fileAttributes = kFileMemoryMapped;
  *authenticationStatus = 0;
  const std::vector<std::uint8_t> image = FileImage(*file);
  if (buffer == nullptr) {
    *bufferSize = image.size();
    return EFI_SUCCESS;
  }
  return Deliver(image, buffer, bufferSize);
}

EFI_STATUS FirmwareVolume::GetNextFile(void* key, EFI_FV_FILETYPE* fileType, EFI_GUID* nameGuid,
                                       EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) const {
  if (key == nullptr || fileType == nullptr || nameGuid == nullptr || attributes == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The key holds this index as a UINTN, the protocol's key size; a key starting at 0 enumerates
  // from the first file.
  UINTN position = 0;  // index of the next file to look at
  std::memcpy(&position, key, sizeof(position));
  for (UINTN i = position; i < files_.size(); ++i) {
    const FvFile& file = files_[i];
    // *fileType is both the filter on entry and the found type on exit, so a caller enumerating
    // every type must reset it to EFI_FV_FILETYPE_ALL before each call.
    if (*fileType != EFI_FV_FILETYPE_ALL && file.type != *fileType) {
      continue;
    }
    *fileType = file.type;
    *nameGuid = file.name;
    *attributes = kFileMemoryMapped;
    *size = FileImage(file).size();
    // Example: files of types 7, 2, 7 with filter 7 and key 0 return the first (key 1), then skip
    // to the third (key 3), then EFI_NOT_FOUND.
    const UINTN next = i + 1;
    std::memcpy(key, &next, sizeof(next));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::vector<std::uint8_t> FirmwareVolume::FileImage(const FvFile& file) {
  std::vector<std::uint8_t> image;
  for (const FvSection& section : file.sections) {
    // Each section starts 4-byte aligned: a 5-byte section at offset 0 gives header 09 00 00 type
    // plus data, ending at 9, and the next header is padded to offset 12.
    image.resize((image.size() + 3) & ~std::size_t{3}, 0);
    const std::size_t size = section.data.size() + 4;
    image.push_back(static_cast<std::uint8_t>(size));
    image.push_back(static_cast<std::uint8_t>(size >> 8));
    image.push_back(static_cast<std::uint8_t>(size >> 16));
    image.push_back(section.type);
    image.insert(image.end(), section.data.begin(), section.data.end());
  }
  return image;
}

}  // namespace sim
