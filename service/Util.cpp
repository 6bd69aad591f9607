/*
 * Holds the stored command line and the program-wide globals, decides the active INI file, and
 * offers the profile readers and small text helpers. InitUtil resets the globals, stores the
 * arguments and runs GetIniFile. GetIniFile layers registry values, defaults, the first parameter
 * and the "name" switch, then starts the mirror before any setting is read. Every profile read
 * goes GetProfileSt → GetProfileStCase → GetProfileStINI on VudeINI, asking the mirror first and
 * the file second. So no setting can be read meaningfully before GetIniFile has set VudeINI.
 * Visualiser encodes characters as bracketed tokens, and FinnTegn and KonverterVisuellString
 * decode them.
 */
#include "service/Util.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "service/IniDB.h"
#include "service/SettingsNotices.h"

using namespace verkbro;

std::string VudeINI;
std::string ToolsINI;
std::string ExeKatalog;
std::string DataKatalog;
bool TestModus = false;
std::string SysExt;
int ForInstNr = 0;
std::string Firma;

namespace {

std::vector<std::string> command_line;

const char* const kRegistryKey = "Software\\Vude";

// Names of the control characters 0..31 in visual strings.
constexpr const char* kControlNames[32] = {"NUL", "SOH", "STX", "ETX",  "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "TAB", "LF",  "VT",   "FF",  "CR",  "SO",  "SI",
                                           "DLE", "XON", "DC2", "XOFF", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC",  "FS",  "GS",  "RS",  "US"};

}  // namespace

// --- Command line -------------------------------------------------------------------------------

void SetCommandLine(const std::vector<std::string>& args) {
  command_line = args;
}

int ParamCount() {
  // An empty command line counts as zero parameters, not -1.
  return command_line.empty() ? 0 : static_cast<int>(command_line.size()) - 1;
}

std::string ParamStr(int index) {
  if (index < 0 || index >= static_cast<int>(command_line.size())) return std::string();
  return command_line[static_cast<std::size_t>(index)];
}

bool FindCmdLineSwitch(std::string_view Switch, std::string& Value) {
  Value.clear();
  const std::string wanted = UpperCase(Switch);
  // Starts at 1 so the program path in position 0 is never taken as a switch. Only one leading "-"
  // or "/" is removed, and the rest must equal the switch as a whole, so "/NAME M0042" matches
  // "name" with Value "M0042".
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string param = ParamStr(i);
    if (param.empty() || (param[0] != '-' && param[0] != '/')) continue;
    if (UpperCase(std::string_view(param).substr(1)) == wanted) {
      Value = ParamStr(i + 1);
      return true;
    }
  }
  return false;
}

// --- Program start ------------------------------------------------------------------------------

void GetRegKeyValues() {
  VudeINI.clear();
  ExeKatalog.clear();
  DataKatalog.clear();
  RegistryKey reg;
  // The local machine is tried before the current user, and in each hive read-write before
  // read-only. The first open that succeeds wins. When none opens, all three globals stay empty.
  bool open = reg.Open(RegistryHive::LocalMachine, kRegistryKey, RegistryKey::Access::ReadWrite, false) ||
              reg.Open(RegistryHive::LocalMachine, kRegistryKey, RegistryKey::Access::ReadOnly, false);
  if (!open) {
    open = reg.Open(RegistryHive::CurrentUser, kRegistryKey, RegistryKey::Access::ReadWrite, true) ||
           reg.Open(RegistryHive::CurrentUser, kRegistryKey, RegistryKey::Access::ReadOnly, false);
  }
  if (!open) return;
  const std::string program = ExtractFileName(ProgramFile());
  const int dot = ExtPos(program);
  // ExtPos is 1-based, so dot - 1 is the dot's index: "Verkbro.exe" gives dot 8 and the value name
  // "Verkbro". A program file without an extension uses its whole name.
  const std::string name = dot > 0 ? program.substr(0, static_cast<std::size_t>(dot - 1)) : program;
  VudeINI = reg.ReadString(name);
  if (VudeINI.empty()) VudeINI = reg.ReadString("INI-Fil");
  ExeKatalog = reg.ReadString("ExeKatalog");
  DataKatalog = reg.ReadString("DataKatalog");
  reg.Close();
}

void GetIniFile() {
  const std::string folder = ProgramFolder();
  GetRegKeyValues();
  if (VudeINI.empty()) VudeINI = "C:\\Vude\\Vude.ini";
  // Each later step below overrides the earlier ones: registry or default, relative name, the
  // program folder's Vude.ini when the configured file is missing, an existing ".ini" first
  // parameter, and finally the "name" switch.
  if (!HasPathDelimiter(VudeINI)) VudeINI = folder + VudeINI;
  if (!FileExists(VudeINI) && FileExists(folder + "Vude.ini")) VudeINI = folder + "Vude.ini";
  if (ParamCount() >= 1) {
    const std::string first = ParamStr(1);
    // The extension check compares only the last four characters, in ASCII lower case, so "X.INI"
    // qualifies when the file exists.
    if (first.size() >= 4 && AsciiLowerCase(first.substr(first.size() - 4)) == ".ini" && FileExists(first)) {
      VudeINI = first;
    }
  }
  std::string name;
  if (FindCmdLineSwitch("name", name)) {
    const std::string file = JoinPath(folder, "INI\\" + name + ".ini");
    if (FileExists(file)) {
      VudeINI = file;
    } else if (DirectoryExists(file)) {
      // A folder with the settings file's name is reported, and VudeINI keeps its earlier choice.
      ReportFolderInPlaceOfSettingsFile(file);
    }
  }

  // The mirror must be started before the GetProfileSt reads below, so that they already go
  // through it.
  InitIniDB(VudeINI);
  // The mirror, when on, has written the file; a folder or other non-file in its place exists and
  // is named as unreadable when read.
  if (!FileExists(VudeINI) && !DirectoryExists(VudeINI)) NoteActiveIniFileMissing(VudeINI);

  ToolsINI = FileExists(folder + "Tools.ini") ? folder + "Tools.ini" : VudeINI;

  if (ExeKatalog.empty()) ExeKatalog = folder;
  // The registry value, or the program folder, is only the default of the "ExeKatalog" setting. It
  // is read through GetProfileSt and so ends up upper-cased.
  ExeKatalog = GetProfileSt("Program", "ExeKatalog", ExeKatalog);
  ExeKatalog = IncludeTrailingPathDelimiter(ExeKatalog);
  // DataKatalog is not read from the INI file: it is the registry value, or else ExeKatalog.
  if (DataKatalog.empty()) DataKatalog = ExeKatalog;
  DataKatalog = IncludeTrailingPathDelimiter(DataKatalog);
}

void InitUtil(const std::vector<std::string>& args) {
  // Resets first, so a repeated call starts from empty globals.
  DoneUtil();
  StartSettingsNotices();
  SetCommandLine(args);
  GetIniFile();
  TestModus = GetProfileBoolean("Program", "TestModus", false);
  SysExt = GetProfileSt("Program", "SysExt", ".SPR");
  ForInstNr = GetProfileInteger("Program", "ForInst", 0);
  Firma = GetProfileSt("Program", "Firma", "VINDRUP");

  // One customer designation is rewritten to the customer's name: the company setting of six
  // characters followed by "HAVLUND" (the word's first occurrence must begin at the 7th character).
  const std::size_t pos = Firma.find("HAVLUND");
  // find gives a byte offset, so the prefix is measured in UTF-16 units. A six-character prefix
  // with non-ASCII letters still qualifies.
  if (pos != std::string::npos && Utf16Length(std::string_view(Firma).substr(0, pos)) == 6) {
    try {
      SetProfileSt("Program", "Firma", "Fellvik");
    } catch (const std::exception& e) {
      // Only the mirror can fail here (its local file cannot be rewritten); start goes on.
      WriteEventLog(std::string("Firma: ") + e.what());
    }
    // Firma takes the upper-cased form even when the write failed, matching what GetProfileSt
    // would return.
    Firma = Upper("Fellvik");
  }
}

void InitUtil(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null argv entry becomes "" so that positions keep their numbers.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  InitUtil(args);
}

void DoneUtil() {
  VudeINI.clear();
  ToolsINI.clear();
  ExeKatalog.clear();
  DataKatalog.clear();
  TestModus = false;
  SysExt.clear();
  ForInstNr = 0;
  Firma.clear();
}

// --- Profile helpers ----------------------------------------------------------------------------

void GetProfileStINI(const std::string& INI, const std::string& St1, const std::string& St2,
                     const std::string& Def, std::string& St) {
  // St holds Def before any check, so every early return yields the default.
  St = Def;
  if (INI.empty()) {
    VisFeil("Advarsel", "Programfeil - ingen aktiv ini-fil:\r[" + St1 + "], " + St2 + " = " + Def);
    return;
  }
  if (St1.empty() || St2.empty()) return;
  std::string mirrored;
  // A true result means the mirror covers the file and answered. Otherwise the file itself is read
  // through its host path.
  if (GetProfileStIni(INI, St1, St2, Def, mirrored)) {
    St = mirrored;
    return;
  }
  const std::optional<std::string> value = IniReadString(HostPath(INI), St1, St2);
  // A missing key gives Def, and either way the text is cut to kIniMaxValueLength UTF-16 units.
  St = CutToUtf16Units(value ? *value : Def, kIniMaxValueLength);  // the profile reader's buffer
}

std::string GetProfileStINI(const std::string& INI, const std::string& St1, const std::string& St2,
                            const std::string& Def) {
  std::string St;
  GetProfileStINI(INI, St1, St2, Def, St);
  return St;
}

bool SetProfileStINI(const std::string& INI, const std::string& St1, const std::string& St2,
                     const std::string& St) {
  // An empty file, section or key name writes nothing.
  if (INI.empty() || St1.empty() || St2.empty()) return false;
  if (SetProfileStIni(INI, St1, St2, St)) return true;
  const std::string file = HostPath(INI);
  // An empty host path counts as a failed write.
  return !file.empty() && IniWriteString(file, St1, St2, St);
}

void GetProfileStCase(const std::string& St1, const std::string& St2, const std::string& Def, bool Visuell,
                      std::string& St) {
  GetProfileStINI(VudeINI, St1, St2, Def, St);
  // Decoding happens on the case-kept text, so GetProfileSt upper-cases the decoded characters as
  // well.
  if (Visuell) KonverterVisuellString(St);
}

std::string ProfileStCase(const std::string& St1, const std::string& St2, const std::string& Def) {
  std::string St;
  GetProfileStCase(St1, St2, Def, false, St);
  return St;
}

void GetProfileSt(const std::string& St1, const std::string& St2, const std::string& Def, bool Visuell,
                  std::string& St) {
  GetProfileStCase(St1, St2, Def, Visuell, St);
  St = Upper(St);
}

std::string GetProfileSt(const std::string& St1, const std::string& St2, const std::string& Def,
                         bool Visuell) {
  std::string St;
  GetProfileSt(St1, St2, Def, Visuell, St);
  return St;
}

void GetProfileBoolean(const std::string& St1, const std::string& St2, bool B, bool& Bool) {
  const std::string text = GetProfileSt(St1, St2, B ? "True" : "False");
  // The text and the default are both upper-cased, so "true" and "True" match, and any other
  // value, such as "yes", reads false.
  Bool = text == "TRUE" || text == "1";
}

bool GetProfileBoolean(const std::string& St1, const std::string& St2, bool B) {
  bool Bool = false;
  GetProfileBoolean(St1, St2, B, Bool);
  return Bool;
}

void GetProfileInteger(const std::string& St1, const std::string& St2, int I, int& Int) {
  const std::string text = GetProfileSt(St1, St2, StrInt(I));
  // The default is passed as text, so a missing key parses back to I. Text that does not convert,
  // such as "12 " with a blank, also gives I.
  if (!ParseInt32(text, Int)) Int = I;
}

int GetProfileInteger(const std::string& St1, const std::string& St2, int I) {
  int Int = I;
  GetProfileInteger(St1, St2, I, Int);
  return Int;
}

bool SetProfileSt(const std::string& St1, const std::string& St2, const std::string& St) {
  return SetProfileStINI(VudeINI, St1, St2, St);
}

std::string Upper(std::string_view St) {
  return UpperCase(St);
}

// Example: "dir\name.txt" gives 9 and "C:\a.b\file" gives 0, because the separator is met before
// the dot.
int ExtPos(std::string_view FilNavn) {
  for (std::size_t i = FilNavn.size(); i > 0; --i) {
    const char c = FilNavn[i - 1];
    if (c == '.') return static_cast<int>(i);
    if (IsPathDelimiter(c)) return 0;
  }
  return 0;
}

// --- Text helpers -------------------------------------------------------------------------------

std::string WithoutExtension(const std::string& FilNavn) {
  const int pos = ExtPos(FilNavn);
  return pos > 0 ? FilNavn.substr(0, static_cast<std::size_t>(pos - 1)) : FilNavn;
}

namespace {

// Strips matching bytes from the front, then from the back; text made only of such bytes becomes
// "".
template <class Trimmed>
std::string TrimWhile(std::string_view Text, Trimmed trimmed) {
  while (!Text.empty() && trimmed(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && trimmed(Text.back())) Text.remove_suffix(1);
  return std::string(Text);
}

}  // namespace

std::string TrimBlanksAndControls(std::string_view Text) {
  return TrimWhile(Text, [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

std::string TrimBlanksAndTabs(std::string_view Text) {
  return TrimWhile(Text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string TrimBlanks(std::string_view Text) {
  return TrimWhile(Text, [](char c) { return c == ' '; });
}

bool ParseInt32(std::string_view Text, int& Value) {
  return ParseWholeNumber(Text, Value);
}

std::string StrInt(int Nr) {
  return std::to_string(Nr);
}

std::string StrTallN(int Nr, int N) {
  // An N of zero or below gives no padding.
  if (N > 255) N = 255;
  std::string text = std::to_string(Nr);
  const std::size_t width = N > 0 ? static_cast<std::size_t>(N) : 0;
  if (text.size() < width) {
    // For a negative number the zeros go after the sign: StrTallN(-5, 4) inserts two zeros at
    // index 1, giving "-005".
    text.insert(Nr < 0 ? 1 : 0, width - text.size(), '0');
  }
  return text;
}

std::string Neste(char Ch, std::string& St) {
  const std::size_t pos = St.find(Ch);
  std::string field;
  if (pos == std::string::npos) {
    // Moving leaves St unspecified, so the clear is what guarantees St is "". A call on "a;b"
    // returns "a" and leaves "b"; the next returns "b" and leaves "".
    field = std::move(St);
    St.clear();
  } else {
    field = St.substr(0, pos);
    St.erase(0, pos + 1);
  }
  return field;
}

void VisFeilH(const void* Handle, const std::string& S1, const std::string& S2) {
  (void)Handle;
  // Any failure of the log write is swallowed here.
  try {
    WriteEventLog(S1 + ": " + S2);
  } catch (...) {
    // A message never raises to its caller.
  }
}

void VisFeil(const std::string& S1, const std::string& S2) {
  VisFeilH(nullptr, S1, S2);
}

std::string LastError() {
  return LastError(errno);
}

std::string LastError(int code) {
  // A code with no description gives "".
  const char* text = strerrordesc_np(code);
  if (text == nullptr) return std::string();
  std::string out = text;
  while (!out.empty()) {
    const unsigned char c = static_cast<unsigned char>(out.back());
    // Strips trailing bytes up to blank, full stops and DEL, one at a time from the end.
    if (c <= ' ' || c == '.' || c == 127) {
      out.pop_back();
    } else {
      break;
    }
  }
  return out;
}

// --- Visual strings -----------------------------------------------------------------------------

void Visualiser(unsigned char C, std::string& St) {
  // Codes 0..31 use the table: 13 gives "[CR]".
  if (C < 32) {
    St = std::string("[") + kControlNames[C] + "]";
  } else if (C >= 127 || C == '!' || C == '#' || C == '@' || C == '[' || C == ']') {
    St = "[" + std::to_string(C) + "]";
  } else {
    St = std::string(1, static_cast<char>(C));
  }
}

void FinnTegn(const std::string& St, char32_t& C, bool& OK) {
  OK = false;
  const std::u32string chars = DecodeUtf8(St);
  // Drops the first and last character without checking them and parses the rest as a number in
  // 0..255: "[13]" gives 13.
  if (chars.size() >= 3) {
    int code = -1;
    if (ParseInt32(EncodeUtf8(chars.substr(1, chars.size() - 2)), code) && code >= 0 && code <= 255) {
      C = static_cast<char32_t>(code);
      OK = true;
      return;
    }
  }
  // Names are matched only against codes 0..31 by re-encoding each one, so "[XON]" gives 17.
  for (unsigned char code = 0; code < 32; ++code) {
    std::string form;
    Visualiser(code, form);
    if (form == St) {
      C = code;
      OK = true;
      return;
    }
  }
}

void KonverterVisuellString(std::string& St) {
  const std::u32string chars = DecodeUtf8(St);
  // Fewer than three characters, or no "[", leaves St unchanged and unreported.
  if (chars.size() < 3 || St.find('[') == std::string::npos) return;
  std::string decoded;
  bool error = false;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] != U'[') {
      AppendUtf8(decoded, chars[i]);
      ++i;
      continue;
    }
    // A token spans at most six characters including both brackets, as "[XOFF]" does. A "]"
    // farther away counts as missing.
    const std::u32string piece = chars.substr(i, 6);
    const std::size_t close = piece.find(U']');
    if (close == std::u32string::npos) {
      error = true;  // the "[" is dropped; the characters after it stay
      ++i;
      continue;
    }
    char32_t c = 0;
    bool ok = false;
    // Upper-cased so that "[cr]" decodes like "[CR]".
    FinnTegn(Upper(EncodeUtf8(piece.substr(0, close + 1))), c, ok);
    if (ok) {
      AppendUtf8(decoded, c);
    } else {
      // An unknown token is dropped whole, because i still moves past its "]".
      error = true;
    }
    i += close + 1;
  }
  // Reports St before it is overwritten, so the log shows the undecoded text.
  if (error) VisFeil("Feil med visuell string", St);
  St = std::move(decoded);
}
