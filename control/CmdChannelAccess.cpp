#include "control/CmdChannelAccess.h"

#include <stdexcept>

#include "service/ModuleRefs.h"

namespace {

// The access layer grows its node-number operations and transfers step by step; until an
// operation is there, calling it through the channel fails with this text (the poll tick logs it).
// Each helper below calls the operation directly once the access object offers it.
constexpr const char* kMangler = "OpcUaDataModul mangler operasjonen ";

template <typename M>
void SetPrefixOf(M& m, const std::string& Prefix) {
  if constexpr (requires { m.SetPrefix(Prefix); }) {
    m.SetPrefix(Prefix);
  } else {
    throw std::runtime_error(std::string(kMangler) + "SetPrefix");
  }
}

template <typename M>
std::string LesStringOf(M& m, int NodeNo) {
  if constexpr (requires { { m.LesString(NodeNo) } -> std::convertible_to<std::string>; }) {
    return m.LesString(NodeNo);
  } else {
    throw std::runtime_error(std::string(kMangler) + "LesString");
  }
}

template <typename M>
void SkrivStringOf(M& m, int NodeNo, const std::string& Verdi) {
  if constexpr (requires { m.SkrivString(NodeNo, Verdi); }) {
    m.SkrivString(NodeNo, Verdi);
  } else {
    throw std::runtime_error(std::string(kMangler) + "SkrivString");
  }
}

template <typename M>
bool LesFilRawOf(M& m, RawByteString& Innhold) {
  if constexpr (requires { { m.LesFilRaw(Innhold) } -> std::convertible_to<bool>; }) {
    return m.LesFilRaw(Innhold);
  } else {
    throw std::runtime_error(std::string(kMangler) + "LesFilRaw");
  }
}

template <typename M>
bool SkrivFilRawOf(M& m, const RawByteString& Innhold) {
  if constexpr (requires { { m.SkrivFilRaw(Innhold) } -> std::convertible_to<bool>; }) {
    return m.SkrivFilRaw(Innhold);
  } else {
    throw std::runtime_error(std::string(kMangler) + "SkrivFilRaw");
  }
}

template <typename M>
bool SkrivFilOf(M& m, const std::string& Innhold) {
  if constexpr (requires { { m.SkrivFil(Innhold) } -> std::convertible_to<bool>; }) {
    return m.SkrivFil(Innhold);
  } else {
    throw std::runtime_error(std::string(kMangler) + "SkrivFil");
  }
}

class GlobalAccess final : public VerkbroCmdAccess {
 public:
  bool Init(TDataChange ADataChange, int MaskNo, const std::string& Device, const std::string& SubscribeVars,
            const std::string& PersistentVars, ReserveringsType Reservering, std::string& ErrorMsg) override {
    return Modul().Init(std::move(ADataChange), MaskNo, Device, SubscribeVars, PersistentVars, Reservering,
                        ErrorMsg);
  }
  void Avslutt() override {
    if (OpcUaDataModul != nullptr) OpcUaDataModul->Avslutt();
  }
  bool Connected() override { return OpcUaDataModul != nullptr && OpcUaDataModul->Connected(); }
  std::string DebugInfo() override { return OpcUaDataModul != nullptr ? OpcUaDataModul->DebugInfo() : ""; }
  std::string Action() override { return OpcUaDataModul != nullptr ? OpcUaDataModul->Action : ""; }
  void SetPrefix(const std::string& Prefix) override { SetPrefixOf(Modul(), Prefix); }
  std::string LesString(int NodeNo) override { return LesStringOf(Modul(), NodeNo); }
  void SkrivString(int NodeNo, const std::string& Verdi) override { SkrivStringOf(Modul(), NodeNo, Verdi); }
  bool LesFilRaw(RawByteString& Innhold) override { return LesFilRawOf(Modul(), Innhold); }
  bool SkrivFilRaw(const RawByteString& Innhold) override { return SkrivFilRawOf(Modul(), Innhold); }
  bool SkrivFil(const std::string& Innhold) override { return SkrivFilOf(Modul(), Innhold); }

 private:
  static TOpcUaDataModul& Modul() {
    if (OpcUaDataModul == nullptr) throw std::runtime_error("OpcUaDataModul finnes ikke");
    return *OpcUaDataModul;
  }
};

}  // namespace

std::unique_ptr<VerkbroCmdAccess> GlobalCmdAccess() { return std::make_unique<GlobalAccess>(); }
