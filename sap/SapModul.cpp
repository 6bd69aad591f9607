/*
 * Reads the SAP settings once in Init into public fields. RequestDocument and RegisterDocument
 * fill empty IDs from those fields, so Init must run before either of them. They then hand off to
 * one of the virtual SAP operations, except that test mode saves the file locally instead. Now
 * turns the clock's wall time into local days since 30.12.1899, and ResetFilRec uses it to build a
 * fresh answer record.
 */
#include "sap/SapModul.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/host_path.h"
#include "platform/locale_format.h"
#include "service/Util.h"

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Moves January and February to the end of the previous year, so the leap day falls last in the
  // counted year; the bool converts to 1 or 0.
  y -= m <= 2;
  // Counts whole 400-year eras, rounding down for negative years as well.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: for 1 March, (153*0+2)/5+0 = 0; for 1 January,
  // (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, 584388+135080-719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool EndsWithSeparator(const std::string& s) {
  // Accepts either separator; an empty string counts as not ending in one.
  return !s.empty() && (s.back() == '\\' || s.back() == '/');
}

}  // namespace

TSAPDataModul::TSAPDataModul() : TSAPDataModul(verkbro::DefaultClock()) {}

TSAPDataModul::TSAPDataModul(verkbro::Clock& clock) : clock_(clock) {}

TSAPDataModul::~TSAPDataModul() = default;

void TSAPDataModul::Init() {
  WorkCenter = GetProfileSt("Program", "WorkCenter", "");
  MaskNo = GetProfileSt("Program", "UPE", "");
  // When [Program] UPE is set, the [Maskin1] value is skipped and MaskNo starts empty. The next
  // line can still override it from [Program].
  if (!MaskNo.empty()) {
    MaskNo.clear();
  } else {
    MaskNo = GetProfileSt("Maskin1", "MaskNo", "");
  }
  MaskNo = GetProfileSt("Program", "MaskNo", MaskNo);
  // Machine defaults to the MaskNo resolved just above, so this line must stay after it.
  Machine = GetProfileSt("Program", "Machine", MaskNo);
  Katalog = GetProfileSt("Maskin1", "Katalog", "");
  // Only the [Maskin1] value is cut to its folder; a [Torvex] or [Program] value replaces it as
  // written.
  Katalogsjekk(Katalog);
  Katalog = GetProfileSt("Torvex", "Katalog", Katalog);
  Katalog = GetProfileSt("Program", "Katalog", Katalog);
  Ext = GetProfileSt("Program", "Ext", ".Txt");
  DefDocType = GetProfileSt("Program", "DocType", "PRD");
  DefDocTypeSave = GetProfileSt("Program", "DocTypeSave", DefDocType);

  WsdlKatalog = ProfileStCase("Program", "WsdlKatalog", "IIS-PROD");
  // "IIS-PROD" splits at the dash into WsdlKatalog "IIS" and IISSystem "PROD". "PROD" or "-X"
  // (dash at position 0) do not split: IISSystem takes the whole text and WsdlKatalog becomes
  // "IIS". The prefix test is case-sensitive.
  const std::string::size_type dash = WsdlKatalog.find('-');
  const bool split = dash != std::string::npos && dash > 0 &&
                     (WsdlKatalog.rfind("IIS", 0) == 0 || WsdlKatalog.rfind("SERVICE", 0) == 0);
  if (split) {
    IISSystem = WsdlKatalog.substr(dash + 1);
    WsdlKatalog.erase(dash);
  } else {
    IISSystem = WsdlKatalog;
    WsdlKatalog = "IIS";
  }

  DNC = GetProfileSt("Program", "DNC", "DNC");
}

TDateTimeDays TSAPDataModul::Now() const {
  const auto wall = clock_.Now();
  const verkbro::CivilTime t = verkbro::ToLocalTime(wall);
  // Subtracting the day number of 1899-12-30 makes that date day 0, so 1899-12-31 12:00 gives 1 +
  // 0.5 = 1.5.
  const std::int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
      DaysFromCivil(1899, 12, 30);
  // The local time of day to the microsecond (CivilTime stops at milliseconds).
  const auto sinceSecond = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()) %
                           std::chrono::seconds(1);
  // The remainder is negative before the epoch; adding one second and taking the remainder again
  // keeps it in 0..999999.
  const double micro = static_cast<double>((sinceSecond.count() + 1'000'000) % 1'000'000);
  const double seconds = t.hour * 3600.0 + t.minute * 60.0 + t.second + micro / 1e6;
  return static_cast<double>(days) + seconds / 86400.0;
}

void TSAPDataModul::ResetFilRec(const std::string& DocPart, const std::string& DocExt,
                                const std::string& WorkCenter_, FilRetur& Rec) const {
  // Builds a new record and then moves it over Rec as a whole, so every field not set here falls
  // back to its default.
  FilRetur fresh;
  fresh.workcenterid = WorkCenter_.empty() ? WorkCenter : WorkCenter_;
  fresh.orderopnqty = "1";
  fresh.extension = DocExt;
  fresh.doc1_documentpart = DocPart;
  fresh.doc1_attachmenttype = DocExt;
  for (FilRec& f : fresh.Filer) f.FilVersjon = "00";
  fresh.Antall = 1;
  // One hour is 1/24 of a day, so the latest start lies one hour after now.
  fresh.SenesteStart = Now() + 1.0 / 24;
  fresh.Maskineringstid = 1.0 / 24;
  fresh.Fikstur = 0;
  fresh.PWRequired = false;
  // Only these two lists carry over from the old Rec.
  fresh.OperationList = std::move(Rec.OperationList);
  fresh.DocumentList = std::move(Rec.DocumentList);
  Rec = std::move(fresh);
}

void TSAPDataModul::RequestDocument(bool DocRequired, bool DiscDoc, const std::string& ID,
                                    std::string WorkCenterID, std::string MachineID,
                                    const std::string& Fiksture, const std::string& DocType,
                                    const std::string& DocPart, const std::string& DocExt,
                                    const std::string& Strekkode, const std::string& SekvensNr,
                                    const std::string& Operasjon, const std::string& Ordre,
                                    const std::string& Dokument, const std::string& Versjon,
                                    const std::string& ObjID, const std::string& Passord, FilRetur& Rec,
                                    std::string& ResponseMsg, std::string& ResponseType) {
  // The parameters are taken by value, so filling in defaults never changes the caller's strings.
  if (WorkCenterID.empty()) WorkCenterID = WorkCenter;
  // The comparison is exact: "pdf" in lower case still gets the Machine default.
  if (MachineID.empty() && DocExt != "PDF") MachineID = Machine;
  // The concatenation is empty only when all three parts are empty, so any one of them selects the
  // order-operation request.
  if (!(Strekkode + Operasjon + Ordre).empty()) {
    RequestOrderOperationIIS(DocRequired, DiscDoc, ID, WorkCenterID, MachineID, Fiksture, DocPart, DocExt,
                             Strekkode, SekvensNr, Operasjon, Ordre, Dokument, Versjon, Passord, Rec,
                             ResponseMsg, ResponseType);
  } else {
    RequestMasterDocumentIIS(DocType, DocPart, DocExt, Dokument, Versjon, ObjID, WorkCenterID, MachineID,
                             Passord, Rec, ResponseMsg, ResponseType);
  }
}

void TSAPDataModul::RegisterDocument(std::string WorkCenterID, std::string MachineID,
                                     const std::string& DocType, const std::string& DocPart,
                                     const std::string& DocExt, const std::string& DocDscr,
                                     const std::string& Material, const std::string& Ordre,
                                     const std::string& Operasjon, const std::string& ProgramID,
                                     const std::string& SerieNr, const std::string& BatchNr,
                                     const std::string& FilNavn, const RawByteString& FilInnhold,
                                     const std::string& FilNavn4Read, const RawByteString& FilInnhold4Read,
                                     std::string& ResponseMsg, std::string& ResponseType) {
  if (WorkCenterID.empty()) WorkCenterID = WorkCenter;
  if (MachineID.empty()) MachineID = Machine;
  if (TestModus) {
    const std::string Navn = Material + Operasjon + "." + DocExt;
    // A backslash is added only when Katalog lacks a separator: Katalog "C:\NC", Material "A1",
    // Operasjon "10", DocExt "NC" gives "C:\NC\A110.NC".
    const std::string Fil = Katalog + (EndsWithSeparator(Katalog) ? "" : "\\") + Navn;
    // Success only when this save succeeded: a file of that name left from an earlier save proves
    // nothing. Without a Katalog the path would name the file-system root: nothing is saved.
    if (!Katalog.empty() && verkbro::StaysInFolder(Navn) && LagreFilRaw(Fil, FilInnhold)) {
      ResponseType = "S";
      ResponseMsg = "SUCCESS, Saved " + Navn;
    } else {
      ResponseType = "E";
      ResponseMsg = "Filen \"" + Fil + "\" kunne ikke lagres!";
    }
    return;
  }
  // Outside test mode the registration goes to the variant's operation, which fills the pair.
  RegisterMasterDocumentIIS(WorkCenterID, MachineID, DocType, DocPart, DocExt, DocDscr, Material, Ordre,
                            Operasjon, ProgramID, SerieNr, BatchNr, FilNavn, FilInnhold, FilNavn4Read,
                            FilInnhold4Read, ResponseMsg, ResponseType);
}

void Katalogsjekk(std::string& Katalog) {
  const std::string::size_type last = Katalog.find_last_of("\\/");
  // "C:\NC\prog.txt" becomes "C:\NC\"; "C:\NC\" and "prog" stay unchanged.
  if (last == std::string::npos || last + 1 == Katalog.size()) return;
  Katalog.erase(last + 1);
}
