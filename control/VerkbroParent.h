// TVerkbroParentModule: the base of the machine adapters. The service host and the remote-control
// module drive whichever adapter is in use through these six virtual operations, without knowing
// its kind; each adapter has its own OPC UA session object.
//
// Lifecycle: created by the host (no session object) -> Init (session object created; a derived
// class connects it, and a failed connect is tried again every 30 s) -> Timer, BehandleMelding,
// BarCode, FileName -> Avslutt (retries ended, disconnected, session object released) -> released
// by the host.
//
// Threading: service thread only.
#pragma once

#include <memory>
#include <string>

#include "control/ConnectRetry.h"
#include "opcua/OpcUaModul.h"

class TVerkbroParentModule {
 public:
  TVerkbroParentModule() = default;
  virtual ~TVerkbroParentModule();
  TVerkbroParentModule(const TVerkbroParentModule&) = delete;
  TVerkbroParentModule& operator=(const TVerkbroParentModule&) = delete;

  // Makes the OPC UA sessions of the adapter's session object; empty: the real client. Tests set
  // it before Init to put the adapter on an in-memory server.
  OpcUaSessionFactory NewSession;

  // Machine number given to Init.
  int MaskNo = 0;
  // The adapter's own session object toward its machine (not the remote-control channel's global
  // OpcUaDataModul); absent before Init and after Avslutt.
  std::unique_ptr<TOpcUaDataModul> MaskinDataModul;
  // The connect of MaskinDataModul and its retries (machines/MachineConnect.h); absent before the
  // connect and after Avslutt.
  std::unique_ptr<TConnectRetry> Tilkobling;

  // MaskNo := AMaskNo; a new, unconnected session object.
  virtual void Init(int AMaskNo);
  // Ends the connect retries, disconnects a connected session (logging "Machine OpcUaServer
  // disconnected") and releases it.
  virtual void Avslutt();
  // Idle tick of the remote-control poll timer; nothing in the base.
  virtual void Timer();
  // A remote command offered to the adapter; a non-empty result becomes the reply. The base
  // returns "" and leaves SisteRespons alone.
  virtual std::string BehandleMelding(const std::string& Kommando, const std::string& Parameter,
                                      std::string& SisteRespons);
  // The remote command "BarCode" with its four fields; nothing in the base.
  virtual void BarCode(const std::string& i_ConfirmationID, const std::string& i_OrderNo,
                       const std::string& i_OpNo, const std::string& i_DLPW);
  // The remote command "FileName" with its five fields; nothing in the base.
  virtual void FileName(const std::string& i_Material, const std::string& i_OrderNo,
                        const std::string& i_OpNo, const std::string& i_ProgramID,
                        const std::string& i_FileName);

 protected:
  // A new, unconnected session object on the service thread's loop and clock (MachineVerkbro's),
  // so its data changes reach the adapter there; its sessions come from NewSession.
  std::unique_ptr<TOpcUaDataModul> NyttOpcUaDataModul() const;
};
