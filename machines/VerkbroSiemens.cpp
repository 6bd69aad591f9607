#include "machines/VerkbroSiemens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "machines/MachineConnect.h"
#include "machines/url_segments.h"
#include "platform/host_path.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

namespace {

// An open local file that closes itself.
class LokalFil {
 public:
  ~LokalFil() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens path (a program path) for reading; only a regular file is accepted. "" or the error text.
  std::string Open(const std::string& path) {
    const std::string host = verkbro::HostPath(path);
    fd_ = ::open(host.empty() ? "" : host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return LastError();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return LastError();
    if (S_ISDIR(st.st_mode)) return LastError(EISDIR);
    if (!S_ISREG(st.st_mode)) return "Not a regular file";
    size_ = static_cast<std::uint64_t>(st.st_size);
    return "";
  }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

void TVerkbroSiemensModule::Init(int AMaskNo) {
  TVerkbroParentModule::Init(AMaskNo);
  KobleMaskin(*MaskinDataModul, MaskNo, nullptr, "", "");
  WebDAV.username = ProfileStCase("WebDAV", "Username", "admin");
  WebDAV.password = ProfileStCase("WebDAV", "Password", "qelvo");
  WebDAV.basicAuthentication = ProfileStCase("WebDAV", "BasicAuthentication", "") == "True";
  WebDAV.contentType = ProfileStCase("WebDAV", "ContentType", "text/plain");
}

void TVerkbroSiemensModule::Avslutt() {
  TVerkbroParentModule::Avslutt();
}

std::string TVerkbroSiemensModule::BehandleMelding(const std::string& Kommando, const std::string& Parameter,
                                                   std::string& SisteRespons) {
  if (Kommando != "WebDAVPut") return "";
  std::string Rest = Parameter;
  const std::string Navn = Neste(';', Rest);
  const std::string LokalNavn = TempKatalog + Navn;

  std::string Share;
  GetProfileStCase("Maskin1", "Share", "", false, Share);
  if (!Share.empty()) {
    const std::string Result = KopierFil(LokalNavn, Navn);
    MachineVerkbro->Vis("Sende " + Navn + " til maskin: " + Result);
    SisteRespons = "Sende " + Navn + " til maskin: " + Result;
    return Result;
  }
  const std::string Result = LeverWebDav(Navn, LokalNavn, SisteRespons);
  if (Result != "OK") SisteRespons = Result;
  return Result;
}

std::string TVerkbroSiemensModule::LeverWebDav(const std::string& Navn, const std::string& LokalNavn,
                                               std::string& SisteRespons) {
  LokalFil Fil;
  const std::string OpenError = Fil.Open(LokalNavn);
  if (!OpenError.empty()) return "Stream.Create(" + LokalNavn + ") exception: " + OpenError;

  const std::string Base = ProfileStCase("WebDAV", "URL", "");
  const std::string URL = Base + "/" + Navn;
  // The name's segments go percent-encoded on the wire; log and replies show the URL as built.
  const std::string Wire = Base + "/" + verkbro::EncodePathSegments(Navn, false);
  const std::string PutError = verkbro::WebDavPut(WebDAV, Wire, Fil.fd(), Fil.size());
  if (!PutError.empty()) return "DAVPut(" + URL + ") exception: " + PutError;

  MachineVerkbro->Vis("Fil sendt til maskin: " + URL);
  SisteRespons = "Fil sendt til maskin: " + URL;
  return "OK";
}

std::string TVerkbroSiemensModule::Connect(std::string& Katalog) {
  std::string Share;
  std::string User;
  std::string Password;
  GetProfileStCase("Maskin1", "Share", "", false, Share);
  GetProfileStCase("Maskin1", "User", "admin", false, User);
  GetProfileStCase("Maskin1", "Password", "qelvo", false, Password);

  std::string Result = "OK";
  const auto Location = verkbro::ParseSmbLocation(Share);
  if (!Location) {
    Result = "Connect feilet: " + LastError(EINVAL);
  } else {
    share_ = std::make_unique<verkbro::SmbSession>(verkbro::SmbCredentials{User, Password}, ShareTimeout);
    const int Err = share_->OpenFolder(Location->shareUrl);
    if (Err != 0) {
      share_.reset();
      Result = "Connect feilet: " + LastError(Err);
    }
  }
  Katalog = Share;
  if (Result == "OK") {
    // The share's folder becomes this module's current folder; the process's own stays as it is.
    const int Err = share_->OpenFolder(Location->folderUrl);
    if (Err != 0) {
      Result = "SetCurrentDirectory(" + Katalog + "): " + LastError(Err);
    } else {
      shareFolderUrl_ = Location->folderUrl;
    }
  }
  Katalog += "/";
  return Result;
}

std::string TVerkbroSiemensModule::DisConnect() {
  share_.reset();
  shareFolderUrl_.clear();
  return "OK";
}

std::string TVerkbroSiemensModule::KopierFil(const std::string& TempFil, const std::string& Filnavn) {
  std::string Katalog;
  std::string Result = Connect(Katalog);
  if (Result != "OK") {
    // A connection whose folder could not be opened stays until the next delivery replaces it.
    return Result;
  }
  const std::string Lokal = verkbro::HostPath(TempFil);
  // Both copies name the same file: the bare name in the current (share) folder, then Katalog + name.
  const std::string Target = shareFolderUrl_ + "/" + verkbro::EncodePathSegments(Filnavn, true);
  int Err = share_->CopyFile(Lokal, Target);
  if (Err != 0) Result = "Kopiering feilet 1 (" + Filnavn + "): " + LastError(Err);
  Err = share_->CopyFile(Lokal, Target);
  if (Err != 0) Result = "Kopiering feilet 2 (" + Katalog + Filnavn + "): " + LastError(Err);
  DisConnect();
  return Result;
}
