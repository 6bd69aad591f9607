// The trust decision for server certificates: only exactly the certificate in "certs", valid
// today, is trusted; everything else lands in "rejected" with a message naming the file, and moving
// that file to "certs" trusts it.
#include "ua/trust_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_root.h"
#include "tests/ua/security_test_certificates.h"
#include "ua/error.h"

namespace ua {
namespace {

namespace fs = std::filesystem;
using test::MakeTestCertificate;
using test::TestCertificate;

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "certs"); }
  void Put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // The ua::Error of a check that must fail.
  Error Refusal(const std::string& der) {
    try {
      CheckServerCertificateTrusted(root_.string(), der);
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "certificate trusted";
    return Error(status::Good, "");
  }
  verkbro::test::TempRoot temp_;
  const fs::path root_ = fs::path(temp_.path()) / "PKI";
};

TEST_F(TrustStoreTest, UnknownCertificateIsRejectedAndTrustedOnceMovedToCerts) {
  const TestCertificate server = MakeTestCertificate(2048, "Peer server");
  const Error e = Refusal(server.der);
  EXPECT_EQ(e.status(), StatusCode(status::BadCertificateUntrusted));
  const fs::path rejected = root_ / "rejected" / RejectedCertificateFileName(server.der);
  EXPECT_TRUE(fs::exists(rejected));
  EXPECT_NE(std::string(e.what()).find(rejected.string()), std::string::npos) << e.what();
  EXPECT_NE(std::string(e.what()).find("Peer server"), std::string::npos) << e.what();
  EXPECT_EQ(RejectedCertificateFileName(server.der).rfind("Peer server [", 0), 0u);

  // A second refusal keeps one copy.
  Refusal(server.der);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "rejected"), fs::directory_iterator()), 1);

  // The administrator moves it to "certs".
  fs::rename(rejected, root_ / "certs" / rejected.filename());
  EXPECT_NO_THROW(CheckServerCertificateTrusted(root_.string(), server.der));
}

TEST_F(TrustStoreTest, OnlyExactlyThatCertificateCounts) {
  const TestCertificate server = MakeTestCertificate(2048, "Peer");
  const TestCertificate twin = MakeTestCertificate(2048, "Peer");  // same name, other key
  Put(root_ / "certs" / "twin.der", twin.der);
  Put(root_ / "certs" / "junk.der", "not a certificate");
  fs::create_directories(root_ / "certs" / "folder.der");
  EXPECT_EQ(Refusal(server.der).status(), StatusCode(status::BadCertificateUntrusted));

  // PEM is as good as DER; a chain sent by the server is judged by its first certificate.
  Put(root_ / "certs" / "server.pem", test::ToPem(server.der));
  EXPECT_NO_THROW(CheckServerCertificateTrusted(root_.string(), server.der));
  EXPECT_NO_THROW(CheckServerCertificateTrusted(root_.string(), server.der + twin.der));
}

TEST_F(TrustStoreTest, TrustedButOutsideItsValidityIsRefused) {
  struct Case {
    const char* name;
    long notBefore, notAfter;
    const char* word;
  };
  for (const Case& c : {Case{"expired", -86400L * 10, -86400L, "expired"},
                        Case{"future", 86400L, 86400L * 10, "not yet valid"}}) {
    SCOPED_TRACE(c.name);
    const TestCertificate cert = MakeTestCertificate(2048, c.name, c.notBefore, c.notAfter);
    Put(root_ / "certs" / (std::string(c.name) + ".der"), cert.der);
    const Error e = Refusal(cert.der);
    EXPECT_EQ(e.status(), StatusCode(status::BadCertificateInvalid));
    EXPECT_NE(std::string(e.what()).find(c.word), std::string::npos) << e.what();
    EXPECT_TRUE(fs::exists(root_ / "rejected" / RejectedCertificateFileName(cert.der)));
  }
}

TEST_F(TrustStoreTest, MissingOrUnreadableCertificateIsRefusedWithoutFiles) {
  EXPECT_EQ(Refusal("").status(), StatusCode(status::BadCertificateInvalid));
  EXPECT_EQ(Refusal("garbage").status(), StatusCode(status::BadCertificateInvalid));
  EXPECT_FALSE(fs::exists(root_ / "rejected"));
  // Odd common names still give a plain file name.
  const TestCertificate odd = MakeTestCertificate(2048, "../a/b:c");
  EXPECT_EQ(RejectedCertificateFileName(odd.der).find('/'), std::string::npos);
}

}  // namespace
}  // namespace ua
