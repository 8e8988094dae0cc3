// The call-descriptor table of the SMM interface, handed to the SMM protocol proxy so that boot-time
// callers reach the members through FactoryStateProtocol.
#include <Library/SmmDriverLib.h>
#include <Platform/SmmProtocolProxy.h>

#include "FactoryStateSmm.h"

namespace {

struct ARGUMENT {
  UINT32 Kind;
  UINT32 Size;
};

struct MEMBER_SHAPE {
  ARGUMENT Arguments[2];
  UINT32 ArgumentCount;
  UINT32 VariableArguments;
};

constexpr ARGUMENT Buffer(UINT32 Size) { return {ProxyKindBuffer, Size}; }
constexpr ARGUMENT Value(UINT32 Size) { return {ProxyKindValue, Size}; }

// Every member returns a status; slot order is the interface's.
constexpr MEMBER_SHAPE kMembers[FACTORY_STATE_MEMBER_COUNT] = {
    {{Buffer(1), Value(4)}, 2, 0},                    // IsGroupActive
    {{Buffer(4), Value(4)}, 2, 1},                    // GetFlags
    {{Value(4)}, 1, 1},                               // SetFlags
    {{Value(4)}, 1, 1},                               // ClearFlags
    {{}, 0, 0},                                       // ClearAllFlags
    {{Buffer(sizeof(FACTORY_STATUS_RECORD))}, 1, 0},  // GetStatusRecord
    {{Buffer(sizeof(FACTORY_STATUS_RECORD))}, 1, 0},  // SetStatusRecord
    {{Buffer(FACTORY_TEXT1559_SIZE)}, 1, 0},          // GetText1559
    {{Buffer(FACTORY_TEXT1559_SIZE)}, 1, 0},          // SetText1559
    {{Buffer(FACTORY_TEXT1563_SIZE)}, 1, 0},          // GetText1563
    {{Buffer(FACTORY_TEXT1563_SIZE)}, 1, 0},          // SetText1563
    {{Buffer(FACTORY_TEXT9752_SIZE)}, 1, 0},          // GetText9752
    {{Buffer(FACTORY_TEXT9752_SIZE)}, 1, 0},          // SetText9752
    {{Buffer(FACTORY_RESERVED_SIZE)}, 1, 0},          // ReservedGet
    {{Buffer(FACTORY_RESERVED_SIZE)}, 1, 0},          // ReservedSet
    {{Buffer(FACTORY_DATA1170_SIZE)}, 1, 0},          // GetData1170
    {{Buffer(FACTORY_DATA1170_SIZE)}, 1, 0},          // SetData1170
    {{Buffer(FACTORY_DATE_SIZE)}, 1, 0},              // GetDate9474
    {{Buffer(FACTORY_DATE_SIZE)}, 1, 0},              // SetDate9474
    {{Buffer(FACTORY_DATE_SIZE)}, 1, 0},              // GetDate9475
    {{}, 0, 0},                                       // FinishManufacturing
    {{Buffer(1)}, 1, 0},                              // GetLogCount
    {{Buffer(sizeof(FACTORY_EVENT_LOG))}, 1, 0},      // GetLog
    {{Value(1), Value(1)}, 2, 0},                     // AppendLogEntry
    {{}, 0, 0},                                       // ResetLog
    {{Buffer(1)}, 1, 0},                              // QueryReserved
};

}  // namespace

void BuildFactoryDescriptorTable(PROXY_CALL_DESCRIPTOR* Table) {
  SetMem(Table, FACTORY_STATE_MEMBER_COUNT * sizeof(PROXY_CALL_DESCRIPTOR), 0);
  for (UINTN Slot = 0; Slot < FACTORY_STATE_MEMBER_COUNT; ++Slot) {
    PROXY_CALL_DESCRIPTOR& Descriptor = Table[Slot];
    const MEMBER_SHAPE& Shape = kMembers[Slot];
    Descriptor.MemberKind = ProxyMemberFunction;
    Descriptor.Result.Kind = ProxyKindValue;
    Descriptor.Result.Size = sizeof(EFI_STATUS);
    Descriptor.ArgumentCount = 0;
    Descriptor.VariableArguments = Shape.VariableArguments;
    Descriptor.Reserved1 = 0;
    for (UINT32 Index = 0; Index < Shape.ArgumentCount; ++Index) {
      Descriptor.Arguments[Descriptor.ArgumentCount].Kind = Shape.Arguments[Index].Kind;
      Descriptor.Arguments[Descriptor.ArgumentCount].Size = Shape.Arguments[Index].Size;
      ++Descriptor.ArgumentCount;
    }
  }
}

EFI_STATUS PublishFactoryProxy(SMM_PROTOCOL_PROXY* Proxy) {
  constexpr UINTN TableSize = FACTORY_STATE_MEMBER_COUNT * sizeof(PROXY_CALL_DESCRIPTOR);
  void* Block = nullptr;
  EFI_STATUS Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, TableSize, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Table = static_cast<PROXY_CALL_DESCRIPTOR*>(Block);
  BuildFactoryDescriptorTable(Table);
  Status = Proxy->PublishProxy(&gFactoryStateSmmProtocolGuid, &gFactoryStateProtocolGuid,
                               FACTORY_STATE_MEMBER_COUNT * sizeof(void*), FACTORY_STATE_MEMBER_COUNT, Table);
  // The proxy has copied what it keeps.
  gSmst->SmmFreePool(Block);
  return Status;
}
