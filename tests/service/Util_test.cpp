// Choosing the active INI file, the program-wide settings and the profile helpers.
#include "service/Util.h"

#include <filesystem>

#include "platform/event_log.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "service/IniDB.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace {

using verkbro::RegistryHive;
using verkbro::RegistryHiveFile;
using verkbro::ScopedEventLogCapture;
using verkbro::test::TempRoot;

// Each step here starts the utilities once: files and registry hives are written into the TempRoot
// before Start, and DoneUtil resets the globals after each test.
class UtilTest : public verkbro::test::TempRootTest {
 protected:
  void TearDown() override { DoneUtil(); }

  std::string PF() const { return root.program_folder(); }
  // A Linux path for a drive path of the program ("C:\Vude\Vude.ini" -> <root>/c/Vude/Vude.ini).
  std::string Drive(const std::string& rest) const { return root.verkbro_root() + "/" + rest; }
  static void Touch(const std::string& file, const std::string& content = "[Program]\r\n") {
    TempRoot::WriteFile(file, content);
  }
  static void Hive(RegistryHive hive, const std::string& values) {
    TempRoot::WriteFile(RegistryHiveFile(hive), "[Software\\Vude]\r\n" + values);
  }
  // The program path goes first, as the command line's argv[0]; the program folder the
  // expectations call PF() is that path's folder.
  void Start(std::vector<std::string> params) {
    params.insert(params.begin(), PF() + "Verkbro");
    InitUtil(params);
  }
};

// Each case runs in a root of its own: %R in a parameter or an expectation is that root's folder,
// %P its program folder.
TEST(UtilIniFile, ActiveIniFilePrecedence) {
  struct Case {
    const char* what;
    std::string hklm;  // "-" = no key
    std::string hkcu;
    std::vector<std::string> files;  // Linux paths below the root to create
    std::vector<std::string> params;
    std::string expected;
  };
  // The cases bear out this order. The "name" switch wins when INI/<name>.ini exists in the
  // program folder. Next comes a first parameter naming an existing .ini file, then the local
  // machine key, then current user. Otherwise the file is C:\Vude\Vude.ini, replaced by the
  // program folder's Vude.ini only when that default file is missing.
  const std::vector<Case> cases = {
      {"nothing configured", "-", "-", {}, {}, "C:\\Vude\\Vude.ini"},
      {"registry value named after the program",
       "Verkbro=C:\\Site\\Main.ini\r\nINI-Fil=C:\\Other.ini\r\n",
       "-",
       {},
       {},
       "C:\\Site\\Main.ini"},
      {"registry \"INI-Fil\" when the first value is empty",
       "Verkbro=\r\nINI-Fil=C:\\Other.ini\r\n",
       "-",
       {},
       {},
       "C:\\Other.ini"},
      {"current user when the local machine has no key",
       "-",
       "verkbro=C:\\User.ini\r\n",
       {},
       {},
       "C:\\User.ini"},
      {"local machine key wins even when its values are empty",
       "",
       "Verkbro=C:\\User.ini\r\n",
       {},
       {},
       "C:\\Vude\\Vude.ini"},
      {"bare name in the registry is taken in the program folder",
       "Verkbro=Site.ini\r\n",
       "-",
       {},
       {},
       "%PSite.ini"},
      {"missing file falls back to Vude.ini in the program folder",
       "-",
       "-",
       {"bin/Vude.ini"},
       {},
       "%PVude.ini"},
      {"existing default file beats the program folder's Vude.ini",
       "-",
       "-",
       {"bin/Vude.ini", "root/c/Vude/Vude.ini"},
       {},
       "C:\\Vude\\Vude.ini"},
      {"first parameter naming an existing .INI file",
       "Verkbro=Site.ini\r\n",
       "-",
       {"bin/Site.ini", "Param.INI"},
       {"%R/Param.INI"},
       "%R/Param.INI"},
      {"first parameter naming a missing .ini file changes nothing",
       "-",
       "-",
       {"bin/Vude.ini"},
       {"%R/Missing.ini"},
       "%PVude.ini"},
      {"only the first parameter counts",
       "-",
       "-",
       {"Param.ini"},
       {"x", "%R/Param.ini"},
       "C:\\Vude\\Vude.ini"},
      {"\"name\" switch with its file wins over parameter and registry",
       "Verkbro=Site.ini\r\n",
       "-",
       {"bin/Site.ini", "Param.ini", "bin/INI/M0042.ini"},
       {"%R/Param.ini", "/name", "M0042"},
       "%PINI/M0042.ini"},
      {"\"name\" switch without its file keeps the earlier choice",
       "-",
       "-",
       {"Param.ini"},
       {"%R/Param.ini", "-NAME", "M0042"},
       "%R/Param.ini"},
      {"\"name\" switch last looks for INI/.ini", "-", "-", {"bin/INI/.ini"}, {"/name"}, "%PINI/.ini"},
  };
  // Each case gets a fresh root, so no file or hive from one case leaks into the next.
  for (const Case& c : cases) {
    TempRoot root;
    const auto expand = [&](std::string text) {
      // %R and %P are expanded only at the start of a text.
      if (text.rfind("%R", 0) == 0) return root.path() + text.substr(2);
      if (text.rfind("%P", 0) == 0) return root.program_folder() + text.substr(2);
      return text;
    };
    if (c.hklm != "-")
      TempRoot::WriteFile(RegistryHiveFile(RegistryHive::LocalMachine), "[Software\\Vude]\r\n" + c.hklm);
    if (c.hkcu != "-")
      TempRoot::WriteFile(RegistryHiveFile(RegistryHive::CurrentUser), "[Software\\Vude]\r\n" + c.hkcu);
    for (const std::string& f : c.files) TempRoot::WriteFile(root.path() + "/" + f, "[Program]\r\n");
    std::vector<std::string> args = {root.program_folder() + "Verkbro"};
    for (const std::string& p : c.params) args.push_back(expand(p));
    InitUtil(args);
    EXPECT_EQ(VudeINI, expand(c.expected)) << c.what;
    // This reset comes before the next case's InitUtil, as the fixture's TearDown does for TEST_F.
    DoneUtil();
  }
}

// Without a Tools.ini, the tools file is the active INI file, and both folders default to the
// program folder in upper case.
TEST_F(UtilTest, FoldersAndToolsFile) {
  Start({});
  EXPECT_EQ(ToolsINI, VudeINI);
  std::string upper_pf = PF();
  for (char& ch : upper_pf) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ExeKatalog, upper_pf);
  EXPECT_EQ(DataKatalog, upper_pf);

  // Registry folders get a trailing backslash. ExeKatalog is upper-cased, but DataKatalog keeps
  // its case.
  Hive(RegistryHive::LocalMachine, "ExeKatalog=C:\\Exe\r\nDataKatalog=D:\\data\r\n");
  Touch(PF() + "Tools.ini");
  Start({});
  EXPECT_EQ(ToolsINI, PF() + "Tools.ini");
  EXPECT_EQ(ExeKatalog, "C:\\EXE\\");
  EXPECT_EQ(DataKatalog, "D:\\data\\");

  Touch(Drive("c/Vude/Vude.ini"), "[Program]\r\nExeKatalog=c:\\vude\\bin\r\n");
  Start({});
  EXPECT_EQ(ExeKatalog, "C:\\VUDE\\BIN\\");  // the INI file overrides the registry
}

// With no INI/Ini.ini in the program folder, the mirror stays off and DBIniError names the missing
// file.
TEST_F(UtilTest, MirrorIsOffWithoutItsFileAndSaysWhy) {
  Start({});
  EXPECT_EQ(DBIniError, PF() + "INI/Ini.ini eksisterer ikke");
}

// These are the built-in defaults, used while Vude.ini does not exist.
TEST_F(UtilTest, ProgramWideSettings) {
  Start({});
  EXPECT_FALSE(TestModus);
  EXPECT_EQ(SysExt, ".SPR");
  EXPECT_EQ(ForInstNr, 0);
  EXPECT_EQ(Firma, "VINDRUP");

  // Section names match in any case. SysExt and Firma come back upper-cased, non-ASCII letters
  // included.
  Touch(Drive("c/Vude/Vude.ini"),
        "[program]\r\nTestModus=true\r\nSysExt=.nc\r\nForInst=12\r\nFirma=Fjord øst\r\n");
  Start({});
  EXPECT_TRUE(TestModus);
  EXPECT_EQ(SysExt, ".NC");
  EXPECT_EQ(ForInstNr, 12);
  EXPECT_EQ(Firma, "FJORD ØST");
}

// FIFOs where the registry file and the machine's INI file are expected: the start neither blocks
// nor reads them; the built-in defaults apply.
TEST_F(UtilTest, StartWithFifosForTheSettingsFilesUsesTheDefaults) {
  // The folders must exist for the FIFOs to be made where the files are expected.
  std::filesystem::create_directories(PF() + "INI");
  std::filesystem::create_directories(
      std::filesystem::path(RegistryHiveFile(RegistryHive::LocalMachine)).parent_path());
  verkbro::test::FifoWatchdog registry(RegistryHiveFile(RegistryHive::LocalMachine));
  verkbro::test::FifoWatchdog machine(PF() + "INI/M0042.ini");
  // The "name" switch makes the start look for INI/M0042.ini, which is the second FIFO.
  Start({"/name", "M0042"});
  EXPECT_FALSE(registry.Blocked());
  EXPECT_FALSE(machine.Blocked());
  EXPECT_FALSE(TestModus);
  EXPECT_EQ(Firma, "VINDRUP");
}

TEST_F(UtilTest, AnIniFileInAnUnknownEncodingIsNamedOnceInTheEventLog) {
  // UTF-32: a byte-order mark the reader knows of but does not read.
  const std::string file = Drive("c/Vude/Vude.ini");
  Touch(file, std::string("\xFF\xFE\0\0[\0\0\0", 8));
  ScopedEventLogCapture events;
  // Several reads of the same unreadable file still leave only one event log line.
  Start({});  // reads the file for several settings
  // The file's values are not used, so the default comes back.
  EXPECT_EQ(ProfileStCase("Program", "Firma", "x"), "x");
  EXPECT_EQ(
      events.Lines(),
      (std::vector<std::string>{"Cannot read the settings file " + file +
                                ": unknown text encoding (UTF-8, ANSI and Unicode with byte-order mark are "
                                "read); its settings are not used"}));
}

// Firma is rewritten in the file to "Fellvik" only when the first "HAVLUND" in the upper-cased
// setting starts at character 7. "Vekst HAVLUND" has six characters before it and is rewritten;
// "HAVLUNDHAVLUND" finds it first at character 1 and is not.
TEST_F(UtilTest, CompanyRewriteOnlyAtTheSeventhCharacter) {
  const struct {
    const char* setting;
    bool rewritten;
  } cases[] = {
      {"Vekst HAVLUND", true},    {"abcdefhavlund", true},  // the setting is read upper-cased
      {"ÆØÅabcHAVLUND AS", true}, {"abcdeHAVLUND", false},   {"abcdefgHAVLUND", false},
      {"HAVLUNHAVLUND", true},    {"HAVLUNDHAVLUND", false},  // first occurrence elsewhere
      {"HAVLUND", false},
  };
  const std::string file = Drive("c/Vude/Vude.ini");
  for (const auto& c : cases) {
    Touch(file, std::string("[Program]\r\nFirma=") + c.setting + "\r\n");
    Start({});
    // The value is read straight from the file, so the check covers the saved rewrite, not just
    // the global Firma.
    const std::string stored = verkbro::IniReadString(file, "Program", "Firma").value_or("<none>");
    if (c.rewritten) {
      EXPECT_EQ(stored, "Fellvik") << c.setting;
      EXPECT_EQ(Firma, "FELLVIK") << c.setting;
    } else {
      EXPECT_EQ(stored, c.setting) << c.setting;
      EXPECT_NE(Firma, "FELLVIK") << c.setting;
    }
  }
}

// A switch is one '/' or '-' followed by the name in any case. Its value is the next parameter, or
// empty when the switch is last. The first of several switches wins.
TEST_F(UtilTest, FindCmdLineSwitchForms) {
  const struct {
    std::vector<std::string> params;
    bool found;
    const char* value;
  } cases[] = {
      {{"/name", "M1234"}, true, "M1234"},
      {{"-NAME", "m12"}, true, "m12"},
      {{"Vude.ini", "/Name", "M7"}, true, "M7"},
      {{"//name", "M1"}, false, ""},
      {{"/names", "M1"}, false, ""},
      {{"name", "M1"}, false, ""},
      {{"x", "/name"}, true, ""},  // switch last: found, empty value
      {{"/name", "A", "-name", "B"}, true, "A"},
      {{"/"}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"Verkbro"};
    args.insert(args.end(), c.params.begin(), c.params.end());
    SetCommandLine(args);
    // The stale value shows that the output is always set, to an empty text when the switch is not
    // found.
    std::string value = "stale";
    EXPECT_EQ(FindCmdLineSwitch("name", value), c.found) << testing::PrintToString(c.params);
    EXPECT_EQ(value, c.value) << testing::PrintToString(c.params);
  }
  SetCommandLine({"prog", "a"});
  // ParamCount leaves out argv[0], and ParamStr past the end gives an empty text.
  EXPECT_EQ(ParamCount(), 1);
  EXPECT_EQ(ParamStr(0), "prog");
  EXPECT_EQ(ParamStr(2), "");
}

// Every profile test reads one Vude.ini at the default place. It holds edge forms: an empty value,
// non-ASCII text, a 5000-character value, and numbers and booleans in various spellings.
class ProfileTest : public UtilTest {
 protected:
  void SetUp() override {
    Touch(Drive("c/Vude/Vude.ini"),
          "[Program]\r\n"
          "Path=c:\\vude\\cnc\\\r\n"
          "Empty=\r\n"
          "Norsk=blåbærsyltetøy\r\n"
          "Long=" +
              std::string(5000, 'x') +
              "\r\n"
              "[Bool]\r\nt1=true\r\nt2=TRUE\r\nt3=True\r\nt4=1\r\nf1=yes\r\nf2=Y\r\nf3=-1\r\nf4=2\r\nf5=\r\n"
              "[Int]\r\ni1=12\r\ni2=-5\r\ni3=+7\r\ni4=12a\r\ni5=2147483648\r\ni6=-2147483648\r\ni7=\r\n"
              "i8= 42 \r\ni9=0x10\r\ni10=+-5\r\ni11=++5\r\n");
    Start({});
    // ASSERT stops the test if the start picked another file, since the lookups below would then
    // not read this content.
    ASSERT_EQ(VudeINI, "C:\\Vude\\Vude.ini");
  }
};

// GetProfileSt matches section and key in any case and upper-cases both the value and the default.
// ProfileStCase keeps them as written. Values are cut to 4095 characters.
TEST_F(ProfileTest, CaseKeptOrUpperCased) {
  EXPECT_EQ(GetProfileSt("program", "PATH", "x"), "C:\\VUDE\\CNC\\");
  EXPECT_EQ(ProfileStCase("Program", "Path", "x"), "c:\\vude\\cnc\\");
  EXPECT_EQ(GetProfileSt("Program", "Missing", "c:\\vude\\temp\\"), "C:\\VUDE\\TEMP\\");
  EXPECT_EQ(ProfileStCase("Program", "Missing", "c:\\vude\\temp\\"), "c:\\vude\\temp\\");
  EXPECT_EQ(GetProfileSt("Program", "Empty", "default"), "");  // present but empty
  EXPECT_EQ(GetProfileSt("Program", "Norsk", ""), "BLÅBÆRSYLTETØY");
  EXPECT_EQ(ProfileStCase("Program", "Long", "").size(), 4095u);
  EXPECT_EQ(Upper("æøå"), "ÆØÅ");
}

// Only "true" in any case and "1" are true. Any other present value, empty included, is false, and
// only a missing key gives the default.
TEST_F(ProfileTest, Booleans) {
  const struct {
    const char* key;
    bool def;
    bool expected;
  } cases[] = {
      {"t1", false, true},     {"t2", false, true},       {"t3", false, true}, {"t4", false, true},
      {"f1", true, false},     {"f2", true, false},       {"f3", true, false}, {"f4", true, false},
      {"f5", true, false},  // present but empty: False even with default True
      {"missing", true, true}, {"missing", false, false},
  };
  for (const auto& c : cases) {
    bool value = !c.expected;
    GetProfileBoolean("Bool", c.key, c.def, value);
    EXPECT_EQ(value, c.expected) << c.key;
  }
}

// A value must be a whole int32 with one optional sign. Anything else that is present, overflow
// and empty included, gives the default 99.
TEST_F(ProfileTest, Integers) {
  const struct {
    const char* key;
    int expected;
  } cases[] = {
      {"i1", 12},  {"i2", -5},          {"i3", 7},  {"i4", 99},
      {"i5", 99},  {"i6", -2147483648}, {"i7", 99},  // present but empty: the default
      {"i8", 42},                                    // the reader trims blanks
      {"i9", 99},  {"i10", 99},                      // two signs are no number
      {"i11", 99}, {"missing", 99},
  };
  for (const auto& c : cases) {
    int value = 0;
    GetProfileInteger("Int", c.key, 99, value);
    EXPECT_EQ(value, c.expected) << c.key;
  }
}

// With an empty file name, the default comes back and one warning is logged naming the section,
// key and default.
TEST_F(ProfileTest, EmptyNamesAndWrites) {
  ScopedEventLogCapture events;
  std::string value;
  GetProfileStINI("", "Program", "Temp", "def", value);
  EXPECT_EQ(value, "def");
  EXPECT_EQ(events.Lines(),
            std::vector<std::string>{"Advarsel: Programfeil - ingen aktiv ini-fil: [Program], Temp = def"});
  // An empty section or key gives the default on read and false on write.
  EXPECT_EQ(GetProfileStINI(VudeINI, "", "Path", "d"), "d");
  EXPECT_EQ(GetProfileStINI(VudeINI, "Program", "", "d"), "d");
  EXPECT_FALSE(SetProfileStINI(VudeINI, "Program", "", "v"));

  EXPECT_TRUE(SetProfileSt("Program", "Ny", "Verdi æ"));
  EXPECT_EQ(ProfileStCase("Program", "Ny", ""), "Verdi æ");
  // Any INI file, by a program path in any case; a missing file is created, its folder is not.
  EXPECT_TRUE(SetProfileStINI("C:\\VUDE\\OpcUa.ini", "Nodes", "A", "1"));
  EXPECT_TRUE(std::filesystem::exists(Drive("c/Vude/OpcUa.ini")));
  EXPECT_EQ(GetProfileStINI("c:\\vude\\opcua.INI", "nodes", "a", ""), "1");
  EXPECT_FALSE(SetProfileStINI("C:\\Nowhere\\x.ini", "S", "K", "V"));
  // A UNC path gives the default on read.
  EXPECT_EQ(GetProfileStINI("\\\\server\\share\\x.ini", "S", "K", "def"), "def");
}

}  // namespace
