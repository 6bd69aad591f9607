// End-to-end rig of the remote-control channel: the built "Verkbro" copied into a temp program
// folder with an "INI\OpcUa.ini" that points at a node-opcua peer, started as "Verkbro /name M0001"
// (VERKBRO_ROOT, TMPDIR, HOME in the temp root), and the remote client (tests/peers/remote-client.js)
// run as its own process for each command.
//
// Every wait is a poll with a generous deadline (sanitizer builds are slow).
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/opcua_peer.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {

struct ClientResult {
  int exit = -1;      // the client's exit status; -1 when it had to be killed
  std::string reply;  // stdout without its last line feed
  std::string err;    // stderr
  long replyMs = -1;  // "reply after <n> ms", when reported
  long cpuMs = -1;    // the client's CPU time over the same span ("cpu <m> ms"), when reported
};

class RemoteService {
 public:
  // Copies the program (`program`, or BuiltProgram() when empty) into root's program folder and
  // writes "INI\OpcUa.ini" for the peer. Security "1" also puts the peer's certificate among the
  // service's trusted ones. `name` is the service's "/name" argument ("M" and the four-digit
  // machine number).
  RemoteService(TempRoot& root, const OpcUaPeer& peer, const std::string& security,
                const std::string& name = "M0001", const std::string& program = "");
  ~RemoteService();  // kills a service still running (SIGKILL) and reaps it

  // The built program beside the test binaries; "" when it is not built.
  static std::string BuiltProgram();

  // Starts "Verkbro /name <name>" and waits until the log shows the end of the start steps (of
  // this run: the service may have run in the root before).
  // Returns false (with a test failure naming the log) when it did not start, or did not connect
  // the channel while `requireChannel` (false: a server that is not up yet is the test's case).
  bool Start(bool requireChannel = true);
  // Sends a signal; Stop sends SIGTERM and waits for the exit (true when it exited with 0).
  void Signal(int sig);
  bool Stop();
  bool Running();
  // The running service's process id; -1 when it is not running.
  pid_t pid() const { return pid_; }

  // The remote client's command line (after "node") for the command and its extra arguments, for a
  // test that runs the client as a child of its own (tests/support/child_process.h).
  std::vector<std::string> ClientArgs(const std::string& command,
                                      const std::vector<std::string>& extra = {}) const;
  // Runs the remote client with the command (and its extra arguments).
  ClientResult Ask(const std::string& command, const std::vector<std::string>& extra = {},
                   std::chrono::seconds deadline = std::chrono::seconds(180));
  // Every log file of the service (below the root's drive root and program folder), as UTF-8, in
  // time order.
  std::string Log() const;
  // Waits until the log contains `text` (true) or the deadline passes.
  ::testing::AssertionResult WaitForLog(const std::string& text,
                                        std::chrono::seconds deadline = std::chrono::seconds(120)) const;
  // Waits until the log from byte `from` on holds every one of `lines` (true) or the deadline passes.
  ::testing::AssertionResult WaitForLogAfter(std::size_t from, const std::vector<std::string>& lines,
                                             std::chrono::seconds deadline = std::chrono::seconds(30)) const;

  // The work folder of the machine as a Linux path, with a trailing "/".
  std::string WorkFolder() const;
  const std::string& Security() const { return security_; }

 private:
  TempRoot& root_;
  const OpcUaPeer& peer_;
  std::string security_;
  std::string name_;
  std::string program_;  // the program copied, "" when there is none
  std::string exe_;
  pid_t pid_ = -1;
};

// Runs a node script of tests/peers with arguments; stdout and stderr captured.
ClientResult RunNode(const std::vector<std::string>& args, std::chrono::seconds deadline);

// The machine client's command line (tests/peers/machine-client.js, after "node") for machine
// `machine` of the peer with its PKI folder `pki`; the caller adds the "--set" inputs and the
// trigger.
std::vector<std::string> MachineClientArgs(const OpcUaPeer& peer, int machine, const std::string& pki);

// Reads one variable of M0001.Torvex with the remote client (--read).
std::string ReadTorvex(const OpcUaPeer& peer, const std::string& name);

}  // namespace verkbro::test
