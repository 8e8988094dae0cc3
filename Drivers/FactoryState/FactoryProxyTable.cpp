// The call-descriptor table of the SMM interface, handed to the SMM protocol proxy so that boot-time
// callers reach the members through FactoryStateProtocol.
#include <Library/SmmProxyLib.h>

#include "FactoryStateSmm.h"

namespace {

constexpr PROXY_ARGUMENT Status = ProxyValue(sizeof(EFI_STATUS));

// Every member returns a status; slot order is the interface's.
constexpr PROXY_MEMBER_SHAPE kMembers[FACTORY_STATE_MEMBER_COUNT] = {
    {ProxyMemberFunction, Status, {ProxyBuffer(1), ProxyValue(4)}, 2},               // IsGroupActive
    {ProxyMemberFunction, Status, {ProxyBuffer(4), ProxyValue(4)}, 2, 1},            // GetFlags
    {ProxyMemberFunction, Status, {ProxyValue(4)}, 1, 1},                            // SetFlags
    {ProxyMemberFunction, Status, {ProxyValue(4)}, 1, 1},                            // ClearFlags
    {ProxyMemberFunction, Status, {}, 0},                                            // ClearAllFlags
    {ProxyMemberFunction, Status, {ProxyBuffer(sizeof(FACTORY_STATUS_RECORD))}, 1},  // GetStatusRecord
    {ProxyMemberFunction, Status, {ProxyBuffer(sizeof(FACTORY_STATUS_RECORD))}, 1},  // SetStatusRecord
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_TEXT1559_SIZE)}, 1},          // GetText1559
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_TEXT1559_SIZE)}, 1},          // SetText1559
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_TEXT1563_SIZE)}, 1},          // GetText1563
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_TEXT1563_SIZE)}, 1},          // SetText1563
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_TEXT9752_SIZE)}, 1},          // GetText9752
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_TEXT9752_SIZE)}, 1},          // SetText9752
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_RESERVED_SIZE)}, 1},          // ReservedGet
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_RESERVED_SIZE)}, 1},          // ReservedSet
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_DATA1170_SIZE)}, 1},          // GetData1170
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_DATA1170_SIZE)}, 1},          // SetData1170
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_DATE_SIZE)}, 1},              // GetDate9474
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_DATE_SIZE)}, 1},              // SetDate9474
    {ProxyMemberFunction, Status, {ProxyBuffer(FACTORY_DATE_SIZE)}, 1},              // GetDate9475
    {ProxyMemberFunction, Status, {}, 0},                                            // FinishManufacturing
    {ProxyMemberFunction, Status, {ProxyBuffer(1)}, 1},                              // GetLogCount
    {ProxyMemberFunction, Status, {ProxyBuffer(sizeof(FACTORY_EVENT_LOG))}, 1},      // GetLog
    {ProxyMemberFunction, Status, {ProxyValue(1), ProxyValue(1)}, 2},                // AppendLogEntry
    {ProxyMemberFunction, Status, {}, 0},                                            // ResetLog
    {ProxyMemberFunction, Status, {ProxyBuffer(1)}, 1},                              // QueryReserved
};

}  // namespace

EFI_STATUS PublishFactoryProxy(SMM_PROTOCOL_PROXY* Proxy) {
  return PublishSmmProxy(Proxy, &gFactoryStateSmmProtocolGuid, &gFactoryStateProtocolGuid, kMembers,
                         FACTORY_STATE_MEMBER_COUNT);
}
