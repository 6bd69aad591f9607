/*
 * Builds the real module factory. Each handle owns one module and points the matching global
 * reference at it for as long as the handle lives. RealAccess stands behind OpcUaDataModul,
 * RealCmd behind VerkbroCmdModule, and RealAdapter behind both VerkbroParentModule and its kind's
 * own reference. Each destructor clears its globals in its body, which runs before the owned
 * module member is destroyed.
 */
#include "host/RealModules.h"

#include <utility>

#include "control/VerkbroCmd.h"
#include "control/VerkbroParent.h"
#include "machines/VerkbroAlf.h"
#include "machines/VerkbroMachine.h"
#include "machines/VerkbroSiemens.h"
#include "opcua/OpcUaModul.h"
#include "sap/SapModul.h"
#include "service/ModuleRefs.h"

namespace {

class RealAccess final : public THostedAccess {
 public:
  RealAccess(verkbro::MessageLoop& Loop, verkbro::Clock& Clock) {
    TOpcUaEnvironment env;
    env.Loop = &Loop;
    env.Clock = &Clock;
    modul_ = std::make_unique<TOpcUaDataModul>(std::move(env));
    // The global is set only after construction succeeded, so a throwing construction sets no
    // reference.
    OpcUaDataModul = modul_.get();
  }
  ~RealAccess() override { OpcUaDataModul = nullptr; }
  void SkrivString(const std::string& NodeName, const std::string& Verdi) override {
    modul_->SkrivString(NodeName, Verdi);
  }

 private:
  std::unique_ptr<TOpcUaDataModul> modul_;
};

class RealCmd final : public THostedModule {
 public:
  RealCmd() : modul_(std::make_unique<TVerkbroCmdModule>()) { VerkbroCmdModule = modul_.get(); }
  ~RealCmd() override { VerkbroCmdModule = nullptr; }
  void Init(int MaskNo) override { modul_->Init(MaskNo); }
  void Avslutt() override { modul_->Avslutt(); }

 private:
  std::unique_ptr<TVerkbroCmdModule> modul_;
};

// An adapter of class T, held in VerkbroParentModule and in its kind's own reference `Ref`.
template <typename T>
class RealAdapter final : public THostedModule {
 public:
  // ref_ binds to the global variable itself, so assigning through ref_ sets that global.
  explicit RealAdapter(T*& Ref) : ref_(Ref), modul_(std::make_unique<T>()) {
    ref_ = modul_.get();
    VerkbroParentModule = modul_.get();
  }
  // Both references are cleared here, and modul_ is released only after this body.
  ~RealAdapter() override {
    VerkbroParentModule = nullptr;
    ref_ = nullptr;
  }
  void Init(int MaskNo) override { modul_->Init(MaskNo); }
  void Avslutt() override { modul_->Avslutt(); }

 private:
  T*& ref_;
  std::unique_ptr<T> modul_;
};

class RealFactory final : public TModuleFactory {
 public:
  std::unique_ptr<THostedAccess> NewOpcUaDataModul(verkbro::MessageLoop& Loop,
                                                   verkbro::Clock& Clock) override {
    return std::make_unique<RealAccess>(Loop, Clock);
  }
  std::string OpprettRettSapModul(int MaskNo, bool Egen) override {
    // The :: calls the free function of the same name rather than this override, which would
    // recurse.
    return ::OpprettRettSapModul(MaskNo, Egen);
  }
  void FrigiSapModul() override {
    // std::exchange nulls the global before the link is deleted; on an empty global, deleting a
    // null pointer does nothing.
    TSAPDataModul* sap = std::exchange(SAPDataModul, nullptr);
    delete sap;
  }
  std::unique_ptr<THostedModule> NewVerkbroCmdModule() override { return std::make_unique<RealCmd>(); }
  std::unique_ptr<THostedModule> NewAdapter(TAdapterKind Kind) override {
    switch (Kind) {
      case TAdapterKind::Siemens:
        return std::make_unique<RealAdapter<TVerkbroSiemensModule>>(VerkbroSiemensModule);
      case TAdapterKind::Alf:
        return std::make_unique<RealAdapter<TVerkbroAlfModule>>(VerkbroAlfModule);
      case TAdapterKind::Machine:
        break;
    }
    // Machine and any unlisted value get the machine adapter, matching AdapterName's default.
    return std::make_unique<RealAdapter<TVerkbroMachineModule>>(VerkbroMachineModule);
  }
};

}  // namespace

std::unique_ptr<TModuleFactory> RealModules() {
  return std::make_unique<RealFactory>();
}
