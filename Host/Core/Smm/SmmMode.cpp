#include "Core/Smm/SmmMode.h"

#include <utility>

#include "Core/Platform.h"
#include "Core/Smm/Smm.h"

namespace sim {
namespace {

int gDepth = 0;
std::function<void()> gResumeHook;

void Save(const CpuRegisters& from, EFI_SMI_CPU_SAVE_STATE& to) {
  to.EAX = from.eax;
  to.EBX = from.ebx;
  to.ECX = from.ecx;
  to.EDX = from.edx;
  to.ESI = from.esi;
  to.EDI = from.edi;
  to.EBP = from.ebp;
  to.ESP = from.esp;
  to.EIP = from.eip;
  to.EFLAGS = from.eflags;
}

void Restore(const EFI_SMI_CPU_SAVE_STATE& from, CpuRegisters& to) {
  to.eax = from.EAX;
  to.ebx = from.EBX;
  to.ecx = from.ECX;
  to.edx = from.EDX;
  to.esi = from.ESI;
  to.edi = from.EDI;
  to.ebp = from.EBP;
  to.esp = from.ESP;
  to.eip = from.EIP;
  to.eflags = from.EFLAGS;
}

}  // namespace

SmmMode::SmmMode(Smm& smm, CpuRegisters* registers) : smm_(smm) {
  if (gDepth == 0) {
    smm_.Owner().Memory().SetSmramOpen(true);  // the save state is in SMRAM too
  }
  if (gDepth == 0 && registers != nullptr) {
    registers_ = registers;
    Save(*registers_, smm_.SaveState());
  }
  ++gDepth;
}

SmmMode::~SmmMode() {
  --gDepth;
  if (registers_ != nullptr) {
    Restore(smm_.SaveState(), *registers_);
  }
  if (gDepth == 0) {
    smm_.Owner().Memory().SetSmramOpen(false);
  }
  if (gDepth == 0 && gResumeHook) {
    gResumeHook();
  }
}

bool SmmMode::Active() { return gDepth > 0; }

int SmmMode::Depth() { return gDepth; }

void SmmMode::SetResumeHook(std::function<void()> hook) { gResumeHook = std::move(hook); }

}  // namespace sim
