/*
 * Gives the base adapter its defaults: Init records the machine number and builds a new,
 * unconnected session object; Avslutt ends the retries, then disconnects and releases the session;
 * Timer and the remote operations do nothing.
 */
#include "control/VerkbroParent.h"

#include "service/VerkbroU.h"

TVerkbroParentModule::~TVerkbroParentModule() = default;

void TVerkbroParentModule::Init(int AMaskNo) {
  MaskNo = AMaskNo;
  // The assignment releases any session object that an earlier Init left.
  MaskinDataModul = NyttOpcUaDataModul();
}

std::unique_ptr<TOpcUaDataModul> TVerkbroParentModule::NyttOpcUaDataModul() const {
  TOpcUaEnvironment env;
  env.NewSession = NewSession;
  // With no host, Loop and Clock keep the environment's defaults.
  if (MachineVerkbro != nullptr) {
    env.Loop = &MachineVerkbro->Loop();
    env.Clock = &MachineVerkbro->Clock();
  }
  return std::make_unique<TOpcUaDataModul>(std::move(env));
}

void TVerkbroParentModule::Avslutt() {
  // The retries end before the session they would connect is disconnected and released.
  Tilkobling.reset();
  if (MaskinDataModul && MaskinDataModul->Connected()) {
    MaskinDataModul->Avslutt();
    if (MachineVerkbro != nullptr) MachineVerkbro->Vis("Machine OpcUaServer disconnected");
  }
  // The session object is released whether or not it was connected, so a second Avslutt does
  // nothing.
  MaskinDataModul.reset();
}

void TVerkbroParentModule::Timer() {}

std::string TVerkbroParentModule::BehandleMelding(const std::string& /*Kommando*/,
                                                  const std::string& /*Parameter*/,
                                                  std::string& /*SisteRespons*/) {
  return "";
}

void TVerkbroParentModule::BarCode(const std::string& /*i_ConfirmationID*/, const std::string& /*i_OrderNo*/,
                                   const std::string& /*i_OpNo*/, const std::string& /*i_DLPW*/) {}

void TVerkbroParentModule::FileName(const std::string& /*i_Material*/, const std::string& /*i_OrderNo*/,
                                    const std::string& /*i_OpNo*/, const std::string& /*i_ProgramID*/,
                                    const std::string& /*i_FileName*/) {}
