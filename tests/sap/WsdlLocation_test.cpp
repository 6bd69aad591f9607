// The WSDL search and the endpoint read from a WSDL file, on a private temp root.
#include "sap/WsdlLocation.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sap/SoapEnvelope.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace {

using verkbro::test::ScopedFileStepHook;
using verkbro::test::TempRoot;
using verkbro::test::TempRootTest;

// The file name every search looks for.
const char kName[] = "ISapInterface.wsdl";

// Each test gets its own temp root, under which drive letters map to folders such as root/c and
// root/s and the program folder is bin.
class WsdlSearchTest : public TempRootTest {
 protected:
  // Creates the file (or, for a name ending in "/", the folder) below the temp root.
  void Make(const std::string& relative) {
    // A trailing "/" makes a folder instead of a file, used to test that a folder with the file's
    // name is skipped.
    const std::string path = root.path() + "/" + relative;
    if (relative.back() == '/') {
      std::filesystem::create_directories(path);
    } else {
      TempRoot::WriteFile(path, "<definitions/>");
    }
  }
};

// The order shown by the rows is the program folder, then the share under the katalog, then the
// local folder under the katalog, then the local folder itself; a katalog with a drive or a
// network prefix is used as the folder directly.
TEST_F(WsdlSearchTest, TheFirstFileOfTheSearchOrderWins) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    std::string katalog;
    // The result is in Windows form with the spelling the search builds, not the spelling on disk,
    // as the case-insensitive row shows.
    std::string expected;      // "" when nothing is found
    std::string unreadable{};  // a present file that cannot be opened for reading
  };
  // The program folder is returned as a host path, unlike the drive-mapped folders.
  const std::string beside = root.program_folder() + kName;
  const std::vector<Case> cases = {
      {"nothing", {}, "IIS", ""},
      {"only the local folder",
       {"root/c/Vude/WSDL/ISapInterface.wsdl"},
       "IIS",
       "C:\\Vude\\WSDL\\ISapInterface.wsdl"},
      {"the katalog folder before the local folder",
       {"root/c/Vude/WSDL/ISapInterface.wsdl", "root/c/Vude/WSDL/IIS/ISapInterface.wsdl"},
       "IIS",
       "C:\\Vude\\WSDL\\IIS\\ISapInterface.wsdl"},
      {"an empty katalog folder falls through",
       {"root/c/Vude/WSDL/ISapInterface.wsdl", "root/c/Vude/WSDL/IIS/"},
       "IIS",
       "C:\\Vude\\WSDL\\ISapInterface.wsdl"},
      {"the share before the local folders",
       {"root/c/Vude/WSDL/IIS/ISapInterface.wsdl", "root/s/program/DNC/WSDL/IIS/ISapInterface.wsdl"},
       "IIS",
       "S:\\program\\DNC\\WSDL\\IIS\\ISapInterface.wsdl"},
      {"the program folder before all",
       {"bin/ISapInterface.wsdl", "root/s/program/DNC/WSDL/IIS/ISapInterface.wsdl"},
       "IIS",
       beside},
      {"a folder named like the file is no file",
       {"bin/ISapInterface.wsdl/", "root/c/Vude/WSDL/ISapInterface.wsdl"},
       "IIS",
       "C:\\Vude\\WSDL\\ISapInterface.wsdl"},
      {"a katalog with a drive is a folder",
       {"root/d/wsdl/ISapInterface.wsdl"},
       "D:\\wsdl",
       "D:\\wsdl\\ISapInterface.wsdl"},
      {"a network katalog is a folder: the share is not searched below it",
       {"root/s/program/DNC/WSDL/srv/wsdl/ISapInterface.wsdl", "root/c/Vude/WSDL/ISapInterface.wsdl"},
       "\\\\srv\\wsdl",
       "C:\\Vude\\WSDL\\ISapInterface.wsdl"},
      {"an unreadable file counts as missing",
       {"root/s/program/DNC/WSDL/IIS/ISapInterface.wsdl", "root/c/Vude/WSDL/ISapInterface.wsdl"},
       "IIS",
       "C:\\Vude\\WSDL\\ISapInterface.wsdl",
       "root/s/program/DNC/WSDL/IIS/ISapInterface.wsdl"},
      {"names match without regard to case",
       {"root/c/vude/wsdl/isapinterface.WSDL"},
       "IIS",
       "C:\\Vude\\WSDL\\ISapInterface.wsdl"},
  };
  for (const Case& c : cases) {
    // The root is shared by all rows, so files of the previous row are removed first, including
    // the one beside the program.
    std::filesystem::remove_all(root.verkbro_root());
    std::filesystem::remove_all(root.program_folder() + kName);
    for (const std::string& p : c.present) Make(p);
    // Refused access is injected at the open, so the row holds when the tests run as root too.
    const std::string refused = c.unreadable.empty() ? "" : root.path() + "/" + c.unreadable;
    // Every open for reading of the refused path fails with EACCES and all other file steps
    // proceed; the hook lasts until the end of the loop body.
    ScopedFileStepHook hook([&](verkbro::FileStep step, const std::string& path) {
      return step == verkbro::FileStep::kOpenForRead && path == refused ? EACCES : 0;
    });
    EXPECT_EQ(FindWsdlFile(kName, c.katalog), c.expected) << c.what;
  }
}

// The endpoint is taken from the named service's named port only, so the first service with the
// same port name must be passed over.
TEST_F(WsdlSearchTest, TheEndpointIsTheAddressOfTheServicesPort) {
  const std::string wsdl =
      "<?xml version=\"1.0\"?><definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
      "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\"><service name=\"Other\"><port "
      "name=\"ISapInterfacePort\">"
      "<soap:address location=\"http://wrong/\"/></port></service><service name=\"ISapInterfaceservice\">"
      "<port name=\"ISapInterfacePort\"><soap:address "
      "location=\"http://127.0.0.1:8080/soap\"/></port></service>"
      "</definitions>";
  TempRoot::WriteFile(root.verkbro_root() + "/c/Vude/WSDL/good.wsdl", wsdl);
  EXPECT_EQ(ReadWsdlEndpoint("C:\\Vude\\WSDL\\good.wsdl", "ISapInterfaceservice", "ISapInterfacePort"),
            "http://127.0.0.1:8080/soap");
  // A port missing from the named service, a truncated file and a missing file each raise
  // ESoapError instead of giving an empty address.
  EXPECT_THROW(ReadWsdlEndpoint("C:\\Vude\\WSDL\\good.wsdl", "ISapInterfaceservice", "OtherPort"),
               ESoapError);
  TempRoot::WriteFile(root.verkbro_root() + "/c/Vude/WSDL/bad.wsdl", "<definitions><service");
  EXPECT_THROW(ReadWsdlEndpoint("C:\\Vude\\WSDL\\bad.wsdl", "ISapInterfaceservice", "ISapInterfacePort"),
               ESoapError);
  EXPECT_THROW(ReadWsdlEndpoint("C:\\Vude\\WSDL\\none.wsdl", "ISapInterfaceservice", "ISapInterfacePort"),
               ESoapError);
}

}  // namespace
