// The SMM build's own pieces: the descriptor table for the proxy and the event handlers.
#pragma once
#include <Platform/SmmNotifyServices.h>
#include <Platform/SmmProtocolProxy.h>

#include "FactoryState.h"

// Has the proxy publish the boot-time interface (see PublishSmmProxy); the service's status.
EFI_STATUS PublishFactoryProxy(SMM_PROTOCOL_PROXY* Proxy);

void EFIAPI OnPlatformEvent(void* Reserved, void* Context, void* EventData, void* Reserved2);
void EFIAPI OnReadyToBoot(void* Reserved, void* Context, void* EventData, void* Reserved2);

// The SMRAM run's start-up, after the driver library has found the SMM services.
EFI_STATUS FactoryStateSmmSetup();
