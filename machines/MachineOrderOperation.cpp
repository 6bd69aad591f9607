// The order-operation request of the generic machine module: the operation's data and NC programs
// from SAP into the machine's CNC folder, then up to ten PDF documents of its document list.
#include <algorithm>
#include <array>
#include <exception>
#include <vector>

#include "control/VerkbroCmd.h"
#include "machines/FilUtil.h"
#include "machines/VerkbroMachine.h"
#include "platform/host_path.h"
#include "platform/platform_error.h"
#include "sap/SapModul.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

namespace {

constexpr int kMaksFiler = 10;

// The extension of a file name with its dot; "" when it has none.
std::string Extension(const std::string& FilNavn) {
  const int Pos = ExtPos(FilNavn);
  return Pos > 0 ? FilNavn.substr(static_cast<std::size_t>(Pos - 1)) : std::string();
}

bool Lykket(const std::string& Type) {
  return Type == "S" || Type == "W" || Type == "I";
}

// Why a file was not saved, for the service log: the reason of the failed step, or that the name
// cannot be a file in the folder (nothing was written).
std::string Grunn(const verkbro::PlatformError* Feil) {
  return Feil != nullptr ? Feil->Reason() : "ugyldig filnavn";
}

// One entry of the operation's document list: fields separated by ";", missing ones empty.
struct Dokumentpost {
  std::string DocNo, DocType, DocPart, DocVer, DocDesc, DocObjID, Ext, FilNavn;
  explicit Dokumentpost(std::string Post)
      : DocNo(Neste(';', Post)),
        DocType(Neste(';', Post)),
        DocPart(Neste(';', Post)),
        DocVer(Neste(';', Post)),
        DocDesc(Neste(';', Post)),
        DocObjID(Neste(';', Post)),
        Ext(Neste(';', Post)),
        FilNavn(Neste(';', Post)) {}
};

}  // namespace

void TVerkbroMachineModule::LagreFilPaaShare(const std::string& Filnavn, const RawByteString& FilInnhold,
                                             std::string& Fil, std::string& ResponseMsg,
                                             std::string& ResponseType) {
  Fil = Filnavn;
  if (Fil.empty()) return;
  // SAP's name is reduced to its file-name part, so the file always lands in the CNC folder; a
  // name that cannot be one is a failed save.
  const std::optional<std::string> Navn = FilnavnIMappe(Filnavn);
  if (Navn) {
    Fil = *Navn;
    VerkbroMachine::RettFilnavn(Fil);
  }
  if (!Lykket(ResponseType)) return;  // nothing written, but the name is still reported
  if (Navn && FilInnhold.empty()) {
    // An empty file is no program: the one at the machine stays, and the machine learns why.
    Vis("RequestOrderOperation - Tom fil fra SAP: " + Fil);
    ResponseType = "E";
    ResponseMsg = "Empty file from SAP: " + Fil;
    return;
  }
  const verkbro::PlatformError Feil = Navn ? LagreFilRawMedGrunn(Fil, FilInnhold) : verkbro::PlatformError();
  if (Navn && Feil.ok()) {
    Vis("RequestOrderOperation - Lastet ned fil: " + Fil);
  } else {
    // The machine's reply names the file; the log says why, for the administrator.
    Vis("RequestOrderOperation - Kunne ikke lagre fil: " + Fil + ": " + Grunn(Navn ? &Feil : nullptr));
    ResponseType = "E";
    ResponseMsg = "Could not save " + Fil;
  }
}

void TVerkbroMachineModule::RequestOrderOperation(bool Auto, bool BarCode) {
  std::string Type, Msg;
  TOpcUaDataModul& S = *MaskinDataModul;
  try {
    const bool Siemens = GetProfileBoolean("Maskin1", "Siemens", false);
    Alive("RequestOrderOperation");
    S.SkrivString("o_ResponseMessage", "");
    S.SkrivString("o_ResponseType", "");
    for (int N = 1; N <= kMaksFiler; ++N) {
      const std::string Nr = std::to_string(N);
      S.SkrivString("o_FileName" + Nr, "");
      S.SkrivString("o_PdfFile" + Nr, "");
      S.SkrivString("o_PdfDesc" + Nr, "");
    }
    const std::string WorkCenterID = GetProfileSt("RequestOrderOperation", "i_WorkCenterID", "");
    const std::string MachineID = GetProfileSt("RequestOrderOperation", "i_Machine", "");
    const std::string DocType = GetProfileSt("RequestOrderOperation", "i_DocumentType", "PRD");
    const std::string DocPart = GetProfileSt("RequestOrderOperation", "i_DocumentPart", "CNC");
    const std::string DocExt = GetProfileSt("RequestOrderOperation", "i_Extension", Siemens ? "DNC" : "MOD");

    std::string ConfirmationID = S.LesString("i_ConfirmationID");
    std::string OpNo = S.LesString("i_OpNo");
    std::string OrderNo = S.LesString("i_OrderNo");
    const std::string DLPW = S.LesString("i_DLPW");
    if (Auto) BarCode = !ConfirmationID.empty();
    if (BarCode) {
      Vis("RequestOrderOperation - " + ConfirmationID);
      OpNo.clear();
      OrderNo.clear();
    } else {
      Vis("RequestOrderOperation - " + OrderNo + "-" + OpNo);
      ConfirmationID.clear();
    }
    Alive("RequestOrderOperation - " + ConfirmationID);

    FilRetur Rec;
    SAPDataModul->RequestDocument(true, false, "", WorkCenterID, MachineID, "", DocType, DocPart, DocExt,
                                  ConfirmationID, "", OpNo, OrderNo, "", "", "", DLPW, Rec, Msg, Type);
    S.SkrivString("o_ConfirmationID", Rec.confirmationid);
    S.SkrivString("o_OpNo", Rec.opno);
    S.SkrivString("o_OrderNo", Rec.orderno);
    S.SkrivString("o_Material", Rec.materialid);
    S.SkrivString("o_ProgramID", Rec.doc1_programid);
    S.SkrivString("o_SerialNo", Rec.serialno);
    S.SkrivString("o_BatchNo", Rec.batchno);

    // NC programs: full paths, or names for the programs cut from a Siemens archive.
    std::array<std::string, kMaksFiler> NcFiler;
    const FilRec& Forste = Rec.Filer[0];
    if (GetProfileBoolean("Maskin1", "Siemens", false)) {
      if (Forste.FilNavn.empty() || Forste.FilInnhold.empty()) {
        Vis("CNC-program ikke mottatt fra SAP");
      } else if (Lykket(Type)) {
        // As for single files, only an answer that succeeded places programs: a download that broke
        // off comes as "E" with the bytes received, which are no whole archive. Any other answer
        // places nothing and names nothing; SAP's type and message stand.
        const std::string Arkiv = TempKatalog + "Siemens.dnc";
        // Splitting whatever archive lies there after a failed save would report an earlier
        // order's programs as this one's.
        if (const verkbro::PlatformError Feil = LagreFilRawMedGrunn(Arkiv, Forste.FilInnhold); !Feil.ok()) {
          Vis("RequestOrderOperation - Kunne ikke lagre fil: " + Arkiv + ": " + Grunn(&Feil));
          Type = "E";
          Msg = "Could not save " + Arkiv;
        } else {
          const std::string CncKatalog =
              verkbro::IncludeTrailingPathDelimiter(GetProfileSt("Maskin1", "CNCKatalog", TempKatalog));
          std::vector<std::string> Navn;
          int IOR = 0;
          SplittFil(false, Arkiv, CncKatalog, WithoutExtension(Forste.FilNavn), ".mpf", Navn, IOR);
          if (IOR != 0) {
            Type = "E";
            Msg = "Splittfil, IOResult = " + std::to_string(IOR) + " (" + LastError(IOR) + "), " + Arkiv +
                  " --> " + CncKatalog;
          } else {
            std::copy_n(Navn.begin(), std::min<std::size_t>(Navn.size(), kMaksFiler), NcFiler.begin());
          }
        }
      }
    } else {
      for (std::size_t I = 0; I < Rec.Filer.size(); ++I) {
        LagreFilPaaShare(Rec.Filer[I].FilNavn, Rec.Filer[I].FilInnhold, NcFiler[I], Msg, Type);
      }
    }
    for (int N = 1; N <= kMaksFiler; ++N) {
      S.SkrivString("o_FileName" + std::to_string(N), verkbro::ExtractFileName(NcFiler[N - 1]));
    }

    // PDF documents. The list is copied: Rec is reused by each document request.
    std::array<std::string, kMaksFiler> PdfFiler, PdfBeskr;
    int Antall = 0;
    std::string Liste = Rec.DocumentList;
    while (!Liste.empty() && Antall < kMaksFiler) {
      const Dokumentpost Post(Neste('+', Liste));
      if (Post.Ext != "PDF") continue;
      std::string Beskr = Post.DocDesc;
      std::replace(Beskr.begin(), Beskr.end(), ':', ' ');
      const std::string Navn = OrderNo + "_" + OpNo + "_" + Beskr + Extension(Post.FilNavn);
      std::string Fil = Navn;
      VerkbroMachine::RettFilnavn(Fil);
      std::string DType, DMsg;
      SAPDataModul->RequestDocument(true, true, "", WorkCenterID, MachineID, "", Post.DocType, Post.DocPart,
                                    Post.Ext, "", "", "", "", Post.DocNo, Post.DocVer, Post.DocObjID, "", Rec,
                                    DMsg, DType);
      // A name that is not a plain file name (a separator from the description or the machine's
      // order and operation numbers) would put the document outside the CNC folder.
      const bool Plain = verkbro::StaysInFolder(Navn);
      const verkbro::PlatformError Feil = DType == "S" && Plain
                                              ? LagreFilRawMedGrunn(Fil, Rec.Filer[0].FilInnhold)
                                              : verkbro::PlatformError();
      if (DType == "S" && Plain && Feil.ok()) {
        PdfFiler[static_cast<std::size_t>(Antall)] = Fil;
        PdfBeskr[static_cast<std::size_t>(Antall)] = Post.DocDesc;
        ++Antall;
        Vis("RequestOrderOperation - Lastet ned pdf-fil " + std::to_string(Antall) + ": " + Fil);
        continue;
      }
      if (DType == "S") {
        Vis("RequestOrderOperation - Kunne ikke lagre pdf-fil: " + Fil + ": " +
            Grunn(Plain ? &Feil : nullptr));
      }
      if (Type == "S" || Type == "I") {
        Type = "W";
        Msg = DType == "S" ? "Could not save " + Fil
                           : "Could not download " + Fil + " (" + DType + ": " + DMsg + ")";
      }
    }
    for (int N = 1; N <= kMaksFiler; ++N) {
      const std::string Nr = std::to_string(N);
      const std::size_t I = static_cast<std::size_t>(N - 1);
      S.SkrivString("o_FileName" + Nr, verkbro::ExtractFileName(NcFiler[I]));
      S.SkrivString("o_PdfFile" + Nr, verkbro::ExtractFileName(PdfFiler[I]));
      S.SkrivString("o_PdfDesc" + Nr, PdfBeskr[I]);
    }
  } catch (const std::exception& E) {
    Type = "E";
    Msg = E.what();
  }
  if (MaskNo == 5629 && Type != "E") Type = "S";
  S.SkrivString("o_ResponseMessage", Msg);
  S.SkrivString("o_ResponseType", Type);
  Alive("RequestOrderOperation - " + Type + ": " + Msg);
}
