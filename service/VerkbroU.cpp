#include "service/VerkbroU.h"

#include <stdexcept>

#include "platform/host_path.h"
#include "service/IniDB.h"
#include "service/SettingsNotices.h"
#include "service/TempKat.h"
#include "service/Util.h"

TMachineVerkbro* MachineVerkbro = nullptr;

void Vis(const std::string& St) {
  MachineVerkbro->Vis(St);
}

namespace {

// The switch value without its letter, read as an integer; 0 when it is not one.
int MaskNoFromSwitch(const std::string& digits) {
  if (digits.empty()) return 0;
  std::size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
  if (i == digits.size()) return 0;
  long long value = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return 0;
    value = value * 10 + (digits[i] - '0');
    if (value > 2147483648LL) return 0;
  }
  if (digits[0] == '-') value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return 0;
  return static_cast<int>(value);
}

}  // namespace

std::string ServiceNameFromCommandLine() {
  std::string V;
  return FindCmdLineSwitch("name", V) ? V + "Torvex" : std::string(kUnnamedService);
}

std::string WorkFolderOfRun() {
  std::string V;
  if (!FindCmdLineSwitch("name", V)) return TempKatalog;
  return "C:\\Vude\\Temp\\" + (V.empty() ? std::string() : V.substr(1));
}

TMachineVerkbro::TMachineVerkbro(TServiceEnvironment Env) : env_(std::move(Env)) {
  if (env_.Clock == nullptr) env_.Clock = &verkbro::DefaultClock();
  if (env_.Loop == nullptr) throw std::invalid_argument("TMachineVerkbro needs the service thread's loop");
  ServiceCreate();
}

TMachineVerkbro::~TMachineVerkbro() {
  RemoveSettingsNoticeSink(this);
}

void TMachineVerkbro::TakeSettingsNotices() {
  SetSettingsNoticeSink(this, [this](const std::string& line) { Vis(line); });
}

void TMachineVerkbro::Steg(const char* nn) {
  verkbro::ForceDirectories(std::string("C:\\Vude\\Temp\\") + nn);
}

void TMachineVerkbro::ServiceCreate() {
  Steg("01");
  RestartTimer.reset();
  MaskNo = 0;
  LoggDato = Clock().Now();
  VisDato = 0;
  Steg("02");
  Msg = std::make_unique<std::vector<std::string>>();
  lagring_.Forget();
  Steg("03");
  std::string V;
  if (FindCmdLineSwitch("name", V)) {
    Steg("04");
    // The thread's COM initialisation has no counterpart here: nothing to do, nothing to log.
    Steg("05");
    const std::string Nummer = V.empty() ? std::string() : V.substr(1);
    MaskNo = MaskNoFromSwitch(Nummer);
    Name = ServiceNameFromCommandLine();
    Steg("07");
    Vis("Gjeldende ini-fil: " + VudeINI);
    TakeSettingsNotices();
    Steg("08");
    if (!DBIniError.empty()) Vis("INI-DB: " + DBIniError);
    Steg("09");
    TempKatalog = WorkFolderOfRun();
    if (!verkbro::DirectoryExists(TempKatalog)) verkbro::ForceDirectories(TempKatalog);
    Steg("10");
    if (!verkbro::EndsWithPathDelimiter(TempKatalog)) TempKatalog += "\\";
  } else {
    Vis("Spesifiser maskinnummer som /name Mxxxx");
    TakeSettingsNotices();
  }
  // A run killed while writing a file left its temp file here; no writer of this run has begun.
  // The temp files and current logs of an instance that runs in the folder are its own.
  if (!env_.LeaveWorkFolder) RyddTempfilerFraAvsluttedeKjoringer(TempKatalog);
  Steg("11");
  if (!env_.LeaveWorkFolder) {
    ArkiverForrigeLogger();
  } else {
    // The backup may hold the running instance's lines: a save to it keeps them.
    lagring_.TakeOverBackup(BackupFil());
  }
  if (!Msg->empty()) Lagre();
  Steg("12");
}

std::string TMachineVerkbro::Restart() {
  if (!RestartTimer) return "Restarttimer ikke opprettet";
  RestartTimer->SetEnabled(true);
  return "";
}
