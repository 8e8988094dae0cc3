// SoftwareTpm: a TPM 1.2 outside the process, reached over the loopback address the way a software TPM
// serves it: TPM commands on one TCP port, its control channel (power-on reset) on the next. With one
// attached, the TCG service extends that TPM's PCRs instead of keeping its own, so the PCRs a boot leaves
// can be read by any TPM tool.
//
//   SoftwareTpm tpm(2321);        // commands on 127.0.0.1:2321, control on 127.0.0.1:2322
//   tpm.PowerOn();                // reset + TPM_Startup(ST_CLEAR): every PCR back to zero
//   Sha1Digest now = tpm.Extend(7, digest);
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "TcgService.h"

namespace sim {

class SoftwareTpmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SoftwareTpm {
 public:
  static constexpr int kReplySeconds = 10;

  explicit SoftwareTpm(std::uint16_t commandPort);

  // Each throws SoftwareTpmError naming the port and what failed (no connection, no or a short reply,
  // a TPM result code).
  void PowerOn();
  Sha1Digest Extend(std::uint32_t pcrIndex, const Sha1Digest& digest);
  Sha1Digest ReadPcr(std::uint32_t pcrIndex);

  [[nodiscard]] std::uint16_t CommandPort() const { return commandPort_; }

 private:
  // One request on a connection of its own (the TPM serves one client at a time).
  std::vector<std::uint8_t> Exchange(std::uint16_t port, const std::vector<std::uint8_t>& request, bool tpmFrame);
  std::vector<std::uint8_t> Command(const std::vector<std::uint8_t>& request, std::size_t replySize, const char* what,
                                    std::uint32_t acceptedResult = 0);

  std::uint16_t commandPort_;
  std::uint16_t controlPort_;
};

}  // namespace sim
