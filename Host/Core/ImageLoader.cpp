/*
 * Keeps a list of image files (name, file GUID, path) and loads them. A .so file is dlopen()ed
 * from a private copy, and a .efi file is parsed and placed in pages of simulated memory. Each
 * load becomes a heap Copy that holds its entry point, its EFI_LOADED_IMAGE_PROTOCOL and its
 * device-path bytes, and it gets a new handle carrying that protocol plus a volume-and-file device
 * path. Start runs the entry point. Unload, or a failing entry, discards the image by removing
 * every protocol record and event that points into its address range. Snapshots keep the Copy
 * objects alive and save the writable data of host images.
 */
#include "Core/ImageLoader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Core/BootServices.h"
#include "Core/NativeTraps.h"
#include "Core/PeImage.h"
#include "Core/Platform.h"
#include "Core/ScratchDirectory.h"

namespace sim {
namespace {

#pragma pack(push, 1)
// A 4-byte node header followed by the 16-byte GUID; its length field says 20.
struct PiwgNode {
  EFI_DEVICE_PATH_PROTOCOL header;
  EFI_GUID guid;
};
#pragma pack(pop)
static_assert(sizeof(PiwgNode) == 20);

void AppendNode(std::vector<std::uint8_t>& path, UINT8 subType, const EFI_GUID& guid) {
  // The length is stored little-endian as {20, 0}.
  PiwgNode node{{MEDIA_DEVICE_PATH, subType, {sizeof(PiwgNode), 0}}, guid};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&node);
  path.insert(path.end(), bytes, bytes + sizeof node);
}

void AppendEnd(std::vector<std::uint8_t>& path) {
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
}

std::uint64_t Fnv1a(std::string_view text, std::uint64_t seed) {
  // An FNV-1a style hash: each byte is XORed in, then the hash is multiplied, so the same name
  // always gives the same value.
  std::uint64_t hash = seed;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

struct RangeQuery {
  ElfW(Addr) base;
  std::uintptr_t begin;
  std::uintptr_t end;
};

// Returning 0 lets dl_iterate_phdr go on to the next object; 1 stops it at the object loaded at
// query->base. The range spans all PT_LOAD segments: segments at base+0x0 (size 0x1000) and
// base+0x3000 (size 0x500) give [base, base+0x3500).
int FindRange(dl_phdr_info* info, std::size_t, void* data) {
  auto* query = static_cast<RangeQuery*>(data);
  if (info->dlpi_addr != query->base) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) {
      continue;
    }
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    const std::uintptr_t end = begin + header.p_memsz;
    query->begin = query->begin == 0 ? begin : std::min(query->begin, begin);
    query->end = std::max(query->end, end);
  }
  return 1;
}

struct WritableQuery {
  ElfW(Addr) base;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
};

// The writable ranges of the object loaded at `base`: its writable segments less what relocation made
// read-only again.
int FindWritable(dl_phdr_info* info, std::size_t, void* data) {
  auto* query = static_cast<WritableQuery*>(data);
  if (info->dlpi_addr != query->base) {
    return 0;
  }
  std::uintptr_t relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_GNU_RELRO) {
      // The end of the RELRO area, rounded down to a page, is where the writable data begins.
      relroEnd = (info->dlpi_addr + header.p_vaddr + header.p_memsz) & ~std::uintptr_t{4095};
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0) {
      const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
      const std::uintptr_t end = begin + header.p_memsz;
      // Example: a writable segment [0x1000, 0x3000) with relroEnd 0x2000 keeps [0x2000, 0x3000).
      // With relroEnd at or below 0x1000 it keeps the whole segment, and with relroEnd at or past
      // 0x3000 nothing is kept.
      const std::uintptr_t from = std::max(begin, std::min(end, relroEnd > begin ? relroEnd : begin));
      if (from < end) {
        query->ranges.emplace_back(from, end);
      }
    }
  }
  return 1;
}

// Image data may be instrumented with red zones the copy must step over unchecked.
__attribute__((no_sanitize("address"))) void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    to[i] = from[i];
  }
}

}  // namespace

// A Copy lives on the heap behind a shared_ptr. The LoadedImage pointers handed out, and the
// device-path bytes given to the database, stay valid while copies_ grows, and a snapshot can keep
// a Copy alive after it leaves copies_.
struct ImageLoader::Copy {
  LoadedImage info;
  void* library = nullptr;  // host image
  void* placed = nullptr;   // PE image: its pages in simulated memory
  std::size_t placedBytes = 0;
  std::filesystem::path file;  // host image: the private copy dlopen()ed
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  std::vector<std::uint8_t> filePath;  // file node + end
  std::vector<std::uint8_t> fullPath;  // volume node + file node + end
};

// The same name gives the same GUID on every run. RegisterDirectory uses this, so an image found
// by scanning keeps its device path.
EFI_GUID ImageLoader::FileGuidForName(std::string_view name) {
  const std::uint64_t high = Fnv1a(name, 0xCBF29CE484222325ull);
  const std::uint64_t low = Fnv1a(name, 0x84222325CBF29CE4ull);
  EFI_GUID guid{};
  guid.Data1 = static_cast<UINT32>(high >> 32);
  guid.Data2 = static_cast<UINT16>(high >> 16);
  guid.Data3 = static_cast<UINT16>((high & 0x0FFF) | 0x5000);  // name-based version
  for (int i = 0; i < 8; ++i) {
    guid.Data4[i] = static_cast<UINT8>(low >> (56 - 8 * i));
  }
  // Sets the top two bits of Data4[0] to 10, the RFC 4122 variant.
  guid.Data4[0] = static_cast<UINT8>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

ImageLoader::ImageLoader(Platform& platform) : platform_(platform) {
  // Host copies go into the scratch directory, which the destructor removes with everything in it.
  tempDir_ = MakeScratchDirectory("simcore-images");
  AppendNode(volumePath_, MEDIA_PIWG_FW_VOL_DP, gSimImageVolumeGuid);
  AppendEnd(volumePath_);
  // The handle carrying only the volume node is the DeviceHandle of every loaded image.
  platform_.BootDatabase().Install(&volumeHandle_, gEfiDevicePathProtocolGuid, volumePath_.data(), "image-loader");
}

ImageLoader::~ImageLoader() {
  // Copies are released newest first. PE pages are taken off the trap list and made non-executable
  // before they are freed. Discarded copies are released here too, since Discard frees nothing.
  for (auto it = copies_.rbegin(); it != copies_.rend(); ++it) {
    if ((*it)->library != nullptr) {
      dlclose((*it)->library);
    }
    if ((*it)->placed != nullptr) {
      NativeTraps::RemoveCode((*it)->info.begin, (*it)->info.end);
      platform_.Memory().SetExecutable((*it)->placed, (*it)->placedBytes, false);
      platform_.Memory().Free((*it)->placed);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(tempDir_, ignored);
}

void ImageLoader::Register(ImageFile file) {
  // Names and GUIDs must both be unique, because each FindFile returns the first match.
  if (FindFile(file.name) != nullptr) {
    throw std::invalid_argument("image " + file.name + " is registered twice");
  }
  if (FindFile(file.fileGuid) != nullptr) {
    throw std::invalid_argument("image " + file.name + " has the file GUID of another image");
  }
  files_.push_back(std::move(file));
}

std::size_t ImageLoader::RegisterDirectory(const std::filesystem::path& dir, ImageFormat format) {
  const char* extension = format == ImageFormat::Efi ? ".efi" : ".so";
  std::size_t added = 0;
  std::error_code error;
  // A directory that cannot be opened yields no entries, so 0 is returned. Files that are not
  // regular, have the wrong extension, or repeat a name or GUID are skipped quietly. For example,
  // Shell.efi registers as "Shell".
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (!entry.is_regular_file() || entry.path().extension() != extension) {
      continue;
    }
    const std::string name = entry.path().stem().string();
    const EFI_GUID guid = FileGuidForName(name);
    if (FindFile(name) != nullptr || FindFile(guid) != nullptr) {
      continue;
    }
    files_.push_back({name, guid, entry.path()});
    ++added;
  }
  return added;
}

const ImageFile* ImageLoader::FindFile(std::string_view name) const {
  for (const ImageFile& file : files_) {
    if (file.name == name) {
      return &file;
    }
  }
  return nullptr;
}

const ImageFile* ImageLoader::FindFile(const EFI_GUID& fileGuid) const {
  for (const ImageFile& file : files_) {
    if (file.fileGuid == fileGuid) {
      return &file;
    }
  }
  return nullptr;
}

LoadResult ImageLoader::Load(std::string_view name, const LoadOptions& options) {
  const ImageFile* file = FindFile(name);
  if (file == nullptr) {
    return {EFI_NOT_FOUND, nullptr, "no image named " + std::string(name) + " is registered"};
  }
  return LoadFile(*file, options);
}

LoadResult ImageLoader::Load(const EFI_GUID& fileGuid, const LoadOptions& options) {
  const ImageFile* file = FindFile(fileGuid);
  if (file == nullptr) {
    return {EFI_NOT_FOUND, nullptr, "no image with file GUID " + FormatGuid(fileGuid) + " is registered"};
  }
  return LoadFile(*file, options);
}

LoadResult ImageLoader::Load(const EFI_DEVICE_PATH_PROTOCOL* path, const LoadOptions& options) {
  const ImageFile* file = ResolveDevicePath(path);
  if (file == nullptr) {
    return {EFI_NOT_FOUND, nullptr, "the device path names no registered image"};
  }
  return LoadFile(*file, options);
}

LoadResult ImageLoader::MapHostImage(const ImageFile& file, Copy& copy) {
  // dlopen hands back the already loaded object for a path (or file) it has seen: a fresh copy per
  // load is what gives every load its own globals.
  const unsigned serial = ++loadCounter_;
  // The serial makes each path unique, e.g. the third load of Shell maps Shell-3.so.
  const std::filesystem::path copyPath = tempDir_ / (file.name + "-" + std::to_string(serial) + ".so");
  std::error_code error;
  std::filesystem::copy_file(file.path, copyPath, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    return {EFI_NOT_FOUND, nullptr, "cannot read image file " + file.path.string() + ": " + error.message()};
  }
  // RTLD_NOW makes a missing symbol fail here rather than at its first call. RTLD_LOCAL keeps one
  // copy's symbols from resolving another's.
  void* library = dlopen(copyPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    std::filesystem::remove(copyPath, error);
    return {EFI_LOAD_ERROR, nullptr, "cannot load image " + file.name + ": " + (reason != nullptr ? reason : "?")};
  }
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(library, IMAGE_ENTRY_POINT_SYMBOL));
  if (entry == nullptr) {
    dlclose(library);
    std::filesystem::remove(copyPath, error);
    return {EFI_LOAD_ERROR, nullptr, "image " + file.name + " exports no " IMAGE_ENTRY_POINT_SYMBOL};
  }
  // An image that does not export the symbol loads anyway; one that does has its pointer bound to
  // this platform's machine.
  if (auto* machine = static_cast<const HOST_MACHINE_INTERFACE**>(dlsym(library, HOST_MACHINE_SYMBOL))) {
    *machine = platform_.Machine();
  }
  copy.library = library;
  copy.file = copyPath;
  copy.entry = entry;
  link_map* map = nullptr;
  // If the link map cannot be read, begin and end stay 0, so ImageSize is 0 and ImageContaining
  // never matches this image.
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    RangeQuery query{map->l_addr, 0, 0};
    dl_iterate_phdr(FindRange, &query);
    copy.info.begin = query.begin;
    copy.info.end = query.end;
  }
  return {};
}

LoadResult ImageLoader::PlacePeImage(const ImageFile& file, const LoadOptions& options, Copy& copy) {
  // In one read: through a stream iterator, byte by byte, this took more than the rest of a boot.
  std::ifstream in(file.path, std::ios::binary | std::ios::ate);
  // The stream was opened at its end, so tellg gives the file size. An empty file reads zero bytes
  // and then fails in ParsePeImage.
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  std::vector<std::uint8_t> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size < 0 || !in.seekg(0) || !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    return {EFI_NOT_FOUND, nullptr, "cannot read image file " + file.path.string()};
  }
  const PeParse parsed = ParsePeImage(bytes);
  if (!parsed.image) {
    return {EFI_LOAD_ERROR, nullptr, "cannot load image " + file.name + ": " + parsed.error};
  }
  // Rounds up to whole pages: an image one byte longer than two pages takes three.
  const std::size_t pages = (std::size_t{parsed.image->sizeOfImage} + kPageSize - 1) / kPageSize;
  PhysicalMemory& memory = platform_.Memory();
  // SMRAM images get runtime-services code pages; all others get boot-services code pages in the
  // boot pool.
  void* placed = options.inSmram ? memory.AllocatePages(MemoryRegion::Smram, pages, EfiRuntimeServicesCode)
                                 : memory.AllocatePages(MemoryRegion::BootPool, pages, EfiBootServicesCode);
  if (placed == nullptr) {
    return {EFI_OUT_OF_RESOURCES, nullptr, "no room for image " + file.name + (options.inSmram ? " in SMRAM" : "")};
  }
  const auto address = reinterpret_cast<std::uintptr_t>(placed);
  const std::string error = sim::PlacePeImage(
      *parsed.image, bytes, std::span<std::uint8_t>(static_cast<std::uint8_t*>(placed), pages * kPageSize), address);
  // A failed placement or a failed executable change frees the pages, so a failure leaves nothing
  // behind.
  if (!error.empty() || !memory.SetExecutable(placed, pages * kPageSize, true)) {
    memory.Free(placed);
    return {EFI_LOAD_ERROR, nullptr,
            "cannot load image " + file.name + ": " + (error.empty() ? "its pages cannot be made executable" : error)};
  }
  NativeTraps::Install();
  // The range must be registered with NativeTraps before the entry point can run. If that is
  // refused, the pages are restored and freed.
  if (!NativeTraps::AddCode(address, address + pages * kPageSize)) {
    memory.SetExecutable(placed, pages * kPageSize, false);
    memory.Free(placed);
    return {EFI_OUT_OF_RESOURCES, nullptr, "too many PE images placed"};
  }
  copy.placed = placed;
  copy.placedBytes = pages * kPageSize;
  // The entry point is an offset from the placed base, and the recorded range covers every placed
  // page.
  copy.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(address + parsed.image->entryPoint);
  copy.info.begin = address;
  copy.info.end = address + pages * kPageSize;
  return {};
}

LoadResult ImageLoader::LoadFile(const ImageFile& file, const LoadOptions& options) {
  auto copy = std::make_unique<Copy>();
  // The format comes from the extension alone: .efi is placed as PE, anything else is dlopen()ed.
  copy->info.format = file.path.extension() == ".efi" ? ImageFormat::Efi : ImageFormat::Host;
  const LoadResult mapped =
      copy->info.format == ImageFormat::Efi ? PlacePeImage(file, options, *copy) : MapHostImage(file, *copy);
  // On failure the unique_ptr frees the Copy; each mapping helper has already undone its own work.
  if (EFI_ERROR(mapped.status)) {
    return mapped;
  }
  copy->info.name = file.name;
  copy->info.fileGuid = file.fileGuid;
  copy->info.inSmram = options.inSmram;
  copy->info.file = file.path;
  for (const auto& other : copies_) {
    // Counts earlier loads of the same file, discarded ones included: a third load gets copy 2.
    copy->info.copy += other->info.fileGuid == file.fileGuid ? 1 : 0;
  }

  AppendNode(copy->filePath, MEDIA_PIWG_FW_FILE_DP, file.fileGuid);
  AppendEnd(copy->filePath);
  AppendNode(copy->fullPath, MEDIA_PIWG_FW_VOL_DP, gSimImageVolumeGuid);
  AppendNode(copy->fullPath, MEDIA_PIWG_FW_FILE_DP, file.fileGuid);
  AppendEnd(copy->fullPath);

  EFI_LOADED_IMAGE_PROTOCOL& loaded = copy->loadedImage;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = options.parent;
  loaded.SystemTable = platform_.SystemTable();
  loaded.DeviceHandle = volumeHandle_;
  // FilePath holds only the file node, relative to DeviceHandle. The full volume-plus-file path
  // goes on the loaded image device path.
  loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy->filePath.data());
  loaded.ImageBase = reinterpret_cast<void*>(copy->info.begin);
  loaded.ImageSize = copy->info.end - copy->info.begin;
  loaded.ImageCodeType = options.inSmram ? EfiRuntimeServicesCode : EfiBootServicesCode;
  loaded.ImageDataType = options.inSmram ? EfiRuntimeServicesData : EfiBootServicesData;

  ProtocolDatabase& database = platform_.BootDatabase();
  // A null handle makes the first Install create the handle, and the second Install adds to it.
  EFI_HANDLE handle = nullptr;
  database.Install(&handle, gEfiLoadedImageProtocolGuid, &loaded, file.name);
  database.Install(&handle, gEfiLoadedImageDevicePathProtocolGuid, copy->fullPath.data(), file.name);
  copy->info.handle = handle;
  copies_.push_back(std::shared_ptr<Copy>(std::move(copy)));
  return {EFI_SUCCESS, handle, {}};
}

ImageLoader::Copy* ImageLoader::LookupCopy(EFI_HANDLE handle) const {
  if (handle == nullptr) {
    return nullptr;
  }
  for (const auto& copy : copies_) {
    // Discarded copies are skipped, so their handles act like unknown ones.
    if (copy->info.handle == handle && !copy->info.unloaded) {
      return copy.get();
    }
  }
  return nullptr;
}

EFI_STATUS ImageLoader::Start(EFI_HANDLE handle) {
  Copy* copy = LookupCopy(handle);
  if (copy == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (copy->info.started) {
    return EFI_ALREADY_STARTED;
  }
  // The flag is set before the call, so a re-entrant Start of the same handle returns
  // EFI_ALREADY_STARTED.
  copy->info.started = true;
  const std::string name = copy->info.name + (copy->info.inSmram ? " (SMRAM)" : "");
  platform_.Log().Add("image-start", name, "", platform_.Clock().Now());
  EFI_STATUS status = EFI_SUCCESS;
  {
    const HostActivity activity("the start of " + name);
    status = copy->entry(handle, platform_.SystemTable());
  }
  // The entry point may have loaded further images: find this copy again rather than trust the pointer.
  copy = LookupCopy(handle);
  if (copy == nullptr) {
    // When the image was discarded during its own entry, the status is returned without a log
    // entry.
    return status;
  }
  copy->info.entryStatus = status;
  char detail[40];
  std::snprintf(detail, sizeof detail, "entry returned 0x%llx", static_cast<unsigned long long>(status));
  platform_.Log().Add("image-started", name, detail, platform_.Clock().Now());
  if (EFI_ERROR(status)) {
    // An image whose entry fails is dropped as if unloaded.
    Discard(*copy);
  }
  return status;
}

EFI_STATUS ImageLoader::Unload(EFI_HANDLE handle) {
  Copy* copy = LookupCopy(handle);
  if (copy == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // This never calls the image's own Unload function; an image that was never started can always
  // be discarded.
  if (copy->info.started && copy->loadedImage.Unload == nullptr) {
    return EFI_UNSUPPORTED;  // a started image that offers no unload function stays
  }
  Discard(*copy);
  return EFI_SUCCESS;
}

void ImageLoader::Discard(Copy& copy) {
  // Set first, so LookupCopy stops finding the handle. The pages or library stay mapped until the
  // loader is destroyed.
  copy.info.unloaded = true;
  const std::uintptr_t begin = copy.info.begin;
  const std::uintptr_t end = copy.info.end;
  auto inImage = [&](const void* pointer) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    return address >= begin && address < end;
  };
  // Nothing the image left behind may point into it: its handle, the interfaces it placed in its own
  // data, and the events whose notify functions are its code.
  for (ProtocolDatabase* database : {&platform_.BootDatabase(), &platform_.SmmDatabase()}) {
    // Runs over a snapshot of the records, so uninstalling does not disturb the walk, and covers
    // both the boot and the SMM databases.
    for (const ProtocolRecord& record : database->Snapshot()) {
      if (record.handle == copy.info.handle || (record.interface != nullptr && inImage(record.interface))) {
        database->Uninstall(record.handle, record.guid, record.interface);
      }
    }
  }
  platform_.Events().CloseEventsWithCodeIn(begin, end);
  platform_.Log().Add("image-unloaded", copy.info.name, "", platform_.Clock().Now());
}

const ImageFile* ImageLoader::ResolveDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path) const {
  if (path == nullptr) {
    return nullptr;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path);
  std::optional<EFI_GUID> volume;
  std::optional<EFI_GUID> file;
  std::size_t offset = 0;
  for (;;) {
    // Every node must lie within kMaxDevicePathBytes. A length under 4 is rejected because it
    // would never advance offset.
    if (kMaxDevicePathBytes - offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    EFI_DEVICE_PATH_PROTOCOL node;
    std::memcpy(&node, bytes + offset, sizeof node);
    const std::size_t length = node.Length[0] | (node.Length[1] << 8);
    if (length < sizeof node || length > kMaxDevicePathBytes - offset) {
      return nullptr;
    }
    if ((node.Type & 0x7F) == END_DEVICE_PATH_TYPE && node.SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      break;
    }
    // Only 20-byte media nodes are read, and a later volume or file node overrides an earlier one.
    // For fullPath, the volume node is at offset 0, the file node at 20 and the end node at 40.
    if (node.Type == MEDIA_DEVICE_PATH && length == sizeof(PiwgNode)) {
      EFI_GUID guid;
      std::memcpy(&guid, bytes + offset + sizeof node, sizeof guid);
      if (node.SubType == MEDIA_PIWG_FW_VOL_DP) {
        volume = guid;
      } else if (node.SubType == MEDIA_PIWG_FW_FILE_DP) {
        file = guid;
      }
    }
    offset += length;
  }
  // Only paths on this loader's own volume resolve.
  if (!volume.has_value() || !file.has_value() || !(*volume == gSimImageVolumeGuid)) {
    return nullptr;
  }
  return FindFile(*file);
}

const LoadedImage* ImageLoader::ImageContaining(const void* address) const {
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  // Discarded copies still match, so addresses inside them still map to a name. The first copy in
  // load order wins.
  for (const auto& copy : copies_) {
    if (value >= copy->info.begin && value < copy->info.end) {
      return &copy->info;
    }
  }
  return nullptr;
}

const LoadedImage* ImageLoader::Find(EFI_HANDLE handle) const {
  const Copy* copy = LookupCopy(handle);
  return copy != nullptr ? &copy->info : nullptr;
}

std::vector<const LoadedImage*> ImageLoader::Loaded(bool includeUnloaded) const {
  std::vector<const LoadedImage*> loaded;
  // The pointers stay valid until RestoreState drops copies that the snapshot lacks.
  for (const auto& copy : copies_) {
    if (includeUnloaded || !copy->info.unloaded) {
      loaded.push_back(&copy->info);
    }
  }
  return loaded;
}

struct ImageLoader::State {
  struct SavedCopy {
    // Holding the shared_ptr keeps the Copy, and its open library, alive for as long as the
    // snapshot exists.
    std::shared_ptr<Copy> copy;
    LoadedImage info;
    EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
    std::vector<std::pair<std::uintptr_t, std::vector<std::uint8_t>>> data;  // writable ranges
  };
  std::vector<ImageFile> files;
  std::vector<SavedCopy> copies;
  unsigned loadCounter = 0;
};

std::shared_ptr<const ImageLoader::State> ImageLoader::CaptureState() const {
  auto state = std::make_shared<State>();
  state->files = files_;
  state->loadCounter = loadCounter_;
  for (const auto& copy : copies_) {
    State::SavedCopy saved{copy, copy->info, copy->loadedImage, {}};
    link_map* map = nullptr;
    // Only host images save bytes, as the data written after RELRO. PE pages are simulated memory
    // and come back with it.
    if (copy->library != nullptr && dlinfo(copy->library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
      WritableQuery query{map->l_addr, {}};
      dl_iterate_phdr(FindWritable, &query);
      for (const auto& [begin, end] : query.ranges) {
        std::vector<std::uint8_t> bytes(end - begin);
        CopyBytes(bytes.data(), reinterpret_cast<const std::uint8_t*>(begin), bytes.size());
        saved.data.emplace_back(begin, std::move(bytes));
      }
    }
    state->copies.push_back(std::move(saved));
  }
  return state;
}

void ImageLoader::RestoreState(const State& state) {
  for (const auto& copy : copies_) {
    const bool saved = std::any_of(state.copies.begin(), state.copies.end(),
                                   [&](const State::SavedCopy& s) { return s.copy == copy; });
    // Every PE range leaves the trap list here and is added back below only if the snapshot holds
    // the copy.
    if (copy->placed != nullptr) {
      // Its pages went back with the memory; it traps again only if the snapshot has it.
      NativeTraps::RemoveCode(copy->info.begin, copy->info.end);
    }
    // A copy that no snapshot holds is closed and its file removed. A copy still held by another
    // snapshot stays open.
    if (!saved && copy.use_count() == 1 && copy->library != nullptr) {
      dlclose(copy->library);
      copy->library = nullptr;
      std::error_code ignored;
      std::filesystem::remove(copy->file, ignored);
    }
  }
  copies_.clear();
  for (const State::SavedCopy& saved : state.copies) {
    // The copy's status flags and protocol fields return to their saved values before its data
    // bytes are written back.
    saved.copy->info = saved.info;
    saved.copy->loadedImage = saved.loadedImage;
    for (const auto& [begin, bytes] : saved.data) {
      CopyBytes(reinterpret_cast<std::uint8_t*>(begin), bytes.data(), bytes.size());
    }
    if (saved.copy->placed != nullptr) {
      NativeTraps::AddCode(saved.copy->info.begin, saved.copy->info.end);
    }
    copies_.push_back(saved.copy);
  }
  files_ = state.files;
  loadCounter_ = state.loadCounter;
}

}  // namespace sim
