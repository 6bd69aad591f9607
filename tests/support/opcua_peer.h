// The real OPC UA server the peer tests talk to: node-opcua (tests/peers/opcua-server.js) started
// as a child process on 127.0.0.1. The server binds the port it is given (0: any free port, chosen
// by the kernel at bind time, so parallel test binaries never race for one) and reports the port,
// its namespace and its certificate on stdout; this fixture waits for that report.
//
// The server offers, in its namespace (registered last), the String node ids
// "M<nnnn>.Torvex|Sap|Machine.Request|Response|Alive|File|ReservedBy" (String) and ".Handshake"
// (Int32), "M<nnnn>.Machine.Command" (String) and ".CommandInt" (Int32) for each machine number,
// "Types.<T>" for Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, Float, Double, String,
// DateTime and "Types.StringArray". Only the one user name/password logs in (no anonymous);
// endpoints: None, Basic256Sha256 Sign and SignAndEncrypt; messages up to 64 MiB each way; client
// certificates are accepted automatically. The peer reports every session it closes (name and
// reason: Timeout, CloseSession, Terminated or Forcing) and, when asked, how many service requests
// of each type it has served.
//
// Threading: one OpcUaPeer is driven from one thread (the test's); an internal thread only reads
// the child's output. The child also exits by itself when this process dies (its stdin closes).
// A test that forks must end its child with _exit, so the shared peer is not stopped twice.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace verkbro::test {

struct OpcUaPeerOptions {
  std::vector<int> machines{1};
  std::string user = "Administrator";
  std::string password = "Peer-Secret-1";
  std::string dir;                     // folder for the peer's PKI and log; a fresh one below /tmp when empty
                                       // (removed again by the destructor)
  int port = 0;                        // 0: the peer binds any free port and reports it
  std::vector<std::string> extraArgs;  // further options of the script ("--sap-dir", <folder>)
};

class OpcUaPeer {
 public:
  // Starts node and waits until the peer reports its endpoint (deadline 60 s). Throws
  // std::runtime_error with the peer's output when it fails, or naming what is missing when node
  // or tests/peers/node_modules is not installed (tests call VERKBRO_REQUIRE_OPCUA_PEER() first
  // to be skipped instead).
  explicit OpcUaPeer(OpcUaPeerOptions options = {});
  ~OpcUaPeer();  // stops it by PID: SIGTERM, then SIGKILL after 5 s

  OpcUaPeer(const OpcUaPeer&) = delete;
  OpcUaPeer& operator=(const OpcUaPeer&) = delete;

  const OpcUaPeerOptions& Options() const { return options_; }
  const std::string& Endpoint() const;  // "opc.tcp://127.0.0.1:<port>"; kept after Kill
  int Port() const;
  int NamespaceIndex() const;
  std::string NamespaceUri() const;
  std::string ServerCertificatePath() const;  // DER file of the peer's own certificate
  std::string Dir() const;                    // the peer's folder (PKI, "peer.log")
  std::string Log() const;                    // everything the peer printed so far
  // The sessions the server closed so far, oldest first and across restarts, as
  // "<session name> <reason>".
  std::vector<std::string> ClosedSessions() const;
  // Waits until an entry of ClosedSessions() from index `from` on equals `entry`; false when the
  // deadline passes first.
  bool WaitForClosedSession(const std::string& entry, std::size_t from,
                            std::chrono::milliseconds limit) const;
  // The service requests the peer has served since it (last) started, by request type
  // ("ReadRequest", "WriteRequest", ...; types not seen are absent). Asks the peer on its stdin and
  // waits for the answer; throws std::runtime_error when the peer is down or does not answer within
  // 10 s. Every request whose response a client has received is counted.
  std::map<std::string, long> ServiceCalls();
  bool Running() const;
  // The server's process id (for its CPU time); -1 when it is not running.
  pid_t Pid() const { return pid_; }

  void Kill();     // SIGKILL, wait until it is gone
  void Restart();  // stops it if running, starts again on the same port with the same PKI

 private:
  void Start(int port);
  void Stop(bool gently);
  void ReadOutput(int fd, int wakeFd);

  OpcUaPeerOptions options_;
  bool ownsDir_ = false;
  pid_t pid_ = -1;
  int stdinFd_ = -1;      // write end of the child's stdin: closing it ends the child
  int wakeReadFd_ = -1;   // the reader thread polls it ...
  int wakeWriteFd_ = -1;  // ... and wakes when this end is closed at a stop
  std::thread reader_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string log_;     // everything, across restarts
  std::string runLog_;  // output of the current run only
  std::string partialLine_;
  bool outputClosed_ = false;
  std::string endpoint_;
  int port_ = 0;
  int namespaceIndex_ = -1;
  std::string namespaceUri_;
  std::string certificatePath_;
  std::vector<std::string> closedSessions_;
  std::map<std::string, long> serviceCalls_;  // the last "CALLS" answer
  long serviceCallsAnswers_ = 0;              // how many "CALLS" answers came so far
};

// Why the peer cannot run here ("" when node and tests/peers/node_modules are installed).
std::string OpcUaPeerMissingReason();

// One peer per test binary (default options), started on first use, stopped at exit.
OpcUaPeer& SharedOpcUaPeer();

}  // namespace verkbro::test

// Skips the calling test (GTEST_SKIP) when node or tests/peers/node_modules is missing. Use it in
// a TEST body or in SetUp before touching a peer.
#define VERKBRO_REQUIRE_OPCUA_PEER()                                                      \
  do {                                                                                    \
    if (const std::string verkbroPeerMissing = ::verkbro::test::OpcUaPeerMissingReason(); \
        !verkbroPeerMissing.empty()) {                                                    \
      GTEST_SKIP() << verkbroPeerMissing;                                                 \
    }                                                                                     \
  } while (false)
