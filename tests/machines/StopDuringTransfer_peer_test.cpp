// A stop through the real program while a transfer hangs: "Verkbro" is started against a server
// that takes the request and then holds it (a SOAP server that never answers or drips its answer
// one byte every 5 s, an FTP robot that never greets, a WebDAV server that never answers), a
// request is raised from outside, and 5 s into the transfer the service gets SIGTERM. It must run
// its stop steps and exit with 0 well before any of the transfer's own time-outs; the time from
// SIGTERM to the exit is printed for each case.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "opcua/UaClientSession.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "tests/control/remote_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/endless_greeting.h"
#include "tests/support/ftp_peer.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/peer_session.h"
#include "tests/support/random_bytes.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/remote_service.h"
#include "tests/support/sap_soap_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/text_fill.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// What one case has at hand once its service runs.
struct Stage {
  TempRoot& root;
  RemoteService& service;
  const OpcUaPeer& peer;
  RawHttpServer& http;
  EndlessGreeting& ftp;
};

struct StopCase {
  std::string what;
  std::string name;    // the service's "/name"
  RawHttpReply reply;  // what the HTTP server does with the request
  bool sapPeer;        // SAP is the SOAP peer (answering); otherwise the HTTP server plays SAP
  // The Vude.ini text; "<ftp>" and "<http>" stand for the two servers' addresses.
  std::string settings;
  // Raises the request; returns the client that waits for its answer, if one does.
  std::function<std::unique_ptr<ChildProcess>(Stage&)> raise;
  // True once the transfer has reached the stalling server.
  std::function<bool(Stage&)> reached;
  // The log line of the failed operation, logged after the SIGTERM ("<http>" as above).
  std::string failed;
};

std::unique_ptr<ChildProcess> Node(std::vector<std::string> args) {
  args.insert(args.begin(), "node");
  return std::make_unique<ChildProcess>(std::move(args));
}

// A SOAP answer that never ends in time: one byte every 5 s.
std::string LongAnswer() {
  return HttpResponse("200 OK", "text/xml", "<?xml version=\"1.0\"?>" + std::string(4096, ' '));
}

TEST(StopDuringTransfer, SigtermEndsAHangingTransferAndTheServiceStopsCleanly) {
  VERKBRO_REQUIRE_PROGRAM();
  VERKBRO_REQUIRE_SAP_SOAP_PEER();
  OpcUaPeerOptions options;
  options.machines = {1, 5317};
  const OpcUaPeer peer(options);

  const auto machineRequest = [](Stage& s) {
    std::vector<std::string> args = MachineClientArgs(s.peer, 1, s.root.path() + "/machine-pki");
    args.insert(args.end(), {"--set", "i_ConfirmationID=12345", "--command-int", "1"});
    return Node(args);
  };
  const auto httpHasRequest = [](Stage& s) { return !s.http.Requests().empty(); };
  // libcurl's text for a transfer its progress callback ended, as the operations report it.
  const std::string aborted = "Operation was aborted by an application callback";
  const std::string soapFailed = "RequestOrderOperation - E: Proxy Exception ROO 1: " + aborted;
  const std::string machine = "[Maskin1]\r\nCNCKatalog=C:\\Vude\\CNC\r\n";
  const std::vector<StopCase> cases = {
      {"SOAP call to a silent server",
       "M0001",
       {RawHttpReply::Kind::Stall, ""},
       false,
       machine,
       machineRequest,
       httpHasRequest,
       soapFailed},
      {"SOAP call to a dripping server",
       "M0001",
       {RawHttpReply::Kind::Drip, LongAnswer(), std::chrono::milliseconds(5000)},
       false,
       machine,
       machineRequest,
       httpHasRequest,
       soapFailed},
      {"FTP upload to a robot that never greets",
       "M5317",
       {},
       true,
       "[FTPClient]\r\nServer=<ftp>\r\nUser=robot\r\nPassword=Robot-Secret-1\r\nFTPDir=/robot\r\n"
       "FTPFilNavn=ROBOT.TXT\r\n",
       [](Stage& s) -> std::unique_ptr<ChildProcess> {
         UaClientSession plc;
         plc.Connect(PeerSessionSettings(s.peer, "PLC", "plc"));
         const auto tag = [&](const std::string& name) {
           return ua::NodeId::String(static_cast<uint16_t>(s.peer.NamespaceIndex()),
                                     "M5317_Machine.ALF.Kontrolltags." + name);
         };
         plc.Write(tag("Robot_ConfirmationID"), ua::Variant(int32_t{555}));
         plc.Write(tag("Robot_Update"), ua::Variant(std::string("R")));
         return nullptr;
       },
       [](Stage& s) { return s.ftp.ClientConnected(); },
       "Ftp feilmelding: Connect feilet " + aborted},
      {"WebDAV PUT to a silent server",
       "M0001",
       {RawHttpReply::Kind::Stall, ""},
       false,
       "[WebDAV]\r\nURL=<http>\r\nUsername=davuser\r\nPassword=Dav-Secret-7\r\nBasicAuthentication=False\r\n"
       "[Maskin1]\r\n",
       [](Stage& s) {
         const std::string local = s.root.tmp() + "/upload.bin";
         TempRoot::WriteFile(local, std::string(70'000, 'x'));
         const ClientResult up = s.service.Ask("LagreFil;prog.mpf", {"--send", local});
         EXPECT_EQ(up.reply, "OK") << up.err;
         return Node(s.service.ClientArgs("WebDAVPut;prog.mpf"));
       },
       httpHasRequest,
       "Fjernstyring resultat: DAVPut(<http>/prog.mpf) exception: " + aborted},
  };

  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    RawHttpServer http;
    http.SetReply(c.reply);
    EndlessGreeting ftp(/*drip=*/false);
    std::unique_ptr<SapSoapPeer> sap;
    if (c.sapPeer) {
      sap = std::make_unique<SapSoapPeer>();
      // The robot program SAP hands out for the cell's robot update.
      TempRoot::WriteFile(root.path() + "/rob.bin", "robot program\r\n");
      sap->SetScenario(
          R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Funnet",)"
          R"("o_DocumentVersion":"07","o_DocumentPart":"ROB","o_AttachmentName":"ROB.TXT"}}},)"
          R"("files":{"ROB.TXT":{"path":")" +
          root.path() + R"(/rob.bin"}}})");
    }
    TempRoot::WriteFile(root.program_folder() + "ISapInterface.wsdl",
                        sap ? sap->Wsdl() : SapWsdl(http.Url()));
    fs::create_directories(root.verkbro_root() + "/c/Vude/CNC");
    TempRoot::WriteFile(HostPath("C:\\Vude\\Vude.ini"),
                        ReplaceAll(ReplaceAll(c.settings, "<ftp>", ftp.Address()), "<http>", http.Url()));
    RemoteService service(root, peer, "0", c.name);
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForLog("Machine OpcUaServer connected: ", seconds(60))) << service.Log();

    Stage stage{root, service, peer, http, ftp};
    const std::unique_ptr<ChildProcess> client = c.raise(stage);
    ASSERT_TRUE(WaitUntil([&] { return c.reached(stage); }, seconds(60), "the request at the server",
                          std::chrono::milliseconds(50)))
        << service.Log();
    // The transfer hangs for a while before the stop, as it would in the field; this is the case's
    // condition, not a wait for something to happen.
    std::this_thread::sleep_for(seconds(5));

    const std::size_t before = service.Log().size();
    const auto sent = std::chrono::steady_clock::now();
    const bool clean = service.Stop();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::cout << "[ figure   ] " << c.what << ": SIGTERM to exit " << took.count() << " ms\n";
    EXPECT_TRUE(clean) << "the service did not exit with 0";
    // Generous: a transfer that waited for its own time-out would take 10 s and more.
    EXPECT_LT(took, seconds(10));
    const std::string log = service.Log();
    // The operation failed with its own text, then the stop steps ran as usual.
    const auto failed = log.find(ReplaceAll(c.failed, "<http>", http.Url()) + "\r\n", before);
    const auto stopping = log.find("Service stoppes\r\n", before);
    EXPECT_NE(failed, std::string::npos) << log.substr(before);
    EXPECT_NE(stopping, std::string::npos) << log.substr(before);
    EXPECT_LT(failed, stopping) << log.substr(before);
    EXPECT_NE(log.find("Service stoppet\r\n", stopping), std::string::npos) << log.substr(before);
    if (client) client->Stop();
  }
}

// The robot's good program survives a service stopped or killed while a new one is on its way:
// "Verkbro" uploads an 8 MB program from SAP to an FTP server that takes it slowly, and gets SIGTERM
// or SIGKILL once a megabyte has arrived. The program's name keeps the old program whole; a stop
// also removes the staging file and answers the PLC "E", a kill leaves the staging file, which the
// next upload overwrites. The sizes are printed for each case.
TEST(StopDuringTransfer, AStopOrKillDuringARobotUploadLeavesTheOldProgram) {
  VERKBRO_REQUIRE_PROGRAM();
  VERKBRO_REQUIRE_SAP_SOAP_PEER();
  OpcUaPeerOptions options;
  options.machines = {5317};
  const OpcUaPeer peer(options);
  const std::string old = "old good program\r\n";
  const std::string program = RandomBytes(8 << 20, 11);
  const std::string staging = verkbro::StagingName("ROBOT.TXT");

  for (const int sig : {SIGTERM, SIGKILL}) {
    const std::string what = sig == SIGTERM ? "SIGTERM" : "SIGKILL";
    SCOPED_TRACE(what);
    TempRoot root;
    const std::string robot = root.path() + "/ftp/robot/";
    fs::create_directories(robot);
    TempRoot::WriteFile(robot + "ROBOT.TXT", old);
    FtpPeer ftp({.dir = root.path() + "/ftp", .readLimit = 2 << 20});
    SapSoapPeer sap;
    TempRoot::WriteFile(root.path() + "/rob.bin", program);
    sap.SetScenario(
        R"({"operations":{"RequestOrderOperation":{"outputs":{"o_ResponseType":"S","o_ResponseMessage":"Funnet",)"
        R"("o_DocumentVersion":"07","o_DocumentPart":"ROB","o_AttachmentName":"ROB.TXT"}}},)"
        R"("files":{"ROB.TXT":{"path":")" +
        root.path() + R"(/rob.bin"}}})");
    TempRoot::WriteFile(root.program_folder() + "ISapInterface.wsdl", sap.Wsdl());
    fs::create_directories(root.verkbro_root() + "/c/Vude/CNC");
    TempRoot::WriteFile(
        HostPath("C:\\Vude\\Vude.ini"),
        "[FTPClient]\r\nServer=" + ftp.Address() +
            "\r\nUser=robot\r\nPassword=Robot-Secret-1\r\nFTPDir=/robot\r\nFTPFilNavn=ROBOT.TXT\r\n");
    RemoteService service(root, peer, "0", "M5317");
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForLog("Machine OpcUaServer connected: ", seconds(60))) << service.Log();

    UaClientSession plc;
    plc.Connect(PeerSessionSettings(peer, "PLC", "plc"));
    const auto tag = [&](const std::string& name) {
      return ua::NodeId::String(static_cast<uint16_t>(peer.NamespaceIndex()),
                                "M5317_Machine.ALF.Kontrolltags." + name);
    };
    const auto text = [&](const std::string& name) {
      const ua::Variant value = plc.Read(tag(name));
      const auto* string = value.As<std::string>();
      return string != nullptr ? *string : std::string("<no string>");
    };
    const auto request = [&] {
      plc.Write(tag("Robot_ConfirmationID"), ua::Variant(int32_t{555}));
      plc.Write(tag("Robot_Update"), ua::Variant(std::string("R")));
    };
    const auto size = [](const std::string& file) {
      std::error_code ec;
      const auto n = fs::file_size(file, ec);
      return ec ? std::uintmax_t{0} : n;
    };
    request();
    ASSERT_TRUE(WaitUntil([&] { return size(robot + staging) > (1 << 20); }, seconds(60),
                          "a megabyte on the robot", std::chrono::milliseconds(20)))
        << service.Log();
    if (sig == SIGTERM) {
      EXPECT_TRUE(service.Stop()) << "the service did not exit with 0";
    } else {
      service.Signal(SIGKILL);
      EXPECT_TRUE(
          WaitUntil([&] { return !service.Running(); }, seconds(30), "the end of the killed service"));
    }
    const std::string answer = text("Robot_Update");
    const bool left = fs::exists(robot + staging);
    std::cout << "[ figure   ] " << what << " during an 8 MB upload: ROBOT.TXT " << size(robot + "ROBOT.TXT")
              << " bytes (old " << old.size() << "), PLC " << answer << ", staging file "
              << (left ? std::to_string(size(robot + staging)) + " bytes" : std::string("none")) << "\n";
    EXPECT_EQ(TempRoot::ReadFile(robot + "ROBOT.TXT"), old);
    if (sig == SIGTERM) {
      EXPECT_EQ(answer, "E");
      EXPECT_EQ(text("Robot_UpdateMsg"), "Overføring av fil til utstyret feilet!");
      EXPECT_FALSE(left);
      continue;
    }
    EXPECT_EQ(answer, "R") << "a killed service answers nothing";
    // The next run's upload overwrites what the killed one left and replaces the program whole.
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.WaitForLog("Machine OpcUaServer connected: ", seconds(60))) << service.Log();
    request();
    EXPECT_TRUE(WaitUntil([&] { return text("Robot_Update") == "S"; }, seconds(60), "the answer S",
                          std::chrono::milliseconds(100)))
        << service.Log();
    EXPECT_TRUE(TempRoot::ReadFile(robot + "ROBOT.TXT") == program);
    EXPECT_FALSE(fs::exists(robot + staging));
    EXPECT_TRUE(service.Stop());
  }
}

}  // namespace
}  // namespace verkbro::test
