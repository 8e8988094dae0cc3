// EmbeddedController: the notebook's embedded controller (EC) behind its two host interfaces.
//
//   sim::EmbeddedController ec(config);
//   ec.Attach(bus);                                          // 0x930/0x934 and 0x910/0x911
//   ec.SetClock([&] { return clock.Now(); }, [&](auto ns) { clock.Advance(ns); });
//   ec.SetMailboxDecode([&](std::uint16_t port) { return lpc.Decodes(port); });
//   ec.SetSpaceWriter([&](const auto& space) { /* keep it in the state directory */ });
//
// ACPI embedded controller interface (EC_DATA 0x930, EC_SC 0x934). EC_SC reads the status: OBF (0),
// IBF (1), CMD (3: the last byte written was a command), BURST (4), SCI_EVT (5), SMI_EVT (6). A byte
// written to either port fills the input buffer (IBF) until the EC takes it; a byte the EC answers with
// fills the output buffer (OBF) until the host reads EC_DATA. Commands and their byte sequences:
//   RD_EC 0x80, address            -> the byte at that address
//   WR_EC 0x81, address, value
//   BE_EC 0x82                     -> 0x90 (burst acknowledge); BURST set, the EC answers faster
//   BD_EC 0x83                        BURST cleared
//   QR_EC 0x84                     -> the oldest pending query (0 when none); SCI_EVT/SMI_EVT follow the queue
// A command byte abandons a sequence in progress; a data byte outside a sequence is dropped. The address
// space is 256 bytes that the EC keeps itself (the space writer persists each change), so it survives a
// host reset.
//
// Mailbox (index 0x910, data 0x911): a write to 0x910 selects one of 256 registers, 0x911 reads or writes
// it. Register 0x00 is the command register: a non-zero byte written there starts a command, and the EC
// writes 0 there when it is done. Registers 0x10..0x2F are the mailbox offsets 0..31. Commands:
//   0x17 stream      chunks of up to 8 bytes at offsets 4..11, length at 3, handshake in bit 0 of 2. A
//                    host that posts a chunk (handshake 1) sends; one that has posted none 100 us after
//                    the command receives the board's stream data, chunk by chunk (the EC sets the
//                    handshake, the host clears it), then an empty chunk. Result: offset 0 status 0,
//                    offset 1 the bytes moved.
//   0x07 pass-through to an SMBus target behind the EC. Offsets 2..4: address byte (bit 0 set: read),
//                    register, protocol. Read: offset 5 the requested count; the EC answers offset 5 =
//                    SMBus status (0 success, 0x10 no such target, 0x12 not writable), offset 6 = n, then
//                    completes and hands over n bytes one at a time (byte at 8, offset 7 non-zero until
//                    the host writes 0): first the block's byte count, then the data. Write: offset 6 =
//                    count; the host hands over count + 1 bytes the same way (the first is the byte count,
//                    the rest is stored), then the EC completes.
//   others           the board's commands: after their delay the result bytes go to offsets 0.., or a
//                    hook handles them; an unknown command completes with 0xFF at offset 0.
// The mailbox answers only while the LPC decoder forwards the ports (SetMailboxDecode): otherwise reads
// float high and writes go nowhere, as on the bus.
//
// Time: every access to the EC's ports is one LPC I/O cycle (kIoCycleNs on the clock), and the EC takes
// its time to consume input and produce output, so status bits and handshakes change between polls.
// Faults a board can switch on: IBF never clears, OBF never sets, a mailbox command never completes, a
// pass-through answers with an error status.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Machine/IoBus.h"

namespace sim {

struct EcMailboxCommand {
  std::uint8_t code = 0;
  std::string name;                  // for the transaction log, may be empty
  std::vector<std::uint8_t> result;  // written to mailbox offsets 0.. (at most 32 bytes)
  std::uint32_t delayUs = 50;
};

struct EcSmbusTarget {
  std::uint8_t address = 0;  // 7-bit SMBus address
  std::string name;
  bool writable = true;
  std::map<std::uint8_t, std::vector<std::uint8_t>> registers;  // at most 32 bytes each
};

struct EcFaults {
  bool ibfStuck = false;                         // input is never taken: IBF stays set
  bool obfNever = false;                         // no answer is ever produced: OBF stays clear
  bool mailboxHang = false;                      // mailbox commands never complete
  std::optional<std::uint8_t> passThroughError;  // every pass-through answers this SMBus status
};

struct EmbeddedControllerConfig {
  std::array<std::uint8_t, 256> space{};  // power-on contents when nothing is kept
  std::vector<EcMailboxCommand> commands;
  std::vector<EcSmbusTarget> targets;
  std::vector<std::uint8_t> streamData;  // what a stream read receives
  EcFaults faults;
};

// One decoded EC transaction, for reports and the trace.
struct EcTransaction {
  std::uint64_t timeNs = 0;
  std::string text;  // "RD_EC 0x45 -> 0x12", "mailbox 0x0E (01 03) done", ...
};

class EmbeddedController final : public IoDevice {
 public:
  static constexpr std::uint16_t kDataPort = 0x930;
  static constexpr std::uint16_t kStatusCommandPort = 0x934;
  static constexpr std::uint16_t kMailboxIndexPort = 0x910;
  static constexpr std::uint16_t kMailboxDataPort = 0x911;

  // EC_SC bits.
  static constexpr std::uint8_t kObf = 0x01;
  static constexpr std::uint8_t kIbf = 0x02;
  static constexpr std::uint8_t kCmd = 0x08;
  static constexpr std::uint8_t kBurst = 0x10;
  static constexpr std::uint8_t kSciEvt = 0x20;
  static constexpr std::uint8_t kSmiEvt = 0x40;
  // ACPI EC commands.
  static constexpr std::uint8_t kRdEc = 0x80;
  static constexpr std::uint8_t kWrEc = 0x81;
  static constexpr std::uint8_t kBeEc = 0x82;
  static constexpr std::uint8_t kBdEc = 0x83;
  static constexpr std::uint8_t kQrEc = 0x84;
  static constexpr std::uint8_t kBurstAck = 0x90;
  // Mailbox.
  static constexpr std::uint8_t kCommandRegister = 0x00;
  static constexpr std::uint8_t kFirstOffsetIndex = 0x10;
  static constexpr std::size_t kMailboxOffsets = 32;
  static constexpr std::uint8_t kStreamCommand = 0x17;
  static constexpr std::uint8_t kPassThroughCommand = 0x07;
  static constexpr std::uint8_t kUnknownCommandResult = 0xFF;
  // SMBus statuses of a pass-through (ACPI SMBus status codes).
  static constexpr std::uint8_t kSmbusOk = 0x00;
  static constexpr std::uint8_t kSmbusNoAck = 0x10;
  static constexpr std::uint8_t kSmbusDenied = 0x12;

  // Timing, in virtual nanoseconds.
  static constexpr std::uint64_t kIoCycleNs = IoBus::kIoCycleNs;
  static constexpr std::uint64_t kInputNs = 10'000;   // to take a byte (burst: kBurstNs)
  static constexpr std::uint64_t kOutputNs = 15'000;  // to produce an answer (burst: kBurstNs)
  static constexpr std::uint64_t kBurstNs = 2'000;
  static constexpr std::uint64_t kChunkNs = 20'000;        // to take or place a stream chunk
  static constexpr std::uint64_t kTurnaroundNs = 100'000;  // a stream with no chunk from the host by then is a read
  static constexpr std::uint64_t kSmbusByteNs = 90'000;    // one byte on a 100 kHz SMBus
  static constexpr std::uint64_t kByteHandoverNs = 5'000;  // one pass-through byte through offsets 7/8
  static constexpr std::size_t kTransactionLimit = 10'000;

  using Clock = std::function<std::uint64_t()>;
  using PassTime = std::function<void(std::uint64_t)>;
  using Decode = std::function<bool(std::uint16_t)>;
  using SpaceWriter = std::function<void(const std::array<std::uint8_t, 256>&)>;
  // A command hook sees the 32 mailbox offsets (the command's data from offset 2) and writes its result
  // there; the EC completes the command after the hook's delay.
  using CommandHook = std::function<void(std::uint8_t command, std::span<std::uint8_t, kMailboxOffsets> offsets)>;

  explicit EmbeddedController(EmbeddedControllerConfig config);

  void Attach(IoBus& bus);
  void SetClock(Clock now, PassTime pass);
  void SetMailboxDecode(Decode decode) { decode_ = std::move(decode); }
  void SetSpaceWriter(SpaceWriter writer) { spaceWriter_ = std::move(writer); }
  void SetCommandHook(std::uint8_t command, CommandHook hook, std::uint32_t delayUs = 50);

  std::string_view Name() const override { return "ec"; }
  std::string_view Responder(std::uint16_t port, std::uint8_t width) const override;
  std::uint32_t Read(std::uint16_t port, std::uint8_t width) override;
  void Write(std::uint16_t port, std::uint8_t width, std::uint32_t value) override;
  // Host reset: the interfaces go idle; the address space is the EC's own and stays.
  void Reset() override;
  std::any CaptureState() const override;
  void RestoreState(const std::any& state) override;

  // The address space (as the state directory holds it), without going through the ports.
  [[nodiscard]] const std::array<std::uint8_t, 256>& Space() const { return s_.space; }
  void LoadSpace(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::uint8_t MailboxRegister(std::uint8_t index) const { return s_.mailbox[index]; }
  [[nodiscard]] const EmbeddedControllerConfig& Config() const { return config_; }
  [[nodiscard]] EcFaults& Faults() { return config_.faults; }
  [[nodiscard]] bool MailboxDecoded() const;
  // What host-to-EC streams have delivered, oldest first.
  [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& StreamsReceived() const { return s_.received; }
  [[nodiscard]] const std::vector<EcTransaction>& Transactions() const { return s_.transactions; }
  void ClearTransactions() { s_.transactions.clear(); }
  // A pending event for QR_EC (SCI events set SCI_EVT, the others SMI_EVT while queued).
  void QueueQuery(std::uint8_t query, bool sci = true);
  [[nodiscard]] std::uint8_t Status();

  // The EC catches up with everything due by now; called at every access (tests may call it too).
  void Settle();

 private:
  enum class AcpiPhase : std::uint8_t { Idle, ReadAddress, WriteAddress, WriteValue };
  enum class MailboxPhase : std::uint8_t {
    Idle,
    Command,        // an ordinary command, done at `due`
    StreamStart,    // waiting to learn the direction
    StreamIn,       // host sends chunks
    StreamOut,      // EC sends chunks
    StreamOutEnd,   // empty chunk placed, waiting for its acknowledgement
    PassRead,       // SMBus read under way, done at `due`
    PassReadBytes,  // handing over the bytes read
    PassWrite,      // taking the bytes to write
    PassWriteBus,   // SMBus write under way, done at `due`
  };

  struct State {
    std::array<std::uint8_t, 256> space{};
    std::array<std::uint8_t, 256> mailbox{};
    std::uint8_t index = 0;
    // ACPI interface.
    bool inputFull = false;
    bool inputCommand = false;
    std::uint8_t input = 0;
    std::uint64_t inputDue = 0;
    bool outputFull = false;
    std::uint8_t output = 0;
    bool outputPending = false;
    std::uint8_t pendingOutput = 0;
    std::uint64_t outputDue = 0;
    bool lastWasCommand = false;
    bool burst = false;
    AcpiPhase acpi = AcpiPhase::Idle;
    std::uint8_t address = 0;
    std::deque<std::pair<std::uint8_t, bool>> queries;
    // Mailbox engine.
    MailboxPhase phase = MailboxPhase::Idle;
    std::uint8_t command = 0;
    std::uint64_t started = 0;
    std::uint64_t due = 0;
    bool hostPosted = false;  // the host set the stream handshake since the command started
    std::vector<std::uint8_t> transfer;
    std::size_t position = 0;
    std::size_t expected = 0;
    std::uint8_t smbusStatus = 0;
    std::vector<std::vector<std::uint8_t>> received;
    std::vector<EcTransaction> transactions;
  };

  std::uint64_t Now() const { return now_ ? now_() : 0; }
  std::uint8_t& Offset(std::size_t offset) { return s_.mailbox[kFirstOffsetIndex + offset]; }
  void Log(std::string text);
  void PassIoCycle();
  std::uint64_t InputDelay() const;
  std::uint64_t OutputDelay() const;

  void AcpiWrite(bool command, std::uint8_t value);
  void AcpiTake(std::uint64_t at);
  void Answer(std::uint8_t value, std::uint64_t at);
  void WriteSpace(std::uint8_t address, std::uint8_t value);

  void MailboxWrite(std::uint8_t index, std::uint8_t value);
  void StartCommand(std::uint8_t command);
  void StepMailbox(std::uint64_t now);
  // Arms the engine's next step `delay` after now when it is not armed; true (disarmed) once it is due.
  bool Ready(std::uint64_t now, std::uint64_t delay);
  void Complete(std::string text);
  void RunCommand();
  void CompleteStream(const char* direction, std::size_t bytes);
  void CompletePassThrough(const char* direction);
  void FinishPassWrite();
  void StartPassThrough(std::uint64_t now);
  EcSmbusTarget* Target(std::uint8_t address);

  EmbeddedControllerConfig config_;
  std::map<std::uint8_t, std::pair<CommandHook, std::uint32_t>> hooks_;
  Clock now_;
  PassTime pass_;
  Decode decode_;
  SpaceWriter spaceWriter_;

  State s_;
};

// "RD_EC", "WR_EC", "BE_EC", "BD_EC", "QR_EC", or null for another byte.
const char* EcCommandName(std::uint8_t command);

}  // namespace sim
