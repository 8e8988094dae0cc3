/*
 * Builds the drive-password console's section of the boot report as JSON, then prints that JSON as
 * text. ConsoleSummary looks up each platform service with Find and adds a section only when that
 * service is present: text-console screens, drive requests and drive states, phase messages and
 * shutdown, power-off, and TCG events with PCR 7. When a screens directory is given, it also
 * writes each screen to a .txt and a .svg file. PrintConsole reads only the keys ConsoleSummary
 * writes and skips any section whose key is absent.
 */
#include "ConsoleReport.h"

#include <cstdio>

#include "Core/AtomicFile.h"
#include "Core/Platform.h"
#include "DrivePasswordService.h"
#include "MessageChannel.h"
#include "PowerSwitch.h"
#include "ScreenFormats.h"
#include "SoftwareTpm.h"
#include "TcgService.h"
#include "TextConsole.h"

namespace boardsim {
namespace {

// Formats nanoseconds as seconds with three decimals; for example 1500000000 ns gives "1.500 s".
// Even the largest uint64 value fits the 32-byte buffer.
std::string Seconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

// The first line of a screen with text on it, as a person would name the screen.
std::string Headline(const sim::ScreenShot& shot) {
  // Row 0 is never returned. The loop returns the first row from row 1 on that has ASCII text, so
  // a screen with text only in row 0 gives "(blank)".
  for (std::uint32_t row = 0; row < shot.rows; ++row) {
    // Cuts row `row` out of the character grid, from row*columns to (row+1)*columns. Attributes
    // are all zero because only the text is read back.
    std::string line = sim::ScreenText({.columns = shot.columns,
                                        .rows = 1,
                                        .chars = std::vector<char16_t>(shot.chars.begin() + row * shot.columns,
                                                                       shot.chars.begin() + (row + 1) * shot.columns),
                                        .attrs = std::vector<std::uint8_t>(shot.columns, 0)});
    // ScreenText's first line is its header; the row follows it.
    line = line.substr(line.find('\n') + 1);
    // Keeps only the row's own line. If no newline follows, find gives npos and the whole
    // remainder is kept.
    line = line.substr(0, line.find('\n'));
    std::string trimmed;
    // Leading spaces and bytes of 0x80 or above are skipped, so non-ASCII characters at the start
    // are dropped. A row holding only those stays empty and counts as blank.
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c < 0x80 && c != ' ') {
        trimmed = line.substr(i);
        break;
      }
    }
    // Trailing spaces and bytes of 0x80 or above are removed, which drops a trailing multi-byte
    // character whole.
    while (!trimmed.empty() && (trimmed.back() == ' ' || static_cast<unsigned char>(trimmed.back()) >= 0x80)) {
      trimmed.pop_back();
    }
    if (!trimmed.empty() && row > 0) {
      return trimmed;
    }
  }
  return "(blank)";
}

// Keeps bytes from 0x20 to 0x7E and shows every other byte as '.'; for example {0x41, 0x00, 0x42}
// gives "A.B".
std::string Printable(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
  }
  return text;
}

}  // namespace

// A section's keys are written only when Find returns that service, so callers must treat every
// key as optional.
json ConsoleSummary(sim::Platform& platform, const std::optional<std::filesystem::path>& screensDir,
                    const std::filesystem::path& eventLog) {
  json console = json::object();
  if (const sim::TextConsole* text = platform.Find<sim::TextConsole>()) {
    json screens = json::array();
    // Numbering starts at 1 and is used for both the report entry and the file name; the third
    // screen becomes screen-003.txt and screen-003.svg.
    std::size_t index = 0;
    for (const sim::ScreenShot& shot : text->Screens()) {
      ++index;
      json item = {{"index", index}, {"time", Seconds(shot.timeNs)}, {"headline", Headline(shot)}};
      if (screensDir) {
        char name[32];
        std::snprintf(name, sizeof(name), "screen-%03zu", index);
        // Both files are written, but the entry's "file" records only the .txt path.
        sim::WriteFileAtomically(*screensDir / (std::string(name) + ".txt"), sim::ScreenText(shot));
        sim::WriteFileAtomically(*screensDir / (std::string(name) + ".svg"), sim::ScreenSvg(shot));
        item["file"] = (*screensDir / (std::string(name) + ".txt")).string();
      }
      screens.push_back(std::move(item));
    }
    console["screens"] = std::move(screens);
    // PrintConsole mentions this count only when it is non-zero.
    console["screensDropped"] = text->ScreensDropped();
  }
  if (const sim::DrivePasswordService* drives = platform.Find<sim::DrivePasswordService>()) {
    json requests = json::array();
    for (const sim::DriveRequestRecord& request : drives->Requests()) {
      requests.push_back({{"time", Seconds(request.timeNs)},
                          {"drive", request.driveIndex},
                          {"function", sim::DrivePasswordService::FunctionName(request.function)},
                          {"status", StatusName(request.status)},
                          {"detail", request.detail}});
    }
    console["requests"] = std::move(requests);
    json list = json::array();
    // Adds one entry per drive index, from 0 to DriveCount()-1. The "refusing" key carries the
    // status's expired flag.
    for (std::size_t i = 0; i < drives->DriveCount(); ++i) {
      const sim::DriveStatus status = drives->Status(i);
      list.push_back({{"name", status.name},
                      {"locked", status.locked},
                      {"password", status.hasUserPassword},
                      {"failedAttempts", status.failedAttempts},
                      {"refusing", status.expired},
                      {"erasing", status.erasing},
                      {"erased", status.erased},
                      {"changePending", status.changePending}});
    }
    console["drives"] = std::move(list);
    console["driveState"] = drives->StateFile().string();
  }
  if (const sim::MessageChannel* channel = platform.Find<sim::MessageChannel>()) {
    json phases = json::array();
    for (const sim::PhaseMessage& phase : channel->Phases()) {
      phases.push_back({{"time", Seconds(phase.timeNs)}, {"phase", phase.name}});
    }
    console["phases"] = std::move(phases);
    // The reason is printed as two upper-case hex digits; for example 5 gives "0x05".
    if (channel->Shutdown()) {
      char reason[8];
      std::snprintf(reason, sizeof(reason), "0x%02X", *channel->Shutdown());
      console["shutdown"] = reason;
    }
  }
  // Recorded only when a power switch exists and has been switched off.
  if (const sim::PowerSwitch* power = platform.Find<sim::PowerSwitch>(); power != nullptr && power->IsOff()) {
    console["powerOff"] = {{"time", Seconds(power->OffTimeNs())}, {"reason", power->OffReason()}};
  }
  if (const sim::TcgService* tcg = platform.Find<sim::TcgService>()) {
    json events = json::array();
    for (const sim::TcgEvent& event : tcg->Events()) {
      events.push_back({{"pcr", event.pcrIndex},
                        {"type", event.eventType},
                        {"digest", sim::DigestHex(event.digest)},
                        {"event", Printable(event.data)}});
    }
    // PCR 7 and the event log's path are always written together with the event list, so
    // PrintConsole can read all three without checking.
    console["tcg"] = {{"events", std::move(events)}, {"pcr7", sim::DigestHex(tcg->Pcr(7))}, {"log", eventLog.string()}};
    if (const sim::SoftwareTpm* tpm = tcg->AttachedTpm()) {
      // Gives the software TPM's command port as a loopback address.
      console["tcg"]["softwareTpm"] = "127.0.0.1:" + std::to_string(tpm->CommandPort());
    }
  }
  return console;
}

void PrintConsole(std::ostream& out, const json& console) {
  out << "== drive-password console ==\n";
  if (console.contains("screens")) {
    const json& screens = console["screens"];
    out << "  " << screens.size() << " distinct screen(s)";
    // value() returns 0 when the key is missing, so a report without screensDropped prints no
    // extra note.
    if (console.value("screensDropped", 0) != 0) {
      out << " (" << console["screensDropped"].get<std::size_t>() << " more not kept)";
    }
    out << "\n";
    // Lists at most 30 screens. With 45 screens, 30 lines are printed and then "... 15 more".
    constexpr std::size_t kShown = 30;
    for (std::size_t i = 0; i < screens.size() && i < kShown; ++i) {
      out << "    #" << screens[i]["index"].get<std::size_t>() << " at " << screens[i]["time"].get<std::string>()
          << ": " << screens[i]["headline"].get<std::string>();
      if (screens[i].contains("file")) {
        out << " (" << screens[i]["file"].get<std::string>() << ")";
      }
      out << "\n";
    }
    if (screens.size() > kShown) {
      out << "    ... " << screens.size() - kShown << " more (all of them with --json or --screens)\n";
    }
  }
  // value() with an empty array as default makes each of these loops print nothing when
  // ConsoleSummary left the key out.
  for (const auto& phase : console.value("phases", json::array())) {
    out << "  phase " << phase["phase"].get<std::string>() << " at " << phase["time"].get<std::string>() << "\n";
  }
  for (const auto& request : console.value("requests", json::array())) {
    out << "  drive " << request["drive"].get<std::uint64_t>() << " " << request["function"].get<std::string>() << ": "
        << request["status"].get<std::string>();
    // The detail goes in parentheses only when it is non-empty.
    if (!request["detail"].get<std::string>().empty()) {
      out << " (" << request["detail"].get<std::string>() << ")";
    }
    out << "\n";
  }
  for (const auto& drive : console.value("drives", json::array())) {
    // failedAttempts and erasing are in the JSON but are not printed here.
    out << "  drive " << drive["name"].get<std::string>() << ": "
        << (drive["locked"].get<bool>() ? "locked" : "unlocked")
        << (drive["password"].get<bool>() ? ", user password set" : ", no user password")
        << (drive["refusing"].get<bool>() ? ", refusing passwords until power-off" : "")
        << (drive["erased"].get<bool>() ? ", erased" : "")
        << (drive["changePending"].get<bool>() ? ", change pending" : "") << "\n";
  }
  if (console.contains("shutdown")) {
    out << "  shutdown requested, reason " << console["shutdown"].get<std::string>() << "\n";
  }
  if (console.contains("powerOff")) {
    out << "  POWERED OFF at " << console["powerOff"]["time"].get<std::string>() << ": "
        << console["powerOff"]["reason"].get<std::string>() << "\n";
  }
  if (console.contains("tcg")) {
    const json& tcg = console["tcg"];
    // events is read without checking, because ConsoleSummary always writes it together with
    // "tcg".
    for (const auto& event : tcg["events"]) {
      out << "  TPM event PCR " << event["pcr"].get<unsigned>() << " type " << event["type"].get<unsigned>() << " "
          << event["digest"].get<std::string>() << " \"" << event["event"].get<std::string>() << "\"\n";
    }
    out << "  PCR 7: " << tcg["pcr7"].get<std::string>() << " (event log " << tcg["log"].get<std::string>();
    if (tcg.contains("softwareTpm")) {
      out << "; held by the software TPM at " << tcg["softwareTpm"].get<std::string>();
    }
    out << ")\n";
  }
}

}  // namespace boardsim
