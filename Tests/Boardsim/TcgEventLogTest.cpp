// The TPM event log a boot leaves in the state directory, read by an independent reader (tpm2_eventlog
// of tpm2-tools): it must parse the whole log, and its PCR 7 replay must equal the PCR the simulated TPM
// holds. Two boots with different console outcomes give two different logs.
#include <cstdio>
#include <regex>

#include "BoardsimFixture.h"

namespace boardsim_test {
namespace {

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

using TcgEventLog = Boardsim;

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

}  // namespace
}  // namespace boardsim_test
