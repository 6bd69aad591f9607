#include "control/VerkbroCmd.h"

#include <chrono>

#include "opcua/OpcUaModul.h"
#include "service/VerkbroU.h"

TVerkbroCmdModule::TVerkbroCmdModule() {
  OpcUaTimer = std::make_unique<verkbro::Timer>(MachineVerkbro->Loop());
  OpcUaTimer->SetInterval(std::chrono::milliseconds(500));
  SisteKontakt = MachineVerkbro->Clock().Now();
  SisteRespons = "Service startet";
}

TVerkbroCmdModule::~TVerkbroCmdModule() = default;

void TVerkbroCmdModule::Init(int MaskNo) {
  OpcUaTimer->Tag = 0;
  OpcUaTimer->SetInterval(std::chrono::milliseconds(500));
  std::string ErrorMsg;
  OpcUaDataModul->Init(nullptr, MaskNo, "Torvex", "Request", "Response,Alive", IngenReservasjon, ErrorMsg);
  if (!ErrorMsg.empty()) {
    MachineVerkbro->Vis("Control OpcUaServer connect error: " + ErrorMsg);
  } else {
    MachineVerkbro->Vis("Control OpcUaServer connected: " + OpcUaDataModul->Action);
  }
  OpcUaTimer->SetEnabled(OpcUaDataModul->Connected());
}

void TVerkbroCmdModule::Avslutt() {
  OpcUaTimer->SetInterval(std::chrono::milliseconds(500));
  OpcUaTimer->Tag = 0;
  if (!OpcUaTimer->Enabled()) return;
  OpcUaTimer->SetEnabled(false);
  OpcUaDataModul->SkrivString("Alive", "Service stoppet");
  OpcUaDataModul->Avslutt();
  MachineVerkbro->Vis("Control OpcUaServer disconnected");
}
