// CPU per small read with Basic256Sha256 SignAndEncrypt next to policy None, in one run, against the
// node-opcua peer on loopback. The CPU time is the whole process's (the channel's reader thread
// verifies and decrypts), divided by the number of reads; the peer's own CPU is not counted.
//
//   security_bench [reads per mode, default 3000]
//
// Prints one line per mode and the ratio SignAndEncrypt / None (target: at most 2).
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/opcua_peer.h"
#include "ua/certificate.h"
#include "ua/client.h"
#include "ua/node_id_text.h"

namespace {

namespace fs = std::filesystem;

// CLOCK_PROCESS_CPUTIME_ID sums every thread of this process, so the verify and decrypt work on
// the channel's reader thread is counted along with the calling thread.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Both figures are averages in microseconds over the timed reads only.
struct Result {
  double cpuMicrosPerRead;
  double wallMicrosPerRead;
};

// The first 100 reads are left out of the timing; after that, for example, 0.3 s of CPU over 3000
// reads gives 100 us per read.
Result Measure(ua::Client& client, const ua::NodeId& node, int reads) {
  for (int i = 0; i < 100; ++i) client.Read(node);  // warm up
  const double cpu0 = ProcessCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reads; ++i) client.Read(node);
  const double cpu = ProcessCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return {cpu * 1e6 / reads, wall * 1e6 / reads};
}

}  // namespace

int main(int argc, char** argv) {
  // A missing argument means 3000 reads per mode.
  const int reads = argc > 1 ? std::atoi(argv[1]) : 3000;
  // Exit code 2 tells an absent peer apart from exit code 1, the failed temporary folder.
  if (const std::string missing = verkbro::test::OpcUaPeerMissingReason(); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 2;
  }
  verkbro::test::OpcUaPeer peer;
  std::string pattern = (fs::temp_directory_path() / "verkbro-secbench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so pattern afterwards holds the created folder's path,
  // which is also what is removed at the end.
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path pki = fs::path(pattern) / "PKI";
  // The certificate is made with the same application URI that the client configuration announces
  // below.
  ua::ApplicationCertificate cert = ua::LoadOrCreateCertificate(
      pki.string(), {"urn:localhost:UA:secbenchM0001", "secbenchM0001@localhost", "Vindrup"});
  // The peer's certificate goes into the certs folder of the PKI root that the client is given as
  // pkiRoot.
  fs::copy_file(peer.ServerCertificatePath(), pki / "certs" / "peer.der");

  ua::ClientConfig config;
  config.endpointUrl = peer.Endpoint();
  config.application.applicationUri = "urn:localhost:UA:secbenchM0001";
  config.application.productUri = "urn:verkbro.test:UA:secbench";
  config.application.applicationName.text = "secbenchM0001@localhost";
  config.sessionName = "secbench";
  config.identity = ua::UserIdentity::UserName("Administrator", "Peer-Secret-1");
  config.clientCertificate = ua::ByteString{std::string(cert.der.begin(), cert.der.end()), false};
  // The key leaves cert's ownership here; the shared_ptr frees it with EVP_PKEY_free.
  config.clientKey = std::shared_ptr<EVP_PKEY>(cert.key.release(), EVP_PKEY_free);
  config.pkiRoot = pki.string();
  const ua::NodeId node = ua::ParseNodeId("ns=" + std::to_string(peer.NamespaceIndex()) + ";s=Types.Int32");

  Result results[2];
  const ua::MessageSecurityMode modes[2] = {ua::MessageSecurityMode::None,
                                            ua::MessageSecurityMode::SignAndEncrypt};
  // Each mode gets its own client from the same configuration; None is measured first and is the
  // ratio's denominator.
  for (int m = 0; m < 2; ++m) {
    config.securityMode = modes[m];
    ua::Client client(config);
    client.Connect();
    results[m] = Measure(client, node, reads);
    client.Disconnect();
  }
  std::printf("small read, policy None:                    %8.1f us CPU, %8.1f us wall per read (%d reads)\n",
              results[0].cpuMicrosPerRead, results[0].wallMicrosPerRead, reads);
  std::printf("small read, Basic256Sha256 SignAndEncrypt:  %8.1f us CPU, %8.1f us wall per read (%d reads)\n",
              results[1].cpuMicrosPerRead, results[1].wallMicrosPerRead, reads);
  std::printf("CPU ratio SignAndEncrypt / None: %.2f (target <= 2)\n",
              results[1].cpuMicrosPerRead / results[0].cpuMicrosPerRead);
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return 0;
}
