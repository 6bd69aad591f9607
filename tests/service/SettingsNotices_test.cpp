// What the administrator is told about settings files at program start and later: a settings file
// that exists but cannot be read is named once per file and reason on standard error and in the
// service log (lines of program start wait for the service log), and a missing active INI file is
// noted first, in the service log only.
#include "service/SettingsNotices.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/event_log.h"
#include "platform/ini_file.h"
#include "platform/registry.h"
#include "service/IniDB.h"
#include "service/Util.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace {

using verkbro::RegistryHive;
using verkbro::RegistryHiveFile;
using verkbro::ScopedEventLogCapture;
using verkbro::test::TempRoot;

std::string Unreadable(const std::string& file, const std::string& reason) {
  return "Cannot read the settings file " + file + ": " + reason + "; its settings are not used";
}

std::string Missing(const std::string& path) {
  return "Ini-filen " + path + " finnes ikke; standardverdier brukes";
}

class SettingsNoticesTest : public verkbro::test::TempRootTest {
 protected:
  void TearDown() override {
    RemoveSettingsNoticeSink(this);
    DoneUtil();
    DoneIniDB();
  }

  std::string PF() const { return root.program_folder(); }
  std::string ActiveHost() const { return root.verkbro_root() + "/c/Vude/Vude.ini"; }
  std::string OpcUaIni() const { return PF() + "INI/OpcUa.ini"; }

  void Start(std::vector<std::string> params = {}) {
    params.insert(params.begin(), PF() + "Verkbro");
    InitUtil(params);
  }
  // The lines the service log takes from here on (the waiting ones first).
  void TakeServiceLog() {
    SetSettingsNoticeSink(this, [this](const std::string& line) { service_log.push_back(line); });
  }
  // The reads a service makes after its start: OpcUa.ini at each connect.
  void ReadOpcUaTwice() const {
    for (int i = 0; i < 2; ++i) GetProfileStINI(OpcUaIni(), "OpcUa", "URI", "default");
  }

  std::vector<std::string> service_log;
};

// Each settings file, made unreadable in each way that works as any user: named once with its
// reason on stderr, however often it is read, and the same line in the service log. The Part's
// defaults still apply.
TEST_F(SettingsNoticesTest, AnUnreadableSettingsFileIsNamedOnceOnStderrAndInTheServiceLog) {
  const std::string utf32 = std::string("\xFF\xFE\0\0[\0\0\0", 8);
  const struct {
    const char* what;
    std::string file;  // made a folder when bytes is empty
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"active INI file, folder", "c/Vude/Vude.ini", "", "Is a directory"},
      {"active INI file, unknown encoding", "c/Vude/Vude.ini", utf32,
       std::string(verkbro::kIniUnknownEncoding)},
      {"OpcUa.ini, folder", "bin/INI/OpcUa.ini", "", "Is a directory"},
      {"OpcUa.ini, unknown encoding", "bin/INI/OpcUa.ini", utf32, std::string(verkbro::kIniUnknownEncoding)},
      {"Ini.ini, unknown encoding", "bin/INI/Ini.ini", utf32, std::string(verkbro::kIniUnknownEncoding)},
      {"Ini.ini, folder", "bin/INI/Ini.ini", "", "Is a directory"},
      {"machine INI file of the switch, folder", "bin/INI/M0042.ini", "", "Is a directory"},
      {"registry, folder", "registry", "", "Is a directory"},
      {"registry, unknown encoding", "registry", utf32, std::string(verkbro::kIniUnknownEncoding)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot case_root;
    const std::string file = c.file == "registry"           ? RegistryHiveFile(RegistryHive::LocalMachine)
                             : c.file.rfind("bin/", 0) == 0 ? case_root.path() + "/" + c.file
                                                            : case_root.verkbro_root() + "/" + c.file;
    if (c.file != "c/Vude/Vude.ini")
      TempRoot::WriteFile(case_root.verkbro_root() + "/c/Vude/Vude.ini", "[Program]\r\n");
    if (c.bytes.empty()) {
      std::filesystem::create_directories(file);
    } else {
      TempRoot::WriteFile(file, c.bytes);
    }
    service_log.clear();
    ScopedEventLogCapture events;
    InitUtil({case_root.program_folder() + "Verkbro", "/name", "M0042"});
    TakeServiceLog();
    for (int i = 0; i < 2; ++i)
      GetProfileStINI(case_root.program_folder() + "INI/OpcUa.ini", "OpcUa", "URI", "d");
    EXPECT_EQ(ProfileStCase("Program", "Firma", "VINDRUP"), "VINDRUP");

    EXPECT_EQ(events.Lines(), std::vector<std::string>{Unreadable(file, c.reason)});
    EXPECT_EQ(service_log, std::vector<std::string>{Unreadable(file, c.reason)});
    RemoveSettingsNoticeSink(this);
    DoneUtil();
    DoneIniDB();
  }
}

// The issue an administrator meets: M0001.ini and OpcUa.ini owned by root, mode 0600, and the
// service running as its own account. Both are named with "Permission denied"; the defaults apply.
TEST_F(SettingsNoticesTest, FilesTheServiceAccountMayNotReadAreNamedWithTheReason) {
  const std::string machine = PF() + "INI/M0001.ini";
  TempRoot::WriteFile(machine, "[Program]\r\nFirma=Fjord\r\n");
  TempRoot::WriteFile(OpcUaIni(), "[OpcUa]\r\nURI=opc.tcp://10.0.0.1:4840\r\n");
  ASSERT_EQ(chmod(machine.c_str(), 0600), 0);
  ASSERT_EQ(chmod(OpcUaIni().c_str(), 0600), 0);
  ASSERT_EQ(chmod(PF().c_str(), 0755), 0);
  ASSERT_EQ(chmod((PF() + "INI").c_str(), 0755), 0);

  const std::vector<std::string> expected = {Unreadable(machine, "Permission denied"),
                                             Unreadable(OpcUaIni(), "Permission denied")};
  const std::optional<bool> told = verkbro::test::RunAsNobody(root.path(), [&] {
    ScopedEventLogCapture events;
    Start({"/name", "M0001"});
    TakeServiceLog();
    const bool defaults =
        Firma == "VINDRUP" && GetProfileStINI(OpcUaIni(), "OpcUa", "URI", "opc.tcp://127.0.0.1:49320") ==
                                  "opc.tcp://127.0.0.1:49320";
    ReadOpcUaTwice();
    return defaults && VudeINI == machine && events.Lines() == expected && service_log == expected;
  });
  if (!told.has_value()) GTEST_SKIP() << "needs root, to run the start as another user";
  EXPECT_TRUE(*told);
}

// A missing active INI file is noted for the service log only, before the other lines of the
// start; an existing one is not. Lines told after the sink is removed wait for the next one.
TEST_F(SettingsNoticesTest, AMissingActiveIniFileIsNotedFirstInTheServiceLogOnly) {
  std::filesystem::create_directories(RegistryHiveFile(RegistryHive::LocalMachine));
  ScopedEventLogCapture events;
  Start();
  ASSERT_EQ(VudeINI, "C:\\Vude\\Vude.ini");
  TakeServiceLog();
  const std::string registry = Unreadable(RegistryHiveFile(RegistryHive::LocalMachine), "Is a directory");
  EXPECT_EQ(service_log, (std::vector<std::string>{Missing(VudeINI), registry}));
  EXPECT_EQ(events.Lines(), std::vector<std::string>{registry});

  // Later reports go to the sink as they come, and wait while there is none.
  std::filesystem::create_directories(OpcUaIni());
  ReadOpcUaTwice();
  const std::string opcua = Unreadable(OpcUaIni(), "Is a directory");
  EXPECT_EQ(service_log.back(), opcua);
  RemoveSettingsNoticeSink(this);
  std::filesystem::remove(OpcUaIni());
  TempRoot::WriteFile(OpcUaIni(), std::string("\0", 1));
  ReadOpcUaTwice();
  service_log.clear();
  TakeServiceLog();
  EXPECT_EQ(service_log,
            std::vector<std::string>{Unreadable(OpcUaIni(), std::string(verkbro::kIniUnknownEncoding))});

  // With the file there, nothing is noted.
  DoneUtil();
  TempRoot::WriteFile(root.verkbro_root() + "/c/Vude/Vude.ini", "[Program]\r\n");
  std::filesystem::remove(RegistryHiveFile(RegistryHive::LocalMachine));
  Start();
  service_log.clear();
  TakeServiceLog();
  EXPECT_EQ(service_log, std::vector<std::string>{});
}

}  // namespace
