// The application instance certificate: creation, loading, one pair per ApplicationUri, concurrent
// creators, and refusal of pairs that do not belong together.
#include "ua/certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"
#include "ua/error.h"
#include "ua/status_code.h"

namespace ua {
namespace {

namespace fs = std::filesystem;

class CertificateTest : public ::testing::Test {
 protected:
  static CertificateIdentity Identity(const std::string& uri) { return {uri, "Verkbro client", "Vindrup"}; }

  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static X509* Parse(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }

  // Runs LoadOrCreateCertificate and returns the text of the ua::Error it must throw.
  std::string ErrorOf(const std::string& uri) {
    try {
      LoadOrCreateCertificate(root_.string(), Identity(uri));
    } catch (const Error& e) {
      EXPECT_TRUE(StatusCode(e.status()).IsBad());
      return e.what();
    }
    ADD_FAILURE() << "no error for " << uri;
    return "";
  }

  verkbro::test::TempRoot temp_;
  const fs::path root_ = fs::path(temp_.path()) / "PKI";
};

const char* kUri = "urn:localhost:UA:VerkbroM0012";

TEST_F(CertificateTest, CreatesACertificateAsSpecifiedAndLoadsTheSamePairAgain) {
  ApplicationCertificate first = LoadOrCreateCertificate(root_.string(), Identity(kUri));
  for (const char* dir : {"certs", "private", "rejected", "crl"})
    EXPECT_TRUE(fs::is_directory(root_ / dir)) << dir;
  EXPECT_EQ(fs::path(first.certPath).parent_path(), root_ / "certs");
  EXPECT_EQ(fs::path(first.keyPath).parent_path(), root_ / "private");
  EXPECT_EQ(ReadAll(first.certPath), std::string(first.der.begin(), first.der.end()));

  struct stat st {};
  ASSERT_EQ(::stat(first.keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(first.keyPath).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // not encrypted

  X509* cert = Parse(first.der);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert)), -1);  // valid now

  char cn[128] = {}, org[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(cn, "Verkbro client");
  EXPECT_STREQ(org, "Vindrup");

  std::set<std::string> uris, dns;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    const ASN1_STRING* s = n->type == GEN_URI ? n->d.uniformResourceIdentifier : n->d.dNSName;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    (n->type == GEN_URI ? uris : dns).insert(text);
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(uris, std::set<std::string>{kUri});
  EXPECT_EQ(dns, std::set<std::string>{"localhost"});
  EXPECT_EQ(X509_check_private_key(cert, first.key.get()), 1);
  X509_free(cert);

  ApplicationCertificate again = LoadOrCreateCertificate(root_.string(), Identity(kUri));
  EXPECT_EQ(again.der, first.der);
  EXPECT_EQ(again.certPath, first.certPath);
  EXPECT_EQ(EVP_PKEY_eq(again.key.get(), first.key.get()), 1);
}

TEST_F(CertificateTest, OnePairPerApplicationUriInDistinctFiles) {
  ApplicationCertificate a = LoadOrCreateCertificate(root_.string(), Identity("urn:host:UA:AppM0001"));
  ApplicationCertificate b = LoadOrCreateCertificate(root_.string(), Identity("urn:host:UA:AppM0002"));
  EXPECT_NE(a.certPath, b.certPath);
  EXPECT_NE(a.keyPath, b.keyPath);
  EXPECT_NE(a.der, b.der);
  EXPECT_NE(EVP_PKEY_eq(a.key.get(), b.key.get()), 1);

  // File names: readable, safe, and distinct even where the readable part is the same.
  EXPECT_EQ(CertificateFileStem("urn:localhost:UA:AppM0012").rfind("urn_localhost_UA_AppM0012_", 0), 0u);
  const std::vector<std::string> uris = {"a:b", "a_b", "a/b", "a\\b", "../../etc/x", std::string(300, 'u'),
                                         "æ"};
  std::set<std::string> stems;
  for (const auto& uri : uris) {
    std::string stem = CertificateFileStem(uri);
    EXPECT_EQ(stem.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"),
              std::string::npos)
        << stem;
    EXPECT_LE(stem.size(), 109u);
    EXPECT_NE(stem.substr(0, 2), "..");
    stems.insert(stem);
  }
  EXPECT_EQ(stems.size(), uris.size());
}

TEST_F(CertificateTest, ConcurrentProcessesEndWithOneMatchingPair) {
  constexpr int kProcesses = 6;
  for (int round = 0; round < 3; ++round) {
    const std::string uri = std::string(kUri) + "-" + std::to_string(round);
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // start together
        int rc = 1;
        try {
          ApplicationCertificate cert = LoadOrCreateCertificate(root_.string(), Identity(uri));
          // Each child reports the first bytes of the public key its private key belongs to.
          unsigned char* spki = nullptr;
          int len = i2d_PUBKEY(cert.key.get(), &spki);
          X509* x = Parse(cert.der);
          bool match = x && X509_check_private_key(x, cert.key.get()) == 1;
          X509_free(x);
          std::string line = std::string(match ? "ok " : "mismatch ") + std::to_string(cert.der.size()) +
                             " " + std::to_string(len > 40 ? spki[40] : 0) + "\n";
          OPENSSL_free(spki);
          rc = ::write(results[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
        } catch (...) {
          rc = 2;
        }
        ::_exit(rc);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]);  // releases all children at once
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(results[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(results[0]);

    std::set<std::string> lines;
    size_t count = 0;
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
      lines.insert(out.substr(start, nl - start));
    }
    EXPECT_EQ(count, static_cast<size_t>(kProcesses));
    ASSERT_EQ(lines.size(), 1u) << out;  // all saw the same pair
    EXPECT_EQ(lines.begin()->rfind("ok ", 0), 0u) << out;

    ApplicationCertificate parent = LoadOrCreateCertificate(root_.string(), Identity(uri));
    X509* x = Parse(parent.der);
    EXPECT_EQ(X509_check_private_key(x, parent.key.get()), 1);
    X509_free(x);
  }
  // No temp file is left behind.
  for (const char* dir : {"certs", "private"}) {
    for (const auto& entry : fs::directory_iterator(root_ / dir)) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

TEST_F(CertificateTest, PairsThatDoNotBelongTogetherAreRefusedAndLeftAlone) {
  const std::string a = "urn:host:UA:AppM0001", b = "urn:host:UA:AppM0002";
  ApplicationCertificate certA = LoadOrCreateCertificate(root_.string(), Identity(a));
  ApplicationCertificate certB = LoadOrCreateCertificate(root_.string(), Identity(b));
  const std::string derA = ReadAll(certA.certPath), keyA = ReadAll(certA.keyPath);
  const std::string derB = ReadAll(certB.certPath), keyB = ReadAll(certB.keyPath);

  struct Case {
    const char* name;
    std::string cert;  // content of A's certificate file; "-" = no file
    std::string key;   // content of A's key file; "-" = no file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another key", derA, keyB, "does not belong to the certificate"},
      {"another URI's pair", derB, keyB, "is not issued for the URI " + a},
      {"no key", derA, "-", "has no private key"},
      {"garbage certificate", "not a certificate", keyA, "cannot read the certificate"},
      {"truncated certificate", derA.substr(0, derA.size() / 2), keyA, "cannot read the certificate"},
      {"garbage key", derA, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "cannot read the private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = [](const std::string& path, const std::string& content) {
      fs::remove(path);
      if (content != "-") std::ofstream(path, std::ios::binary) << content;
    };
    put(certA.certPath, c.cert);
    put(certA.keyPath, c.key);
    std::string error = ErrorOf(a);
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    // Nothing was replaced or created.
    EXPECT_EQ(fs::exists(certA.certPath) ? ReadAll(certA.certPath) : "-", c.cert);
    EXPECT_EQ(fs::exists(certA.keyPath) ? ReadAll(certA.keyPath) : "-", c.key);
  }
  EXPECT_EQ(ReadAll(certB.certPath), derB);
  EXPECT_EQ(ReadAll(certB.keyPath), keyB);
}

TEST_F(CertificateTest, AKeyWithoutCertificateGetsACertificateForThatKey) {
  ApplicationCertificate first = LoadOrCreateCertificate(root_.string(), Identity(kUri));
  fs::remove(first.certPath);  // as if a creation had stopped between key and certificate
  ApplicationCertificate second = LoadOrCreateCertificate(root_.string(), Identity(kUri));
  EXPECT_EQ(EVP_PKEY_eq(second.key.get(), first.key.get()), 1);
  EXPECT_NE(second.der, first.der);  // new serial
  X509* x = Parse(second.der);
  EXPECT_EQ(X509_check_private_key(x, second.key.get()), 1);
  X509_free(x);
}

TEST_F(CertificateTest, MissingIdentityOrUnusableFolderIsAClearError) {
  EXPECT_THROW(LoadOrCreateCertificate(root_.string(), {"", "name", "org"}), Error);
  EXPECT_THROW(LoadOrCreateCertificate(root_.string(), {kUri, "", "org"}), Error);
  fs::create_directories(root_.parent_path());
  std::ofstream(root_.parent_path() / "file") << "x";
  try {
    LoadOrCreateCertificate((root_.parent_path() / "file" / "PKI").string(), Identity(kUri));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), StatusCode(status::BadConfigurationError));
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ua
