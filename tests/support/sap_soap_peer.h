// The SAP web service the SOAP tests talk to: tests/peers/sap-soap-server.js (the npm package
// "soap" serving the hand-written tests/peers/sap-interface.wsdl) started as a child process on
// 127.0.0.1, port chosen by the kernel. It answers from <Dir()>/scenario.json (format:
// tests/peers/sap-scenario.md), journals each request body raw as <Dir()>/soap/<nnnn>-<op>.xml and
// stores uploaded attachments below <Dir()>/received/.
//
// Threading: driven from the test's thread. The child also exits by itself when this process dies
// (its stdin closes).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace verkbro::test {

class SapSoapPeer {
 public:
  // Starts node and waits until the peer reports its endpoint (deadline 60 s). Throws
  // std::runtime_error with the peer's output when it fails.
  SapSoapPeer();
  ~SapSoapPeer();  // stops it by PID: SIGTERM, then SIGKILL after 5 s; removes its folder
  SapSoapPeer(const SapSoapPeer&) = delete;
  SapSoapPeer& operator=(const SapSoapPeer&) = delete;

  // "http://127.0.0.1:<port>/scripts/sapintf.dll/soap/ISapInterface"
  const std::string& Url() const { return url_; }
  const std::string& Dir() const { return dir_; }

  // Replaces the scenario (JSON text).
  void SetScenario(const std::string& json) const;
  // The WSDL text with this peer's address as the port's soap:address.
  std::string Wsdl() const;
  // The journaled request bodies, oldest first (of operation `op` only, when given); Clear()
  // empties the journal and received/.
  std::vector<std::string> Requests(const std::string& op = "") const;
  void Clear() const;
  // The bytes of an uploaded attachment below received/ ("" when missing).
  std::string Received(const std::string& name) const;
  std::string Log() const;

 private:
  void Stop();

  std::string dir_;
  std::string url_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
};

// The peers' WSDL (tests/peers/sap-interface.wsdl) with `url` as the port's soap:address: what the
// program reads beside itself to find SAP, for pointing it at this peer or at any other server.
std::string SapWsdl(const std::string& url);

// A text as a JSON string literal, quotes included, for building scenarios: '"', '\\' and control
// characters are escaped; other bytes pass as they are (UTF-8 text stays UTF-8).
std::string JsonString(const std::string& text);

// Why the peer cannot run here ("" when node and tests/peers/node_modules/soap are installed).
std::string SapSoapPeerMissingReason();

}  // namespace verkbro::test

// Skips the calling test (GTEST_SKIP) when node or the soap package is missing.
#define VERKBRO_REQUIRE_SAP_SOAP_PEER()                                                     \
  do {                                                                                      \
    if (const std::string verkbroPeerMissing = ::verkbro::test::SapSoapPeerMissingReason(); \
        !verkbroPeerMissing.empty()) {                                                      \
      GTEST_SKIP() << verkbroPeerMissing;                                                   \
    }                                                                                       \
  } while (false)
