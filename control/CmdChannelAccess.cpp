/*
 * Supplies the access object the running service uses: a stateless class whose calls look up the
 * global OpcUaDataModul at the moment of each call, so the first call after a replacement reaches
 * the new object. Calls that need the module go through Modul, which throws when the reference is
 * empty, while Avslutt, Connected, DebugInfo and Action return nothing, false or "" instead.
 */
#include "control/CmdChannelAccess.h"

#include <stdexcept>

#include "service/ModuleRefs.h"

namespace {

class GlobalAccess final : public VerkbroCmdAccess {
 public:
  bool Init(TDataChange ADataChange, int MaskNo, const std::string& Device, const std::string& SubscribeVars,
            const std::string& PersistentVars, ReserveringsType Reservering, std::string& ErrorMsg) override {
    // The callback is taken by value and moved on, so the module gets this copy.
    return Modul().Init(std::move(ADataChange), MaskNo, Device, SubscribeVars, PersistentVars, Reservering,
                        ErrorMsg);
  }
  void Avslutt() override {
    if (OpcUaDataModul != nullptr) OpcUaDataModul->Avslutt();
  }
  bool Connected() override { return OpcUaDataModul != nullptr && OpcUaDataModul->Connected(); }
  std::string DebugInfo() override { return OpcUaDataModul != nullptr ? OpcUaDataModul->DebugInfo() : ""; }
  std::string Action() override { return OpcUaDataModul != nullptr ? OpcUaDataModul->Action : ""; }
  void SetPrefix(const std::string& Prefix) override { Modul().SetPrefix(Prefix); }
  std::string LesString(int NodeNo) override { return Modul().LesString(NodeNo); }
  void SkrivString(int NodeNo, const std::string& Verdi) override { Modul().SkrivString(NodeNo, Verdi); }
  bool LesFilRaw(RawByteString& Innhold) override { return Modul().LesFilRaw(Innhold); }
  bool SkrivFilRaw(const RawByteString& Innhold) override { return Modul().SkrivFilRaw(Innhold); }
  bool SkrivFil(const std::string& Innhold) override { return Modul().SkrivFil(Innhold); }

 private:
  // Looked up on every call rather than stored, because a remote restart replaces the object.
  static TOpcUaDataModul& Modul() {
    if (OpcUaDataModul == nullptr) throw std::runtime_error("OpcUaDataModul finnes ikke");
    return *OpcUaDataModul;
  }
};

}  // namespace

std::unique_ptr<VerkbroCmdAccess> GlobalCmdAccess() {
  return std::make_unique<GlobalAccess>();
}
