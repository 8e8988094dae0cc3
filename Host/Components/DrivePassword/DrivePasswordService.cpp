/*
 * Keeps the password state of each configured drive, answers drive password requests and logs each
 * one. Passwords are held only as hashes. The constructor hashes the board's clear-text passwords
 * and overwrites them, merges in what the state file holds, and locks each drive that has a user
 * password. Handle passes a request to Answer, which first finishes any erase whose time is up and
 * then reads or changes one drive, with Unlock covering both unlock functions. Changes call Save,
 * which writes drives.json only when its text differs from the last write.
 */
#include "DrivePasswordService.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Core/AtomicFile.h"
#include "Core/Platform.h"
#include "Core/Unicode.h"
#include "PasswordHash.h"

namespace sim {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// The password of an unlock request: NUL-terminated ASCII within its fixed buffer.
std::string_view RequestPassword(const void* data) {
  const auto* text = static_cast<const char*>(data);
  // strnlen stops at the buffer's size, so a buffer with no NUL gives a password of
  // DRIVE_PASSWORD_BUFFER_SIZE characters.
  return {text, ::strnlen(text, DRIVE_PASSWORD_BUFFER_SIZE)};
}

std::string HashOf(const std::optional<std::string>& password) {
  // An absent or empty password gives an empty hash, which the rest of the service reads as no
  // password.
  return password.has_value() && !password->empty() ? HashPassword(*password) : std::string();
}

// Overwrites a clear-text password before its memory is given back.
void Scrub(std::optional<std::string>& password) {
  if (password.has_value()) {
    std::fill(password->begin(), password->end(), '\0');
    password.reset();
  }
}

}  // namespace

DrivePasswordService::DrivePasswordService(Platform& platform, std::vector<DriveConfig> drives) : platform_(platform) {
  if (!platform.Config().stateDir.empty()) {
    // Without a state directory, stateFile_ stays empty and both Load and Save return at once.
    stateFile_ = platform.Config().stateDir / "drives.json";
  }
  for (DriveConfig& config : drives) {
    Drive drive;
    drive.userHash = HashOf(config.userPassword);
    drive.recoveryHash = HashOf(config.recoveryPassword);
    // A pending password counts even when it is an empty string. Its hash is then empty, and
    // applying the change removes the user password.
    drive.changePending = config.pendingPassword.has_value();
    drive.pendingHash = HashOf(config.pendingPassword);
    Scrub(config.userPassword);
    Scrub(config.recoveryPassword);
    Scrub(config.pendingPassword);
    drive.config = std::move(config);
    drives_.push_back(std::move(drive));
  }
  // Load reads only hashes, flags and counts, so lock state, failed attempts and running erases
  // start fresh with each construction.
  Load();  // what the state directory holds wins over the board
  for (Drive& drive : drives_) {
    drive.locked = !drive.userHash.empty();  // power-on: security enabled means locked
  }
  // Writes the merged state, so the file matches this power-on.
  Save();
}

DrivePasswordService& DrivePasswordService::Install(Platform& platform, std::vector<DriveConfig> drives) {
  return platform.Emplace<DrivePasswordService>(platform, std::move(drives));
}

DrivePasswordService* DrivePasswordService::Current() {
  Platform* platform = Platform::CurrentOrNull();
  return platform != nullptr ? platform->Find<DrivePasswordService>() : nullptr;
}

const char* DrivePasswordService::FunctionName(std::uint32_t function) {
  switch (function) {
    case DrivePasswordGetDriveCount:
      return "GetDriveCount";
    case DrivePasswordGetDriveInfo:
      return "GetDriveInfo";
    case DrivePasswordGetDriveState:
      return "GetDriveState";
    case DrivePasswordGetEraseStatus:
      return "GetEraseStatus";
    case DrivePasswordUnlockDrive:
      return "UnlockDrive";
    case DrivePasswordRecoveryUnlock:
      return "RecoveryUnlock";
    case DrivePasswordSetChangeDecision:
      return "SetChangeDecision";
  }
  return "unknown";
}

EFI_STATUS DrivePasswordService::Handle(DRIVE_REQUEST& request) {
  std::string detail;
  const EFI_STATUS status = Answer(request, detail);
  request.Status = status;
  // Every request is logged with the clock time, whatever its status.
  requests_.push_back({platform_.Clock().Now(), request.DriveIndex, request.Function, status, std::move(detail)});
  return status;
}

EFI_STATUS DrivePasswordService::Answer(DRIVE_REQUEST& request, std::string& detail) {
  // Every function writes through Data, so a null pointer is refused before the function is looked
  // at.
  if (request.Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (request.Function == DrivePasswordGetDriveCount) {
    *static_cast<UINT64*>(request.Data) = drives_.size();
    detail = std::to_string(drives_.size());
    return EFI_SUCCESS;
  }
  // Functions outside GetDriveInfo to SetChangeDecision are refused before the drive index is
  // checked.
  if (request.Function < DrivePasswordGetDriveInfo || request.Function > DrivePasswordSetChangeDecision) {
    return EFI_UNSUPPORTED;
  }
  if (request.DriveIndex >= drives_.size()) {
    return EFI_INVALID_PARAMETER;
  }
  Drive& drive = drives_[request.DriveIndex];
  // Done before every per-drive function, so the next request of any kind sees an erase that has
  // finished.
  FinishEraseIfDone(drive);
  switch (request.Function) {
    case DrivePasswordGetDriveInfo: {
      auto& info = *static_cast<DRIVE_INFO*>(request.Data);
      if (info.ClassGuid != nullptr) *info.ClassGuid = drive.config.classGuid;
      if (info.Position != nullptr) *info.Position = drive.config.position;
      if (info.AttemptLimit != nullptr) *info.AttemptLimit = drive.config.attemptLimit;
      if (info.Description != nullptr && info.DescriptionSize != nullptr) {
        // As much of the text as fits, always terminated within the caller's buffer.
        const std::u16string text = Utf8ToUtf16(drive.config.description);
        // Capacity counts CHAR16 units. A 10-byte buffer holds 4 characters and the NUL, and for a
        // 2-character description the size comes back as 6 bytes. A buffer under 2 bytes is left
        // as it is.
        const std::size_t capacity = *info.DescriptionSize / sizeof(CHAR16);
        if (capacity > 0) {
          const std::size_t count = std::min(text.size(), capacity - 1);
          std::memcpy(info.Description, text.data(), count * sizeof(CHAR16));
          info.Description[count] = 0;
          *info.DescriptionSize = (count + 1) * sizeof(CHAR16);
        }
      }
      detail = drive.config.name;
      return EFI_SUCCESS;
    }
    case DrivePasswordGetDriveState: {
      UINT64 state = 0;
      state |= drive.locked ? DRIVE_STATE_LOCKED : 0;
      state |= drive.config.recoveryErases ? DRIVE_STATE_RECOVERY_ERASES : 0;
      state |= drive.config.shutdownOnFailure ? DRIVE_STATE_SHUTDOWN_ON_FAILURE : 0;
      state |= drive.changePending ? DRIVE_STATE_CHANGE_PENDING : 0;
      state |= drive.config.jumperRemoved ? DRIVE_STATE_JUMPER_REMOVED : 0;
      *static_cast<UINT64*>(request.Data) = state;
      std::ostringstream text;
      text << "0x" << std::hex << state;
      detail = text.str();
      return EFI_SUCCESS;
    }
    case DrivePasswordGetEraseStatus: {
      auto& query = *static_cast<ERASE_QUERY*>(request.Data);
      if (query.Answer == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // Without a set estimate, eraseSeconds is rounded up to units of 120 s: 300 s gives 419 /
      // 120 = 3, and 0 s gives 0.
      if (query.InfoId == ERASE_INFO_ESTIMATE) {
        *query.Answer = drive.config.eraseEstimate.value_or((drive.config.eraseSeconds + 119) / 120);
      } else if (query.InfoId == ERASE_INFO_RUNNING) {
        *query.Answer = drive.eraseEndsNs.has_value() ? 1 : 0;
      } else {
        return EFI_UNSUPPORTED;
      }
      detail =
          "info 0x" + (std::ostringstream() << std::hex << query.InfoId).str() + " = " + std::to_string(*query.Answer);
      return EFI_SUCCESS;
    }
    case DrivePasswordUnlockDrive:
      return Unlock(drive, request.Data, false, detail);
    case DrivePasswordRecoveryUnlock:
      return Unlock(drive, request.Data, true, detail);
    case DrivePasswordSetChangeDecision: {
      const auto& decision = *static_cast<const CHANGE_DECISION*>(request.Data);
      // The decision value is checked before the pending flag, so a bad value gives
      // EFI_INVALID_PARAMETER even when no change is pending.
      if (decision.Decision == nullptr ||
          (*decision.Decision != CHANGE_DECISION_APPLY && *decision.Decision != CHANGE_DECISION_KEEP)) {
        return EFI_INVALID_PARAMETER;
      }
      if (!drive.changePending) {
        return EFI_NOT_FOUND;
      }
      if (*decision.Decision == CHANGE_DECISION_APPLY) {
        // An empty pending hash makes the user hash empty, which removes the password.
        drive.userHash = drive.pendingHash;
        detail = drive.userHash.empty() ? "applied: password removed" : "applied: password changed";
      } else {
        detail = "dropped";
      }
      // Either answer ends the pending change.
      drive.changePending = false;
      drive.pendingHash.clear();
      Save();
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS DrivePasswordService::Unlock(Drive& drive, const void* data, bool recovery, std::string& detail) {
  // The checks run in this order: a running erase, then the attempt limit, then the not-locked
  // shortcut. So a drive that has reached the limit answers EFI_ACCESS_DENIED even to the right
  // password.
  if (drive.eraseEndsNs.has_value()) {
    detail = "erase in progress";
    return EFI_NOT_READY;
  }
  // failedAttempts drops back only on a successful unlock, a RestoreState or a new construction.
  if (drive.failedAttempts >= drive.config.driveAttemptLimit) {
    detail = "refused until power-off";
    return EFI_ACCESS_DENIED;
  }
  const std::string_view password = RequestPassword(data);
  const std::string& hash = recovery ? drive.recoveryHash : drive.userHash;
  // A recovery unlock goes on even when the drive is unlocked, so it can still start an erase.
  if (!drive.locked && !recovery) {
    detail = "not locked";
    return EFI_SUCCESS;
  }
  // An empty hash never matches, so each try on a drive with no password of that kind counts as a
  // failure.
  if (hash.empty() || !PasswordMatches(hash, password)) {
    ++drive.failedAttempts;
    ++drive.totalFailures;
    detail = "wrong password (" + std::to_string(drive.failedAttempts) + " of " +
             std::to_string(drive.config.driveAttemptLimit) + ")";
    Save();
    return EFI_SECURITY_VIOLATION;
  }
  drive.failedAttempts = 0;
  if (recovery && drive.config.recoveryErases) {
    // The erase ends at the current clock plus eraseSeconds: 30 s starting at 5 s gives 35 000 000
    // 000 ns. The drive stays locked until then.
    drive.eraseEndsNs = platform_.Clock().Now() + drive.config.eraseSeconds * kNsPerSecond;
    detail = "erase started (" + std::to_string(drive.config.eraseSeconds) + " s)";
  } else {
    drive.locked = false;
    detail = recovery ? "unlocked by the recovery password" : "unlocked";
  }
  Save();
  return EFI_SUCCESS;
}

void DrivePasswordService::FinishEraseIfDone(Drive& drive) {
  // Acts only once the clock has reached the end time.
  if (!drive.eraseEndsNs.has_value() || platform_.Clock().Now() < *drive.eraseEndsNs) {
    return;
  }
  // The erase leaves the drive empty, with security disabled.
  drive.eraseEndsNs.reset();
  drive.locked = false;
  // Only the user password goes; the recovery hash is kept.
  drive.userHash.clear();
  drive.erased = true;
  ++drive.eraseCount;
  Save();
}

DriveStatus DrivePasswordService::Status(std::size_t index) const {
  // at throws for an index past the last drive.
  const Drive& drive = drives_.at(index);
  return {.name = drive.config.name,
          .locked = drive.locked,
          .hasUserPassword = !drive.userHash.empty(),
          .expired = drive.failedAttempts >= drive.config.driveAttemptLimit,
          .failedAttempts = drive.failedAttempts,
          .totalFailures = drive.totalFailures,
          .erasing = drive.eraseEndsNs.has_value(),
          .erased = drive.erased,
          .changePending = drive.changePending,
          .eraseCount = drive.eraseCount};
}

DrivePasswordService::Saved DrivePasswordService::CaptureState() const { return {drives_, requests_}; }

void DrivePasswordService::RestoreState(const Saved& saved) {
  drives_ = saved.drives;
  requests_ = saved.requests;
  // Writes the restored state so the file matches it.
  Save();
}

void DrivePasswordService::Load() {
  if (stateFile_.empty()) {
    return;
  }
  std::error_code error;
  // A missing file keeps the board's values; a path that exists but is not a regular file is an
  // error.
  if (!std::filesystem::is_regular_file(stateFile_, error)) {
    if (std::filesystem::exists(stateFile_, error)) {
      throw DriveStateError(stateFile_.string() + ": not a regular file");
    }
    return;
  }
  std::ifstream in(stateFile_);
  // Parsing without exceptions marks bad JSON as discarded, which the next check turns into a
  // DriveStateError.
  json stored = json::parse(in, nullptr, false);
  if (stored.is_discarded() || !stored.is_object() || !stored.contains("drives") || !stored["drives"].is_object()) {
    throw DriveStateError(stateFile_.string() + ": expected {\"drives\": {...}}");
  }
  for (Drive& drive : drives_) {
    const json& all = stored["drives"];
    // Drives the file does not name keep their board values; names in the file with no configured
    // drive are ignored.
    if (!all.contains(drive.config.name)) {
      continue;
    }
    const json& entry = all[drive.config.name];
    auto hashField = [&](const char* field, std::string& target) {
      if (!entry.contains(field)) return;
      const json& value = entry[field];
      // null clears the field; a string must pass IsPasswordHash, and anything else throws.
      if (value.is_null()) {
        target.clear();
      } else if (value.is_string() && IsPasswordHash(value.get<std::string>())) {
        target = value.get<std::string>();
      } else {
        throw DriveStateError(stateFile_.string() + ": drives." + drive.config.name + "." + field +
                              ": expected a password hash or null");
      }
    };
    auto flagField = [&](const char* field, bool& target) {
      if (!entry.contains(field)) return;
      if (!entry[field].is_boolean()) {
        throw DriveStateError(stateFile_.string() + ": drives." + drive.config.name + "." + field +
                              ": expected true or false");
      }
      target = entry[field].get<bool>();
    };
    auto countField = [&](const char* field, std::uint64_t& target) {
      if (!entry.contains(field)) return;
      // Only unsigned numbers pass, so a negative count is refused.
      if (!entry[field].is_number_unsigned()) {
        throw DriveStateError(stateFile_.string() + ": drives." + drive.config.name + "." + field +
                              ": expected a count");
      }
      target = entry[field].get<std::uint64_t>();
    };
    // Checked before the lambdas run, because they index entry as an object.
    if (!entry.is_object()) {
      throw DriveStateError(stateFile_.string() + ": drives." + drive.config.name + ": expected an object");
    }
    hashField("userPassword", drive.userHash);
    hashField("recoveryPassword", drive.recoveryHash);
    hashField("pendingPassword", drive.pendingHash);
    flagField("changePending", drive.changePending);
    flagField("erased", drive.erased);
    countField("totalFailures", drive.totalFailures);
    countField("eraseCount", drive.eraseCount);
  }
}

void DrivePasswordService::Save() const {
  if (stateFile_.empty()) {
    return;  // the state lives in memory only: there is nothing to write
  }
  // nlohmann::json keeps object keys sorted, so an unchanged state always dumps to the same text.
  json stored = {{"drives", json::object()}};
  for (const Drive& drive : drives_) {
    // Empty hashes are written as null, which Load reads back as empty.
    auto hash = [](const std::string& text) { return text.empty() ? json(nullptr) : json(text); };
    stored["drives"][drive.config.name] = {
        {"userPassword", hash(drive.userHash)},
        {"recoveryPassword", hash(drive.recoveryHash)},
        {"pendingPassword", hash(drive.pendingHash)},
        {"changePending", drive.changePending},
        {"locked", drive.locked},
        {"erasing", drive.eraseEndsNs.has_value()},
        {"erased", drive.erased},
        {"failedAttempts", drive.failedAttempts},
        {"totalFailures", drive.totalFailures},
        {"eraseCount", drive.eraseCount},
    };
  }
  std::string text = stored.dump(2) + "\n";
  // Unchanged text is not rewritten, so a Save after no real change costs only a comparison.
  if (text == written_) {
    return;
  }
  WriteFileAtomically(stateFile_, text);
  written_ = std::move(text);
}

}  // namespace sim
