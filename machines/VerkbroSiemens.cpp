#include "machines/VerkbroSiemens.h"

#include <cerrno>

#include "machines/MachineConnect.h"
#include "machines/SmbClient.h"
#include "machines/UrlSegments.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

void TVerkbroSiemensModule::Init(int AMaskNo) {
  TVerkbroParentModule::Init(AMaskNo);
  KobleMaskin(*this, nullptr, "", "", nullptr);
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
    Vis("Sende " + Navn + " til maskin: " + Result);
    SisteRespons = "Sende " + Navn + " til maskin: " + Result;
    return Result;
  }
  const std::string Result = LeverWebDav(Navn, LokalNavn, SisteRespons);
  if (Result != "OK") SisteRespons = Result;
  return Result;
}

std::string TVerkbroSiemensModule::LeverWebDav(const std::string& Navn, const std::string& LokalNavn,
                                               std::string& SisteRespons) {
  verkbro::FileDescriptor Fil;
  std::uint64_t Storrelse = 0;
  const verkbro::PlatformError Opened =
      verkbro::OpenFileForRead(verkbro::HostPath(LokalNavn), verkbro::Links::kRefuse, Fil, &Storrelse);
  if (!Opened.ok()) return "Stream.Create(" + LokalNavn + ") exception: " + Opened.Reason();

  const std::string Base = ProfileStCase("WebDAV", "URL", "");
  const std::string URL = Base + "/" + Navn;
  // The name's segments go percent-encoded on the wire; log and replies show the URL as built.
  const std::string Wire = Base + "/" + verkbro::EncodePathSegments(Navn, false);
  const std::string PutError = verkbro::WebDavPut(WebDAV, Wire, Fil.get(), Storrelse);
  if (!PutError.empty()) return "DAVPut(" + URL + ") exception: " + PutError;

  Vis("Fil sendt til maskin: " + URL);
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
  } else if (const std::string& Missing = verkbro::SmbClient().error; !Missing.empty()) {
    // Without libsmbclient no share can be reached: the loader's text says what is missing.
    Result = "Connect feilet: " + Missing;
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
  // Each goes under the program's staging name first and replaces the program only once whole, so
  // the share never holds a cut program, not even between the two copies.
  const verkbro::SmbTarget Target = verkbro::SmbTargetIn(shareFolderUrl_, Filnavn);
  int Err = share_->CopyFile(Lokal, Target);
  if (Err != 0) Result = "Kopiering feilet 1 (" + Filnavn + "): " + LastError(Err);
  Err = share_->CopyFile(Lokal, Target);
  if (Err != 0) Result = "Kopiering feilet 2 (" + Katalog + Filnavn + "): " + LastError(Err);
  DisConnect();
  return Result;
}
