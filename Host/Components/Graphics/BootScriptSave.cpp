/*
 * Records boot-script writes that drivers make through the boot-script save protocol, and replays
 * them later. Write unpacks its variable arguments, validates them and hands a BootScriptEntry to
 * the instance that Install put in a process-wide pointer; Record appends it, up to kMaxEntries.
 * Replay walks the entries in order, skips those outside the S3 resume table and turns each value
 * into an I/O, PCI configuration or MMIO write, reporting for each entry whether its MMIO writes
 * went through. Describe formats an entry as one line of text.
 */
#include "BootScriptSave.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"

namespace sim {
namespace {

// Install sets this and the destructor of that instance clears it. Write refuses calls while it is
// null.
BootScriptSave* gScript = nullptr;

// A result of 0 marks an unsupported width, which Write turns into EFI_INVALID_PARAMETER.
std::uint8_t WidthBytes(UINTN width) {
  switch (width) {
    case EfiBootScriptWidthUint8:
      return 1;
    case EfiBootScriptWidthUint16:
      return 2;
    case EfiBootScriptWidthUint32:
      return 4;
    default:
      return 0;
  }
}

// Every argument of an ms_abi call has its own 8-byte slot, so starting the list after a UINT16 is sound
// there; the interface fixes that type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
EFI_STATUS EFIAPI Write(EFI_BOOT_SCRIPT_SAVE_PROTOCOL* self, UINT16 table, UINT16 opcode, ...) {
  if (self == nullptr || gScript == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The opcode is checked before any variable argument is read, so a rejected opcode never touches
  // them.
  if (opcode != EFI_BOOT_SCRIPT_IO_WRITE_OPCODE && opcode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE &&
      opcode != EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
    return EFI_UNSUPPORTED;
  }
  VA_LIST args;
  VA_START(args, opcode);
  // The arguments are read in a fixed order: width, address, count, buffer. Callers must pass them
  // in exactly this order and with these types.
  const UINTN width = VA_ARG(args, UINTN);
  const UINT64 address = VA_ARG(args, UINT64);
  const UINTN count = VA_ARG(args, UINTN);
  const void* buffer = VA_ARG(args, void*);
  VA_END(args);

  const std::uint8_t bytes = WidthBytes(width);
  if (bytes == 0 || count == 0 || count > BootScriptSave::kMaxCount || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BootScriptEntry entry;
  entry.table = table;
  entry.opcode = opcode;
  entry.width = bytes;
  entry.address = address;
  // Each value takes `bytes` bytes from the buffer into the low end of a zeroed 32-bit word.
  // Example: width 16 and count 2 over the bytes 34 12 78 56 give 0x1234 and 0x5678 on a
  // little-endian host.
  for (UINTN i = 0; i < count; ++i) {
    std::uint32_t value = 0;
    std::memcpy(&value, static_cast<const std::uint8_t*>(buffer) + i * bytes, bytes);
    entry.values.push_back(value);
  }
  return gScript->Record(std::move(entry));
}
#pragma GCC diagnostic pop

EFI_STATUS EFIAPI CloseTable(EFI_BOOT_SCRIPT_SAVE_PROTOCOL*, UINT16, EFI_PHYSICAL_ADDRESS*) { return EFI_UNSUPPORTED; }

}  // namespace

// Only the first value is printed, with " ..." when there are more. The hex digit count follows
// the width: 2, 4 or 8. A PCI address holds the bus in bits 24-31, the device in 16-20, the
// function in 8-10 and the register in 0-7, so 0x01000040 prints as 01:00.0 +0x40.
std::string BootScriptEntry::Describe() const {
  char text[160];
  const unsigned long long first = values.empty() ? 0 : values.front();
  const int digits = width == 1 ? 2 : (width == 2 ? 4 : 8);
  const char* more = values.size() > 1 ? " ..." : "";
  switch (opcode) {
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
      std::snprintf(text, sizeof text, "pci-write %02x:%02x.%x +0x%02x (%u bits) = 0x%0*llX%s",
                    static_cast<unsigned>((address >> 24) & 0xFF), static_cast<unsigned>((address >> 16) & 0x1F),
                    static_cast<unsigned>((address >> 8) & 0x7), static_cast<unsigned>(address & 0xFF), width * 8u,
                    digits, first, more);
      break;
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
      std::snprintf(text, sizeof text, "io-write 0x%04llX (%u bits) = 0x%0*llX%s",
                    static_cast<unsigned long long>(address), width * 8u, digits, first, more);
      break;
    default:
      std::snprintf(text, sizeof text, "mem-write 0x%08llX (%u bits) = 0x%0*llX%s",
                    static_cast<unsigned long long>(address), width * 8u, digits, first, more);
      break;
  }
  return text;
}

// Only the function pointers are filled in here. Install points gScript at the instance before
// putting this table in the boot-services database.
BootScriptSave::BootScriptSave(Platform& platform) : platform_(platform) {
  protocol_.Write = Write;
  protocol_.CloseTable = CloseTable;
}

// The protocol is uninstalled only if Install obtained a handle. gScript is cleared only if it
// still points at this instance.
BootScriptSave::~BootScriptSave() {
  if (handle_ != nullptr) {
    platform_.BootDatabase().Uninstall(handle_, gEfiBootScriptSaveProtocolGuid, &protocol_);
  }
  if (gScript == this) {
    gScript = nullptr;
  }
}

BootScriptSave& BootScriptSave::Install(Platform& platform) {
  auto& script = platform.Emplace<BootScriptSave>(platform);
  gScript = &script;
  if (EFI_ERROR(platform.BootDatabase().Install(&script.handle_, gEfiBootScriptSaveProtocolGuid, &script.protocol_,
                                                "BootScriptSave"))) {
    throw std::runtime_error("cannot install the boot-script save protocol");
  }
  return script;
}

// Once kMaxEntries is reached, the entry is dropped and EFI_OUT_OF_RESOURCES goes back to the
// caller of Write.
EFI_STATUS BootScriptSave::Record(BootScriptEntry entry) {
  if (entries_.size() >= kMaxEntries) {
    return EFI_OUT_OF_RESOURCES;
  }
  entries_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

std::vector<BootScriptReplayStep> BootScriptSave::Replay(Platform& platform) const {
  std::vector<BootScriptReplayStep> steps;
  IoBus& io = platform.Io();
  // Each step points into entries_, so it stays valid only while entries_ is left unchanged.
  for (const BootScriptEntry& entry : entries_) {
    if (entry.table != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) {
      continue;
    }
    // A step starts as done, and only a failed MMIO write clears that; I/O and PCI writes are not
    // checked.
    BootScriptReplayStep step{&entry, true};
    for (std::size_t i = 0; i < entry.values.size(); ++i) {
      // Values go to consecutive addresses. For example, width 4 at 0x1000 writes 0x1000, then
      // 0x1004, and so on.
      const std::uint64_t offset = i * entry.width;
      switch (entry.opcode) {
        case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
          io.Write(static_cast<std::uint16_t>(entry.address + offset), entry.width, entry.values[i]);
          break;
        case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
          // The address port 0xCF8 gets bit 31, bus<<16, device<<11, function<<8 and the
          // dword-aligned register, rewritten for every value. The data goes to 0xCFC plus the
          // register's low two bits. Example: entry address 0x01000042 with width 2 puts
          // 0x80010040 in CF8 and the value in port 0xCFE.
          const std::uint64_t reg = (entry.address & 0xFF) + offset;
          const std::uint32_t configAddress =
              0x80000000u | static_cast<std::uint32_t>((entry.address >> 24) & 0xFF) << 16 |
              static_cast<std::uint32_t>((entry.address >> 16) & 0x1F) << 11 |
              static_cast<std::uint32_t>((entry.address >> 8) & 0x7) << 8 | static_cast<std::uint32_t>(reg & 0xFC);
          io.Write(0xCF8, 4, configAddress);
          io.Write(static_cast<std::uint16_t>(0xCFC + (reg & 3)), entry.width, entry.values[i]);
          break;
        }
        // Memory writes, and any other opcode, go through MmioWrite; a false result marks the step
        // as not done.
        default:
          if (!io.MmioWrite(entry.address + offset, entry.width, entry.values[i])) {
            step.done = false;
          }
          break;
      }
    }
    steps.push_back(step);
  }
  return steps;
}

}  // namespace sim
