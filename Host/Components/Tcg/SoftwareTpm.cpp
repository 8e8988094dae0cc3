/*
 * Speaks the big-endian TPM 1.2 wire format to a TPM process over loopback TCP. Each call opens
 * its own connection through Exchange, which sends the whole request and reads either a 4-byte
 * control result or a TPM reply whose length comes from its header. Command then checks the
 * reply's tag, result code and exact size. PowerOn resets the TPM through the control port and
 * then sends TPM_Startup(ST_CLEAR). Extend and ReadPcr build their requests with Request and Put32
 * and copy the 20-byte PCR value out of the reply.
 */
#include "SoftwareTpm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Core/FileDescriptor.h"

namespace sim {
namespace {

// TPM 1.2 wire format: big-endian; a request is tag, total size, ordinal, parameters; a reply is tag,
// total size, result code, parameters.
constexpr std::uint16_t kTagRequest = 0x00C1;
constexpr std::uint16_t kTagReply = 0x00C4;
constexpr std::uint32_t kOrdinalExtend = 0x14;
constexpr std::uint32_t kOrdinalPcrRead = 0x15;
constexpr std::uint32_t kOrdinalStartup = 0x99;
constexpr std::uint16_t kStartupClear = 0x0001;
constexpr std::uint32_t kResultInvalidPostInit = 0x26;  // already started: fine after a reset that did it
constexpr std::size_t kReplyHeader = 10;
// 10 header bytes plus a 20-byte SHA-1 value, so 30 bytes.
constexpr std::size_t kPcrReply = kReplyHeader + TCG_SHA1_DIGEST_SIZE;
// Upper bound on the length a reply header may declare before the rest is read.
constexpr std::uint32_t kMaxReply = 4096;
// Control channel: a 32-bit command, its parameters, a 32-bit result.
constexpr std::uint32_t kControlInit = 2;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}
// Reads four bytes most significant first: 00 00 00 1E at `at` gives 30.
std::uint32_t Get32(const std::vector<std::uint8_t>& in, std::size_t at) {
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) |
         std::uint32_t{in[at + 3]};
}

// The size field counts the 10 header bytes plus the parameters the caller appends afterwards: for
// Extend that is 10 + 4 + 20 = 34.
std::vector<std::uint8_t> Request(std::uint32_t ordinal, std::size_t parameterBytes) {
  std::vector<std::uint8_t> request;
  Put16(request, kTagRequest);
  Put32(request, static_cast<std::uint32_t>(10 + parameterBytes));
  Put32(request, ordinal);
  return request;
}

}  // namespace

// The control port is the command port plus one, so 65535 is refused because its successor would
// wrap to 0, and 0 cannot be connected to; 2321 gives control port 2322.
SoftwareTpm::SoftwareTpm(std::uint16_t commandPort)
    : commandPort_(commandPort), controlPort_(static_cast<std::uint16_t>(commandPort + 1)) {
  if (commandPort == 0 || commandPort == 0xFFFF) {
    throw SoftwareTpmError("software TPM: port " + std::to_string(commandPort) + " is not usable (1 to 65534)");
  }
}

std::vector<std::uint8_t> SoftwareTpm::Exchange(std::uint16_t port, const std::vector<std::uint8_t>& request,
                                                bool tpmFrame) {
  const std::string where = "software TPM at 127.0.0.1:" + std::to_string(port);
  FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) {
    throw SoftwareTpmError(where + ": " + std::strerror(errno));
  }
  // With these timeouts, a TPM that stops answering makes send or recv fail after kReplySeconds,
  // which ends in a SoftwareTpmError instead of a hang.
  const timeval limit{.tv_sec = kReplySeconds, .tv_usec = 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SoftwareTpmError(where + ": cannot connect: " + std::strerror(errno));
  }
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer that closed into an error return instead of SIGPIPE; the loop
    // resends whatever a partial send left.
    const ssize_t n = ::send(socket.Get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      throw SoftwareTpmError(where + ": cannot send: " + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  // A TPM reply announces its own length in its header (an error reply is the header alone); a control
  // reply is the 32-bit result.
  std::vector<std::uint8_t> reply;
  // receive appends exactly `want` bytes to reply across short reads; EINTR is retried, and 0 from
  // recv means the peer closed before the reply was complete.
  const auto receive = [&](std::size_t want) {
    const std::size_t had = reply.size();
    reply.resize(had + want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::recv(socket.Get(), reply.data() + had + got, want - got, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        throw SoftwareTpmError(
            where + ": " +
            (n == 0 ? std::string("the reply ended early") : std::string("no reply: ") + std::strerror(errno)));
      }
      got += static_cast<std::size_t>(n);
    }
  };
  if (!tpmFrame) {
    receive(4);
    return reply;
  }
  receive(kReplyHeader);
  // The total length sits after the 2-byte tag; a header declaring 30 makes the next receive read
  // 20 more bytes, and lengths below 10 or above 4096 are refused before anything is resized.
  const std::uint32_t length = Get32(reply, 2);
  if (length < kReplyHeader || length > kMaxReply) {
    throw SoftwareTpmError(where + ": a reply claims " + std::to_string(length) + " bytes");
  }
  receive(length - kReplyHeader);
  return reply;
}

std::vector<std::uint8_t> SoftwareTpm::Command(const std::vector<std::uint8_t>& request, std::size_t replySize,
                                               const char* what, std::uint32_t acceptedResult) {
  const std::vector<std::uint8_t> reply = Exchange(commandPort_, request, true);
  // The result code follows the tag and the length, at offset 6.
  const std::uint32_t result = Get32(reply, 6);
  const bool tagged = reply[0] == (kTagReply >> 8) && reply[1] == (kTagReply & 0xFF);
  // A reply passes only with the reply tag and either result 0 at exactly replySize bytes, or
  // result equal to acceptedResult at any size. Because acceptedResult defaults to 0, Extend and
  // ReadPcr pass only on success.
  if (!tagged || (result != 0 && result != acceptedResult) || (result == 0 && reply.size() != replySize)) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: TPM result 0x%X (reply of %zu bytes)", what, result, reply.size());
    throw SoftwareTpmError("software TPM at 127.0.0.1:" + std::to_string(commandPort_) + ": " + text);
  }
  return reply;
}

void SoftwareTpm::PowerOn() {
  std::vector<std::uint8_t> init;
  Put32(init, kControlInit);
  Put32(init, 0);  // no flags: keep the TPM's permanent state
  // The control reply is a single 32-bit result, and anything but 0 means the reset failed.
  const std::vector<std::uint8_t> done = Exchange(controlPort_, init, false);
  if (Get32(done, 0) != 0) {
    throw SoftwareTpmError("software TPM at 127.0.0.1:" + std::to_string(controlPort_) +
                           ": the reset failed with result " + std::to_string(Get32(done, 0)));
  }
  std::vector<std::uint8_t> startup = Request(kOrdinalStartup, 2);
  Put16(startup, kStartupClear);
  // The Startup reply is the header alone. Accepting the post-init result lets PowerOn succeed
  // both on a fresh TPM and on one whose startup already ran.
  Command(startup, kReplyHeader, "TPM_Startup", kResultInvalidPostInit);
}

// The TPM returns the new PCR value, which is copied from reply bytes 10 to 29.
Sha1Digest SoftwareTpm::Extend(std::uint32_t pcrIndex, const Sha1Digest& digest) {
  std::vector<std::uint8_t> request = Request(kOrdinalExtend, 4 + digest.size());
  Put32(request, pcrIndex);
  request.insert(request.end(), digest.begin(), digest.end());
  const std::vector<std::uint8_t> reply = Command(request, kPcrReply, "TPM_Extend");
  Sha1Digest value{};
  std::memcpy(value.data(), reply.data() + kReplyHeader, value.size());
  return value;
}

Sha1Digest SoftwareTpm::ReadPcr(std::uint32_t pcrIndex) {
  std::vector<std::uint8_t> request = Request(kOrdinalPcrRead, 4);
  Put32(request, pcrIndex);
  const std::vector<std::uint8_t> reply = Command(request, kPcrReply, "TPM_PcrRead");
  Sha1Digest value{};
  std::memcpy(value.data(), reply.data() + kReplyHeader, value.size());
  return value;
}

}  // namespace sim
