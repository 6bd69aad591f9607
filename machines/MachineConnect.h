// The connect step the three machine adapters share: the adapter's session on the device
// "Machine", with its result logged as "Machine OpcUaServer connect error: " + the reason or
// "Machine OpcUaServer connected: " + the session's Action.
//
// Threading: service thread only.
#pragma once

#include <string>

#include "opcua/OpcUaModul.h"

// Connects Session for MaskNo and logs the result. Returns the error text ("" when connected).
std::string KobleMaskin(TOpcUaDataModul& Session, int MaskNo, TDataChange DataChange,
                        const std::string& SubscribeVars, const std::string& PersistentVars);
