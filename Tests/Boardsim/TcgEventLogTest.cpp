// The TPM event log a boot leaves in the state directory, read by an independent reader (tpm2_eventlog
// of tpm2-tools): it must parse the whole log, and its PCR 7 replay must equal the PCR the simulated TPM
// holds. Two boots with different console outcomes give two different logs. With --swtpm the PCRs live in
// a software TPM process (swtpm), which must end each boot holding the same PCR 7.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

#include "BoardsimFixture.h"

namespace boardsim_test {
namespace {

using TcgEventLog = Boardsim;

struct ReaderOutput {
  int status = -1;
  std::string text;
};

ReaderOutput RunEventLogReader(const std::string& log) {
  ReaderOutput result;
  const std::string command = Quote(TPM2_EVENTLOG) + " " + Quote(log) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    result.text.append(buffer, got);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The reader prints its replay as "pcrs:\n  sha1:\n    7  : 0x<40 hex digits>".
std::string ReplayedSha1Pcr7(const std::string& readerText) {
  static const std::regex pcr7(R"(sha1:\s*\n(?:\s+\d+\s*:\s*0x[0-9a-fA-F]+\s*\n)*?\s+7\s*:\s*0x([0-9a-fA-F]{40}))");
  std::smatch match;
  return std::regex_search(readerText, match, pcr7) ? match[1].str() : std::string();
}

TEST_F(TcgEventLog, AnIndependentReaderReplaysThePcr7TheBootReports) {
  if (std::string(TPM2_EVENTLOG).empty()) {
    GTEST_SKIP() << "tpm2_eventlog (tpm2-tools) is not installed; make test installs it";
  }
  std::vector<std::string> seen;
  for (const char* keys : {"orvo-owner<Enter>", "<Esc>"}) {
    SCOPED_TRACE(keys);
    const Outcome boot = In({"boot", "--json", "--batch", "--keys", keys});
    ASSERT_EQ(boot.code, 0) << boot.err;
    const json tcg = json::parse(boot.out)["console"]["tcg"];
    ASSERT_FALSE(tcg["events"].empty());
    const ReaderOutput read = RunEventLogReader(tcg["log"].get<std::string>());
    ASSERT_EQ(read.status, 0) << read.text;
    EXPECT_EQ(ReplayedSha1Pcr7(read.text), tcg["pcr7"].get<std::string>()) << read.text;
    // Every event the boot reported is in the file, in order.
    std::size_t at = 0;
    for (const json& event : tcg["events"]) {
      at = read.text.find(event["digest"].get<std::string>(), at);
      EXPECT_NE(at, std::string::npos) << event.dump();
    }
    seen.push_back(tcg["pcr7"].get<std::string>());
  }
  EXPECT_NE(seen[0], seen[1]);
}

// A software TPM 1.2 on two loopback ports, for the length of a test.
class SoftwareTpmProcess {
 public:
  explicit SoftwareTpmProcess(const std::filesystem::path& stateDir) {
    std::filesystem::create_directories(stateDir);
    std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
    for (int attempt = 0; attempt < 8 && pid_ < 0; ++attempt) {
      port_ = static_cast<std::uint16_t>(20000 + pick() % 20000 * 2);
      const std::string server = "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_);
      const std::string control = "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port_ + 1);
      const std::string state = "dir=" + stateDir.string();
      const pid_t child = ::fork();
      if (child == 0) {
        ::execlp(SWTPM, SWTPM, "socket", "--tpmstate", state.c_str(), "--server", server.c_str(), "--ctrl",
                 control.c_str(), "--flags", "not-need-init", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (WaitUntilListening(child)) {
        pid_ = child;
      }
    }
  }
  ~SoftwareTpmProcess() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  [[nodiscard]] bool Running() const { return pid_ > 0; }
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  bool WaitUntilListening(pid_t child) {
    for (int tries = 0; tries < 100; ++tries) {
      if (::waitpid(child, nullptr, WNOHANG) == child) {
        return false;  // gone: the port was taken
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_ + 1));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return false;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(TcgEventLog, ASoftwareTpmHoldsThePcrsResetAtEachPowerOn) {
  if (std::string(SWTPM).empty()) {
    GTEST_SKIP() << "swtpm is not installed; make test installs it";
  }
  const Outcome simulated = In({"boot", "--json", "--batch", "--keys", "orvo-owner<Enter>"});
  ASSERT_EQ(simulated.code, 0) << simulated.err;
  const std::string expected = json::parse(simulated.out)["console"]["tcg"]["pcr7"];

  SoftwareTpmProcess tpm(dir_.Path() / "swtpm");
  ASSERT_TRUE(tpm.Running());
  const std::string port = std::to_string(tpm.Port());
  for (int boot = 0; boot < 2; ++boot) {  // the second boot starts from a reset TPM, not from the first's PCRs
    const Outcome run = In({"boot", "--json", "--batch", "--swtpm", port, "--keys", "orvo-owner<Enter>"});
    ASSERT_EQ(run.code, 0) << run.err;
    const json tcg = json::parse(run.out)["console"]["tcg"];
    EXPECT_EQ(tcg["pcr7"], expected);
    EXPECT_EQ(tcg["softwareTpm"], "127.0.0.1:" + port);
  }

  tpm.Stop();
  const Outcome gone = In({"boot", "--batch", "--swtpm", port});
  EXPECT_TRUE(gone.exited);
  EXPECT_NE(gone.code, 0);
  EXPECT_NE(gone.err.find("software TPM at 127.0.0.1"), std::string::npos) << gone.err;
}

}  // namespace
}  // namespace boardsim_test
