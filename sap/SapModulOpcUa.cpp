/*
 * Implements the relay variant of the SAP link. SetOpcUaModul picks the access object, either its
 * own one or the host's. ConnectOpcUa opens a session, claims it and checks contact before any
 * operation runs. LagreServiceFil and LesServiceFil move single files with the LagreFil and
 * HentFil commands. They dereference OpcUaDataModul without a check, so a successful connect must
 * come first.
 */
#include "sap/SapModulOpcUa.h"

#include <exception>

#include "opcua/OpcUaModul.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "sap/SapTall.h"
#include "service/Util.h"

// Set by OpprettRettSapModul and cleared by the destructor of the object it points to.
TSAPDataModulOpcUa* SAPDataModulOpcUa = nullptr;

namespace {

// Seconds the relay service has for each answer.
constexpr int kKontaktSekunder = 7;
constexpr int kFilSvarSekunder = 2;
// The longer wait applies only after a failed download, when the relay's own error answer is
// awaited.
constexpr int kFilFeilSekunder = 12;
// The claim: valid for 30 s, made in at most 20 x 10 attempts.
constexpr int kReserverSekunder = 30;
constexpr int kReserverForsok = 20;

}  // namespace

// The empty factory makes SetOpcUaModul(true) create a plain TOpcUaDataModul.
TSAPDataModulOpcUa::TSAPDataModulOpcUa() : TSAPDataModulOpcUa(verkbro::DefaultClock(), {}) {}

TSAPDataModulOpcUa::TSAPDataModulOpcUa(verkbro::Clock& clock, AccessFactory NewAccess)
    : TSAPDataModul(clock), newAccess_(std::move(NewAccess)) {}

TSAPDataModulOpcUa::~TSAPDataModulOpcUa() {
  // Clears the global only when it points at this object, so destroying another instance leaves it
  // intact.
  if (SAPDataModulOpcUa == this) SAPDataModulOpcUa = nullptr;
}

std::string TSAPDataModulOpcUa::SetOpcUaModul(bool Egen) {
  std::string Result;
  if (Egen) {
    Result = "Sap OpcUaServer opprettet";
    try {
      // own_ owns the object; OpcUaDataModul only points into it.
      own_ = newAccess_ ? newAccess_() : std::make_unique<TOpcUaDataModul>();
      OpcUaDataModul = own_.get();
    } catch (const std::exception& e) {
      // Both are cleared, so later connects answer "Sap OpcUaServer mangler" instead of using a
      // half-made object.
      own_.reset();
      OpcUaDataModul = nullptr;
      Result = std::string("Opprette Sap OpcUaServer exception: ") + e.what();
    }
  } else {
    // Borrows the host's global object (the :: picks it over the member of the same name); own_ is
    // left as it was.
    OpcUaDataModul = ::OpcUaDataModul;
  }
  return Result;
}

bool TSAPDataModulOpcUa::ConnectOpcUa(const std::string& MachineID, std::string& ResponseMsg,
                                      std::string& ResponseType) {
  if (OpcUaDataModul == nullptr) {
    ResponseMsg = "Sap OpcUaServer mangler";
    ResponseType = "E";
    return false;
  }
  std::int32_t M = 0;
  // MachineID "12" gives 12; "abc" or "0" fall back to the [Program] MaskNo setting, and then to
  // OpcUaMaskNo.
  if (!SapHeltall(MachineID, M) || M <= 0) M = GetProfileInteger("Program", "MaskNo", 0);
  if (M <= 0) M = OpcUaMaskNo;
  if (M <= 0) {
    ResponseMsg = "Mangler MachineID";
    ResponseType = "E";
    return false;
  }

  TOpcUaDataModul& a = *OpcUaDataModul;
  std::string ErrorMsg;
  if (!a.Init(nullptr, M, "Sap", "", "", BrukReservasjon, ErrorMsg)) {
    ResponseMsg = ErrorMsg;
    ResponseType = "E";
    return false;
  }
  try {
    if (!a.Reserver(kReserverSekunder, kReserverForsok)) {
      // The session stays open; the next Init closes it before it connects again.
      ResponseMsg = "Sap-OpcUa-interfacet er reservert av andre";
      ResponseType = "E";
      return false;
    }
    // Response is emptied before the command is written, so an answer left from earlier cannot be
    // read as this one.
    a.SkrivString("Response", "");
    a.SkrivString("Request", "");
    a.SkrivString("Request", "Kontakt");
    const std::string S = a.LesString("Response", kKontaktSekunder);
    // On success the session stays open and claimed for the caller's operation.
    if (S == "OK") return true;
    ResponseMsg = S.empty() ? "Ingen kontakt med SapService" : "Ugyldig respons fra SapService: " + S;
    ResponseType = "E";
    a.Avslutt();
    return false;
  } catch (...) {
    // Never leave the device claimed and the session open behind an exception.
    a.Avslutt();
    throw;
  }
}

void TSAPDataModulOpcUa::LagreServiceFil(std::string& Filnavn, const std::string& Nr,
                                         const std::string& Extension, const RawByteString& FilInnhold,
                                         std::string& ResponseMsg, std::string& ResponseType) {
  // The name is built with a lower-case extension: Nr "1" and Extension "NC" give "NoName1.nc".
  if (Filnavn.empty() && !FilInnhold.empty())
    Filnavn = "NoName" + Nr + "." + verkbro::AsciiLowerCase(Extension);
  if (Filnavn.empty()) return;
  TOpcUaDataModul& a = *OpcUaDataModul;
  // The prefix is reset so the file commands use the top-level Request and Response fields.
  a.SetPrefix("");
  a.InitFil();
  a.SkrivString("Response", "");
  a.SkrivString("Request", "LagreFil;" + Filnavn);
  if (!a.SkrivFilRaw(FilInnhold)) {
    ResponseMsg = "Feil med filoverføring";
    ResponseType = "E";
    return;
  }
  ResponseMsg = a.LesString("Response", kFilSvarSekunder);
  // An empty answer (none arrived in time) also gives "E", with an empty message.
  if (ResponseMsg != "OK") ResponseType = "E";
}

RawByteString TSAPDataModulOpcUa::LesServiceFil(const std::string& Filnavn, std::string& ResponseMsg,
                                                std::string& ResponseType) {
  RawByteString Result;
  if (Filnavn.empty()) return Result;
  TOpcUaDataModul& a = *OpcUaDataModul;
  a.SetPrefix("");
  a.InitFil();
  a.SkrivString("Response", "");
  a.SkrivString("Request", "HentFil;" + Filnavn);
  if (a.LesFilRaw(Result)) {
    const std::string Svar = a.LesString("Response", kFilSvarSekunder);
    if (Svar != "OK") {
      ResponseMsg = Svar.empty() ? "Feil etter filoverføring av " + Filnavn : Svar;
      ResponseType = "E";
    }
    return Result;
  }
  // The transfer's failure text is kept before the wait for the relay's answer.
  const std::string A = a.Action;
  ResponseMsg = a.LesString("Response", kFilFeilSekunder);
  // When the relay gave no answer or a bare "OK", the message names the file and the failure text,
  // separated by CR.
  if (ResponseMsg.empty() || ResponseMsg == "OK")
    ResponseMsg = "Feil med filoverføring: " + Filnavn + "\r" + A;
  ResponseType = "E";
  return Result;
}
