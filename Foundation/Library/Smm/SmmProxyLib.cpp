/*
 * Publishes an SMM protocol through a proxy by describing each member's call shape in a table the
 * proxy reads. PublishSmmProxy allocates that table from SMM pool through gSmst, so
 * SmmDriverLibInitialize must have run inside SMM. It fills one descriptor per shape, passes the
 * table with a member area of Count pointers, and frees the table after the proxy returns.
 */
#include <Library/BaseMemoryLib.h>
#include <Library/SmmDriverLib.h>
#include <Library/SmmProxyLib.h>

namespace {

void BuildProxyDescriptorTable(const PROXY_MEMBER_SHAPE* Shapes, UINTN Count, PROXY_CALL_DESCRIPTOR* Table) {
  // Zeroed first, so argument slots past ArgumentCount and any padding reach the proxy as zero.
  SetMem(Table, Count * sizeof(PROXY_CALL_DESCRIPTOR), 0);
  for (UINTN Slot = 0; Slot < Count; ++Slot) {
    PROXY_CALL_DESCRIPTOR& Descriptor = Table[Slot];
    const PROXY_MEMBER_SHAPE& Shape = Shapes[Slot];
    Descriptor.MemberKind = Shape.MemberKind;
    Descriptor.Result.Kind = Shape.Result.Kind;
    Descriptor.Result.Size = Shape.Result.Size;
    Descriptor.VariableArguments = Shape.VariableArguments;
    Descriptor.ArgumentCount = Shape.ArgumentCount;
    // Copies exactly ArgumentCount arguments, which is taken from the shape as it is.
    for (UINT32 Index = 0; Index < Shape.ArgumentCount; ++Index) {
      Descriptor.Arguments[Index].Kind = Shape.Arguments[Index].Kind;
      Descriptor.Arguments[Index].Size = Shape.Arguments[Index].Size;
    }
  }
}

}  // namespace

EFI_STATUS PublishSmmProxy(SMM_PROTOCOL_PROXY* Proxy, const EFI_GUID* SmmProtocolGuid,
                           const EFI_GUID* ProxyProtocolGuid, const PROXY_MEMBER_SHAPE* Shapes, UINTN Count) {
  void* Block = nullptr;
  EFI_STATUS Status = gSmst->SmmAllocatePool(EfiRuntimeServicesData, Count * sizeof(PROXY_CALL_DESCRIPTOR), &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto* Table = static_cast<PROXY_CALL_DESCRIPTOR*>(Block);
  BuildProxyDescriptorTable(Shapes, Count, Table);
  // With Count 3, the proxy is told about 3 members and 3 * sizeof(void*) bytes of member slots.
  Status = Proxy->PublishProxy(SmmProtocolGuid, ProxyProtocolGuid, Count * sizeof(void*), Count, Table);
  // The proxy has copied what it keeps.
  gSmst->SmmFreePool(Block);
  return Status;
}
