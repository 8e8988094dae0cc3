// TcgService: the platform's TPM as the TCG EFI protocol sees it — a SHA-1 PCR bank of 24 registers and
// the event log in the TCG_PCR_EVENT layout. The log lives in boot pool memory (its entries have real
// addresses) and is exported as the binary file that event-log readers take.
//
//   auto& tcg = sim::TcgService::Install(platform);
//   tcg.Pcr(7);                           // 20 bytes
//   tcg.Events();                         // decoded entries, in order
//   tcg.ExportLog(stateDir / "tcg-eventlog.bin");
#pragma once

#include <Protocol/TcgService.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Platform;
class SoftwareTpm;

using Sha1Digest = std::array<std::uint8_t, TCG_SHA1_DIGEST_SIZE>;

Sha1Digest Sha1(const void* data, std::size_t length);
std::string DigestHex(const Sha1Digest& digest);

struct TcgEvent {
  std::uint32_t pcrIndex = 0;
  std::uint32_t eventType = 0;
  Sha1Digest digest{};
  std::vector<std::uint8_t> data;
};

class TcgService {
 public:
  static constexpr std::size_t kPcrCount = 24;
  static constexpr std::size_t kLogCapacity = 64 * 1024;
  static constexpr std::uint32_t kMaxEventSize = 16 * 1024;

  explicit TcgService(Platform& platform);
  ~TcgService();
  static TcgService& Install(Platform& platform);
  // From now on the PCRs live in that TPM: it is reset (power on) here, and every extend goes to it, so
  // Pcr() answers what the TPM holds. Throws SoftwareTpmError when the TPM cannot be reset.
  void UseSoftwareTpm(std::unique_ptr<SoftwareTpm> tpm);
  [[nodiscard]] const SoftwareTpm* AttachedTpm() const { return tpm_.get(); }
  static TcgService* Current();

  EFI_STATUS HashLogExtend(const void* data, std::uint64_t length, std::uint32_t algorithm, TCG_PCR_EVENT* event,
                           std::uint32_t* eventNumber, EFI_PHYSICAL_ADDRESS* lastEntry);
  EFI_STATUS Log(const TCG_PCR_EVENT* event, std::uint32_t* eventNumber, bool extend);

  [[nodiscard]] const Sha1Digest& Pcr(std::size_t index) const { return pcrs_.at(index); }
  [[nodiscard]] const std::vector<TcgEvent>& Events() const { return events_; }
  // The log bytes as the firmware holds them: TCG_PCR_EVENT records, back to back.
  [[nodiscard]] std::vector<std::uint8_t> LogBytes() const;
  // The PCR value a reader gets by replaying the log for one register.
  [[nodiscard]] static Sha1Digest Replay(const std::vector<TcgEvent>& events, std::uint32_t pcrIndex);
  // Writes LogBytes() crash-safely.
  void ExportLog(const std::filesystem::path& file) const;
  [[nodiscard]] EFI_TCG_PROTOCOL* Protocol() const { return protocol_; }
  [[nodiscard]] std::uint8_t* LogArea() const { return log_; }
  [[nodiscard]] std::size_t LogUsed() const { return logUsed_; }

 private:
  friend class FieldSnapshot;
  // An attached software TPM lies outside the machine: a restore does not put its PCRs back.
  auto SnapshotFields() { return std::tie(protocol_, pcrs_, events_, log_, logUsed_, lastEntry_); }

  Platform& platform_;
  EFI_TCG_PROTOCOL* protocol_ = nullptr;
  std::array<Sha1Digest, kPcrCount> pcrs_{};
  std::vector<TcgEvent> events_;
  std::uint8_t* log_ = nullptr;
  std::size_t logUsed_ = 0;
  std::size_t lastEntry_ = 0;
  std::unique_ptr<SoftwareTpm> tpm_;
};

}  // namespace sim
