// The document registration of the generic machine module: up to ten files the machine names,
// each with an optional companion, registered in SAP one by one until an answer is not "S".
#include <sys/stat.h>

#include <exception>

#include "machines/VerkbroMachine.h"
#include "platform/host_path.h"
#include "sap/SapModul.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

namespace {

// True when path names a regular file (a link followed). Asking never blocks, whatever is there.
bool VanligFil(const std::string& Path) {
  struct stat St {};
  const std::string Host = verkbro::HostPath(Path);
  // An empty result of HostPath counts as no file; stat follows links, so a link to a regular file
  // passes.
  return !Host.empty() && ::stat(Host.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

}  // namespace

void TVerkbroMachineModule::RegisterMasterDocument(bool Auto, bool AsBuilt) {
  std::string Type, Msg;
  TOpcUaDataModul& S = *MaskinDataModul;
  try {
    Alive("RegisterMasterDocument");
    S.SkrivString("o_ResponseMessage", "");
    S.SkrivString("o_ResponseType", "");
    const std::string WorkCenterID = GetProfileSt("RegisterMasterDocument", "i_WorkCenterID", "");
    const std::string MachineID = GetProfileSt("RegisterMasterDocument", "i_Machine", "");
    const std::string DocType = GetProfileSt("RegisterMasterDocument", "i_DocumentType", "PRD");
    const std::string DocPart = GetProfileSt("RegisterMasterDocument", "i_DocumentPart", "CNC");
    const std::string DocExt = GetProfileSt("RegisterMasterDocument", "i_Extension", "MOD");

    const std::string Material = S.LesString("i_Material");
    std::string OrderNo = S.LesString("i_OrderNo");
    const std::string OpNo = S.LesString("i_OpNo");
    // In auto mode the kind follows the machine's data: an order number means as-built
    // documentation, none means a robot program.
    if (Auto) AsBuilt = !OrderNo.empty();
    const std::string Beskr = AsBuilt ? "As built dokumentasjon" : "Robot-program";
    if (AsBuilt) {
      Vis("RegisterMasterDocument, " + Beskr + " - " + OrderNo + "/" + OpNo);
    } else {
      Vis("RegisterMasterDocument, " + Beskr + " - " + Material + "/" + OpNo);
      // A robot program is registered against material and operation only, so the order number
      // read is not sent.
      OrderNo.clear();
    }
    const std::string ProgramID = S.LesString("i_ProgramID");
    const std::string SerialNo = S.LesString("i_SerialNo");
    const std::string BatchNo = S.LesString("i_BatchNo");

    // Type is the loop's gate: it starts as "S", and the first check or SAP answer that is not "S"
    // skips every later file, leaving that answer as the response.
    Type = "S";
    Msg.clear();
    for (int N = 1; N <= 10; ++N) {
      const std::string Fil = S.LesString("i_FileName" + std::to_string(N));
      const std::string Fil4Read = S.LesString("i_FileName4Read" + std::to_string(N));
      // Both names are read for every N, even when the file is skipped. File 1 is required (an
      // empty name is an error); from file 2 on an empty name is passed over, so file 3 is still
      // sent when file 2 is blank.
      if (Type != "S" || (N >= 2 && Fil.empty())) continue;
      RawByteString Innhold, Innhold4Read;
      if (Fil.empty()) {
        Type = "E";
        Msg = "i_FileName is empty";
      } else if (!VanligFil(Fil)) {
        Type = "E";
        Msg = "File does not exist " + Fil;
      } else if (!LesFilRaw(Fil, Innhold)) {
        Type = "E";
        Msg = "Could not read " + Fil;
      }
      // The companion is read only when the main file passed, and it is not checked to be a
      // regular file first.
      if (Type == "S" && !Fil4Read.empty() && !LesFilRaw(Fil4Read, Innhold4Read)) {
        Type = "E";
        Msg = "Could not read " + Fil4Read;
      }
      if (Type != "S") continue;
      // RegisterDocument sets Msg and Type, so SAP's answer becomes both the loop's gate and the
      // reply.
      SAPDataModul->RegisterDocument(
          WorkCenterID, MachineID, DocType, DocPart, DocExt, Beskr, Material, OrderNo, OpNo, ProgramID,
          SerialNo, BatchNo, verkbro::ExtractFileName(Fil), Innhold,
          Fil4Read.empty() ? "" : verkbro::ExtractFileName(Fil4Read), Innhold4Read, Msg, Type);
      if (Type == "S") Vis("RegisterMasterDocument - Lastet opp fil: " + Fil);
    }
  } catch (const std::exception& E) {
    Type = "E";
    Msg = E.what();
  }
  S.SkrivString("o_ResponseMessage", Msg);
  S.SkrivString("o_ResponseType", Type);
  Alive("RegisterMasterDocument - " + Type + ": " + Msg);
}
