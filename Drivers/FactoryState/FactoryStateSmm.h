// The SMM build's own pieces: the descriptor table for the proxy and the event handlers.
#pragma once
#include <Platform/SmmNotifyServices.h>
#include <Platform/SmmProtocolProxy.h>

#include "FactoryState.h"

// Fills FACTORY_STATE_MEMBER_COUNT descriptors (the whole block zeroed first).
void BuildFactoryDescriptorTable(PROXY_CALL_DESCRIPTOR* Table);
// Builds the table in SMRAM pool, hands it to the proxy service and frees it; the service's status.
EFI_STATUS PublishFactoryProxy(SMM_PROTOCOL_PROXY* Proxy);

void EFIAPI OnPlatformEvent(void* Reserved, void* Context, void* EventData, void* Reserved2);
void EFIAPI OnReadyToBoot(void* Reserved, void* Context, void* EventData, void* Reserved2);

// The SMRAM run's start-up, after the driver library has found the SMM services.
EFI_STATUS FactoryStateSmmSetup();
