// TVerkbroSiemensModule: the Siemens module: delivers a file from the work folder to a Siemens control,
// by copying it to the control's network share or by an HTTP PUT to its WebDAV folder, on the remote
// command "WebDAVPut;<name>". At start it also opens the adapter's session on the device "Machine"
// (no variables) and closes it at stop.
//
// Settings: [WebDAV] Username, Password, BasicAuthentication (on only for exactly "True") and
// ContentType are read once by Init; [WebDAV] URL and [Maskin1] Share, User, Password are read at
// each delivery. [Maskin1] Drive has no effect here: a share is always reached by its own path.
//
// Threading: service thread only; a delivery blocks it until the copy or the PUT ends (both are
// bounded by time-outs).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "control/VerkbroParent.h"
#include "machines/SmbShare.h"
#include "machines/WebDavPut.h"
#include "service/ModuleRefs.h"

class TVerkbroSiemensModule : public TVerkbroParentModule {
 public:
  void Init(int AMaskNo) override;
  void Avslutt() override;
  // "WebDAVPut" only: delivers TempKatalog + the parameter's first ";"-field and answers "OK" or the
  // failure's text; any other command gets "" and leaves SisteRespons alone.
  std::string BehandleMelding(const std::string& Kommando, const std::string& Parameter,
                              std::string& SisteRespons) override;

  // The share delivery. Connect logs in to the share of [Maskin1] Share and checks its folder
  // (Katalog := the share text followed by "/"); KopierFil writes TempFil there twice under
  // Filnavn (the second time by Katalog + Filnavn), each time whole or not at all (SmbSession::
  // CopyFile: a failed or stopped copy leaves the program that was there), and ends the
  // connection; DisConnect ends it. Each answers "OK" or an error text.
  std::string Connect(std::string& Katalog);
  std::string DisConnect();
  std::string KopierFil(const std::string& TempFil, const std::string& Filnavn);

  // The WebDAV request as Init sets it up; its time-outs are the defaults unless a test shortens them.
  verkbro::WebDavPutOptions WebDAV;
  // Bound of every call to the share's server.
  std::chrono::milliseconds ShareTimeout{15'000};

 private:
  std::string LeverWebDav(const std::string& Navn, const std::string& LokalFil, std::string& SisteRespons);

  // The connection of one delivery, and the share folder it works in (wire form).
  std::unique_ptr<verkbro::SmbSession> share_;
  std::string shareFolderUrl_;
};
