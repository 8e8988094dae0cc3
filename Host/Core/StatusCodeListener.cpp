#include "Core/StatusCodeListener.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Core/ImageLoader.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Unicode.h"

namespace sim {
namespace {

constexpr std::uint16_t kRecordHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
// Level, twelve arguments and at least the format's terminator.
constexpr std::size_t kDebugRecordMinimum = DEBUG_RECORD_FORMAT_OFFSET + 1;
// An assertion record's Size counts its two strings plus 20; the 40 bytes between the header and the file
// name and the two terminators are not counted, so the record ends at 42 + Size.
constexpr std::size_t kAssertUncounted = ASSERT_RECORD_TEXT_OFFSET + 2 - 20;

// Copies bytes the memory check has vouched for. The kernel does the reading, so even memory that turned
// out not to be mapped after all gives a failed copy instead of a fault.
bool CopyOut(const void* address, void* out, std::size_t length) {
  if (length == 0) {
    return true;
  }
  iovec local{out, length};
  iovec remote{const_cast<void*>(address), length};
  const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(length)) {
    return true;
  }
  if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
    std::memcpy(out, address, length);  // no kernel help here: the memory check alone decides
    return true;
  }
  return false;
}

struct StackBounds {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

// The calling thread's stack, asked for once per thread: finding the main thread's stack reads
// /proc/self/maps, far too slow to do for every message.
const StackBounds& CurrentStack() {
  thread_local const StackBounds bounds = [] {
    StackBounds found;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
      return found;
    }
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
      found.low = reinterpret_cast<std::uintptr_t>(base);
      found.high = found.low + size;
    }
    pthread_attr_destroy(&attributes);
    return found;
  }();
  return bounds;
}

// Cheapest answers first: the platform's own memory map (its regions, then the loaded images), the
// stack the records are built on, and only then the loader's list of objects.
bool PlatformMemoryCheck(const void* pointer, std::size_t length) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  if (pointer == nullptr || address + length < address) {
    return false;
  }
  Platform* platform = Platform::CurrentOrNull();
  if (platform != nullptr && platform->Memory().Physical(address, length) != nullptr) {
    return true;
  }
  if (const StackBounds& stack = CurrentStack(); address >= stack.low && address + length <= stack.high) {
    return true;
  }
  if (platform != nullptr) {
    const LoadedImage* image = platform->Images().ImageContaining(pointer);
    if (image != nullptr && address + length <= image->end) {
      return true;
    }
  }
  // Code and data of the loaded objects themselves: drivers linked straight into a test binary pass their
  // own literals.
  Dl_info info{};
  return dladdr(pointer, &info) != 0 && info.dli_fbase != nullptr;
}

std::string PlatformImageNamer(const void* codeAddress) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr || codeAddress == nullptr) {
    return {};
  }
  const LoadedImage* image = platform->Images().ImageContaining(codeAddress);
  return image != nullptr ? image->name : std::string();
}

// Reads up to `limit` units of `unitSize` bytes from `address`, stopping at a zero unit. Memory is
// checked a chunk at a time (to the end of the page), then unit by unit where a chunk is refused, so a
// string that ends just before the edge of known memory is still read whole.
// Returns false when not even the first unit is readable.
bool ReadString(const void* address, std::size_t unitSize, std::size_t limit,
                const StatusCodeListener::MemoryCheck& check, std::vector<std::uint16_t>& units) {
  auto cursor = reinterpret_cast<std::uintptr_t>(address);
  while (units.size() < limit) {
    const std::size_t toPageEnd = 4096 - (cursor & 4095);
    std::size_t count = std::min(limit - units.size(), std::max<std::size_t>(toPageEnd / unitSize, 1));
    if (!check(reinterpret_cast<const void*>(cursor), count * unitSize)) {
      count = 1;
      if (!check(reinterpret_cast<const void*>(cursor), unitSize)) {
        return !units.empty();
      }
    }
    std::vector<std::uint8_t> bytes(count * unitSize);
    if (!CopyOut(reinterpret_cast<const void*>(cursor), bytes.data(), bytes.size())) {
      return !units.empty();
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t unit =
          unitSize == 1 ? bytes[i] : static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      if (unit == 0) {
        return true;
      }
      units.push_back(unit);
    }
    cursor += count * unitSize;
  }
  return true;
}

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  std::size_t width = 0;
  std::optional<std::size_t> precision;
  bool wide = false;  // l, ll, L: a 64-bit value
};

void Pad(std::string& out, const std::string& body, const Spec& spec, bool numeric) {
  if (body.size() >= spec.width) {
    out += body;
    return;
  }
  const std::size_t fill = spec.width - body.size();
  if (spec.left) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    const std::size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Hex(std::uint64_t value, bool upper, std::size_t digits = 0) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), upper ? "%0*llX" : "%0*llx", static_cast<int>(digits),
                static_cast<unsigned long long>(value));
  return buffer;
}

constexpr std::string_view kBadPointer = "<bad pointer>";
constexpr std::string_view kMissingArgument = "<missing argument>";

}  // namespace

StatusCodeListener::StatusCodeListener() : memoryCheck_(PlatformMemoryCheck), imageNamer_(PlatformImageNamer) {}

bool StatusCodeListener::Readable(const void* address, std::size_t length) const {
  return address != nullptr && memoryCheck_ && memoryCheck_(address, length);
}

std::string StatusCodeListener::StatusName(EFI_STATUS status) {
  static constexpr std::array<const char*, 28> kErrors = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",
      "EFI_UNSUPPORTED",      "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",
      "EFI_NOT_READY",        "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED",    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",
      "EFI_TIMEOUT",          "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",
      "EFI_ABORTED",          "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION",
      "EFI_CRC_ERROR"};
  static constexpr std::array<const char*, 5> kWarnings = {"EFI_SUCCESS", "EFI_WARN_UNKNOWN_GLYPH",
                                                           "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
                                                           "EFI_WARN_BUFFER_TOO_SMALL"};
  if (EFI_ERROR(status)) {
    const EFI_STATUS code = status & ~EFI_MAX_BIT;
    if (code != 0 && code < kErrors.size()) {
      return kErrors[code];
    }
  } else if (status < kWarnings.size()) {
    return kWarnings[status];
  }
  return "0x" + Hex(status, true, 16);
}

std::string StatusCodeListener::FormatDebugMessage(std::string_view format, std::span<const std::uint64_t> arguments,
                                                   const MemoryCheck& check) {
  std::string out;
  std::size_t next = 0;
  auto argument = [&]() -> std::optional<std::uint64_t> {
    if (next < arguments.size()) {
      return arguments[next++];
    }
    return std::nullopt;
  };
  auto readable = [&](const void* p, std::size_t n) { return p != nullptr && check && check(p, n); };

  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    const std::size_t start = i++;
    Spec spec;
    for (; i < format.size(); ++i) {
      const char flag = format[i];
      if (flag == '-') {
        spec.left = true;
      } else if (flag == '0') {
        spec.zero = true;
      } else if (flag == '+') {
        spec.plus = true;
      } else if (flag == ' ') {
        spec.space = true;
      } else if (flag != '#' && flag != ',') {
        break;
      }
    }
    if (i < format.size() && format[i] == '*') {
      spec.width = static_cast<std::size_t>(std::min<std::uint64_t>(argument().value_or(0) & 0xFFFFFFFF, 256));
      ++i;
    }
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      spec.width = std::min<std::size_t>(spec.width * 10 + static_cast<std::size_t>(format[i] - '0'), 256);
    }
    if (i < format.size() && format[i] == '.') {
      std::size_t precision = 0;
      ++i;
      if (i < format.size() && format[i] == '*') {
        precision = static_cast<std::size_t>(argument().value_or(0) & 0xFFFFFFFF);
        ++i;
      }
      for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        precision = std::min<std::size_t>(precision * 10 + static_cast<std::size_t>(format[i] - '0'), 4096);
      }
      spec.precision = precision;
    }
    for (; i < format.size() && (format[i] == 'l' || format[i] == 'L'); ++i) {
      spec.wide = true;
    }
    if (i >= format.size()) {
      out += format.substr(start);  // a '%' cut off by the end of the format
      break;
    }
    const char conversion = format[i];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (std::string_view("asScdiuxXprg").find(conversion) == std::string_view::npos) {
      out += format.substr(start, i - start + 1);  // unknown: shown as written, no argument used
      continue;
    }
    const std::optional<std::uint64_t> value = argument();
    if (!value) {
      out += kMissingArgument;
      continue;
    }
    const auto pointer = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(*value));
    std::string body;
    bool numeric = false;
    switch (conversion) {
      case 'a':
      case 's':
      case 'S': {
        const std::size_t unit = conversion == 'a' ? 1 : 2;
        const std::size_t limit = std::min(spec.precision.value_or(kMaxStringLength), kMaxStringLength);
        std::vector<std::uint16_t> units;
        if (limit > 0 && !ReadString(pointer, unit, limit, readable, units)) {
          body = kBadPointer;
          break;
        }
        for (std::size_t k = 0; k < units.size(); ++k) {
          char32_t c = units[k];
          if (unit == 1) {
            c = c < 0x80 ? c : U'?';
          } else if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
                     units[k + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++k] - 0xDC00);
          } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
          }
          AppendUtf8(body, c);
        }
        break;
      }
      case 'c': {
        const auto c = static_cast<char32_t>(*value & 0xFFFF);
        if (c != 0) {
          AppendUtf8(body, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
        }
        break;
      }
      case 'd':
      case 'i': {
        numeric = true;
        const std::int64_t n = spec.wide ? static_cast<std::int64_t>(*value)
                                         : static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
        const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        body = n < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "";
        body += std::to_string(magnitude);
        break;
      }
      case 'u':
        numeric = true;
        body = std::to_string(spec.wide ? *value : (*value & 0xFFFFFFFF));
        break;
      case 'x':
      case 'X':
        numeric = true;
        body = Hex(spec.wide ? *value : (*value & 0xFFFFFFFF), conversion == 'X');
        break;
      case 'p':
        numeric = true;
        body = Hex(*value, true, 16);
        break;
      case 'r':
        body = StatusName(*value);
        break;
      case 'g': {
        EFI_GUID guid{};
        if (!readable(pointer, sizeof(guid)) || !CopyOut(pointer, &guid, sizeof(guid))) {
          body = kBadPointer;
        } else {
          body = FormatGuid(guid);
        }
        break;
      }
      default:
        break;
    }
    Pad(out, body, spec, numeric);
  }
  return out;
}

void StatusCodeListener::DecodeDebug(const EFI_STATUS_CODE_DATA* data, StatusCodeEntry& entry) const {
  entry.kind = StatusCodeKind::Debug;
  EFI_STATUS_CODE_DATA header{};
  CopyOut(data, &header, sizeof(header));
  const std::size_t total = header.HeaderSize + static_cast<std::size_t>(header.Size);
  if (total < kDebugRecordMinimum) {
    entry.malformed = true;
    entry.problem = "debug record of " + std::to_string(total) + " bytes is shorter than the " +
                    std::to_string(kDebugRecordMinimum) + " a debug record needs";
    return;
  }
  if (!Readable(data, total)) {
    entry.malformed = true;
    entry.problem = "debug record claims " + std::to_string(total) + " bytes that are not all in known memory";
    return;
  }
  const std::size_t used = std::min<std::size_t>(total, DEBUG_RECORD_FORMAT_OFFSET + DEBUG_RECORD_FORMAT_MAX);
  std::vector<std::uint8_t> bytes(used);
  if (!CopyOut(data, bytes.data(), used)) {
    entry.malformed = true;
    entry.problem = "debug record cannot be read";
    return;
  }
  std::memcpy(&entry.errorLevel, bytes.data() + DEBUG_RECORD_ERROR_LEVEL_OFFSET, sizeof(entry.errorLevel));
  std::array<std::uint64_t, DEBUG_RECORD_ARGUMENT_COUNT> arguments{};
  std::memcpy(arguments.data(), bytes.data() + DEBUG_RECORD_ARGUMENTS_OFFSET, sizeof(arguments));
  const auto* format = reinterpret_cast<const char*>(bytes.data() + DEBUG_RECORD_FORMAT_OFFSET);
  const std::size_t room = used - DEBUG_RECORD_FORMAT_OFFSET;
  const std::size_t length = std::find(format, format + room, '\0') - format;
  if (length == room) {
    entry.malformed = true;
    entry.problem = "debug format is not terminated within the record";
  }
  entry.text = FormatDebugMessage(std::string_view(format, length), arguments, memoryCheck_);
}

void StatusCodeListener::DecodeAssert(const EFI_STATUS_CODE_DATA* data, StatusCodeEntry& entry) const {
  entry.kind = StatusCodeKind::Assert;
  EFI_STATUS_CODE_DATA header{};
  CopyOut(data, &header, sizeof(header));
  const std::size_t total = header.Size + kAssertUncounted;
  if (total < ASSERT_RECORD_TEXT_OFFSET + 2) {
    entry.malformed = true;
    entry.problem = "assertion record Size " + std::to_string(header.Size) + " is too small for its two strings";
    return;
  }
  std::vector<std::uint8_t> bytes(total);
  if (!Readable(data, total) || !CopyOut(data, bytes.data(), total)) {
    entry.malformed = true;
    entry.problem = "assertion record claims " + std::to_string(total) + " bytes that are not all in known memory";
    return;
  }
  std::memcpy(&entry.line, bytes.data() + ASSERT_RECORD_LINE_OFFSET, sizeof(entry.line));
  const auto* text = reinterpret_cast<const char*>(bytes.data() + ASSERT_RECORD_TEXT_OFFSET);
  const auto* end = reinterpret_cast<const char*>(bytes.data() + total);
  const char* fileEnd = std::find(text, end, '\0');
  const char* descriptionEnd = fileEnd == end ? end : std::find(fileEnd + 1, end, '\0');
  // If the file name has no terminator, there is no description and descriptionEnd is end, so the
  // record is flagged. The file name keeps whatever bytes were read.
  if (descriptionEnd == end) {
    entry.malformed = true;
    entry.problem = "assertion strings are not terminated within the record";
  }
  auto clean = [](const char* from, const char* to) {
    std::string s(from, to);
    std::replace_if(
        s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
    return s;
  };
  entry.file = clean(text, fileEnd);
  if (fileEnd != end) {
    entry.text = clean(fileEnd + 1, descriptionEnd);
  }
}

EFI_STATUS StatusCodeListener::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, std::uint32_t instance,
                                      const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data, bool fromSmm,
                                      const void* returnAddress) {
  StatusCodeEntry entry;
  entry.type = type;
  entry.value = value;
  entry.instance = instance;
  entry.fromSmm = fromSmm;
  if (EFI_GUID id{}; Readable(callerId, sizeof(id)) && CopyOut(callerId, &id, sizeof(id))) {
    entry.callerId = id;
  }
  if (imageNamer_ && returnAddress != nullptr) {
    entry.image = imageNamer_(returnAddress);
  }
  if (data != nullptr) {
    EFI_STATUS_CODE_DATA header{};
    if (!Readable(data, sizeof(header)) || !CopyOut(data, &header, sizeof(header))) {
      entry.malformed = true;
      entry.problem = "record header is not in known memory";
    } else if (header.HeaderSize != kRecordHeaderSize) {
      entry.malformed = true;
      entry.problem = "record HeaderSize " + std::to_string(header.HeaderSize) + ", expected 20";
    } else if (header.Type == gEfiStatusCodeDataTypeDebugGuid) {
      DecodeDebug(data, entry);
    } else if (header.Type == gEfiStatusCodeDataTypeAssertGuid) {
      DecodeAssert(data, entry);
    }
  }
  entries_.push_back(std::move(entry));
  for (const Observer& observer : observers_) {
    observer(entries_.back());
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI ReportStatusCodeThunk(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                        const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  Platform* platform = Platform::CurrentOrNull();
  if (platform == nullptr) {
    return EFI_NOT_READY;
  }
  return platform->StatusCodes().Report(Type, Value, Instance, CallerId, Data, false, __builtin_return_address(0));
}

constinit EFI_STATUS_CODE_RUNTIME_PROTOCOL gRuntimeProtocol = {ReportStatusCodeThunk};

}  // namespace

// Returns the same thunk the runtime protocol uses, for callers that take the bare function.
EFI_STATUS_CODE_RUNTIME_PROTOCOL* StatusCodeListener::RuntimeProtocol() { return &gRuntimeProtocol; }

EFI_REPORT_STATUS_CODE StatusCodeListener::ReportFunction() { return ReportStatusCodeThunk; }

// Installs the shared table on a fresh handle with the owner name "platform". The handle the
// database fills in is not kept.
EFI_STATUS StatusCodeListener::InstallRuntimeProtocol(ProtocolDatabase& database) {
  EFI_HANDLE handle = nullptr;
  return database.Install(&handle, gEfiStatusCodeRuntimeProtocolGuid, RuntimeProtocol(), "platform");
}

}  // namespace sim
