// DrivePasswordService: the platform's drive-password service, answering the console's drive requests for
// the board's drives. Each drive behaves like a disk's security feature set:
//   - a drive with a user password comes up locked at every power-on;
//   - a wrong password counts a failed attempt; after `driveAttemptLimit` failures the drive refuses every
//     unlock until the next power-on (EFI_ACCESS_DENIED);
//   - the recovery (master) password unlocks it, or, when the drive erases on recovery, starts an erase
//     that takes `eraseSeconds` on the virtual clock and leaves the drive empty, unlocked and without a
//     user password;
//   - a pending password change is applied or dropped by the console's decision.
//
// Passwords live here only as salted hashes, in memory and in <state>/drives.json (which also keeps the
// lock, failure, erase and pending-change state). The board's clear-text passwords are hashed when a drive
// is first seen and never stored or reported.
//
//   auto& service = sim::DrivePasswordService::Install(platform, drives);   // loads or seeds drives.json
//   EFI_STATUS s = service.Handle(request);                                  // from the message channel
#pragma once

#include <Platform/DrivePassword.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class Platform;

struct DriveConfig {
  std::string name;  // key in the state file
  EFI_GUID classGuid{};
  std::uint64_t position = 0;
  std::string description;                      // UTF-8
  std::uint64_t attemptLimit = 3;               // attempts the console allows
  std::uint32_t driveAttemptLimit = 5;          // failures before the drive refuses until power-off
  std::optional<std::string> userPassword;      // clear text from the board; hashed at once
  std::optional<std::string> recoveryPassword;  // the master password
  bool recoveryErases = false;
  std::uint64_t eraseSeconds = 120;
  std::optional<std::uint64_t> eraseEstimate;  // reported, units of two minutes; default from eraseSeconds
  std::optional<std::string> pendingPassword;  // a change set up for the next boot ("" removes the password)
  bool jumperRemoved = false;
  bool shutdownOnFailure = false;
};

class DriveStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DriveRequestRecord {
  std::uint64_t timeNs = 0;
  std::uint64_t driveIndex = 0;
  std::uint32_t function = 0;
  EFI_STATUS status = EFI_SUCCESS;
  std::string detail;  // what was asked or answered; never a password
};

struct DriveStatus {
  std::string name;
  bool locked = false;
  bool hasUserPassword = false;
  bool expired = false;              // refuses unlocks until power-off
  std::uint32_t failedAttempts = 0;  // this power cycle
  std::uint64_t totalFailures = 0;   // persisted
  bool erasing = false;
  bool erased = false;
  bool changePending = false;
  std::uint64_t eraseCount = 0;
};

class DrivePasswordService {
 public:
  // Throws DriveStateError when <state>/drives.json exists but cannot be read.
  DrivePasswordService(Platform& platform, std::vector<DriveConfig> drives);
  static DrivePasswordService& Install(Platform& platform, std::vector<DriveConfig> drives);
  static DrivePasswordService* Current();

  // Answers one request; the returned status is also written into the request.
  EFI_STATUS Handle(DRIVE_REQUEST& request);

  [[nodiscard]] std::size_t DriveCount() const { return drives_.size(); }
  [[nodiscard]] DriveStatus Status(std::size_t index) const;
  [[nodiscard]] const std::vector<DriveRequestRecord>& Requests() const { return requests_; }
  // Empty when the platform keeps its state in memory: nothing is read or written then.
  [[nodiscard]] std::filesystem::path StateFile() const { return stateFile_; }

  static const char* FunctionName(std::uint32_t function);

 private:
  struct Drive {
    DriveConfig config;        // passwords cleared after hashing
    std::string userHash;      // empty: no user password
    std::string recoveryHash;  // empty: no recovery password
    std::string pendingHash;   // the pending change's password; empty with changePending removes it
    bool changePending = false;
    bool locked = false;
    bool erased = false;
    std::uint32_t failedAttempts = 0;
    std::uint64_t totalFailures = 0;
    std::uint64_t eraseCount = 0;
    std::optional<std::uint64_t> eraseEndsNs;
  };

 public:
  // For platform snapshots; a restore rewrites drives.json only when it would differ.
  struct Saved {
    std::vector<Drive> drives;
    std::vector<DriveRequestRecord> requests;
  };
  [[nodiscard]] Saved CaptureState() const;
  void RestoreState(const Saved& saved);

 private:
  EFI_STATUS Answer(DRIVE_REQUEST& request, std::string& detail);
  EFI_STATUS Unlock(Drive& drive, const void* data, bool recovery, std::string& detail);
  void FinishEraseIfDone(Drive& drive);
  void Load();
  void Save() const;

  Platform& platform_;
  std::vector<Drive> drives_;
  std::filesystem::path stateFile_;
  mutable std::string written_;  // what drives.json holds since this service last wrote it
  std::vector<DriveRequestRecord> requests_;
};

}  // namespace sim
