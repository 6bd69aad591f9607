#include "control/ConnectRetry.h"

#include <exception>
#include <utility>

#include "service/VerkbroU.h"

namespace {

// Text without every occurrence of Del (Del empty: unchanged).
std::string Uten(std::string Tekst, const std::string& Del) {
  if (Del.empty()) return Tekst;
  for (std::size_t p = Tekst.find(Del); p != std::string::npos; p = Tekst.find(Del, p))
    Tekst.erase(p, Del.size());
  return Tekst;
}

}  // namespace

TConnectRetry::TConnectRetry(std::string Kanal, std::function<bool()> Koble)
    : kanal_(std::move(Kanal)),
      koble_(std::move(Koble)),
      timer_(std::make_unique<verkbro::Timer>(MachineVerkbro->Loop())) {
  timer_->SetInterval(kIntervall);
  timer_->SetOnTimer([this] { Tikk(); });
}

TConnectRetry::~TConnectRetry() {
  timer_.reset();
  if (MachineVerkbro != nullptr) MachineVerkbro->Status.ChannelUp(kanal_);
}

bool TConnectRetry::Start() {
  timer_->SetEnabled(false);
  forrigeFeil_.clear();
  const bool Tilkoblet = KobleNaa();
  timer_->SetEnabled(!Tilkoblet);
  return Tilkoblet;
}

void TConnectRetry::Stopp() {
  timer_->SetEnabled(false);
  MachineVerkbro->Status.ChannelUp(kanal_);
}

bool TConnectRetry::Venter() const {
  return timer_->Enabled();
}

void TConnectRetry::Tikk() {
  const bool Tilkoblet = KobleNaa();
  // The next attempt is due 30 s after this one ended: an attempt against a host that drops
  // packets takes longer than the interval, and counting from its start would run the attempts
  // back to back, with a pause or a stop waiting behind them. (Koble may have ended the retries.)
  if (!timer_->Enabled()) return;
  timer_->SetEnabled(false);
  timer_->SetEnabled(!Tilkoblet);
}

bool TConnectRetry::KobleNaa() {
  aarsak_.clear();
  bool Tilkoblet = false;
  try {
    Tilkoblet = koble_();
  } catch (const std::exception& e) {
    aarsak_ = e.what();
    VisFeil(kanal_ + " OpcUaServer connect error: " + aarsak_, aarsak_);
  }
  if (Tilkoblet) {
    forrigeFeil_.clear();
    MachineVerkbro->Status.ChannelUp(kanal_);
  } else {
    MachineVerkbro->Status.ChannelDown(kanal_, aarsak_);
  }
  return Tilkoblet;
}

void TConnectRetry::VisResultat(const TOpcUaDataModul& Sesjon, const std::string& ErrorMsg) {
  if (ErrorMsg.empty()) {
    Vis(kanal_ + " OpcUaServer connected: " + Sesjon.Action);
    return;
  }
  // The access layer's text is "OpcUa server, " + the failed step + ": " + the reason.
  const std::string Steg = "OpcUa server, " + Sesjon.Action + ": ";
  aarsak_ = ErrorMsg.starts_with(Steg) ? ErrorMsg.substr(Steg.size()) : ErrorMsg;
  VisFeil(kanal_ + " OpcUaServer connect error: " + ErrorMsg, Uten(ErrorMsg, Sesjon.SessionName()));
}

void TConnectRetry::VisFeil(const std::string& Linje, const std::string& Noekkel) {
  const verkbro::Clock::MonoTime Naa = MachineVerkbro->Clock().Monotonic();
  if (Noekkel == forrigeFeil_ && Naa - feilLogget_ < kGjentattFeilPause) return;
  forrigeFeil_ = Noekkel;
  feilLogget_ = Naa;
  Vis(Linje);
}
