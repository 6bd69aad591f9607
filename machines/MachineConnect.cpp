/*
 * Connects the adapter's machine session through a retrying closure owned by Adapter.Tilkobling:
 * each attempt initialises the session, logs the result, runs the after-connect steps when the
 * error text is empty, and returns whether the session connected.
 */
#include "machines/MachineConnect.h"

#include <memory>

bool KobleMaskin(TVerkbroParentModule& Adapter, TDataChange DataChange, const std::string& SubscribeVars,
                 const std::string& PersistentVars, std::function<void()> EtterTilkobling) {
  // Whether the steps after a connect ran, for the caller of this first connect (the retries
  // outlive this call).
  const auto EtterKjort = std::make_shared<bool>(false);
  TVerkbroParentModule* Modul = &Adapter;
  Adapter.Tilkobling = std::make_unique<TConnectRetry>(
      "Machine", [Modul, DataChange, SubscribeVars, PersistentVars, EtterTilkobling, EtterKjort] {
        TOpcUaDataModul& Session = *Modul->MaskinDataModul;
        std::string ErrorMsg;
        Session.Init(DataChange, Modul->MaskNo, "Machine", SubscribeVars, PersistentVars, IngenReservasjon,
                     ErrorMsg);
        Modul->Tilkobling->VisResultat(Session, ErrorMsg);
        if (ErrorMsg.empty()) {
          *EtterKjort = true;
          if (EtterTilkobling) EtterTilkobling();
        }
        return Session.Connected();
      });
  Adapter.Tilkobling->Start();
  // True only if an attempt made before Start returned ran those steps.
  return *EtterKjort;
}
