// The boardsim report: one JSON document per run, printed as is with --json or as readable text.
//
//   Recorder recorder(machine.Platform());        // remembers where the logs stand
//   machine.DispatchImages();
//   json step = recorder.Step("dispatch");        // what happened since the last Step
//   PrintText(std::cout, report);
//
// The readable text is rendered from the same document, so both forms always say the same.
#pragma once

#include <Uefi/UefiBaseType.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace sim {
class Platform;
}

namespace boardsim {

using json = nlohmann::json;

// A known protocol, event or namespace name for a GUID, else its registry form.
std::string GuidName(const EFI_GUID& guid);
std::string StatusName(EFI_STATUS status);
std::string Address(const void* pointer);

class Recorder {
 public:
  explicit Recorder(sim::Platform& platform);
  // Status codes, protocol installs in both databases, image copies placed, SMRAM registrations, SMI request handlers,
  // platform-event activity and platform log lines since the previous call, under "step": name.
  json Step(const std::string& name);

 private:
  sim::Platform& platform_;
  std::size_t statusCodes_ = 0;
  std::uint64_t bootSequence_ = 0;
  std::uint64_t smmSequence_ = 0;
  std::size_t registrations_ = 0;
  std::size_t placed_ = 0;
  std::size_t notifyLog_ = 0;
  std::size_t requestHandlers_ = 0;
  std::size_t ichnHandlers_ = 0;
  std::size_t platformLog_ = 0;
  std::map<const void*, std::uint64_t> bootHandles_;  // handle -> its number in the report
  std::map<const void*, std::uint64_t> smmHandles_;
};

// The identity names and the published data-file addresses as the platform holds them now.
json IdentitySummary(sim::Platform& platform);
json DataFilesSummary(sim::Platform& platform);

// A text of the report as a terminal shows it: control characters escaped.
std::string Text(const json& text);
// One status code: DEBUG, ASSERT or STATUS CODE, with the reporting image when `withImage`.
void PrintStatusCode(std::ostream& out, const json& code, bool withImage);

// Renders a report document ({"board", "steps": [...], "identity", "dataFiles", ...}) as text.
void PrintText(std::ostream& out, const json& report);
// Renders a single step.
void PrintStep(std::ostream& out, const json& step);

}  // namespace boardsim
