// VerkbroCmdAccess: what the remote-control channel needs of its OPC UA access object, and nothing
// more: connect and disconnect, the current step text, the node-number reads and writes of
// "Request", "Response" and "Alive", and the three transfers of its file commands.
//
// The running service uses GlobalCmdAccess(), which forwards every call to the host's global
// OpcUaDataModul as it is at the moment of the call (a remote restart replaces that object). Unit
// tests give the channel an in-memory fake instead, so the poll cadence, the command replies and
// the bad-input cases run without a server.
//
// Errors: every member may throw what the access layer throws (a failed read or write, a transfer
// step that fails); the channel turns it into its poll tick's log line. Transfers that end without
// an exception report success or failure as their result.
//
// Threading: service thread only, like the access object behind it.
#pragma once

#include <memory>
#include <string>

#include "opcua/OpcUaModul.h"
#include "service/FileUtil.h"

class VerkbroCmdAccess {
 public:
  virtual ~VerkbroCmdAccess() = default;

  // TOpcUaDataModul::Init with these arguments; ErrorMsg empty on a clean connect.
  virtual bool Init(TDataChange ADataChange, int MaskNo, const std::string& Device,
                    const std::string& SubscribeVars, const std::string& PersistentVars,
                    ReserveringsType Reservering, std::string& ErrorMsg) = 0;
  // Closes the session. Never throws.
  virtual void Avslutt() = 0;
  virtual bool Connected() = 0;
  // "Action=" + Action + ", VarPrefix=" + VarPrefix
  virtual std::string DebugInfo() = 0;
  // The text of the step the access object began last.
  virtual std::string Action() = 0;
  // SetPrefix of the session; "" restores the plain device prefix.
  virtual void SetPrefix(const std::string& Prefix) = 0;
  // Read / write of the String variable at NodeNo of the session's node table.
  virtual std::string LesString(int NodeNo) = 0;
  virtual void SkrivString(int NodeNo, const std::string& Verdi) = 0;
  // The chunked transfer over "File" and "Handshake": receive bytes, send bytes, send a text.
  virtual bool LesFilRaw(RawByteString& Innhold) = 0;
  virtual bool SkrivFilRaw(const RawByteString& Innhold) = 0;
  virtual bool SkrivFil(const std::string& Innhold) = 0;
};

// Forwards to the global OpcUaDataModul (service/ModuleRefs.h). A call while that reference is
// empty throws; Action and DebugInfo then give "".
std::unique_ptr<VerkbroCmdAccess> GlobalCmdAccess();
