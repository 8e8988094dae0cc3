/*
 * Builds the boardsim report and renders it as text. A Recorder keeps one cursor per growing
 * platform log: status codes, the two protocol databases, loaded image copies, SMRAM
 * registrations, SMI request and ICHn handlers, the platform-event log and the platform log. Each
 * Step call turns only the entries past those cursors into a JSON step, then moves the cursors to
 * the ends. GuidName, InterfaceName and per-database handle numbering give names that do not
 * depend on host addresses. PrintText and PrintStep render a finished report document, reading the
 * same keys that Step and the summaries write.
 */
#include "Report.h"

#include <Guid/CapabilityRefreshEvent.h>
#include <Guid/HobList.h>
#include <Guid/PlatformDataFiles.h>
#include <Platform/ConditionQuery.h>
#include <Platform/FactoryPlatform.h>
#include <Platform/ManagementTransport.h>
#include <Platform/ModuleData.h>
#include <Platform/PlatformIdentity.h>
#include <Platform/SettingStore.h>
#include <Platform/SmiRequestDispatcher.h>
#include <Platform/SmmNotifyServices.h>
#include <Platform/SmmProtocolProxy.h>
#include <Platform/SmmVariableService.h>
#include <Platform/UnitLimits.h>
#include <Protocol/BootList.h>
#include <Protocol/DebugMask.h>
#include <Protocol/FactoryState.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LegacyBios.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/MgmtController.h>
#include <Protocol/ModuleInfo.h>
#include <Protocol/SmmBase.h>
#include <Protocol/SmmIchnDispatch.h>
#include <Protocol/SmmRuntime.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/StatusCode.h>

#include <algorithm>
#include <map>
#include <utility>

#include "Board/Printf.h"
#include "Board/UserText.h"
#include "ConsoleReport.h"
#include "Core/Events.h"
#include "Core/ImageLoader.h"
#include "Core/Memory.h"
#include "Core/Platform.h"
#include "Core/ProtocolDatabase.h"
#include "Core/Smm/Smm.h"
#include "Core/StatusCodeListener.h"
#include "IchnSmiDispatch.h"
#include "PlatformIdentityProducer.h"
#include "SmiRequestDispatcher.h"
#include "SmmNotifyServices.h"

namespace boardsim {
namespace {

using sim::board::Printf;

// Two event GUIDs with no header constant of their own, declared here so GuidName can name them.
constexpr EFI_GUID kConsoleTriggerGuid = {0xEF3E6FC2, 0x24A7, 0x4470, {0xAF, 0xF4, 0x91, 0x66, 0x34, 0x4C, 0x16, 0x2E}};
constexpr EFI_GUID kGfxInitEventGuid = {0xB227651E, 0xACAC, 0x4802, {0xB5, 0x38, 0x62, 0x01, 0x7F, 0x8F, 0x98, 0x43}};

// Searched in order by GuidName, so if a GUID were listed twice the earlier name would win. Any
// GUID not listed is printed in registry form instead.
const std::pair<EFI_GUID, const char*> kKnownGuids[] = {
    {gPlatformDataFilesProtocolGuid, "PlatformDataFiles"},
    {gIdentityReadyGroupGuid, "IdentityReadyGroup"},
    {gPlatformIdentityProtocolGuid, "PlatformIdentity"},
    {gModuleInfoProtocolGuid, "ModuleInfoProtocol"},
    {gModuleSwitchProtocolGuid, "ModuleSwitch"},
    {gModuleTableProtocolGuid, "ModuleTable"},
    {gSettingStoreProtocolGuid, "SettingStore"},
    {gSmmSettingStoreProtocolGuid, "SmmSettingStore"},
    {gSmmNotifyServicesGuid, "SmmNotifyServices"},
    {gSmmVariableServiceProtocolGuid, "SmmVariableService"},
    {gBootListProtocolGuid, "BootListProtocol"},
    {gBbsCapturedMarkerGuid, "BbsCapturedMarker"},
    {gBbsCaptureEventGuid, "BbsCaptureEvent"},
    {kConsoleTriggerGuid, "ConsoleTrigger"},
    {kGfxInitEventGuid, "GfxInitEvent"},
    {sim::gEfiEventReadyToBootGuid, "ReadyToBoot"},
    {sim::gEfiEventExitBootServicesGuid, "ExitBootServices"},
    {gEfiLegacyBiosProtocolGuid, "EFI_LEGACY_BIOS_PROTOCOL"},
    {gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
    {gEfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL"},
    {{0xBC62157E, 0x3E33, 0x4FEC, {0x99, 0x20, 0x2D, 0x3B, 0x36, 0xD7, 0x50, 0xDF}},
     "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL"},
    {gEfiFirmwareVolume2ProtocolGuid, "EFI_FIRMWARE_VOLUME2_PROTOCOL"},
    {gEfiSmmBaseProtocolGuid, "EFI_SMM_BASE_PROTOCOL"},
    {gEfiSmmRuntimeProtocolGuid, "SmmRuntimeProtocol"},
    {gEfiSmmStatusCodeProtocolGuid, "EFI_SMM_STATUS_CODE_PROTOCOL"},
    {gEfiStatusCodeRuntimeProtocolGuid, "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
    {gEfiDebugMaskProtocolGuid, "EFI_DEBUG_MASK_PROTOCOL"},
    {gEfiHobListGuid, "HOB list"},
    {gPlatformSettingsGuid, "PlatformSettings"},
    {gFactorySettingsGuid, "FactorySettings"},
    {gSmiRequestDispatcherProtocolGuid, "SmiRequestDispatcher"},
    {gUnitLimitsProtocolGuid, "UnitLimits"},
    {gConditionQueryProtocolGuid, "ConditionQuery"},
    {gCapabilityRefreshEventGuid, "CapabilityRefreshEvent"},
    {gFactoryStateProtocolGuid, "FactoryStateProtocol"},
    {gFactoryStateSmmProtocolGuid, "FactoryStateSmmProtocol"},
    {gSmmProtocolProxyGuid, "SmmProtocolProxy"},
    {gFactoryAccessProtocolGuid, "FactoryAccess"},
    {gSupportedFlagListGuid, "SupportedFlagList"},
    {gFlagMirrorSwitchGuid, "FlagMirrorSwitch"},
    {gPlatformEventSwitchGuid, "PlatformEventSwitch"},
    {gEventSourceControlGuid, "EventSourceControl"},
    {gSmmFlagGroupTableGuid, "FlagGroupTable (SMM)"},
    {gFlagGroupTableGuid, "FlagGroupTable"},
    {gPlatformEventGuid, "PlatformEvent"},
    {gEfiSmmIchnDispatchProtocolGuid, "EFI_SMM_ICHN_DISPATCH_PROTOCOL"},
    {gManagementTransportProtocolGuid, "ManagementTransport"},
    {gMgmtControllerProtocolGuid, "MgmtControllerProtocol"},
    {gControllerMessageEventGuid, "ControllerMessageEvent"},
};

// An interface where it lives, in words that are the same in every run of the board: the image copy and
// offset that hold it (host images anywhere, PE images in simulated memory), else its address where it
// is in simulated memory, else "host" (an object of a host-side component, whose address means nothing
// to a reader).
json InterfaceName(sim::Platform& platform, const void* interface) {
  // A null interface becomes JSON null, which PrintStep shows as "(no interface)".
  if (interface == nullptr) {
    return nullptr;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(interface);
  // An image copy is checked before plain memory, so an interface 0x40 bytes into the SMRAM copy
  // of image X prints "X (SMRAM copy)+0x40", an offset that stays the same from run to run.
  if (const sim::LoadedImage* image = platform.Images().ImageContaining(interface)) {
    return Printf("%s%s+0x%llx", image->name.c_str(), image->inSmram ? " (SMRAM copy)" : "",
                  static_cast<unsigned long long>(address - image->begin));
  }
  // Only an address that simulated physical memory maps (checked for one byte) is printed as a
  // number; anything else is a host object.
  if (platform.Memory().Physical(address, 1) != nullptr) {
    return Address(interface);
  }
  return "host";
}

// `since` is a cursor over record sequence numbers: records at or below it went into an earlier
// step. It moves to the highest sequence reported, so a database with no new records gives an
// empty list and leaves `since` as it was. `handles` persists across calls, so a handle keeps its
// number in later steps.
json Protocols(sim::Platform& platform, sim::ProtocolDatabase& database, std::uint64_t& since,
               std::map<const void*, std::uint64_t>& handles) {
  json list = json::array();
  std::uint64_t last = since;
  for (const sim::ProtocolRecord& record : database.Snapshot()) {
    if (record.sequence <= since) {
      continue;
    }
    last = std::max(last, record.sequence);
    // Handles are host objects; they are numbered in the order they appear, which is the order of
    // their creation.
    const std::uint64_t handle = handles.emplace(record.handle, handles.size() + 1).first->second;
    list.push_back({{"protocol", GuidName(record.guid)},
                    {"guid", sim::FormatGuid(record.guid)},
                    {"handle", handle},
                    {"interface", InterfaceName(platform, record.interface)},
                    {"installer", record.installer}});
  }
  since = last;
  return list;
}

// The error level as eight uppercase hex digits, e.g. 0x40 gives "0x00000040".
std::string LevelText(std::uint32_t level) { return Printf("0x%08X", level); }

}  // namespace

std::string GuidName(const EFI_GUID& guid) {
  for (const auto& [known, name] : kKnownGuids) {
    if (sim::operator==(known, guid)) {
      return name;
    }
  }
  return sim::FormatGuid(guid);
}

std::string StatusName(EFI_STATUS status) { return sim::StatusCodeListener::StatusName(status); }

// Lowercase hex without padding, e.g. "0x1000"; used for addresses in simulated memory, unlike
// InterfaceName's image offsets.
std::string Address(const void* pointer) {
  return Printf("0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
}

// The platform is held by reference and must outlive the Recorder. Every cursor starts at zero, so
// the first Step reports everything logged since the platform began.
Recorder::Recorder(sim::Platform& platform) : platform_(platform) {}

// Each section reads from its cursor to the current end and then sets the cursor to that end, so
// two Step calls in a row give empty sections the second time. Sections whose source (SMM,
// dispatcher, notify services) does not exist yet stay empty arrays, and their cursors stay put
// until it appears.
json Recorder::Step(const std::string& name) {
  json step = {{"step", name}};
  // Called before any log is read, so whatever it adds to those logs is reported in this same
  // step.
  platform_.CollectSmramViolations();

  json codes = json::array();
  const auto& entries = platform_.StatusCodes().Entries();
  for (std::size_t i = statusCodes_; i < entries.size(); ++i) {
    const sim::StatusCodeEntry& entry = entries[i];
    json code = {{"image", entry.image}, {"smm", entry.fromSmm}};
    // Malformed is tested first, so a malformed entry reports its problem whatever its kind.
    if (entry.malformed) {
      code["kind"] = "malformed";
      code["problem"] = entry.problem;
    } else if (entry.kind == sim::StatusCodeKind::Debug) {
      code["kind"] = "debug";
      code["level"] = LevelText(entry.errorLevel);
      code["message"] = entry.text;
    } else if (entry.kind == sim::StatusCodeKind::Assert) {
      code["kind"] = "assert";
      code["file"] = entry.file;
      code["line"] = entry.line;
      code["condition"] = entry.text;
    } else {
      code["kind"] = "other";
      code["type"] = Printf("0x%08X", entry.type);
      code["value"] = Printf("0x%08X", entry.value);
    }
    codes.push_back(std::move(code));
  }
  statusCodes_ = entries.size();
  step["statusCodes"] = std::move(codes);

  step["protocols"] = {{"boot", Protocols(platform_, platform_.BootDatabase(), bootSequence_, bootHandles_)},
                       {"smm", Protocols(platform_, platform_.SmmDatabase(), smmSequence_, smmHandles_)}};

  // Where every copy of an image landed: boot-time copies in boot-services code, SMRAM copies in SMRAM
  // (PE images), or host memory, wherever the host's loader put a shared object (no address: it changes
  // from run to run, and reports of two runs compare alike).
  json placed = json::array();
  // The placed_ cursor indexes this list, which relies on new image copies being appended at its
  // end between steps.
  const auto loaded = platform_.Images().Loaded(true);
  for (std::size_t i = placed_; i < loaded.size(); ++i) {
    const sim::LoadedImage& image = *loaded[i];
    // A host shared object has no region, so it gets region "host" and no begin or end keys;
    // PrintStep then omits the address range.
    const auto region = platform_.Memory().RegionOf(image.begin, image.end - image.begin);
    json item = {{"image", image.name},
                 {"copy", image.inSmram ? "SMRAM" : "boot-time"},
                 {"build", image.format == sim::ImageFormat::Efi ? "efi" : "host"},
                 {"region", region ? std::string(sim::PhysicalMemory::Layout(*region).name) : "host"}};
    if (region) {
      item["begin"] = Printf("0x%llx", static_cast<unsigned long long>(image.begin));
      item["end"] = Printf("0x%llx", static_cast<unsigned long long>(image.end));
    }
    placed.push_back(std::move(item));
  }
  placed_ = loaded.size();
  step["placed"] = std::move(placed);

  json smram = json::array();
  if (sim::Smm* smm = sim::Smm::CurrentOrNull()) {
    const auto& registrations = smm->Registrations();
    for (std::size_t i = registrations_; i < registrations.size(); ++i) {
      const sim::SmmRegistration& registration = registrations[i];
      json item = {{"image", registration.image}, {"status", StatusName(registration.status)}};
      if (!registration.error.empty()) {
        item["error"] = registration.error;
      }
      smram.push_back(std::move(item));
    }
    // The cursor moves only while an Smm exists; before that it stays at zero, so the first step
    // after SMM appears lists every registration.
    registrations_ = registrations.size();
  }
  step["smram"] = std::move(smram);

  json handlers = json::array();
  if (sim::SmiRequestDispatcher* dispatcher = sim::SmiRequestDispatcher::Current()) {
    const auto& registrations = dispatcher->Registrations();
    for (std::size_t i = requestHandlers_; i < registrations.size(); ++i) {
      const sim::RequestHandlerRegistration& registration = registrations[i];
      // selectFirst and selectLast give the handled select range; PrintStep prints "class/first",
      // or "class/first-last" when they differ.
      handlers.push_back({{"class", registration.requestClass},
                          {"selectFirst", registration.selectFirst},
                          {"selectLast", registration.selectLast},
                          {"image", registration.image}});
    }
    requestHandlers_ = registrations.size();
  }
  step["requestHandlers"] = std::move(handlers);

  // ICHn SMI handlers, only in the steps where some were attached.
  if (sim::IchnSmiDispatch* ichn = sim::IchnSmiDispatch::Current()) {
    json smiHandlers = json::array();
    const auto& registrations = ichn->Registrations();
    for (std::size_t i = ichnHandlers_; i < registrations.size(); ++i) {
      smiHandlers.push_back({{"type", registrations[i].type}, {"image", registrations[i].image}});
    }
    ichnHandlers_ = registrations.size();
    // Unlike the other sections, which are always present even when empty, "smiHandlers" is added
    // only when there are new registrations.
    if (!smiHandlers.empty()) {
      step["smiHandlers"] = std::move(smiHandlers);
    }
  }

  json events = json::array();
  if (sim::SmmNotifyServices* notify = sim::SmmNotifyServices::Current()) {
    const auto& log = notify->Log();
    for (std::size_t i = notifyLog_; i < log.size(); ++i) {
      const sim::NotifyLogEntry& entry = log[i];
      json item = {{"type", std::string(sim::NotifyLogTypeName(entry.type))}, {"event", GuidName(entry.event)}};
      // Handler count and fromHost exist only for signals, and the registration id only for
      // registrations and handler runs, so PrintStep checks contains("handlers") instead of the
      // type.
      if (entry.type == sim::NotifyLogEntry::Type::Signalled) {
        item["handlers"] = entry.handlers;
        item["fromHost"] = entry.fromHost;
      }
      if (entry.type == sim::NotifyLogEntry::Type::Registered || entry.type == sim::NotifyLogEntry::Type::HandlerRun) {
        item["registration"] = entry.registration;
      }
      events.push_back(std::move(item));
    }
    notifyLog_ = log.size();
  }
  step["platformEvents"] = std::move(events);

  json log = json::array();
  const auto& lines = platform_.Log().Entries();
  for (std::size_t i = platformLog_; i < lines.size(); ++i) {
    log.push_back({{"kind", lines[i].kind}, {"image", lines[i].image}, {"detail", lines[i].detail}});
  }
  platformLog_ = lines.size();
  step["log"] = std::move(log);
  return step;
}

// Null when the platform has no identity producer; PrintText prints "no identity producer" for
// that case.
json IdentitySummary(sim::Platform& platform) {
  auto* identity = platform.Find<sim::PlatformIdentityProducer>();
  if (identity == nullptr) {
    return nullptr;
  }
  return {{"vendor", identity->VendorNameUtf8()},
          {"product", identity->ProductNameUtf8()},
          {"vendorId", Printf("0x%04X", identity->VendorId())},
          {"productId", Printf("0x%04X", identity->ProductId())}};
}

// Null when the protocol is not installed or its interface is null. Otherwise there is one entry
// per index from 0 to PLATFORM_DATA_FILE_COUNT-1, each with the file GUID and its published
// address or null.
json DataFilesSummary(sim::Platform& platform) {
  auto interface = platform.BootDatabase().LocateProtocol(gPlatformDataFilesProtocolGuid);
  if (!interface || *interface == nullptr) {
    return nullptr;
  }
  const auto* table = static_cast<const PLATFORM_DATA_FILES_PROTOCOL*>(*interface);
  json files = json::array();
  for (std::size_t index = 0; index < PLATFORM_DATA_FILE_COUNT; ++index) {
    files.push_back({{"index", index},
                     {"file", sim::FormatGuid(gPlatformDataFileGuids[index])},
                     {"address", table->Files[index] == nullptr ? json(nullptr) : json(Address(table->Files[index]))}});
  }
  return files;
}

// get<std::string> throws unless the value is a JSON string, so every caller passes string fields.
std::string Text(const json& text) { return sim::board::Escaped(text.get<std::string>(), sim::board::kUnlimited); }

// An empty image prints as "?" and an SMM origin adds " (SMM)". Trailing CR and LF are stripped
// from debug messages, so "done\r\n" prints as one line "done".
void PrintStatusCode(std::ostream& out, const json& code, bool withImage) {
  std::string where;
  if (withImage) {
    where = " " + (code["image"].get<std::string>().empty() ? "?" : Text(code["image"])) +
            (code["smm"].get<bool>() ? " (SMM)" : "");
  }
  const std::string kind = code["kind"];
  if (kind == "debug") {
    std::string message = code["message"];
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
      message.pop_back();
    }
    out << "  DEBUG " << Text(code["level"]) << where << ": " << Text(message) << "\n";
  } else if (kind == "assert") {
    out << "  ASSERT" << where << ": " << Text(code["file"]) << "(" << code["line"].get<unsigned>()
        << "): " << Text(code["condition"]) << "\n";
  } else if (kind == "malformed") {
    out << "  STATUS CODE" << where << ": malformed record (" << Text(code["problem"]) << ")\n";
  } else {
    out << "  STATUS CODE" << where << ": type " << Text(code["type"]) << " value " << Text(code["value"]) << "\n";
  }
}

// "title" is preferred over the step name. "details" and "images" are never written by Step; they
// are optional keys that callers add. value(..., array) makes any missing section print nothing.
void PrintStep(std::ostream& out, const json& step) {
  out << "== " << Text(step.contains("title") ? step["title"] : step["step"]) << " ==\n";
  if (step.contains("details")) {
    for (const auto& line : step["details"]) {
      out << "  " << Text(line) << "\n";
    }
  }
  if (step.contains("images")) {
    for (const auto& image : step["images"]) {
      out << "  image " << Text(image["image"]) << " (" << Text(image["kind"]) << "): " << Text(image["status"]);
      if (image.contains("error")) {
        out << " - " << Text(image["error"]);
      }
      out << "\n";
    }
  }
  for (const auto& code : step.value("statusCodes", json::array())) {
    PrintStatusCode(out, code, true);
  }
  // Boot-database installs always print before SMM ones, whatever order they happened in between
  // the two.
  for (const char* database : {"boot", "smm"}) {
    const json protocols =
        step.contains("protocols") ? step["protocols"].value(database, json::array()) : json::array();
    for (const auto& protocol : protocols) {
      const std::string installer = Text(protocol["installer"]);
      out << "  protocol (" << database << " database): " << Text(protocol["protocol"]) << " on handle "
          << protocol["handle"].get<std::uint64_t>() << (protocol["interface"].is_null() ? " (no interface)" : "")
          << (installer.empty() ? "" : " by " + installer) << "\n";
    }
  }
  for (const auto& item : step.value("placed", json::array())) {
    out << "  placed: " << item["image"].get<std::string>() << " (" << item["copy"].get<std::string>() << " copy, "
        << item["build"].get<std::string>() << " image)";
    if (item.contains("begin")) {
      out << " at " << item["begin"].get<std::string>() << "-" << item["end"].get<std::string>();
    }
    out << " in " << item["region"].get<std::string>() << "\n";
  }
  for (const auto& item : step.value("smram", json::array())) {
    out << "  SMRAM: " << (Text(item["image"]).empty() ? "?" : Text(item["image"])) << " loaded into SMRAM, entry "
        << Text(item["status"]);
    if (item.contains("error")) {
      out << " - " << Text(item["error"]);
    }
    out << "\n";
  }
  for (const auto& item : step.value("requestHandlers", json::array())) {
    const auto first = item["selectFirst"].get<std::uint32_t>();
    const auto last = item["selectLast"].get<std::uint32_t>();
    // E.g. class 8, first 18, last 19 prints "8/18-19"; when first equals last it prints just
    // "8/18".
    out << "  SMI request handler " << item["class"].get<std::uint32_t>() << "/" << first
        << (first == last ? "" : "-" + std::to_string(last)) << " registered"
        << (item["image"].get<std::string>().empty() ? "" : " by " + item["image"].get<std::string>()) << "\n";
  }
  for (const auto& item : step.value("smiHandlers", json::array())) {
    const auto type = item["type"].get<std::uint32_t>();
    out << "  SMI handler ICHn type " << type << (type == IchnSerialIrq ? " (serial IRQ)" : "") << " registered"
        << (item["image"].get<std::string>().empty() ? "" : " by " + item["image"].get<std::string>()) << "\n";
  }
  for (const auto& item : step.value("platformEvents", json::array())) {
    out << "  platform event " << Text(item["type"]) << ": " << Text(item["event"]);
    if (item.contains("handlers")) {
      out << " (" << item["handlers"].get<std::size_t>() << " handler(s) ran)";
    }
    out << "\n";
  }
  for (const auto& line : step.value("log", json::array())) {
    const std::string kind = line["kind"];
    if (kind == "image-start" || kind == "image-started") {
      continue;  // the image lines above say it
    }
    out << "  " << kind << (Text(line["image"]).empty() ? "" : " " + Text(line["image"]))
        << (Text(line["detail"]).empty() ? "" : ": " + Text(line["detail"])) << "\n";
  }
}

// Every section is optional and printed in a fixed order: board, state, steps, console, identity,
// data files, I/O trace. A missing "identity" or "dataFiles" prints nothing, while a null one
// prints its "not there" line.
void PrintText(std::ostream& out, const json& report) {
  if (report.contains("board")) {
    out << "board: " << Text(report["board"]) << "\n";
  }
  if (report.contains("state")) {
    out << "state: " << Text(report["state"]) << "\n";
  }
  for (const auto& step : report.value("steps", json::array())) {
    PrintStep(out, step);
  }
  if (report.contains("console")) {
    PrintConsole(out, report["console"]);
  }
  if (report.contains("identity")) {
    out << "== identity ==\n";
    const json& identity = report["identity"];
    if (identity.is_null()) {
      out << "  no identity producer\n";
    } else {
      out << "  vendor:  \"" << Text(identity["vendor"]) << "\" (id " << Text(identity["vendorId"])
          << ")\n  product: \"" << Text(identity["product"]) << "\" (id " << Text(identity["productId"]) << ")\n";
    }
  }
  if (report.contains("dataFiles")) {
    out << "== platform data files ==\n";
    const json& files = report["dataFiles"];
    if (files.is_null()) {
      out << "  PlatformDataFiles not published\n";
    } else {
      for (const auto& file : files) {
        out << "  " << file["index"].get<std::size_t>() << " " << Text(file["file"]) << ": "
            << (file["address"].is_null() ? "not found" : Text(file["address"])) << "\n";
      }
    }
  }
  if (report.contains("ioTrace")) {
    const json& trace = report["ioTrace"];
    // An "ioTrace" object must hold accesses, file and dropped; the "more not traced" note appears
    // only when dropped is non-zero.
    out << "== I/O trace ==\n  " << trace["accesses"].get<std::uint64_t>() << " access(es) written to "
        << trace["file"].get<std::string>();
    if (trace["dropped"].get<std::uint64_t>() != 0) {
      out << " (" << trace["dropped"].get<std::uint64_t>() << " more not traced)";
    }
    out << "\n";
  }
}

}  // namespace boardsim
