// The recipe document of the process cell and the conversions between process values and text.

#include <pugixml.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "machines/Oppskrift.h"
#include "machines/VerkbroAlf.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/locale_format.h"
#include "platform/stop_request.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>";

// The import looks for a stop request once per this many values.
constexpr std::size_t kStoppIntervall = 100;

// "yyyy-mm-dd hh:nn:ss" in local time.
std::string IsoTime(std::chrono::system_clock::time_point tp) {
  const verkbro::CivilTime t = verkbro::ToLocalTime(tp);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

// A single-precision value with the fewest significant digits that read back as the same single,
// in the general format of double values ("," and "E" exponents).
std::string SingleToText(double value) {
  const float f = static_cast<float>(value);
  if (!std::isfinite(f)) return verkbro::FloatToText(f);
  for (int digits = 1; digits <= 9; ++digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) return verkbro::FloatToText(std::strtod(buf, nullptr));
  }
  return verkbro::FloatToText(f);
}

// A decimal number as the export writes it: optional sign, digits with "," as decimal separator,
// optional exponent; the whole text, finite. Anything else fails with the runtime's message.
double TextToFloat(const std::string& St) {
  std::string c;
  bool digits = false, sep = false, exp = false;
  for (std::size_t i = 0; i < St.size(); ++i) {
    const char ch = St[i];
    if (ch >= '0' && ch <= '9') {
      digits = true;
      c += ch;
    } else if ((ch == '+' || ch == '-') && (i == 0 || St[i - 1] == 'E' || St[i - 1] == 'e')) {
      c += ch;
    } else if (ch == ',' && !sep && !exp) {
      sep = true;
      c += '.';
    } else if ((ch == 'E' || ch == 'e') && digits && !exp) {
      exp = true;
      digits = false;
      c += 'e';
    } else {
      digits = false;
      break;
    }
  }
  errno = 0;
  char* end = nullptr;
  const double value = digits ? std::strtod(c.c_str(), &end) : 0;
  if (!digits || end != c.c_str() + c.size() || !std::isfinite(value)) {
    throw std::runtime_error("'" + St + "' is not a valid floating point value");
  }
  return value;
}

// A whole number in decimal (the whole text, optional sign), read in the range of the node's type
// Type: the full range of Int64, UInt32 and UInt64, the Int32 range for the smaller types (whose
// own range the conversion to the type checks). None when the text is no such number.
std::optional<TVariant> WholeNumber(const std::string& St, TVarType Type) {
  if (Type != varInt64 && Type != varLongWord && Type != varUInt64) {
    std::int32_t v = 0;
    if (!ParseInt32(St, v)) return std::nullopt;
    return TVariant(std::int64_t{v});
  }
  std::int64_t value = 0;
  if (ParseWholeNumber(St, value)) return TVariant(value);
  // Above the Int64 range only an unsigned number fits.
  std::uint64_t unsignedValue = 0;
  if (ParseWholeNumber(St, unsignedValue)) return TVariant(unsignedValue);
  return std::nullopt;
}

// A date-time as the export writes it ("yyyy-mm-dd hh:nn:ss") or in the system format.
TVariant::TDateTime TextToDateTime(const std::string& St) {
  verkbro::CivilTime t;
  char tail = 0;
  if (std::sscanf(St.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                  &t.second, &tail) == 6 &&
      t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 && t.minute < 60 &&
      t.second < 60) {
    return verkbro::FromLocalTime(t);
  }
  return VarAsType(TVariant(St), varDate).AsDate();
}

// True when name is an XML name (letters, "_" or ":" first; then also digits, ".", "-"; any
// non-ASCII character counts as a letter).
bool IsXmlName(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    const bool other = (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

std::string WholeText(std::int64_t v) {
  return std::to_string(v);
}

}  // namespace

std::string TVerkbroAlfModule::OpcUaToString(int VariabelNr, const std::string& Variabel) {
  TVariant V = MaskinDataModul->LesVariant(VariabelNr);
  const TVarType Code = V.VarType();
  try {
    const int T = GetProfileInteger("Type", Variabel, Code);
    if (Code == varByte && T == varBoolean) V = TVariant(V.AsInt() == 1);
    switch (V.VarType()) {
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
        return WholeText(V.AsInt());
      case varUInt64:
        return std::to_string(V.AsUInt());
      case varSingle:
        return SingleToText(V.AsFloat());
      case varDouble:
        return verkbro::FloatToText(V.AsFloat());
      case varDate:
        return IsoTime(V.AsDate());
      case varOleStr:
      case varString:
      case varUString:
        return V.Text();
      case varBoolean:
        return V.AsBoolean() ? "True" : "False";
      default:
        return "";
    }
  } catch (const std::exception& E) {
    Vis("Prosessvariabel exception: " + Variabel + ", type " + std::to_string(Code) + ", avlest verdi " +
        V.AsString() + ": " + E.what());
    return "";
  }
}

bool TVerkbroAlfModule::StringToOpcUa(const std::string& Variabel, const std::string& Verdi) {
  int I = -1;
  for (std::size_t k = 0; k < Prosess.size(); ++k) {
    if (verkbro::SameTextIgnoreCase(Prosess[k], Variabel)) {
      I = static_cast<int>(k);
      break;
    }
  }
  if (I < 0) {
    Vis("Prosessvariabel finnes ikke: " + Variabel);
    return false;
  }
  const int NodeNo = I + SubscribeVars;
  const int Antall = MaskinDataModul->VariantAntall();
  if (NodeNo >= Antall) {
    Vis("Prosessvariabel out of range: " + Variabel + " (" + std::to_string(NodeNo) + "," +
        std::to_string(Antall) + ")");
    return false;
  }
  const TVariant V = MaskinDataModul->VariantTabell(NodeNo);
  const TVarType Code = V.VarType();
  // The log line of a value that cannot be written, up to the reason.
  const std::string Feil = "Prosessvariabel exception: " + Variabel + ", type " + std::to_string(Code) +
                           ", gammel verdi " + V.AsString() + ", ny verdi " + Verdi + ": ";
  // With AutoUpdate off the write is only queued; its refusal is known at the send.
  const std::size_t Koeplass = MaskinDataModul->WriteQueue().size();
  const auto Skrevet = [&] {
    if (!MaskinDataModul->AutoUpdate && MaskinDataModul->WriteQueue().size() > Koeplass)
      KoedeVerdier.push_back(KoetVerdi{Koeplass, Feil});
    return true;
  };
  try {
    const std::optional<TVariant> Whole = WholeNumber(Verdi, Code);
    TVarType Type = Code;
    if (Type == varByte && (!Whole || Whole->AsInt() == -1)) Type = varBoolean;
    switch (Type) {
      case varNull:
      case varOleStr:
      case 72:
      case varString:
      case varUString:
        MaskinDataModul->SkrivString(NodeNo, Verdi);
        return Skrevet();
      case varSingle:
        // Singles keep their decimals, as the export writes them.
        MaskinDataModul->SkrivVariant(NodeNo, VarAsType(TVariant(TextToFloat(Verdi)), varSingle), varSingle);
        return Skrevet();
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
      case varUInt64:
        if (!Whole) throw std::runtime_error("'" + Verdi + "' is not a valid integer value");
        MaskinDataModul->SkrivVariant(NodeNo, VarAsType(*Whole, Type), Type);
        return Skrevet();
      case varDouble:
      case 6:
        MaskinDataModul->SkrivReal(NodeNo, TextToFloat(Verdi));
        return Skrevet();
      case varDate:
        MaskinDataModul->SkrivDateTime(NodeNo, TextToDateTime(Verdi));
        return Skrevet();
      case varBoolean:
        MaskinDataModul->SkrivBoolean(NodeNo, Verdi.rfind('T', 0) == 0 || Verdi == "1");
        return Skrevet();
      default:
        Vis("Ugyldig variabel: " + Variabel + ", type " + std::to_string(Code));
        return false;
    }
  } catch (const std::exception& E) {
    Vis(Feil + E.what());
    return false;
  }
}

void TVerkbroAlfModule::XMLAddRootAttribute(const std::string& Navn, const std::string& Verdi) {
  pugi::xml_node root = XML->document_element();
  pugi::xml_attribute a = root.attribute(Navn.c_str());
  if (!a) a = root.append_attribute(Navn.c_str());
  a.set_value(Verdi.c_str());
}

std::string TVerkbroAlfModule::ProsessdataTilXML(std::string* Feil) {
  if (Feil != nullptr) Feil->clear();
  std::string Result;
  if (Prosess.empty()) return Result;
  pugi::xml_node root = XML->document_element();
  try {
    if (OpcUaBulk) {
      MaskinDataModul->LesVariabler();
      MaskinDataModul->BrukInnlesteVariabler = true;
    }
    XMLAddRootAttribute("Process", "Prosess");
    XMLAddRootAttribute("Created", IsoTime(verkbro::DefaultClock().Now()));
    for (std::size_t i = 0; i < Prosess.size(); ++i) {
      const std::string& Navn = Prosess[i];
      if (!IsXmlName(Navn)) throw std::runtime_error("'" + Navn + "' is not a valid element name");
      const std::string Verdi = OpcUaToString(static_cast<int>(i) + SubscribeVars, Navn);
      pugi::xml_node child = root.append_child(Navn.c_str());
      if (!Verdi.empty()) child.append_child(pugi::node_pcdata).set_value(Verdi.c_str());
    }
    std::ostringstream out;
    XML->save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    Result = kDeclaration + out.str();
  } catch (const std::exception& E) {
    Vis("ProsessdataTilXML exception: " + std::string(E.what()) + ", " + MaskinDataModul->DebugInfo());
    if (Feil != nullptr) *Feil = E.what();
    Result.clear();
  }
  MaskinDataModul->BrukInnlesteVariabler = false;
  while (root.first_child()) root.remove_child(root.first_child());
  return Result;
}

bool TVerkbroAlfModule::XMLTilProsessdata(const std::string& SXML) {
  const std::string Tekst = SXML.rfind("<?xml", 0) == 0 ? SXML : kDeclaration + SXML;
  if (Tekst.find('\0') != std::string::npos) {
    LagreFil(TempKatalog + "SisteXmlMedFeil.xml", Tekst);
    return false;
  }
  const std::vector<OppskriftVerdi> Verdier = LesOppskrift(Tekst);

  std::string Logg = "Lagret " +
                     verkbro::FormatDateTime(verkbro::ToLocalTime(verkbro::DefaultClock().Now())) +
                     ", Variabel=Satt XML-verdi=Avlest prosessverdi";
  bool OK = false;
  bool Skrevet = false;
  std::size_t Antall = 0;
  for (const OppskriftVerdi& Verdi : Verdier) {
    const std::string St = Verdi.Tekst.value_or("");
    try {
      // A stop or shutdown ends a long import as a failed value does; a look every so many values
      // keeps the stop within moments at a negligible cost.
      if (++Antall % kStoppIntervall == 0 && verkbro::StopRequested())
        throw std::runtime_error("the service is stopping");
      if (!Verdi.Tekst) throw std::runtime_error(Verdi.Feil);
      if (StringToOpcUa(Verdi.Navn, St)) Skrevet = true;
      Logg += "\r\n" + Verdi.Navn + "=" + St;
      OK = true;
    } catch (const std::exception& E) {
      OK = false;
      Vis("Konvertering feilet - " + St + ": " + Verdi.Navn + " " + MaskinDataModul->DebugInfo() + ", " +
          E.what());
      break;
    }
  }
  // A recipe that set no value at all is no transfer.
  if (!Skrevet) OK = false;
  if (LagreFil(TempKatalog + "SisteVerdier.txt", Logg + "\r\n"))
    LagreFil(TempKatalog + "SisteXml.xml", Tekst);
  return OK;
}
