#include "control/VerkbroCmd.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "control/AliveU.h"
#include "control/MaskinLogg.h"
#include "control/VerkbroParent.h"
#include "platform/host_path.h"
#include "service/FileUtil.h"
#include "service/ModuleRefs.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "service/Versjon.h"

namespace {

using std::chrono::milliseconds;
using namespace VerkbroCmd;

constexpr milliseconds kKortIntervall{500};
constexpr milliseconds kLangtIntervall{5000};
// Idle ticks before the poll slows down, and idle ticks between two heartbeats.
constexpr int kTommeFoerLangsom = 120;
constexpr int kTommeMellomAlive = 12;
// How long an unchanged poll error stays out of the log after it was logged.
constexpr std::chrono::seconds kGjentattFeilPause{60};
// The largest content whose final Handshake value (length + 3) fits an Int32.
constexpr std::uint64_t kStorsteFil = 2'147'483'647ULL - 3;

// A file name a Windows file system would refuse: a control character anywhere. On Linux such a
// name is legal, and a NUL would even cut the name short at the system call, so the name that is
// opened would differ from the one logged and answered.
bool HarKontrolltegn(const std::string& Navn) {
  for (unsigned char c : Navn) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The size of the regular file Navn (a link is followed); nothing for a missing file, a folder or
// another kind of file.
std::optional<std::uint64_t> RegulaerFilStorrelse(const std::string& Navn) {
  if (Navn.empty() || HarKontrolltegn(Navn)) return std::nullopt;
  const std::string Sti = verkbro::HostPath(Navn);
  if (Sti.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(Sti.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string Feiltekst(const std::exception& e) {
  return e.what();
}

}  // namespace

void RettFilnavn(std::string& Filnavn) {
  if (!Filnavn.empty() && !verkbro::HasPathDelimiter(Filnavn)) Filnavn = TempKatalog + Filnavn;
}

TVerkbroCmdModule::TVerkbroCmdModule()
    : tilkobling_("Control", [this] { return Koble(); }), selv_(std::make_shared<TVerkbroCmdModule*>(this)) {
  OpcUaTimer = std::make_unique<verkbro::Timer>(MachineVerkbro->Loop());
  OpcUaTimer->SetInterval(kKortIntervall);
  OpcUaTimer->SetOnTimer([this] { OpcUaTimerTimer(); });
  SisteKontakt = Naa();
  SisteRespons = "Service startet";
}

TVerkbroCmdModule::~TVerkbroCmdModule() = default;

TOpcUaDataModul& TVerkbroCmdModule::Tilgang() {
  if (OpcUaDataModul == nullptr) throw std::runtime_error("OpcUaDataModul finnes ikke");
  return *OpcUaDataModul;
}

std::string TVerkbroCmdModule::TilgangAction() {
  return OpcUaDataModul != nullptr ? OpcUaDataModul->Action : "";
}

verkbro::Clock::WallTime TVerkbroCmdModule::Naa() const {
  return MachineVerkbro->Clock().Now();
}

void TVerkbroCmdModule::Init(int MaskNo) {
  maskNo_ = MaskNo;
  tilkobling_.Start();
}

bool TVerkbroCmdModule::Koble() {
  forrige_tickfeil_.clear();  // a new connection: its first failing tick is logged at once
  tommeTikk_ = 0;
  OpcUaTimer->SetInterval(kKortIntervall);
  std::weak_ptr<TVerkbroCmdModule*> Svak = selv_;
  TDataChange Endring = [Svak](const std::string& Name, const std::string& Value) {
    if (auto Modul = Svak.lock()) (*Modul)->DataChange(Name, Value);
  };
  std::string ErrorMsg;
  Tilgang().Init(std::move(Endring), maskNo_, "Torvex", "Request", "Response,Alive", IngenReservasjon,
                 ErrorMsg);
  tilkobling_.VisResultat(Tilgang(), ErrorMsg);
  if (ErrorMsg.empty()) {
    try {
      Tilgang().SkrivString(Alive, "");
    } catch (const std::exception& e) {
      Vis("Nullstille Alive, DebugInfo: " + Tilgang().DebugInfo());
      Vis("Nullstille Alive, exception: " + Feiltekst(e));
    }
  }
  const bool Tilkoblet = OpcUaDataModul != nullptr && OpcUaDataModul->Connected();
  OpcUaTimer->SetEnabled(Tilkoblet);
  return Tilkoblet;
}

void TVerkbroCmdModule::Avslutt() {
  tilkobling_.Stopp();
  OpcUaTimer->SetInterval(kKortIntervall);
  tommeTikk_ = 0;
  if (!OpcUaTimer->Enabled()) return;
  OpcUaTimer->SetEnabled(false);
  Tilgang().SkrivString(Alive, "Service stoppet");
  Tilgang().Avslutt();
  Vis("Control OpcUaServer disconnected");
}

void TVerkbroCmdModule::SetAlive(const std::string& Kommando) {
  SisteKontakt = Naa();
  SisteRespons = Kommando;
  Tilgang().SkrivString(Alive, AliveString(SisteRespons, SisteKontakt, Naa()));
}

void TVerkbroCmdModule::Gjenoppta() {
  tommeTikk_ = 0;
  OpcUaTimer->SetInterval(kKortIntervall);
  OpcUaTimer->SetEnabled(true);
}

void TVerkbroCmdModule::OpcUaTimerTimer() {
  std::string Kommando = "Sjekk";
  try {
    Tilgang().SetPrefix("");
    Kommando = Tilgang().LesString(Request);
    if (!Kommando.empty()) {
      OpcUaTimer->SetEnabled(false);
      try {
        Tilgang().SkrivString(Request, "");
        const std::string Svar = BehandleMelding(Kommando);
        Tilgang().SetPrefix("");
        Tilgang().SkrivString(Response, Svar);
      } catch (...) {
        Gjenoppta();
        SvarMedFeil(Kommando);
        return;
      }
      Gjenoppta();
    } else {
      if (tommeTikk_ >= kTommeFoerLangsom) {
        tommeTikk_ = 0;
        OpcUaTimer->SetInterval(kLangtIntervall);
      }
      if (tommeTikk_ % kTommeMellomAlive == 0) {
        Tilgang().SkrivString(Alive, AliveString(SisteRespons, SisteKontakt, Naa()));
      }
      ++tommeTikk_;
      if (VerkbroParentModule != nullptr) VerkbroParentModule->Timer();
    }
    forrige_tickfeil_.clear();
  } catch (...) {
    VisTickFeil(TickFeil(Kommando));
  }
}

std::string TVerkbroCmdModule::TickFeil(const std::string& Kommando) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Kommando + ", OpcUa Server message loop (" + TilgangAction() + "): " + Feiltekst(e);
  } catch (...) {
    return Kommando + ", OpcUa Server message loop (" + TilgangAction() + "): Unknown exception";
  }
}

void TVerkbroCmdModule::SvarMedFeil(const std::string& Kommando) {
  const std::string Linje = TickFeil(Kommando);
  VisTickFeil(Linje);
  try {
    Tilgang().SetPrefix("");
    Tilgang().SkrivString(Response, Linje);
  } catch (...) {
    VisTickFeil(TickFeil(Kommando));
  }
}

void TVerkbroCmdModule::VisTickFeil(const std::string& Linje) {
  const verkbro::Clock::MonoTime Tid = MachineVerkbro->Clock().Monotonic();
  if (Linje == forrige_tickfeil_ && Tid - tickfeil_logget_ < kGjentattFeilPause) return;
  forrige_tickfeil_ = Linje;
  tickfeil_logget_ = Tid;
  Vis(Linje);
}

void TVerkbroCmdModule::DataChange(const std::string& Name, const std::string& Value) {
  if (Value.empty() || !OpcUaTimer->Enabled()) return;
  Vis("Subscription, " + Name + ":=" + Value);
  OpcUaTimerTimer();
}

std::string TVerkbroCmdModule::LagreFilKommando(const std::string& Navn) {
  std::string Filnavn = Navn;
  RettFilnavn(Filnavn);
  std::string Svar;
  // Each chunk goes to a temp file beside the target as it arrives; the target is replaced only
  // when the whole transfer arrived and every write succeeded. A name that cannot be stored still
  // receives the transfer (the sender sees it through), and then gets its own answer.
  RawFileWriter Fil;
  bool Lagres = !HarKontrolltegn(Filnavn) && Fil.Open(Filnavn);
  std::uint64_t Mottatt = 0;
  const auto Mottak = [&](std::string_view Bytes) {
    Mottatt += Bytes.size();
    if (Lagres) Lagres = Fil.Write(Bytes);
  };
  if (!Tilgang().LesFilRaw(Mottak)) {
    Svar = "OpcUa.LesFil feilet: " + Filnavn;
  } else if (!Lagres || !Fil.Commit()) {
    Svar = "Lagring feilet: " + Filnavn;
  } else {
    Svar = "OK";
    SisteKontakt = Naa();
    Vis("Lagret som: " + Filnavn + " (" + std::to_string(Mottatt) + " bytes)");
  }
  SisteRespons = Svar == "OK" ? "Lagret " + Filnavn : Svar;
  return Svar;
}

std::string TVerkbroCmdModule::HentFilKommando(const std::string& Navn) {
  std::string Filnavn = Navn;
  RettFilnavn(Filnavn);
  std::string Svar;
  RawFileReader Fil;
  const std::optional<std::uint64_t> Storrelse = RegulaerFilStorrelse(Filnavn);
  if (!Storrelse) {
    Svar = "HentFil, fil som skal hentes eksisterer ikke: " + Filnavn;
  } else if (*Storrelse > kStorsteFil || !Fil.Open(Filnavn) || Fil.Size() > kStorsteFil) {
    // A file the transfer cannot carry whole is not read at all.
    Svar = "Henting feilet: " + Filnavn;
  } else {
    // The file is read one block at a time, each just before its chunk is sent.
    RawByteString Blokk;
    bool Lest = true;
    const auto Kilde = [&](std::size_t Antall) -> std::optional<std::string_view> {
      Lest = Fil.Read(Antall, Blokk);
      if (!Lest) return std::nullopt;
      return std::string_view(Blokk);
    };
    if (Tilgang().SkrivFilRaw(static_cast<std::size_t>(Fil.Size()), Kilde)) {
      Svar = "OK";
      SisteKontakt = Naa();
      Vis("Overført fil: " + Filnavn + " (" + std::to_string(Fil.Size()) + " bytes)");
    } else if (!Lest) {
      Svar = "Henting feilet: " + Filnavn;
    } else {
      Svar = "OpcUa.SkrivFil feilet: " + Filnavn;
      Vis(TilgangAction());
    }
  }
  SisteRespons = Svar == "OK" ? "Hentet " + Filnavn : Svar;
  return Svar;
}

std::string TVerkbroCmdModule::BehandleMelding(std::string Melding) {
  Vis("Fjernstyring kommando: " + Melding);
  const std::string Kommando = Neste(';', Melding);
  std::string Svar = "Ukjent kommando: " + Kommando;

  if (Kommando == "Kontakt") Svar = "OK";
  if (Kommando == "Versjon") Svar = VersjonYMD();
  if (Kommando == "Info") {
    Svar = "Verkbro;" + VersjonYMD() + ";2022-01-01";
    SisteRespons = "Ny overføring";
  }
  if (Kommando == "BarCode") {
    std::string Felt = Melding;
    const std::string i_ConfirmationID = Neste(';', Felt);
    const std::string i_OrderNo = Neste(';', Felt);
    const std::string i_OpNo = Neste(';', Felt);
    const std::string i_DLPW = Neste(';', Felt);
    if (VerkbroParentModule != nullptr)
      VerkbroParentModule->BarCode(i_ConfirmationID, i_OrderNo, i_OpNo, i_DLPW);
    Svar = "OK";
  }
  if (Kommando == "FileName") {
    std::string Felt = Melding;
    const std::string i_Material = Neste(';', Felt);
    const std::string i_OrderNo = Neste(';', Felt);
    const std::string i_OpNo = Neste(';', Felt);
    const std::string i_ProgramID = Neste(';', Felt);
    const std::string i_FileName = Neste(';', Felt);
    if (VerkbroParentModule != nullptr) {
      VerkbroParentModule->FileName(i_Material, i_OrderNo, i_OpNo, i_ProgramID, i_FileName);
    }
    Svar = "OK";
  }
  if (Kommando == "Klar") {
    // DirectoryExists ignores a trailing separator and finds the folder whatever the case of the
    // upper-cased setting.
    const std::string Katalog = GetProfileSt("Maskin1", "CNCKatalog", "");
    Svar = Katalog.empty() || verkbro::DirectoryExists(Katalog) ? "OK"
                                                                : "CNCKatalog eksisterer ikke: " + Katalog;
  }
  if (Kommando == "LagreFil") Svar = LagreFilKommando(Melding);
  if (Kommando == "HentFil") Svar = HentFilKommando(Melding);
  if (Kommando == "MaskinLogg") {
    static const std::vector<std::string> kIngenLogg;
    const std::string Tekst =
        MaskinLoggTekst(MachineVerkbro->Msg ? *MachineVerkbro->Msg : kIngenLogg, Melding);
    Svar = Tilgang().SkrivFil(Tekst) ? "OK" : "Maskinlogg feilet";
  }

  if (VerkbroParentModule != nullptr) {
    const std::string R = VerkbroParentModule->BehandleMelding(Kommando, Melding, SisteRespons);
    if (!R.empty()) Svar = R;
  }
  if (Kommando == "Restart") Svar = MachineVerkbro->Restart();

  Vis("Fjernstyring resultat: " + Svar);
  MachineVerkbro->Lagre();
  return Svar;
}
