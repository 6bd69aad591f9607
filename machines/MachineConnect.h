// The connect step the three machine adapters share: the adapter's session on the device
// "Machine", with its result logged as "Machine OpcUaServer connect error: " + the reason or
// "Machine OpcUaServer connected: " + the session's Action, followed by the adapter's own steps
// after a connect. A session that did not connect is tried again every 30 s with the same steps
// (control/ConnectRetry.h) until it connects or the adapter's Avslutt.
//
// Threading: service thread only.
#pragma once

#include <functional>
#include <string>

#include "control/VerkbroParent.h"
#include "opcua/OpcUaModul.h"

// Connects Adapter.MaskinDataModul for Adapter.MaskNo (REQUIRES: it exists) and logs the result;
// when it connected without an error text, runs EtterTilkobling (may be empty). Sets
// Adapter.Tilkobling, which holds the retries. Returns True when EtterTilkobling ran.
bool KobleMaskin(TVerkbroParentModule& Adapter, TDataChange DataChange, const std::string& SubscribeVars,
                 const std::string& PersistentVars, std::function<void()> EtterTilkobling);
