// The registry stand-in: hive files under VERKBRO_ROOT and XDG_CONFIG_HOME, keys as sections.
#include "platform/registry.h"

#include <filesystem>

#include "platform/ini_file.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

using test::TempRoot;
using test::TempRootTest;
using Access = RegistryKey::Access;

// Tests the INI-backed registry. RegistryHiveFile derives a file for each hive from the
// environment, and a key is a section of that file named by its backslash path. TempRootTest
// supplies root, whose verkbro_root() and home() the expected paths are built from. Hive contents
// are written with CRLF line ends, the same form that a creating Open writes.
class RegistryTest : public TempRootTest {};

TEST_F(RegistryTest, HiveFilesFollowTheEnvironment) {
  EXPECT_EQ(RegistryHiveFile(RegistryHive::LocalMachine), root.verkbro_root() + "/registry/HKLM.ini");
  EXPECT_EQ(RegistryHiveFile(RegistryHive::CurrentUser), root.home() + "/.config/verkbro/HKCU.ini");
  // The path stays the same after XDG_CONFIG_HOME is removed, so the fallback from HOME gives the
  // folder the fixture's setting gave.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(RegistryHiveFile(RegistryHive::CurrentUser), root.home() + "/.config/verkbro/HKCU.ini");
  unsetenv("HOME");  // as for a system service: never "/.config"
  const std::string without_home = RegistryHiveFile(RegistryHive::CurrentUser);
  // rfind at position 0 only tests for a prefix: the path must not begin with /.config.
  EXPECT_NE(without_home.rfind("/.config/", 0), 0u) << without_home;
  // 25 is the length of "/.config/verkbro/HKCU.ini", so only the tail is fixed and the folder
  // before it is left open.
  EXPECT_EQ(without_home.substr(without_home.size() - 25), "/.config/verkbro/HKCU.ini");
}

TEST_F(RegistryTest, AKeyGivenALocatorUsesItsFilesOnly) {
  const std::string elsewhere = root.path() + "/elsewhere/hive.ini";
  TempRoot::WriteFile(elsewhere, "[Software\\Vude]\r\nVerkbro=moved\r\n");
  TempRoot::WriteFile(RegistryHiveFile(RegistryHive::LocalMachine), "[Software\\Vude]\r\nVerkbro=real\r\n");
  // The locator returns one file for every hive, so LocalMachine reads the moved value instead of
  // the real hive.
  RegistryKey moved([&](RegistryHive) { return elsewhere; });
  ASSERT_TRUE(moved.Open(RegistryHive::LocalMachine, "Software\\Vude", Access::ReadOnly, false));
  EXPECT_EQ(moved.ReadString("Verkbro"), "moved");
  // A default-built key reads the file that RegistryHiveFile names.
  RegistryKey real;
  ASSERT_TRUE(real.Open(RegistryHive::LocalMachine, "Software\\Vude", Access::ReadOnly, false));
  EXPECT_EQ(real.ReadString("Verkbro"), "real");
}

TEST_F(RegistryTest, ReadsValuesOfAnExistingKeyWithoutRegardToCase) {
  TempRoot::WriteFile(RegistryHiveFile(RegistryHive::LocalMachine),
                      "[Software\\Other]\r\nVerkbro=wrong\r\n[Software\\Vude]\r\nVerkbro=C:\\Vude\\M1.ini\r\n"
                      "INI-Fil=\r\n");
  RegistryKey key;
  // Key paths match regardless of case: SOFTWARE\vude finds the Software\Vude section. The earlier
  // Software\Other section, which has the same value name, is not read.
  ASSERT_TRUE(key.Open(RegistryHive::LocalMachine, "SOFTWARE\\vude", Access::ReadWrite, false));
  EXPECT_EQ(key.ReadString("verkbro"), "C:\\Vude\\M1.ini");
  // An empty value and a missing one both read as "", so ReadString cannot tell them apart.
  EXPECT_EQ(key.ReadString("INI-Fil"), "");
  EXPECT_EQ(key.ReadString("Missing"), "");
  ASSERT_TRUE(key.WriteString("ExeKatalog", "C:\\Vude\\"));
  EXPECT_EQ(key.ReadString("exekatalog"), "C:\\Vude\\");
  key.Close();
  // After Close a read returns "" instead of the file's value.
  EXPECT_EQ(key.ReadString("Verkbro"), "");
}

TEST_F(RegistryTest, MissingKeyOpensOnlyWithCreation) {
  RegistryKey key;
  EXPECT_FALSE(key.Open(RegistryHive::LocalMachine, "Software\\Vude", Access::ReadWrite, false));
  EXPECT_FALSE(key.Open(RegistryHive::LocalMachine, "Software\\Vude", Access::ReadOnly, false));
  // Without the create flag neither access opens a missing key, and no hive file is made.
  EXPECT_FALSE(std::filesystem::exists(RegistryHiveFile(RegistryHive::LocalMachine)));

  // With creation both the section and the hive file are made, and the file holds only the section
  // header.
  ASSERT_TRUE(key.Open(RegistryHive::CurrentUser, "Software\\Vude", Access::ReadWrite, true));
  EXPECT_EQ(key.ReadString("Verkbro"), "");
  EXPECT_EQ(TempRoot::ReadFile(RegistryHiveFile(RegistryHive::CurrentUser)), "[Software\\Vude]\r\n");
  // A second creating open leaves the file as it is.
  ASSERT_TRUE(key.Open(RegistryHive::CurrentUser, "Software\\Vude", Access::ReadWrite, true));
  EXPECT_EQ(TempRoot::ReadFile(RegistryHiveFile(RegistryHive::CurrentUser)), "[Software\\Vude]\r\n");
}

TEST_F(RegistryTest, ReadOnlyKeyRefusesWrites) {
  TempRoot::WriteFile(RegistryHiveFile(RegistryHive::LocalMachine), "[Software\\Vude]\r\nA=1\r\n");
  RegistryKey key;
  ASSERT_TRUE(key.Open(RegistryHive::LocalMachine, "Software\\Vude", Access::ReadOnly, false));
  // The refused write leaves the stored value as it was.
  EXPECT_FALSE(key.WriteString("A", "2"));
  EXPECT_EQ(key.ReadString("A"), "1");
}

}  // namespace
}  // namespace verkbro
