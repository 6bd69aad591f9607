// The disk lookup's search pattern and file choice, on a private temp root.
#include "sap/DiskLookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::TempRoot;
using verkbro::test::TempRootTest;

// Tests pass Windows-style paths such as "C:\\nc\\...", while the files live under the temp root's
// "c/nc" folder, so the lookup has to map the drive and the backslashes into that root.
class DiskLookupTest : public TempRootTest {
 protected:
  std::string Folder() const { return root.verkbro_root() + "/c/nc/"; }
  // A file in the machine folder, `age` seconds old.
  void Make(const std::string& name, int age) {
    TempRoot::WriteFile(Folder() + name, name);
    // The modification time is set back by `age` seconds, so which file is newest depends on the
    // case data rather than on the order the files were written.
    fs::last_write_time(Folder() + name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }
};

TEST_F(DiskLookupTest, ThePatternComesFromXRefOrTheKeyItself) {
  // Characters 2 to 7 of the key form the stem: "A123456789" gives "123456", then the two numbers
  // and "_*" with the extension. The short key "AB" gives just "B", and a trailing backslash on
  // the folder is not doubled.
  EXPECT_EQ(SearchPath("C:\\nc", "A123456789", "0010", "1234", "DNC"), "C:\\nc\\123456_0010_1234_*.DNC");
  EXPECT_EQ(SearchPath("C:\\nc\\", "AB", "20", "1234", "MPF"), "C:\\nc\\B_20_1234_*.MPF");
  // XRef.ini uses CRLF lines. Its section is chosen by the fourth argument, and each key is the
  // default stem; a value without a folder keeps the given folder, while a value with a drive path
  // replaces it.
  TempRoot::WriteFile(Folder() + "XRef.ini",
                      "[1234]\r\n123456_0010_1234=Prog7\r\n234567_0010_1234=D:\\other\\Prog8\r\n[9999]\r\n"
                      "123456_0020_1234=Wrong\r\n");
  EXPECT_EQ(SearchPath("C:\\nc", "A123456789", "0010", "1234", "DNC"), "C:\\nc\\Prog7_*.DNC");
  EXPECT_EQ(SearchPath("C:\\nc", "A234567", "0010", "1234", "DNC"), "D:\\other\\Prog8_*.DNC");
  // "123456_0020_1234" exists only under [9999], so section [1234] has no entry for it and the
  // default pattern stays.
  EXPECT_EQ(SearchPath("C:\\nc", "A123456", "0020", "1234", "DNC"), "C:\\nc\\123456_0020_1234_*.DNC");
}

TEST_F(DiskLookupTest, TheNewestMatchingFileIsProposed) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> files;  // name, age in seconds
    std::string expected;                            // the name chosen, "" for none
  };
  const std::vector<Case> cases = {
      {"nothing there", {{"other_1.DNC", 5}}, ""},
      {"one file", {{"P_1.DNC", 50}}, "P_1.DNC"},
      {"the newest of three", {{"P_1.DNC", 30}, {"P_2.DNC", 10}, {"P_3.DNC", 20}}, "P_2.DNC"},
      {"a tie goes to the first name", {{"P_b.DNC", 10}, {"p_A.dnc", 10}, {"P_c.DNC", 40}}, "p_A.dnc"},
      {"extension without regard to case", {{"P_1.dnc", 10}}, "P_1.dnc"},
      {"hidden files and folders are skipped", {{".P_1.DNC", 1}, {"P_old.DNC", 90}}, "P_old.DNC"},
      {"another extension does not match", {{"P_1.DNC.bak", 1}, {"P_1.LST", 1}}, ""},
  };
  // Every case starts from an empty folder plus a subfolder named "P_dir.DNC", which matches the
  // pattern and so checks that folders are never proposed.
  for (const Case& c : cases) {
    fs::remove_all(Folder());
    fs::create_directories(Folder() + "P_dir.DNC");
    for (const auto& [name, age] : c.files) Make(name, age);
    // The result keeps the caller's Windows-style folder with the chosen name added.
    const std::string expected = c.expected.empty() ? "" : "C:\\nc\\" + c.expected;
    EXPECT_EQ(DiskFilNavn("C:\\nc\\P_*.DNC"), expected) << c.what;
  }
  // A folder that does not exist gives an empty result instead of an error.
  EXPECT_EQ(DiskFilNavn("C:\\missing\\P_*.DNC"), "");
}

TEST(DiskLookupKey, PartsThatCouldLeaveTheFolderAreRefused) {
  EXPECT_TRUE(SearchKeySafe("A123456", "0010"));
  EXPECT_TRUE(SearchKeySafe("", ""));
  // Key characters 2 to 7 here are "..1234"; a "..", backslash or slash in them, or anywhere in
  // the second part, is refused, while empty parts are accepted.
  EXPECT_FALSE(SearchKeySafe("A..1234", "0010"));
  EXPECT_FALSE(SearchKeySafe("A12\\456", "0010"));
  EXPECT_FALSE(SearchKeySafe("A12/456", "0010"));
  EXPECT_FALSE(SearchKeySafe("A123456", "..\\x"));
  EXPECT_TRUE(SearchKeySafe("A123456/../x", "0010"));  // only characters 2 to 7 form the key
}

}  // namespace
