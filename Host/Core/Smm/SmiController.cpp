#include "Core/Smm/SmiController.h"

#include <stdexcept>

#include "Core/Platform.h"
#include "Core/Smm/Smm.h"
#include "Machine/ApmControlPorts.h"

namespace sim {

SmiController& SmiController::Install(Platform& platform) {
  Smm* smm = platform.Find<Smm>();
  if (smm == nullptr) {
    throw std::logic_error("SMIs need the simulated SMM attached first");
  }
  return platform.Emplace<SmiController>(platform, *smm);
}

SmiController* SmiController::Find(Platform& platform) { return platform.Find<SmiController>(); }

SmiController::SmiController(Platform& platform, Smm& smm) : platform_(platform), smm_(smm) {
  apm_ = std::make_unique<ApmControlPorts>([this](std::uint8_t command, std::uint8_t status) {
    // out 0xB2, al: the command byte is what AL held.
    registers_.eax = (registers_.eax & ~0xFFu) | command;
    Raise({SmiSource::Software, command, status});
  });
  platform_.Io().Claim(ApmControlPorts::kApmCnt, 2, *apm_);
  SmmMode::SetResumeHook([this] { TakePending(); });
}

SmiController::~SmiController() {
  SmmMode::SetResumeHook({});
  platform_.Io().Release(*apm_);
}

void SmiController::AddHandler(std::string name, Handler handler) {
  handlers_.push_back({std::move(name), std::move(handler)});
}

void SmiController::Raise(const SmiCause& cause) {
  if (pending_.size() >= kMaxPending) {
    ++dropped_;
    return;
  }
  pending_.push_back(cause);
  if (!SmmMode::Active()) {
    TakePending();
  }
  // Otherwise latched: taken when the processor leaves SMM.
}

void SmiController::TakePending() {
  if (taking_) {
    return;  // the loop below is already running further up
  }
  taking_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{taking_};
  // The first SMI and at most kMaxPending that handlers set off while it and its followers ran.
  for (std::size_t taken = 0; !pending_.empty(); ++taken) {
    if (taken > kMaxPending) {
      dropped_ += pending_.size();
      pending_.clear();
      break;
    }
    const SmiCause next = pending_.front();
    pending_.pop_front();
    Take(next);
  }
}

void SmiController::Take(const SmiCause& cause) {
  ++taken_;
  SmmMode mode(smm_, &registers_);
  // By index: a handler may add another.
  for (std::size_t i = 0; i < handlers_.size(); ++i) {
    const Handler handler = handlers_[i].handler;
    handler(cause);
  }
}

}  // namespace sim
