/*
 * Models an embedded controller behind two interfaces: the ACPI status/command and data ports, and
 * an index/data mailbox whose offsets carry configured commands, byte streams and SMBus
 * pass-through transfers. Before each byte is accessed, one I/O cycle of time passes through the
 * host's callback and the device settles, so pending work falls due only as the host polls. Settle
 * first runs the ACPI input and output steps, then the mailbox state machine; both schedule work
 * at absolute times read from the clock callback. Completed steps are logged, and the register
 * space, received streams and log survive Reset.
 */
#include "Machine/EmbeddedController/EmbeddedController.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "Machine/HexText.h"

namespace sim {
namespace {

// Due time of an unscheduled step; Settle never reaches it, and Ready schedules afresh when it
// sees it.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// SMBus status for a pass-through read of a register the target lacks.
constexpr std::uint8_t kSmbusDeviceError = 0x11;
// Cap on a target register, checked at construction and applied to the bytes a write stores.
constexpr std::size_t kMaxRegisterBytes = 32;

// The buffer holds "0x" and two digits with room to spare.
std::string Hex(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes) { return HexText(bytes, HexCase::Upper, " "); }

}  // namespace

// Gives nullptr for any byte but the five ACPI commands, so a caller must check before printing.
const char* EcCommandName(std::uint8_t command) {
  switch (command) {
    case EmbeddedController::kRdEc:
      return "RD_EC";
    case EmbeddedController::kWrEc:
      return "WR_EC";
    case EmbeddedController::kBeEc:
      return "BE_EC";
    case EmbeddedController::kBdEc:
      return "BD_EC";
    case EmbeddedController::kQrEc:
      return "QR_EC";
    default:
      return nullptr;
  }
}

EmbeddedController::EmbeddedController(EmbeddedControllerConfig config) : config_(std::move(config)) {
  // Code 0 (which cancels), the stream code and the pass-through code are handled by the mailbox
  // itself, so a configured command may not use them; its result must also fit the offsets
  // RunCommand copies it into.
  for (const EcMailboxCommand& command : config_.commands) {
    if (command.code == 0 || command.code == kStreamCommand || command.code == kPassThroughCommand ||
        command.result.size() > kMailboxOffsets) {
      throw std::invalid_argument("EC mailbox command " + Hex(command.code) +
                                  " is reserved or has more than 32 result bytes");
    }
  }
  for (const EcSmbusTarget& target : config_.targets) {
    // Checked as 7-bit because the pass-through takes the address from the upper bits of its
    // address byte.
    if (target.address > 0x7F) {
      throw std::invalid_argument("EC pass-through target " + Hex(target.address) + " is not a 7-bit address");
    }
    for (const auto& [reg, bytes] : target.registers) {
      if (bytes.size() > kMaxRegisterBytes) {
        throw std::invalid_argument("EC pass-through target " + Hex(target.address) + " register " + Hex(reg) +
                                    " holds more than 32 bytes");
      }
    }
  }
  s_.space = config_.space;
}

void EmbeddedController::Attach(IoBus& bus) {
  bus.Claim(kMailboxIndexPort, 2, *this);
  bus.Claim(kDataPort, 1, *this);
  bus.Claim(kStatusCommandPort, 1, *this);
}

void EmbeddedController::SetClock(Clock now, PassTime pass) {
  now_ = std::move(now);
  pass_ = std::move(pass);
}

void EmbeddedController::SetCommandHook(std::uint8_t command, CommandHook hook, std::uint32_t delayUs) {
  hooks_[command] = {std::move(hook), delayUs};
}

bool EmbeddedController::MailboxDecoded() const {
  return !decode_ || (decode_(kMailboxIndexPort) && decode_(kMailboxDataPort));
}

std::string_view EmbeddedController::Responder(std::uint16_t port, std::uint8_t /*width*/) const {
  if (port == kMailboxIndexPort || port == kMailboxDataPort) {
    return decode_ && !decode_(port) ? "ec mailbox (not decoded)" : "ec mailbox";
  }
  return "ec";
}

// Charges one I/O cycle of simulated time per byte, so a host polling the status port lets pending
// steps fall due; with no callback set, no time passes here.
void EmbeddedController::PassIoCycle() {
  if (pass_) {
    pass_(kIoCycleNs);
  }
}

std::uint64_t EmbeddedController::InputDelay() const { return s_.burst ? kBurstNs : kInputNs; }
std::uint64_t EmbeddedController::OutputDelay() const { return s_.burst ? kBurstNs : kOutputNs; }

// Entries past kTransactionLimit are dropped, so the log cannot grow without bound.
void EmbeddedController::Log(std::string text) {
  if (s_.transactions.size() < kTransactionLimit) {
    s_.transactions.push_back({Now(), std::move(text)});
  }
}

std::uint32_t EmbeddedController::Read(std::uint16_t port, std::uint8_t width) {
  std::uint32_t value = 0;
  for (std::uint8_t i = 0; i < width; ++i) {
    const auto at = static_cast<std::uint16_t>(port + i);
    std::uint8_t byte = 0xFF;
    PassIoCycle();
    // Settling before sampling lets a status read see any step that has just fallen due.
    Settle();
    if (at == kStatusCommandPort) {
      byte = Status();
    } else if (at == kDataPort) {
      byte = s_.output;
      // OBF clears on every data read, even when no answer was waiting; the last byte placed there
      // is returned.
      s_.outputFull = false;
    } else if ((at == kMailboxIndexPort || at == kMailboxDataPort) && (!decode_ || decode_(at))) {
      // An undecoded mailbox port keeps its 0xFF.
      byte = at == kMailboxIndexPort ? s_.index : s_.mailbox[s_.index];
    }
    value |= std::uint32_t{byte} << (8 * i);
  }
  return value;
}

void EmbeddedController::Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) {
  for (std::uint8_t i = 0; i < width; ++i) {
    const auto at = static_cast<std::uint16_t>(port + i);
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    PassIoCycle();
    Settle();
    if (at == kStatusCommandPort || at == kDataPort) {
      // Both ACPI ports feed the one input byte; the flag tells AcpiTake whether it is a command
      // or data.
      AcpiWrite(at == kStatusCommandPort, byte);
    } else if ((at == kMailboxIndexPort || at == kMailboxDataPort) && (!decode_ || decode_(at))) {
      if (at == kMailboxIndexPort) {
        s_.index = byte;
      } else {
        MailboxWrite(s_.index, byte);
      }
    }
  }
}

std::uint8_t EmbeddedController::Status() {
  std::uint8_t status = 0;
  status |= s_.outputFull ? kObf : 0;
  status |= s_.inputFull ? kIbf : 0;
  status |= s_.lastWasCommand ? kCmd : 0;
  status |= s_.burst ? kBurst : 0;
  for (const auto& [query, sci] : s_.queries) {
    // Each queued query sets an event bit by its kind, so SCI_EVT and SMI_EVT can both be set.
    status |= sci ? kSciEvt : kSmiEvt;
  }
  return status;
}

void EmbeddedController::QueueQuery(std::uint8_t query, bool sci) { s_.queries.emplace_back(query, sci); }

void EmbeddedController::Settle() {
  const std::uint64_t now = Now();
  // The ACPI interface's two pending steps, in the order they fall due.
  for (;;) {
    // A fault flag leaves its step unscheduled: obfNever never delivers an answer, ibfStuck keeps
    // IBF set for good.
    const std::uint64_t outputAt = s_.outputPending && !config_.faults.obfNever ? s_.outputDue : kNever;
    const std::uint64_t inputAt = s_.inputFull && !config_.faults.ibfStuck ? s_.inputDue : kNever;
    const std::uint64_t next = std::min(outputAt, inputAt);
    if (next == kNever || next > now) {
      break;
    }
    // On a tie the answer is delivered before the next input is taken. Input is taken at its own
    // due time, not now, so with input delay D and output delay E a byte written at t is answered
    // at t+D+E however late the host polls.
    if (outputAt == next) {
      s_.outputPending = false;
      s_.outputFull = true;
      s_.output = s_.pendingOutput;
    } else {
      AcpiTake(inputAt);
    }
  }
  StepMailbox(now);
}

void EmbeddedController::AcpiWrite(bool command, std::uint8_t value) {
  // A byte written while IBF is set replaces the unread one; only the log records the loss.
  if (s_.inputFull) {
    Log("overrun: " + Hex(s_.input) + " lost to " + Hex(value));
  }
  s_.inputFull = true;
  s_.inputCommand = command;
  s_.input = value;
  s_.inputDue = Now() + InputDelay();
  s_.lastWasCommand = command;
}

void EmbeddedController::Answer(std::uint8_t value, std::uint64_t at) {
  s_.outputPending = true;
  s_.pendingOutput = value;
  // OBF rises only when Settle reaches this time; until then the data port holds the previous
  // byte.
  s_.outputDue = at + OutputDelay();
}

void EmbeddedController::AcpiTake(std::uint64_t at) {
  s_.inputFull = false;
  const std::uint8_t value = s_.input;
  if (s_.inputCommand) {
    // Any command byte aborts a half-done RD_EC or WR_EC sequence.
    s_.acpi = AcpiPhase::Idle;
    switch (value) {
      case kRdEc:
        s_.acpi = AcpiPhase::ReadAddress;
        break;
      case kWrEc:
        s_.acpi = AcpiPhase::WriteAddress;
        break;
      case kBeEc:
        s_.burst = true;
        // burst is set first, so the acknowledgement already uses the shorter burst delay.
        Answer(kBurstAck, at);
        Log("BE_EC -> 0x90");
        break;
      case kBdEc:
        s_.burst = false;
        Log("BD_EC");
        break;
      case kQrEc: {
        std::uint8_t query = 0;
        // With nothing queued QR_EC answers 0; queries leave in the order they were queued.
        if (!s_.queries.empty()) {
          query = s_.queries.front().first;
          s_.queries.pop_front();
        }
        Answer(query, at);
        Log("QR_EC -> " + Hex(query));
        break;
      }
      default:
        Log("unknown command " + Hex(value) + " ignored");
        break;
    }
    return;
  }
  switch (s_.acpi) {
    case AcpiPhase::ReadAddress:
      Answer(s_.space[value], at);
      Log("RD_EC " + Hex(value) + " -> " + Hex(s_.space[value]));
      s_.acpi = AcpiPhase::Idle;
      break;
    case AcpiPhase::WriteAddress:
      s_.address = value;
      s_.acpi = AcpiPhase::WriteValue;
      break;
    case AcpiPhase::WriteValue:
      // Writes go through WriteSpace so the space writer sees them; reads go straight to the
      // array.
      WriteSpace(s_.address, value);
      Log("WR_EC " + Hex(s_.address) + " <- " + Hex(value));
      s_.acpi = AcpiPhase::Idle;
      break;
    case AcpiPhase::Idle:
      // The byte is taken, so IBF clears, but nothing is answered.
      Log("data " + Hex(value) + " outside a command dropped");
      break;
  }
}

void EmbeddedController::WriteSpace(std::uint8_t address, std::uint8_t value) {
  s_.space[address] = value;
  // The writer gets the whole space after every single-byte write.
  if (spaceWriter_) {
    spaceWriter_(s_.space);
  }
}

void EmbeddedController::LoadSpace(std::span<const std::uint8_t> bytes) {
  // A shorter span leaves the rest unchanged, and the space writer is not called.
  std::copy_n(bytes.begin(), std::min(bytes.size(), s_.space.size()), s_.space.begin());
}

void EmbeddedController::MailboxWrite(std::uint8_t index, std::uint8_t value) {
  s_.mailbox[index] = value;
  // Any nonzero byte starts a command, even while another runs; 0 cancels a running one.
  if (index == kCommandRegister) {
    if (value != 0) {
      StartCommand(value);
    } else if (s_.phase != MailboxPhase::Idle) {
      Log("mailbox " + Hex(s_.command) + " cancelled by the host");
      s_.phase = MailboxPhase::Idle;
    }
    return;
  }
  // Bit 0 of offset 2 set while a stream starts or takes input marks a chunk posted by the host;
  // StreamStart uses it to pick the host-to-EC direction.
  if (index == kFirstOffsetIndex + 2 && (value & 1) != 0 &&
      (s_.phase == MailboxPhase::StreamStart || s_.phase == MailboxPhase::StreamIn)) {
    s_.hostPosted = true;
  }
}

void EmbeddedController::StartCommand(std::uint8_t command) {
  const std::uint64_t now = Now();
  // A new command ends one in progress; the byte handover left after a completed pass-through read
  // is replaced without a log line.
  if (s_.phase != MailboxPhase::Idle && s_.phase != MailboxPhase::PassReadBytes) {
    Log("mailbox " + Hex(s_.command) + " abandoned for " + Hex(command));
  }
  s_.command = command;
  s_.started = now;
  s_.due = kNever;
  s_.hostPosted = false;
  s_.transfer.clear();
  s_.position = 0;
  s_.expected = 0;
  s_.smbusStatus = 0;
  // The command stays in the Command phase with due at kNever, so RunCommand never runs and the
  // command register is never cleared.
  if (config_.faults.mailboxHang) {
    s_.phase = MailboxPhase::Command;
    Log("mailbox " + Hex(command) + " started (the EC will not finish it)");
    return;
  }
  if (command == kStreamCommand) {
    s_.phase = MailboxPhase::StreamStart;
    return;
  }
  if (command == kPassThroughCommand) {
    StartPassThrough(now);
    return;
  }
  s_.phase = MailboxPhase::Command;
  // A hook's delay wins over the config's, else 50 µs: due = now + 50,000 ns.
  std::uint32_t delayUs = 50;
  if (const auto hook = hooks_.find(command); hook != hooks_.end()) {
    delayUs = hook->second.second;
  } else if (const auto it = std::find_if(config_.commands.begin(), config_.commands.end(),
                                          [&](const auto& c) { return c.code == command; });
             it != config_.commands.end()) {
    delayUs = it->delayUs;
  }
  s_.due = now + std::uint64_t{delayUs} * 1000;
}

EcSmbusTarget* EmbeddedController::Target(std::uint8_t address) {
  const auto it = std::find_if(config_.targets.begin(), config_.targets.end(),
                               [&](const auto& target) { return target.address == address; });
  return it == config_.targets.end() ? nullptr : &*it;
}

void EmbeddedController::StartPassThrough(std::uint64_t now) {
  // Offset 2 holds the target address above a read flag in bit 0; offset 3 the register.
  const std::uint8_t addressByte = Offset(2);
  const std::uint8_t reg = Offset(3);
  const bool read = (addressByte & 1) != 0;
  EcSmbusTarget* target = Target(addressByte >> 1);
  std::uint8_t status = kSmbusOk;
  // The first matching case sets the status: a fault override, no target, a read of an absent
  // register, or a write to a target that is not writable.
  if (config_.faults.passThroughError) {
    status = *config_.faults.passThroughError;
  } else if (target == nullptr) {
    status = kSmbusNoAck;
  } else if (read && !target->registers.contains(reg)) {
    status = kSmbusDeviceError;
  } else if (!read && !target->writable) {
    status = kSmbusDenied;
  }
  s_.smbusStatus = status;
  if (read) {
    // The EC hands over the SMBus block as read: the byte count, then the data.
    const std::uint8_t requested = Offset(5);
    if (status == kSmbusOk && requested != 0) {
      const std::vector<std::uint8_t>& data = target->registers.at(reg);
      const std::size_t n = std::min<std::size_t>(requested, data.size() + 1);
      s_.transfer.push_back(static_cast<std::uint8_t>(n - 1));
      s_.transfer.insert(s_.transfer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n - 1));
    }
    s_.phase = MailboxPhase::PassRead;
    // Three byte times more than the bytes moved, so a failed or empty read still takes three.
    s_.due = now + kSmbusByteNs * (s_.transfer.size() + 3);
    return;
  }
  if (status != kSmbusOk) {
    // A refused write takes no bytes and ends after two byte times.
    s_.phase = MailboxPhase::PassWriteBus;
    s_.due = now + kSmbusByteNs * 2;
    return;
  }
  // The host hands over the count byte and then offset 6 data bytes, one at a time.
  s_.expected = std::size_t{Offset(6)} + 1;
  s_.phase = MailboxPhase::PassWrite;
}

void EmbeddedController::Complete(std::string text) {
  // Clearing the command register is what tells the host the command has finished.
  s_.mailbox[kCommandRegister] = 0;
  s_.phase = MailboxPhase::Idle;
  Log(std::move(text));
}

bool EmbeddedController::Ready(std::uint64_t now, std::uint64_t delay) {
  // The EC sees what the host did at its next look and acts `delay` later.
  if (s_.due == kNever) {
    s_.due = now + delay;
  }
  if (s_.due > now) {
    return false;
  }
  s_.due = kNever;
  return true;
}

void EmbeddedController::StepMailbox(std::uint64_t now) {
  // Each pass either makes progress or returns; the bound is a guard against a modelling slip.
  for (int pass = 0; pass < 64; ++pass) {
    switch (s_.phase) {
      case MailboxPhase::Idle:
        return;

      case MailboxPhase::Command: {
        if (s_.due > now) {
          return;
        }
        RunCommand();
        return;
      }

      case MailboxPhase::StreamStart:
        // A chunk posted before the turnaround makes a host-to-EC stream; otherwise the EC sends
        // the configured streamData.
        if (s_.hostPosted) {
          s_.phase = MailboxPhase::StreamIn;
          s_.due = kNever;
          continue;
        }
        if (now < s_.started + kTurnaroundNs) {
          return;
        }
        s_.phase = MailboxPhase::StreamOut;
        s_.transfer = config_.streamData;
        s_.position = 0;
        // The first chunk is due one chunk time after the turnaround, counted from the start
        // rather than from now.
        s_.due = s_.started + kTurnaroundNs + kChunkNs;
        continue;

      case MailboxPhase::StreamIn:
        // The host posts a chunk by setting bit 0 of offset 2, with its length in offset 3 and the
        // bytes from offset 4.
        if ((Offset(2) & 1) == 0) {
          return;
        }
        if (!Ready(now, kChunkNs)) {
          return;
        }
        // Lengths above 8 are cut to 8, and clearing offset 2 acknowledges the chunk; a zero
        // length ends the stream.
        if (const std::size_t length = std::min<std::size_t>(Offset(3), 8); length != 0) {
          s_.transfer.insert(s_.transfer.end(), &Offset(4), &Offset(4) + length);
          Offset(2) = 0;
          continue;
        }
        Offset(0) = 0;
        // The total received goes to offset 1, truncated to 8 bits.
        Offset(1) = static_cast<std::uint8_t>(s_.transfer.size());
        s_.received.push_back(s_.transfer);
        CompleteStream("in", s_.transfer.size());
        return;

      case MailboxPhase::StreamOut: {
        if ((Offset(2) & 1) != 0) {
          return;  // the host has not taken the last chunk yet
        }
        if (!Ready(now, kChunkNs)) {
          return;
        }
        // 20 bytes go out as chunks of 8, 8 and 4, then a zero-length chunk that moves to
        // StreamOutEnd.
        const std::size_t length = std::min<std::size_t>(s_.transfer.size() - s_.position, 8);
        std::copy_n(s_.transfer.begin() + static_cast<std::ptrdiff_t>(s_.position), length, &Offset(4));
        s_.position += length;
        Offset(3) = static_cast<std::uint8_t>(length);
        Offset(2) = 1;
        if (length == 0) {
          s_.phase = MailboxPhase::StreamOutEnd;
        }
        continue;
      }

      case MailboxPhase::StreamOutEnd:
        // The host must take the empty end chunk too before the command completes.
        if ((Offset(2) & 1) != 0) {
          return;
        }
        Offset(0) = 0;
        Offset(1) = static_cast<std::uint8_t>(s_.position);
        CompleteStream("out", s_.position);
        return;

      case MailboxPhase::PassRead: {
        if (s_.due > now) {
          return;
        }
        // Offset 6 counts the count byte as well.
        Offset(5) = s_.smbusStatus;
        Offset(6) = static_cast<std::uint8_t>(s_.transfer.size());
        Offset(7) = 0;
        // Complete clears the command register and idles; with bytes to hand over, the phase is
        // then moved on, so the host sees the command finished while the bytes still follow.
        CompletePassThrough("read");
        if (!s_.transfer.empty()) {
          s_.phase = MailboxPhase::PassReadBytes;
          s_.position = 0;
          s_.due = now + kByteHandoverNs;
        }
        continue;
      }

      case MailboxPhase::PassReadBytes:
        // A nonzero offset 7 means a byte waits in offset 8; the host clears it to take the byte,
        // and the next comes after the handover delay.
        if (Offset(7) != 0) {
          return;
        }
        if (s_.position == s_.transfer.size()) {
          s_.phase = MailboxPhase::Idle;
          return;
        }
        if (!Ready(now, kByteHandoverNs)) {
          return;
        }
        Offset(8) = s_.transfer[s_.position++];
        Offset(7) = 0xFF;
        continue;

      case MailboxPhase::PassWrite:
        // The host sets offset 7 after placing a byte in offset 8; the EC takes it after the
        // handover delay and clears offset 7.
        if (Offset(7) == 0) {
          return;
        }
        if (!Ready(now, kByteHandoverNs)) {
          return;
        }
        s_.transfer.push_back(Offset(8));
        Offset(7) = 0;
        if (s_.transfer.size() == s_.expected) {
          s_.phase = MailboxPhase::PassWriteBus;
          s_.due = now + kSmbusByteNs * (s_.expected + 2);
        }
        continue;

      case MailboxPhase::PassWriteBus: {
        if (s_.due > now) {
          return;
        }
        FinishPassWrite();
        return;
      }
    }
  }
}

// The completions build their log lines apart from StepMailbox, which runs on every mailbox cycle: text
// locals there would be set up (and, under the address sanitizer, poisoned) on each call.
void EmbeddedController::RunCommand() {
  // A hook fills the offsets itself, a configured command copies its result (size checked at
  // construction), and an unknown one gets kUnknownCommandResult in offset 0.
  std::span<std::uint8_t, kMailboxOffsets> offsets(&s_.mailbox[kFirstOffsetIndex], kMailboxOffsets);
  std::string what = "mailbox " + Hex(s_.command);
  if (const auto hook = hooks_.find(s_.command); hook != hooks_.end()) {
    hook->second.first(s_.command, offsets);
  } else if (const auto it = std::find_if(config_.commands.begin(), config_.commands.end(),
                                          [&](const auto& c) { return c.code == s_.command; });
             it != config_.commands.end()) {
    std::copy(it->result.begin(), it->result.end(), offsets.begin());
    if (!it->name.empty()) {
      what += " (" + it->name + ")";
    }
  } else {
    offsets[0] = kUnknownCommandResult;
    what += " (unknown)";
  }
  // Both ranges are logged as they are after the command has run.
  Complete(what + " data " + HexBytes(offsets.subspan(2, 4)) + " -> " + HexBytes(offsets.first(4)));
}

void EmbeddedController::CompleteStream(const char* direction, std::size_t bytes) {
  Complete(std::string("stream ") + direction + " " + std::to_string(bytes) + " bytes");
}

void EmbeddedController::CompletePassThrough(const char* direction) {
  Complete(std::string("pass-through ") + direction + " " + Hex(Offset(2) >> 1) + " register " + Hex(Offset(3)) +
           ": status " + Hex(s_.smbusStatus) + ", " + HexBytes(s_.transfer));
}

void EmbeddedController::FinishPassWrite() {
  const std::uint8_t address = Offset(2) >> 1;
  const std::uint8_t reg = Offset(3);
  // Only a successful write replaces the register: the bytes after the count byte, capped at 32;
  // the count byte's own value is not used.
  if (s_.smbusStatus == kSmbusOk) {
    // The first byte is the block's byte count; the rest is the data.
    std::vector<std::uint8_t> data(s_.transfer.begin() + 1, s_.transfer.end());
    data.resize(std::min(data.size(), kMaxRegisterBytes));
    Target(address)->registers[reg] = std::move(data);
  }
  Offset(5) = s_.smbusStatus;
  CompletePassThrough("write");
}

void EmbeddedController::Reset() {
  // Space, received streams and the transaction log are kept; every other field returns to its
  // default.
  std::array<std::uint8_t, 256> space = s_.space;
  std::vector<std::vector<std::uint8_t>> received = std::move(s_.received);
  std::vector<EcTransaction> transactions = std::move(s_.transactions);
  s_ = State{};
  s_.space = space;
  s_.received = std::move(received);
  s_.transactions = std::move(transactions);
}

// The config travels with the state because pass-through writes change target registers in it.
std::any EmbeddedController::CaptureState() const { return std::pair<State, EmbeddedControllerConfig>{s_, config_}; }

void EmbeddedController::RestoreState(const std::any& state) {
  const auto& saved = std::any_cast<const std::pair<State, EmbeddedControllerConfig>&>(state);
  const bool spaceChanged = saved.first.space != s_.space;
  s_ = saved.first;
  config_ = saved.second;
  // The writer runs only when the restored space differs, keeping its copy equal to the restored
  // bytes.
  if (spaceChanged && spaceWriter_) {
    spaceWriter_(s_.space);
  }
}

}  // namespace sim
