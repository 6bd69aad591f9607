// Settings access and small text helpers shared by every module.
//
// At program start `InitUtil` decides which INI file is active (`VudeINI`), starts the database
// mirror for it and reads the program-wide settings of section "Program". From then on every module
// reads its settings through the profile helpers below: a read asks the mirror first (when it is on
// and covers the file) and otherwise reads the file itself; a missing file, section or key yields
// the caller's default. `GetProfileSt` upper-cases what it returns (default included), so paths,
// codes and names read through it arrive in upper case; `GetProfileStCase` and `ProfileStCase`
// keep the case.
//
// Paths are the program's Windows-style text; each file access maps them with HostPath. The program
// folder is a Linux path ending in "/", so names built from it ("INI/M0042.ini") use "/".
//
// Message boxes of the original program are event-log lines here (`VisFeil`).
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: `InitUtil` runs on the main thread before any other thread exists; it may run again
// in tests. The globals are read-only afterwards. The helpers keep no state and may be called from
// any thread (the system calls them from the service thread).
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

// --- Globals, set by InitUtil ---------------------------------------------------------------------

extern std::string VudeINI;      // full path of the active INI file; never empty after start
extern std::string ToolsINI;     // program folder + "Tools.ini" when it exists, else VudeINI
extern std::string ExeKatalog;   // program folder as configured, upper case, trailing separator
extern std::string DataKatalog;  // data folder as configured, trailing separator
extern bool TestModus;           // "TestModus" of section "Program", default False
extern std::string SysExt;       // "SysExt" of section "Program", default ".SPR", upper case
extern int ForInstNr;            // "ForInst" of section "Program", default 0
extern std::string Firma;        // "Firma" of section "Program", default "VINDRUP", upper case

// --- Program start ----------------------------------------------------------------------------

// Stores the command line (argv[0] is the program, argv[1..] the parameters) and runs the unit's
// start: GetIniFile, then TestModus, SysExt, ForInstNr, Firma and the company rewrite. Idempotent:
// every global is reset first, so tests may call it again with other arguments or settings.
void InitUtil(int argc, const char* const* argv);
void InitUtil(const std::vector<std::string>& args);  // args[0] is the program
// Clears the globals (end of program).
void DoneUtil();

// The stored command line: ParamCount() parameters after the program, ParamStr(0) the program.
// ParamStr of a position that does not exist gives "".
int ParamCount();
std::string ParamStr(int index);
// Replaces the stored command line only (InitUtil does this and more).
void SetCommandLine(const std::vector<std::string>& args);

// Decides VudeINI, starts the mirror, sets ToolsINI, ExeKatalog and DataKatalog.
void GetIniFile();
// Reads "Software\Vude" (local machine, else current user) into VudeINI, ExeKatalog, DataKatalog.
void GetRegKeyValues();

// Finds "-Switch" or "/Switch" (any case) among the parameters; Value := the parameter after it
// ("" when the switch is last). The first match counts. "//name" and "/names" do not match "name".
bool FindCmdLineSwitch(std::string_view Switch, std::string& Value);

// --- Profile helpers --------------------------------------------------------------------------

// One value of any INI file, case kept. St := Def when the file, section or key is missing. An
// empty INI writes the warning "Advarsel" / "Programfeil - ingen aktiv ini-fil:" to the event log
// and gives Def; an empty St1 or St2 gives Def. At most 4095 characters.
void GetProfileStINI(const std::string& INI, const std::string& St1, const std::string& St2,
                     const std::string& Def, std::string& St);
std::string GetProfileStINI(const std::string& INI, const std::string& St1, const std::string& St2,
                            const std::string& Def);
// Writes one value into any INI file (through the mirror when it covers INI). Returns false when
// the value could not be written. A failure of the mirror to rewrite its local file propagates
// as the exception the mirror raises.
bool SetProfileStINI(const std::string& INI, const std::string& St1, const std::string& St2,
                     const std::string& St);

// One value of the active INI file, case kept; Visuell decodes a visual string
// (KonverterVisuellString).
void GetProfileStCase(const std::string& St1, const std::string& St2, const std::string& Def, bool Visuell,
                      std::string& St);
std::string ProfileStCase(const std::string& St1, const std::string& St2, const std::string& Def);
// One value of the active INI file, upper-cased (the default too).
void GetProfileSt(const std::string& St1, const std::string& St2, const std::string& Def, bool Visuell,
                  std::string& St);
std::string GetProfileSt(const std::string& St1, const std::string& St2, const std::string& Def,
                         bool Visuell = false);
// True exactly when the text is "TRUE" or "1" (any case); default B. A key present with an empty
// value reads False.
void GetProfileBoolean(const std::string& St1, const std::string& St2, bool B, bool& Bool);
bool GetProfileBoolean(const std::string& St1, const std::string& St2, bool B);
// The text converted as a whole to a 32-bit integer (optional sign, decimal digits); default I
// when it does not convert.
void GetProfileInteger(const std::string& St1, const std::string& St2, int I, int& Int);
int GetProfileInteger(const std::string& St1, const std::string& St2, int I);
// Writes one value into the active INI file.
bool SetProfileSt(const std::string& St1, const std::string& St2, const std::string& St);

// Upper-case by Unicode rules ("æøå" -> "ÆØÅ").
std::string Upper(std::string_view St);
// 1-based position of the extension dot: scanning from the end, the first "." or separator met;
// 0 when that is a separator or neither occurs. The position counts bytes of the UTF-8 text, so
// FilNavn.substr(0, pos - 1) is the name without its extension. Not limited to 255 characters.
int ExtPos(std::string_view FilNavn);

// --- Text helpers -----------------------------------------------------------------------------

// The name up to its extension dot (see ExtPos); the whole name when it has no extension.
std::string WithoutExtension(const std::string& FilNavn);

// Text with blanks and control characters (every byte up to and including " ") removed from both
// ends.
std::string TrimBlanksAndControls(std::string_view Text);
// Text with blanks and tabs removed from both ends.
std::string TrimBlanksAndTabs(std::string_view Text);
// Text with blanks removed from both ends.
std::string TrimBlanks(std::string_view Text);

// Reads the whole text as a whole number of type T: an optional "+" or "-" ("-" only where T is
// signed) followed by decimal digits only, inside T's range. No blanks, no hex, no decimal point.
// Value is set only on success.
template <class T>
bool ParseWholeNumber(std::string_view Text, T& Value) {
  const bool plus = !Text.empty() && Text.front() == '+';
  if (plus) Text.remove_prefix(1);
  // One sign at most: "+-5" and "++5" are not numbers.
  if (Text.empty() || Text.front() == '+' || (plus && Text.front() == '-')) return false;
  const char* first = Text.data();
  const char* last = Text.data() + Text.size();
  T parsed{};
  const auto [end, error] = std::from_chars(first, last, parsed, 10);
  if (error != std::errc() || end != last) return false;
  Value = parsed;
  return true;
}
// ParseWholeNumber in the Int32 range.
bool ParseInt32(std::string_view Text, int& Value);

std::string StrInt(int Nr);
// Decimal text of Nr padded with "0" to N characters (N above 255 counts as 255); for a negative
// Nr the zeros go after the "-", which counts in the width. Never cut.
std::string StrTallN(int Nr, int N);
// Cuts the next field off St: the text before the first Ch (St := the text after it), or the
// whole St (St := "") when Ch does not occur.
std::string Neste(char Ch, std::string& St);

// Message "boxes": one event-log line S1 + ": " + S2. Handle is ignored (a service has no
// windows). Never raises.
void VisFeilH(const void* Handle, const std::string& S1, const std::string& S2);
void VisFeil(const std::string& S1, const std::string& S2);

// Text of the calling thread's last system error (errno), with trailing blanks, control characters
// and full stops removed; "" when there is no text. Take it right after the failing call.
std::string LastError();
// The same for a given error number (for libraries that report their own errno values).
std::string LastError(int code);

// --- Visual strings: control characters as bracketed names ("[CR]", "[13]") -------------------

// St := the visual form of the character with code C.
void Visualiser(unsigned char C, std::string& St);
// Decodes one bracketed token already in upper case ("[13]", "[CR]"); OK False when it does not
// decode. C is the character's code (0..255, the Unicode code point of that value).
void FinnTegn(const std::string& St, char32_t& C, bool& OK);
// Decodes a whole visual string in place; bad tokens are dropped and reported once as the event-log
// line "Feil med visuell string: " + the undecoded text.
void KonverterVisuellString(std::string& St);
