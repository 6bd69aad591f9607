// The access layer against the real node-opcua server on loopback: connect with the settings of
// "INI\OpcUa.ini", naming and prefixes, namespace choice and write-back, reads and writes of the
// server's types, the write queue, the timed read, connect failures and message security.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "opcua/OpcUaModul.h"
#include "opcua/OpcUaSettings.h"
#include "platform/clock.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "service/Util.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"
#include "ua/client.h"
#include "ua/node_id_text.h"

namespace verkbro::test {
namespace {

using namespace std::chrono_literals;

// Before any object is built, the fixture needs a running peer and writes its endpoint and a
// password into the OpcUa section of the ini file in a fresh program folder.
class OpcUaModulPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_OPCUA_PEER();
    peer = &SharedOpcUaPeer();
    ASSERT_TRUE(ForceDirectories(root.program_folder() + "INI"));
    Setting("URI", peer->Endpoint());
    Setting("Password", "Peer-Secret-1");
    modul = NewModul();
  }

  std::unique_ptr<TOpcUaDataModul> NewModul() {
    // The object gets the test's message loop and the default clock, so timed reads and connect
    // pauses below take real time.
    return std::make_unique<TOpcUaDataModul>(TOpcUaEnvironment{&loop, &DefaultClock(), {}});
  }

  static void Setting(const std::string& key, const std::string& value) {
    // An ASSERT inside this helper only ends the helper, not the calling test.
    ASSERT_TRUE(SetProfileStINI(OpcUaIniFile(), "OpcUa", key, value));
  }
  static std::string IniValue(const std::string& section, const std::string& key) {
    // The default "<missing>" tells an absent key from an empty one.
    return GetProfileStINI(OpcUaIniFile(), section, key, "<missing>");
  }
  std::string Ns() const { return std::to_string(peer->NamespaceIndex()); }

  // A second, independent client on the same server, for what "someone else" writes.
  std::unique_ptr<ua::Client> OtherClient() {
    // A second identity and session name, so its writes come from a session other than the
    // module's.
    ua::ClientConfig config;
    config.endpointUrl = peer->Endpoint();
    config.application.applicationUri = "urn:localhost:UA:OtherM0001";
    config.application.applicationName.text = "OtherM0001@localhost";
    config.sessionName = "Other";
    config.identity = ua::UserIdentity::UserName("Administrator", "Peer-Secret-1");
    auto client = std::make_unique<ua::Client>(config);
    client->Connect();
    return client;
  }

  TDataChange Recorder() {
    // Every callback is appended, so duplicate deliveries stay countable.
    return [this](const std::string& name, const std::string& value) { received.emplace_back(name, value); };
  }
  // Runs the loop until `done` holds (success) or the deadline passes (failure).
  ::testing::AssertionResult RunLoopUntil(const std::function<bool()>& done,
                                          std::chrono::milliseconds limit = 10s) {
    // The condition is checked before each pass of pending loop tasks, every 20 ms. The tests with
    // an always-false condition ignore the result and only use the call to run the loop for a
    // fixed time.
    return WaitUntil(
        [&] {
          if (done()) return true;
          loop.RunPending();
          return false;
        },
        limit, "the notifications", 20ms);
  }
  int Count(const std::string& name, const std::string& value) const {
    // Counts exact name and value pairs, so a second delivery of the same change is caught.
    return static_cast<int>(std::count(received.begin(), received.end(), std::make_pair(name, value)));
  }
  ua::NodeId Node(const std::string& name) const { return ua::ParseNodeId("ns=" + Ns() + ";s=" + name); }

  TempRoot root;
  MessageLoop loop;
  std::vector<std::pair<std::string, std::string>> received;
  OpcUaPeer* peer = nullptr;
  std::unique_ptr<TOpcUaDataModul> modul;
};

TEST_F(OpcUaModulPeerTest, ConnectsAndNamesBelowTheMachinePrefix) {
  std::string error;
  // With machine number 1 the prefix becomes "ns=N;s=M0001.Torvex.", and access by number and by
  // name reach the same node.
  ASSERT_TRUE(modul->Init(nullptr, 1, "Torvex", "", "Request,Response,Alive", IngenReservasjon, error))
      << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(modul->Action, "Init complete");
  EXPECT_TRUE(modul->Connected());
  EXPECT_EQ(modul->VarPrefix(), "ns=" + Ns() + ";s=M0001.Torvex.");
  EXPECT_EQ(ua::ToString(modul->NodeIds().at(1)), "ns=" + Ns() + ";s=M0001.Torvex.Response");

  modul->SkrivString(1, "by number");
  EXPECT_EQ(modul->LesString("Response"), "by number");
  modul->SkrivString("Alive", "by name");
  EXPECT_EQ(modul->LesString(2), "by name");
  // The certificate of this identity is in the store.
  EXPECT_TRUE(DirectoryExists(std::string(kOpcUaPkiRoot) + "\\certs"));

  modul->Avslutt();
  EXPECT_FALSE(modul->Connected());
  // After Avslutt there is no session, and any read raises.
  EXPECT_EQ(modul->DebugInfo(), "Action=Disconnect, VarPrefix=Disconnected");
  EXPECT_THROW(modul->LesString(1), std::exception);
}

TEST_F(OpcUaModulPeerTest, MachineNumberZeroRootNamesAndSubPrefix) {
  std::string error;
  // With machine number 0 the prefix is the namespace root. A leading dot is dropped, and a name
  // without one is also taken from the root.
  ASSERT_TRUE(
      modul->Init(nullptr, 0, "Torvex", "", ".Types.Int32,M0001.Torvex.Response", IngenReservasjon, error))
      << error;
  EXPECT_EQ(modul->VarPrefix(), "ns=" + Ns() + ";s=");
  EXPECT_EQ(ua::ToString(modul->NodeIds().at(0)), "ns=" + Ns() + ";s=Types.Int32");
  modul->SkrivInteger(0, 4711);
  EXPECT_EQ(modul->LesInteger(".Types.Int32"), 4711);

  modul->SetPrefix("M0001.Torvex");
  modul->SkrivString("Response", "below the sub-prefix");
  EXPECT_EQ(modul->Action, "SkrivString M0001.Torvex.Response");
  EXPECT_EQ(modul->LesString(1), "below the sub-prefix");
  modul->ResetPrefix();
  // After ResetPrefix the name is looked up from the root again, where no Response exists.
  EXPECT_THROW(modul->LesString("Response"), std::exception);  // "ns=N;s=Response" does not exist
  EXPECT_EQ(modul->Action, "LesString Response");
}

TEST_F(OpcUaModulPeerTest, NamespaceChoiceAndWriteBack) {
  const std::vector<std::string> table = OtherClient()->ReadNamespaceArray();
  ASSERT_GE(table.size(), 2u);
  std::string upper = peer->NamespaceUri();
  // The namespace URI is upper-cased to check that the setting matches it regardless of case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string setting;
    std::string ns;
    bool resolves;
  } cases[] = {
      {"", Ns(), true},
      {Ns(), Ns(), true},
      {upper, Ns(), true},
      {"?", "?", false},
      {"urn:nowhere", "urn:nowhere", false},
  };
  // An empty setting, the index or the URI resolves to the peer's index. Any other text goes into
  // the prefix literally, the node ids stay null and reads raise. Every Init writes the server's
  // namespace table into section VerkbroM0001 as NameSpace0, NameSpace1 and so on.
  for (const auto& c : cases) {
    SCOPED_TRACE("Namespace=" + c.setting);
    Setting("Namespace", c.setting);
    std::string error;
    ASSERT_TRUE(modul->Init(nullptr, 1, "Torvex", "", "Response", IngenReservasjon, error)) << error;
    EXPECT_EQ(modul->RootPrefix(), "ns=" + c.ns + ";s=");
    EXPECT_EQ(modul->NodeIds().at(0).IsNull(), !c.resolves);
    if (c.resolves)
      EXPECT_NO_THROW(modul->LesString(0));
    else
      EXPECT_THROW(modul->LesString(0), std::exception);
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(IniValue("VerkbroM0001", "NameSpace" + std::to_string(i)), table[i]);
    }
  }
}

TEST_F(OpcUaModulPeerTest, ValuesOfEveryTypeAndTheReadCache) {
  std::string error;
  const std::string types =
      ".Types.Boolean,.Types.SByte,.Types.Byte,.Types.Int16,.Types.UInt16,.Types.Int32,.Types.UInt32,.Types."
      "Int64,"
      ".Types.Float,.Types.Double,.Types.String,.Types.DateTime,.Types.StringArray";
  ASSERT_TRUE(modul->Init(nullptr, 1, "Torvex", "", types, IngenReservasjon, error)) << error;
  const auto when = std::chrono::system_clock::from_time_t(1746533730);
  // Writes with a type code convert first: "-100" to SByte, 200 to Byte, -30000.4 to Int16 -30000
  // and 12.5 to Float. The ć in the string arrives as "?".
  modul->SkrivBoolean(0, true);
  modul->SkrivVariant(1, TVariant("-100"), varShortInt);
  modul->SkrivVariant(2, TVariant(int32_t{200}), varByte);
  modul->SkrivVariant(3, TVariant(-30000.4), varSmallint);
  modul->SkrivVariant(4, TVariant(uint16_t{60000}));
  modul->SkrivInteger(5, -2'000'000'000);
  modul->SkrivVariant(6, TVariant(uint32_t{4'000'000'000u}));
  modul->SkrivVariant(7, TVariant(int64_t{-9'000'000'000}));
  modul->SkrivVariant(8, TVariant(12.5), varSingle);
  modul->SkrivReal(9, 0.1);
  modul->SkrivString(10, "Grüße ć");
  modul->SkrivDateTime(11, when);

  modul->LesVariabler();
  EXPECT_EQ(modul->Action, "Leser 13 variabler");
  ASSERT_EQ(modul->VariantAntall(), 13);
  const TVariant expected[] = {TVariant(true),
                               TVariant(int8_t{-100}),
                               TVariant(uint8_t{200}),
                               TVariant(int16_t{-30000}),
                               TVariant(uint16_t{60000}),
                               TVariant(int32_t{-2'000'000'000}),
                               TVariant(uint32_t{4'000'000'000u}),
                               TVariant(int64_t{-9'000'000'000}),
                               TVariant(12.5f),
                               TVariant(0.1),
                               TVariant("Grüße ?"),
                               TVariant(when)};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(modul->VariantTabell(i), expected[i]) << i;
  // The string array variable is cached as an array of varUString.
  EXPECT_EQ(modul->VariantTabell(12).VarType(), varArray | varUString);
  EXPECT_EQ(modul->LesString(9), "0,1");
  EXPECT_EQ(modul->NodeType(".Types.UInt16"), varWord);

  // A value of the wrong type is refused by the server and the error names the status.
  try {
    modul->SkrivInteger(3, 5);  // Int32 into an Int16 variable
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("BadTypeMismatch"), std::string::npos) << e.what();
  }
}

// Writes made before AutoUpdate is turned off go out at once, giving a known start of "" and 0.
// The two after it stay queued, so reads see the old values until Update.
TEST_F(OpcUaModulPeerTest, QueuedWritesReachTheServerOnlyAtUpdate) {
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 1, "Sap", "", "File,Handshake", IngenReservasjon, error)) << error;
  modul->SkrivString(0, "");
  modul->SkrivInteger(1, 0);
  modul->AutoUpdate = false;
  modul->SkrivInteger("Handshake", 7);
  modul->SkrivString("File", "queued");
  EXPECT_EQ(modul->LesInteger(1), 0);
  EXPECT_EQ(modul->LesString(0), "");
  modul->Update();
  EXPECT_EQ(modul->Action, "Skrive 2 variabler");
  EXPECT_EQ(modul->LesInteger(1), 7);
  EXPECT_EQ(modul->LesString(0), "queued");
}

TEST_F(OpcUaModulPeerTest, UpdateFailsWhenTheServerRefusesAQueuedItem) {
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 1, "Sap", "", "File", IngenReservasjon, error)) << error;
  modul->AutoUpdate = false;
  modul->SkrivString("File", "queued");
  modul->SkrivString(".Types.ReadOnly", "refused");
  try {
    modul->Update();
    ADD_FAILURE() << "a refused item must fail the update";
  } catch (const std::exception& e) {
    // The message must begin with the refused node and its status.
    EXPECT_EQ(std::string(e.what()).rfind("Write ns=" + Ns() + ";s=Types.ReadOnly: BadNotWritable", 0), 0u)
        << e.what();
  }
  EXPECT_TRUE(modul->WriteQueue().empty()) << "the server answered: nothing is sent again";
  // The read-only variable kept its value, while the accepted item in the same batch was written.
  EXPECT_EQ(modul->LesString(".Types.ReadOnly"), "fixed");
  EXPECT_EQ(modul->LesString(0), "queued");
}

TEST_F(OpcUaModulPeerTest, TimedReadFindsAValueWrittenAfterOneSecond) {
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 1, "Machine", "", "Response", IngenReservasjon, error)) << error;
  modul->SkrivString(0, "");
  auto other = OtherClient();
  const ua::NodeId response = ua::ParseNodeId("ns=" + Ns() + ";s=M0001.Machine.Response");
  // The other client writes after one real second. The 7 s timed read must return within 1 to 5 s
  // with that value.
  std::thread writer([&] {
    std::this_thread::sleep_for(1s);
    other->Write(response, ua::Variant(std::string("OK")));
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string text = modul->LesString("Response", 7);
  const auto took = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_EQ(text, "OK");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
}

TEST_F(OpcUaModulPeerTest, ConnectFailuresAfterFourAttempts) {
  // Nothing listens on port 1 of loopback.
  std::string error;
  // Connecting fails four times with growing pauses of 0.5, 1 and 1.5 s, at least 3 s in total.
  // The error starts with the session name, and the node table stays empty.
  Setting("URI", "opc.tcp://127.0.0.1:1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(modul->Init(nullptr, 1, "Torvex", "", "Response", IngenReservasjon, error));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.rfind("OpcUa server, Connect retry " + modul->SessionName() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  EXPECT_GE(took, 3s);  // the pauses 0.5 + 1 + 1.5 s
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(modul->NodeIds().empty());

  Setting("URI", peer->Endpoint());
  Setting("Password", "wrong");
  // A wrong password fails with the access status in the error text, but the password itself must
  // not appear.
  EXPECT_FALSE(modul->Init(nullptr, 1, "Torvex", "", "Response", IngenReservasjon, error));
  EXPECT_EQ(error.rfind("OpcUa server, Connect retry ", 0), 0u) << error;
  EXPECT_NE(error.find("BadUserAccessDenied"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong"), std::string::npos) << "the password must not show";
}

TEST_F(OpcUaModulPeerTest, SecurityOneSignsAndEncrypts) {
  Setting("Security", "1");
  std::string error;
  // The server's certificate is not trusted yet: the connect fails and it lands in "rejected".
  EXPECT_FALSE(modul->Init(nullptr, 1, "Torvex", "", "Response", IngenReservasjon, error));
  EXPECT_EQ(error.rfind("OpcUa server, Connect retry ", 0), 0u) << error;
  EXPECT_NE(error.find("not trusted"), std::string::npos) << error;

  // Once the server's certificate is in the certs folder, the secured connect succeeds.
  std::filesystem::copy_file(peer->ServerCertificatePath(),
                             HostPath(std::string(kOpcUaPkiRoot) + "\\certs\\peer.der"));
  ASSERT_TRUE(modul->Init(nullptr, 1, "Torvex", "", "Response", IngenReservasjon, error)) << error;
  modul->SkrivString(0, "secret text");
  EXPECT_EQ(modul->LesString(0), "secret text");
}

// --- Data changes --------------------------------------------------------------------------------

TEST_F(OpcUaModulPeerTest, DataChangesOfSubscribedNamesArriveThroughTheLoop) {
  std::string error;
  // Empty device prefix: the middle entry gives "ns=N;s=", which names no node.
  ASSERT_TRUE(modul->Init(Recorder(), 0, "Torvex", ".M0001.Torvex.Request,,.M0001.Torvex.Alive", "",
                          IngenReservasjon, error));
  EXPECT_EQ(error, "Ugyldig variabel : ");
  ASSERT_EQ(modul->NodeIds().size(), 3u);
  EXPECT_TRUE(modul->NodeIds()[1].IsNull());
  EXPECT_EQ(ua::ToString(modul->NodeIds()[2]), "ns=" + Ns() + ";s=M0001.Torvex.Alive");

  auto other = OtherClient();
  other->Write(Node("M0001.Torvex.Request"), ua::Variant(std::string("Kontakt")));
  other->Write(Node("M0001.Torvex.Alive"), ua::Variant(std::string("levende")));
  // The check waits until each change has arrived exactly once.
  EXPECT_TRUE(RunLoopUntil([&] {
    return Count("Request", "Kontakt") == 1 && Count("Alive", "levende") == 1;
  })) << received.size();
}

TEST_F(OpcUaModulPeerTest, AChangeDuringATimedReadIsDeliveredOnceAfterItReturns) {
  std::string error;
  ASSERT_TRUE(modul->Init(Recorder(), 1, "Torvex", "Request", "Response", IngenReservasjon, error)) << error;
  modul->SkrivString(1, "");
  auto other = OtherClient();
  const std::string value = "during the wait " + modul->SessionName();
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    other->Write(Node("M0001.Torvex.Request"), ua::Variant(value));
  });
  // The timed read blocks for about 4 s without running the loop, so the change written at 300 ms
  // can only be queued in the loop meanwhile.
  EXPECT_EQ(modul->LesString("Response", 4), "");  // about 4 s without running the loop
  writer.join();
  EXPECT_EQ(Count("Request", value), 0);
  // It was posted meanwhile: the loop's next pass delivers it, and only once.
  loop.RunPending();
  EXPECT_EQ(Count("Request", value), 1);
  // Running the loop for another 1.5 s must bring no second delivery.
  RunLoopUntil([] { return false; }, 1500ms);
  EXPECT_EQ(Count("Request", value), 1);
}

TEST_F(OpcUaModulPeerTest, AReleasedObjectReceivesNothing) {
  std::string error;
  ASSERT_TRUE(modul->Init(Recorder(), 1, "Torvex", "Request", "", IngenReservasjon, error)) << error;
  auto other = OtherClient();
  // Wait for the subscription to work, then release while further changes are on their way.
  other->Write(Node("M0001.Torvex.Request"), ua::Variant(std::string("first")));
  ASSERT_TRUE(RunLoopUntil([&] { return Count("Request", "first") == 1; }));
  for (int i = 0; i < 5; ++i)
    other->Write(Node("M0001.Torvex.Request"), ua::Variant("late " + std::to_string(i)));
  // The pause gives the late changes time to be posted to the loop before the object is destroyed.
  std::this_thread::sleep_for(700ms);
  received.clear();
  // Releasing the object must remove its pending loop tasks and stop all later deliveries,
  // including the write made after the release.
  modul.reset();
  EXPECT_EQ(loop.PendingTasks(), 0u);
  other->Write(Node("M0001.Torvex.Request"), ua::Variant(std::string("after")));
  RunLoopUntil([] { return false; }, 2s);
  EXPECT_TRUE(received.empty());
}

TEST_F(OpcUaModulPeerTest, AvsluttStopsDeliveryAndANewInitSubscribesAgain) {
  std::string error;
  ASSERT_TRUE(modul->Init(Recorder(), 1, "Machine", "Command", "", IngenReservasjon, error)) << error;
  auto other = OtherClient();
  other->Write(Node("M0001.Machine.Command"), ua::Variant(std::string("one")));
  ASSERT_TRUE(RunLoopUntil([&] { return Count("Command", "one") == 1; }));
  // After Avslutt no change reaches the callback, and a new Init subscribes again, so the next
  // write arrives once.
  modul->Avslutt();
  other->Write(Node("M0001.Machine.Command"), ua::Variant(std::string("while closed")));
  RunLoopUntil([] { return false; }, 1500ms);
  EXPECT_EQ(Count("Command", "while closed"), 0);

  ASSERT_TRUE(modul->Init(Recorder(), 1, "Machine", "Command", "", IngenReservasjon, error)) << error;
  other->Write(Node("M0001.Machine.Command"), ua::Variant(std::string("two")));
  EXPECT_TRUE(RunLoopUntil([&] { return Count("Command", "two") == 1; }));
}

}  // namespace
}  // namespace verkbro::test
