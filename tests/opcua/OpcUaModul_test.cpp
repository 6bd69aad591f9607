// The session part of the access layer on an in-memory server: settings and identity, the four
// connect attempts, namespace choice and write-back, names and prefixes, the node table, the
// delivery of data changes through the loop, Avslutt and a second Init.
#include <gtest/gtest.h>

#include <thread>

#include "opcua/UaValues.h"
#include "platform/host_path.h"
#include "tests/opcua/memory_fixture.h"
#include "ua/node_id_text.h"

namespace verkbro::test {
namespace {

using namespace std::chrono_literals;

// Converts each node id to its text form, in table order, so a failed comparison prints readable
// ids instead of opaque objects.
std::vector<std::string> Texts(const std::vector<ua::NodeId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(ua::ToString(id));
  return out;
}

using OpcUaModulTest = MemoryModulTest;

// With no file settings, machine 1 and device "Machine" give the device prefix "M0001.Machine."
// below the root, so "Command" resolves to "ns=2;s=M0001.Machine.Command". The table lists the
// subscribe names first, then the other names. Only the subscribe names are monitored.
TEST_F(OpcUaModulTest, InitWithDefaultsConnectsBelowTheMachinePrefix) {
  // The error text starts non-empty to show that a successful Init clears it rather than leaving
  // old text behind.
  std::string error = "old text";
  ASSERT_TRUE(modul->Init(Recorder(), 1, "Machine", "Command", "Response", IngenReservasjon, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(modul->Action, "Init complete");
  EXPECT_TRUE(modul->Connected());
  EXPECT_TRUE(modul->AutoUpdate);
  // No Namespace setting is given, so the root uses the server's last namespace index. See the
  // empty case in NamespaceSelectionAndWriteBack.
  EXPECT_EQ(modul->RootPrefix(), "ns=2;s=");
  EXPECT_EQ(modul->VarPrefix(), "ns=2;s=M0001.Machine.");
  // Until SetPrefix or SetMainPrefix is called, the working prefix equals the prefix Init
  // resolved.
  EXPECT_EQ(modul->MainPrefix(), modul->VarPrefix());
  EXPECT_EQ(Texts(modul->NodeIds()),
            (std::vector<std::string>{"ns=2;s=M0001.Machine.Command", "ns=2;s=M0001.Machine.Response"}));
  EXPECT_EQ(server->Subscribed(), (std::vector<std::string>{"ns=2;s=M0001.Machine.Command"}));

  // LastConnect returns the settings the session received. The values checked below are the
  // built-in defaults used when the settings file has no entry.
  const OpcUaConnectSettings c = server->LastConnect();
  EXPECT_EQ(c.endpointUrl, "opc.tcp://127.0.0.1:49320");
  EXPECT_EQ(c.userName, "Administrator");
  EXPECT_EQ(c.password, "TRLWindowZQ4.2");
  EXPECT_FALSE(c.signAndEncrypt);
  // The four-digit machine number "M0001" is part of the application URI, the application name and
  // the session name, so each machine gets its own identity.
  EXPECT_EQ(c.applicationUri, "urn:localhost:UA:VerkbroM0001");
  EXPECT_EQ(c.productUri, "urn:vindrup.no:UA:Verkbro");
  EXPECT_EQ(c.applicationName, "VerkbroM0001@localhost");
  EXPECT_EQ(c.sessionName, "VerkbroM0001S250506141530");  // local time of the clock, Oslo summer time
  EXPECT_EQ(modul->SessionName(), c.sessionName);
  // The certificate is made in the store below the PKI root and handed to the session.
  EXPECT_FALSE(c.certificateDer.empty());
  EXPECT_TRUE(DirectoryExists(std::string(kOpcUaPkiRoot) + "\\certs"));
  EXPECT_TRUE(DirectoryExists(std::string(kOpcUaPkiRoot) + "\\private"));
}

// File settings override the defaults. The prefix key is "Prefix" followed by "M0001" and the
// device name. Its text replaces the whole "M0001.Machine." part, giving
// "ns=2;s=Cell7.Maskin.Command". This Init passes no callback and no subscribe names.
TEST_F(OpcUaModulTest, SettingsOfTheFileReplaceTheDefaults) {
  Setting("URI", "opc.tcp://Server:4840");
  Setting("UserName", "Operatør");
  Setting("Password", "Hemmelig");
  Setting("PrefixM0001Machine", "Cell7.Maskin.");
  Setting("Security", "1");
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 1, "Machine", "", "Command", IngenReservasjon, error)) << error;
  const OpcUaConnectSettings c = server->LastConnect();
  EXPECT_EQ(c.endpointUrl, "opc.tcp://Server:4840");
  EXPECT_EQ(c.userName, "Operatør");
  EXPECT_EQ(c.password, "Hemmelig");
  EXPECT_TRUE(c.signAndEncrypt);
  EXPECT_EQ(ua::ToString(modul->NodeIds().at(0)), "ns=2;s=Cell7.Maskin.Command");

  // Only the exact text "1" asks for security.
  Setting("Security", "yes");
  // A second Init on the same object reads the settings again rather than keeping the earlier
  // choice.
  ASSERT_TRUE(modul->Init(nullptr, 1, "Machine", "", "Command", IngenReservasjon, error)) << error;
  EXPECT_FALSE(server->LastConnect().signAndEncrypt);
}

// Machine 0 looks up the prefix key without a machine number, "Prefix" plus the device name. With
// no such entry the prefix is empty and names sit directly below the root. The identity still uses
// "M0000". The namespace table is written under the section named after that identity.
TEST_F(OpcUaModulTest, MachineNumberZeroUsesThePlainPrefixKeyAndM0000Names) {
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 0, "Machine", "", "Command", IngenReservasjon, error)) << error;
  EXPECT_EQ(modul->VarPrefix(), "ns=2;s=");
  EXPECT_EQ(ua::ToString(modul->NodeIds().at(0)), "ns=2;s=Command");
  EXPECT_EQ(server->LastConnect().applicationUri, "urn:localhost:UA:VerkbroM0000");
  EXPECT_EQ(server->LastConnect().sessionName.rfind("VerkbroM0000S", 0), 0u);
  EXPECT_EQ(IniValue("VerkbroM0000", "NameSpace2"), "urn:test:verkbro");

  // Once "PrefixMachine" exists, its text is inserted between the root and the name: "Line2." plus
  // "Command".
  Setting("PrefixMachine", "Line2.");
  ASSERT_TRUE(modul->Init(nullptr, 0, "Machine", "", "Command", IngenReservasjon, error)) << error;
  EXPECT_EQ(ua::ToString(modul->NodeIds().at(0)), "ns=2;s=Line2.Command");
}

// Nodenavn gives the full node id text. A leading dot anchors the name at the root and skips the
// device prefix. Variabelnavn gives the same name with both the root and the device prefix
// removed.
TEST_F(OpcUaModulTest, NamesAndPrefixes) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error)) << error;
  EXPECT_EQ(modul->Nodenavn("Command"), "ns=2;s=M0001.Torvex.Command");
  EXPECT_EQ(modul->Nodenavn(".Channel1.Tag"), "ns=2;s=Channel1.Tag");
  EXPECT_EQ(modul->Variabelnavn(".Channel1.Tag"), "Channel1.Tag");
  EXPECT_EQ(modul->Variabelnavn("Command"), "Command");

  // SetPrefix appends a sub-prefix below the device prefix and adds a dot when it is missing. "X."
  // gets no second dot. An empty text returns to the device prefix alone, and DisplayPrefix is
  // then empty.
  modul->SetPrefix("RegisterMasterDocument");
  EXPECT_EQ(modul->Nodenavn("o_ResponseMessage"),
            "ns=2;s=M0001.Torvex.RegisterMasterDocument.o_ResponseMessage");
  EXPECT_EQ(modul->Variabelnavn("o_ResponseMessage"), "RegisterMasterDocument.o_ResponseMessage");
  EXPECT_EQ(modul->Nodenavn(".Tag"), "ns=2;s=Tag");  // the root is not affected
  modul->SetPrefix("X.");
  EXPECT_EQ(modul->VarPrefix(), "ns=2;s=M0001.Torvex.X.");
  modul->SetPrefix("");
  EXPECT_EQ(modul->VarPrefix(), "ns=2;s=M0001.Torvex.");
  EXPECT_EQ(modul->DisplayPrefix(), "");

  // SetMainPrefix replaces everything below the root with the given text plus a dot. MainPrefix
  // still reports the prefix from Init, which is what ResetPrefix restores.
  modul->SetMainPrefix("Other");
  EXPECT_EQ(modul->VarPrefix(), "ns=2;s=Other.");
  EXPECT_EQ(modul->MainPrefix(), "ns=2;s=M0001.Torvex.");
  modul->ResetPrefix();
  EXPECT_EQ(modul->VarPrefix(), "ns=2;s=M0001.Torvex.");

  // The table keeps what Init resolved: writes by NodeNo still reach the device's variables.
  server->Set("ns=2;s=M0001.Torvex.X.Response", std::string());
  modul->SetPrefix("X");
  // A write by NodeNo uses the id stored at Init, so it ignores the current sub-prefix. A write by
  // name resolves through the sub-prefix. That is why the two journal entries differ.
  modul->SkrivString(1, "svar");
  modul->SkrivString("Response", "x");
  // end()[-2] is the second-to-last journal entry, which holds the write by number made just
  // before the write by name.
  EXPECT_EQ(server->Journal().end()[-2], "Write ns=2;s=M0001.Torvex.Response=svar");
  EXPECT_EQ(server->Journal().back(), "Write ns=2;s=M0001.Torvex.X.Response=x");
  // Action records the call and the variable name relative to the device prefix, including the
  // sub-prefix.
  EXPECT_EQ(modul->Action, "SkrivString X.Response");
}

// One namespace case: the text of the Namespace setting and the root prefix it must produce.
struct NamespaceCase {
  std::string setting;
  std::string rootPrefix;
};

TEST_F(OpcUaModulTest, NamespaceSelectionAndWriteBack) {
  // Indexes 1 and 2 differ only in case, which tests the case-insensitive search for the lowest
  // match. Index 3 is the last.
  server->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:Dup", "urn:test:dup", "urn:test:verkbro"});
  const NamespaceCase cases[] = {
      {"", "ns=3;s="},              // the last index of the table
      {"1", "ns=1;s="},             // a number is taken as it is
      {"7", "ns=7;s="},             // also one the server does not list
      {"URN:TEST:DUP", "ns=1;s="},  // a URI in other case: the lowest matching index
      {"urn:test:verkbro", "ns=3;s="},
      {"?", "ns=?;s="},                      // lists the table only
      {"urn:unknown", "ns=urn:unknown;s="},  // unknown text goes into the prefix unchanged
  };
  // Every case reinitialises the same object. Init's result is ignored because the "?" and unknown
  // cases leave names unresolved.
  for (const auto& c : cases) {
    SCOPED_TRACE("Namespace=" + c.setting);
    Setting("Namespace", c.setting);
    std::string error;
    modul->Init(nullptr, 1, "Machine", "", "Command", IngenReservasjon, error);
    EXPECT_EQ(modul->RootPrefix(), c.rootPrefix);
    EXPECT_EQ(modul->VarPrefix(), c.rootPrefix + "M0001.Machine.");
    // The NameSpace keys are written back on every Init, whichever namespace the setting picked.
    EXPECT_EQ(IniValue("VerkbroM0001", "NameSpace0"), "http://opcfoundation.org/UA/");
    EXPECT_EQ(IniValue("VerkbroM0001", "NameSpace1"), "urn:test:Dup");
    EXPECT_EQ(IniValue("VerkbroM0001", "NameSpace3"), "urn:test:verkbro");
  }
  // With "?" no name resolves: the node id of every name is null.
  Setting("Namespace", "?");
  std::string error;
  EXPECT_TRUE(modul->Init(Recorder(), 1, "Machine", "Command", "", IngenReservasjon, error));
  EXPECT_EQ(error, "Ugyldig variabel : Command");

  // The keys use a capital S, unlike the setting; the file holds one key per entry.
  const auto text = TempRoot::ReadFile(HostPath(OpcUaIniFile()));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("[VerkbroM0001]"), std::string::npos);
  EXPECT_NE(text->find("NameSpace3=urn:test:verkbro"), std::string::npos);
  EXPECT_EQ(text->find("NameSpace4"), std::string::npos);
}

// The earlier value of key 1 comes from the fixture's table. After the server's table changes, a
// second Init overwrites the key that changed.
TEST_F(OpcUaModulTest, SecondInitRewritesChangedNamespaceKeys) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  EXPECT_EQ(IniValue("VerkbroM0001", "NameSpace1"), "urn:test:other");
  server->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:moved", "urn:test:verkbro"});
  ASSERT_TRUE(InitTorvex(error));
  EXPECT_EQ(IniValue("VerkbroM0001", "NameSpace1"), "urn:test:moved");
}

// Machine 0 with no prefix setting gives an empty device prefix. "Request,,Alive" plus "Response"
// makes four entries. The empty middle one holds a null id and is not monitored, but it keeps its
// slot so that later NodeNos do not shift. Init still completes.
TEST_F(OpcUaModulTest, EmptyNameInTheSubscribeListKeepsItsPositionAndIsReported) {
  std::string error;
  // Empty device prefix: the middle name gives "ns=2;s=", which names no node.
  ASSERT_TRUE(modul->Init(Recorder(), 0, "Torvex", "Request,,Alive", "Response", IngenReservasjon, error));
  EXPECT_EQ(error, "Ugyldig variabel : ");
  EXPECT_EQ(modul->Action, "Init complete");
  ASSERT_EQ(modul->NodeIds().size(), 4u);
  EXPECT_TRUE(modul->NodeIds()[1].IsNull());
  EXPECT_EQ(ua::ToString(modul->NodeIds()[2]), "ns=2;s=Alive");
  EXPECT_EQ(ua::ToString(modul->NodeIds()[3]), "ns=2;s=Response");
  EXPECT_EQ(server->Subscribed(), (std::vector<std::string>{"ns=2;s=Request", "ns=2;s=Alive"}));

  // Several invalid names are joined by "/"; a trailing separator adds no entry.
  ASSERT_TRUE(modul->Init(Recorder(), 0, "Torvex", ",Request,,", "", IngenReservasjon, error));
  EXPECT_EQ(error, "Ugyldig variabel : /Ugyldig variabel : ");
  EXPECT_EQ(modul->NodeIds().size(), 3u);
}

// Without a callback nothing is subscribed, but every name is still resolved into the table so it
// can be read or written by number.
TEST_F(OpcUaModulTest, SubscribeNamesWithoutCallbackBecomePersistent) {
  std::string error;
  ASSERT_TRUE(modul->Init(nullptr, 1, "Torvex", "A,B", "C", IngenReservasjon, error));
  EXPECT_EQ(
      Texts(modul->NodeIds()),
      (std::vector<std::string>{"ns=2;s=M0001.Torvex.A", "ns=2;s=M0001.Torvex.B", "ns=2;s=M0001.Torvex.C"}));
  EXPECT_EQ(server->Count("Subscribe"), 0);

  // With a callback a subscription is made even when every name is invalid.
  ASSERT_TRUE(modul->Init(Recorder(), 0, "Torvex", ",", "", IngenReservasjon, error));
  EXPECT_EQ(server->Count("Subscribe 0"), 1);
}

// Four failures use up all four attempts. A pause comes only between attempts, 500 ms longer each
// time, so three pauses add up to 500 + 1000 + 1500. The table then stays empty, so writing by
// number throws out_of_range.
TEST_F(OpcUaModulTest, FourConnectAttemptsWithGrowingPausesThenTheLastError) {
  server->FailConnects(4, "Connection to 127.0.0.1:49320 failed: Connection refused");
  std::string error;
  EXPECT_FALSE(InitTorvex(error));
  // The error text is "OpcUa server, ", then the Action of the failed step, then the message of
  // the last failure.
  EXPECT_EQ(error,
            "OpcUa server, Connect retry VerkbroM0001S250506141530: "
            "Connection to 127.0.0.1:49320 failed: Connection refused");
  // Once the first attempt has failed, Action names the step "Connect retry" with the session
  // name.
  EXPECT_EQ(modul->Action, "Connect retry VerkbroM0001S250506141530");
  EXPECT_EQ(server->Count("Connect "), 4);
  EXPECT_EQ(clock.clock.SleepCount(), 3);
  EXPECT_EQ(clock.clock.SleptTotal(), 3000ms);  // 500 + 1000 + 1500
  EXPECT_TRUE(modul->NodeIds().empty());
  EXPECT_EQ(modul->VarPrefix(), "Disconnected");
  EXPECT_FALSE(modul->Connected());
  EXPECT_THROW(modul->SkrivString(2, "x"), std::out_of_range);
}

// After n failures the connect succeeds at attempt n + 1, with n pauses totalling 500·n·(n+1)/2
// ms. For example, n = 2 gives 500 + 1000 = 1500.
TEST_F(OpcUaModulTest, ConnectSucceedsOnALaterAttempt) {
  const struct {
    int failures;
    int sleeps;
    std::chrono::milliseconds slept;
  } cases[] = {{0, 0, 0ms}, {1, 1, 500ms}, {2, 2, 1500ms}, {3, 3, 3000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    // Each case builds its own folder, clock, loop and server so that sleep counts and written
    // files do not carry over between cases.
    TempRoot fresh;
    HookedClock own{kMemoryClockStart};
    MessageLoop ownLoop{own};
    auto srv = std::make_shared<MemoryServer>();
    // The environment passes in the loop, the clock and the session factory, so the object uses
    // this case's fakes only.
    TOpcUaDataModul m(TOpcUaEnvironment{&ownLoop, &own, srv->Factory()});
    srv->FailConnects(c.failures, "refused");
    std::string error;
    EXPECT_TRUE(m.Init(nullptr, 1, "Torvex", "", "", IngenReservasjon, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(m.Action, "Init complete");
    EXPECT_EQ(own.clock.SleepCount(), c.sleeps);
    EXPECT_EQ(own.clock.SleptTotal(), c.slept);
  }
}

// A session that notes the access object's Action at each call before passing the call on.
class ActionProbe final : public OpcUaSession {
 public:
  // The object is reached through a pointer to a pointer. This lets the probe be created inside
  // the factory before the object under test exists, and the test fills the pointer in afterwards.
  ActionProbe(std::unique_ptr<OpcUaSession> inner, const TOpcUaDataModul* const* modul,
              std::vector<std::string>* seen)
      : inner_(std::move(inner)), modul_(modul), seen_(seen) {}
  void Connect(const OpcUaConnectSettings& s) override {
    Note("Connect");
    inner_->Connect(s);
  }
  // Disconnect, Connected and the batch read and write calls pass through unnoted. Only the calls
  // that Init makes are recorded.
  void Disconnect() noexcept override { inner_->Disconnect(); }
  bool Connected() const override { return inner_->Connected(); }
  std::vector<std::string> ReadNamespaceArray() override {
    Note("ReadNamespaceArray");
    return inner_->ReadNamespaceArray();
  }
  ua::Variant Read(const ua::NodeId& n) override {
    Note("Read");
    return inner_->Read(n);
  }
  std::vector<ua::Variant> ReadValues(const std::vector<ua::NodeId>& n) override {
    return inner_->ReadValues(n);
  }
  void Write(const ua::NodeId& n, ua::Variant v) override {
    Note("Write");
    inner_->Write(n, std::move(v));
  }
  void WriteValues(const std::vector<OpcUaWriteItem>& items, std::vector<ua::StatusCode>& statuses) override {
    inner_->WriteValues(items, statuses);
  }
  void Subscribe(const std::vector<OpcUaMonitoredItem>& i, DataChangeCallback c) override {
    Note("Subscribe");
    inner_->Subscribe(i, std::move(c));
  }

 private:
  // Nothing is recorded while the object pointer is still null. Otherwise the entry is the call
  // name followed by the Action current at that moment.
  void Note(const std::string& call) {
    if (*modul_ != nullptr) seen_->push_back(call + ": " + (*modul_)->Action);
  }
  std::unique_ptr<OpcUaSession> inner_;
  const TOpcUaDataModul* const* modul_;
  std::vector<std::string>* seen_;
};

// Action is set before each server call, so each entry shows the step name that a failure would
// report. The first attempt is "Connect", the retries are "Connect retry", then come "Connected",
// "Subscription" and "ReservedBy".
TEST_F(OpcUaModulTest, ActionNamesEachStepOfInit) {
  std::vector<std::string> seen;
  const TOpcUaDataModul* probed = nullptr;
  TOpcUaDataModul m(TOpcUaEnvironment{
      &loop, &clock, [&] { return std::make_unique<ActionProbe>(server->NewSession(), &probed, &seen); }});
  // This assignment must come before Init so that the probe can read Action from the first Connect
  // onward.
  probed = &m;
  server->FailConnects(2, "refused");
  std::string error;
  ASSERT_TRUE(m.Init(Recorder(), 1, "Torvex", "Request", "Response", BrukReservasjon, error)) << error;
  const std::string session = m.SessionName();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Connect: Connect " + session,
                      "Connect: Connect retry " + session,
                      "Connect: Connect retry " + session,
                      "ReadNamespaceArray: Connected",
                      "Subscribe: Subscription",
                      "Read: ReservedBy",
                  }));
  EXPECT_EQ(m.Action, "Init complete");
}

// A file at the path of the PKI folder means the certificate store cannot be created. Init stops
// in the "Connect prepare" step before any connect reaches the server.
TEST_F(OpcUaModulTest, CertificateFailureStopsInitBeforeConnecting) {
  // A file where the PKI folder should be: the store cannot be made.
  TempRoot::WriteFile(HostPath(kOpcUaPkiRoot), "not a folder");
  std::string error;
  EXPECT_FALSE(InitTorvex(error));
  EXPECT_EQ(error.rfind("OpcUa server, Connect prepare: ", 0), 0u) << error;
  EXPECT_EQ(server->Count("Connect"), 0);
}

// A failure after a successful connect reports the step "After connect" and ends the session, so
// Connected is false and the journal ends with Disconnect.
TEST_F(OpcUaModulTest, FailureAfterConnectDisconnects) {
  server->Fail("ReadNamespaceArray", "BadTimeout");
  std::string error;
  EXPECT_FALSE(InitTorvex(error));
  EXPECT_EQ(error, "OpcUa server, After connect: BadTimeout");
  EXPECT_EQ(modul->Action, "After connect");
  EXPECT_FALSE(modul->Connected());
  EXPECT_EQ(server->Journal().back(), "Disconnect");

  // A failing subscription replaces the texts collected so far.
  server->ClearFaults();
  // The first name is empty and would normally produce a "Ugyldig variabel" text. The subscribe
  // failure's text replaces it entirely and Init returns false.
  server->Fail("Subscribe", "BadTooManySubscriptions");
  EXPECT_FALSE(modul->Init(Recorder(), 0, "Torvex", ",Request", "", IngenReservasjon, error));
  EXPECT_EQ(error, "OpcUa server, After connect: BadTooManySubscriptions");
}

// A new object reports "Created" and "Not connected". Avslutt without a session still sets
// "Disconnect" and "Disconnected" but sends nothing to the server.
TEST_F(OpcUaModulTest, AvsluttAndDebugInfo) {
  EXPECT_EQ(modul->Action, "Created");
  EXPECT_EQ(modul->DebugInfo(), "Action=Created, VarPrefix=Not connected");
  modul->Avslutt();
  EXPECT_EQ(modul->DebugInfo(), "Action=Disconnect, VarPrefix=Disconnected");
  EXPECT_TRUE(server->Journal().empty());  // never connected: nothing reaches the server

  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  EXPECT_EQ(modul->DebugInfo(), "Action=Init complete, VarPrefix=ns=2;s=M0001.Torvex.");
  modul->Avslutt();
  EXPECT_FALSE(modul->Connected());
  EXPECT_EQ(server->Journal().back(), "Disconnect");
  // The node table and prefixes stay until the next Init.
  EXPECT_EQ(modul->NodeIds().size(), 3u);
  EXPECT_EQ(modul->MainPrefix(), "ns=2;s=M0001.Torvex.");
}

// With BrukReservasjon the claim text is the session name and the node is "ReservedBy" under the
// device prefix. Init reads the node but does not reserve.
TEST_F(OpcUaModulTest, ReservationSetUp) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error, 1, BrukReservasjon));
  EXPECT_EQ(modul->ReservedBySt(), modul->SessionName());
  EXPECT_EQ(ua::ToString(modul->ReservedByNode()), "ns=2;s=M0001.Torvex.ReservedBy");
  EXPECT_FALSE(modul->IsReserved());

  // Without a readable "ReservedBy" the reservation stays off; Init still succeeds.
  ASSERT_TRUE(modul->Init(Recorder(), 2, "Torvex", "", "", BrukReservasjon, error));
  EXPECT_EQ(modul->ReservedBySt(), "");
  EXPECT_EQ(error, "");

  server->Set("ns=2;s=M0001.Torvex.ReservedBy", std::string("Other;20250506141530000"));
  // ResetReservasjon clears the server's "ReservedBy" value even when another client's claim is
  // stored there.
  ASSERT_TRUE(InitTorvex(error, 1, ResetReservasjon));
  EXPECT_EQ(modul->ReservedBySt(), "");
  EXPECT_EQ(UaValueText(server->Get("ns=2;s=M0001.Torvex.ReservedBy")), "");

  server->Set("ns=2;s=M0001.Torvex.ReservedBy", std::string("Other;20250506141530000"));
  server->ClearJournal();
  // IngenReservasjon never reads the node, shown by the cleared journal, and leaves another
  // client's claim untouched.
  ASSERT_TRUE(InitTorvex(error, 1, IngenReservasjon));
  EXPECT_EQ(server->Count("Read ns=2;s=M0001.Torvex.ReservedBy"), 0);
  EXPECT_EQ(UaValueText(server->Get("ns=2;s=M0001.Torvex.ReservedBy")), "Other;20250506141530000");
}

// Releasing clears "ReservedBy" only while it still holds our own claim.
TEST_F(OpcUaModulTest, FrigiClearsOnlyOurOwnClaim) {
  std::string error;
  const std::string node = "ns=2;s=M0001.Torvex.ReservedBy";
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours);
    ASSERT_TRUE(InitTorvex(error, 1, BrukReservasjon));
    // A successful Reserver call is needed first so that Avslutt has a claim of its own to
    // release.
    ASSERT_TRUE(modul->Reserver(30, 1));
    // Our claim as it stands, or one another client took over after ours ran out.
    const std::string claim = (ours ? modul->ReservedBySt() : std::string("OtherS1")) + ";20250506141600000";
    server->Set(node, claim);
    // Avslutt releases the reservation. It clears the server value only when the stored claim
    // names this session, and otherwise leaves it unchanged.
    modul->Avslutt();
    EXPECT_FALSE(modul->IsReserved());
    EXPECT_EQ(UaValueText(server->Get(node)), ours ? "" : claim);
  }
}

// --- Data changes ------------------------------------------------------------------------------

TEST_F(OpcUaModulTest, DataChangesArriveOnlyThroughTheLoopWithShortNames) {
  // The names cover the device prefix, a sub-path, a root name with one part and a root name with
  // two parts.
  std::string error;
  ASSERT_TRUE(modul->Init(Recorder(), 1, "Machine", "Command,Sub.Var,.Tag,.Channel1.Tag", "",
                          IngenReservasjon, error));
  server->Set("ns=2;s=M0001.Machine.Command", std::string("Kontakt"));
  server->Set("ns=2;s=M0001.Machine.Sub.Var", int32_t{42});
  server->Set("ns=2;s=Tag", 1.5);
  server->Set("ns=2;s=Channel1.Tag", true);
  // Each server change only posts a task to the loop. The callback runs in RunPending, which
  // reports four tasks. A root name with one part arrives as its full id, ".Channel1.Tag" arrives
  // as "Tag", and the values are shown with a decimal comma and "True".
  EXPECT_TRUE(received.empty());  // nothing runs inside the change itself
  EXPECT_EQ(loop.RunPending(), 4);
  EXPECT_EQ(received,
            (std::vector<Notification>{
                {"Command", "Kontakt"}, {"Sub.Var", "42"}, {"ns=2;s=Tag", "1,5"}, {"Tag", "True"}}));
}

TEST_F(OpcUaModulTest, DataChangeNamesLoseTheDevicePrefixWhateverItsDots) {
  // Prefixes with one, two and three dots all have to be stripped whole from the delivered names.
  for (const std::string prefix : {"Cell7.", "M0001.Machine.", "Plant.Cell7.Maskin."}) {
    SCOPED_TRACE(prefix);
    Setting("PrefixM0001Machine", prefix);
    // The nodes are created before Init so that the subscription covers existing variables.
    server->Set("ns=2;s=" + prefix + "Command", std::string());
    server->Set("ns=2;s=" + prefix + "Sub.Var", std::string());
    std::string error;
    ASSERT_TRUE(modul->Init(Recorder(), 1, "Machine", "Command,Sub.Var", "", IngenReservasjon, error))
        << error;
    // Drops the notifications delivered in earlier iterations so that only this prefix's changes
    // are compared.
    received.clear();
    server->Set("ns=2;s=" + prefix + "Command", std::string("a"));
    server->Set("ns=2;s=" + prefix + "Sub.Var", std::string("b"));
    loop.RunPending();
    EXPECT_EQ(received, (std::vector<Notification>{{"Command", "a"}, {"Sub.Var", "b"}}));
  }
}

// The callback throws each time. Running the loop must contain those exceptions and still deliver
// the second change, so both calls happen.
TEST_F(OpcUaModulTest, ACallbackThatThrowsDoesNotStopLaterChanges) {
  std::string error;
  int calls = 0;
  ASSERT_TRUE(modul->Init(
      [&](const std::string&, const std::string&) {
        ++calls;
        throw std::runtime_error("owner failed");
      },
      1, "Torvex", "Request", "", IngenReservasjon, error));
  server->Set("ns=2;s=M0001.Torvex.Request", std::string("a"));
  server->Set("ns=2;s=M0001.Torvex.Request", std::string("b"));
  EXPECT_NO_THROW(loop.RunPending());
  EXPECT_EQ(calls, 2);
}

// LesString with a wait pauses on the clock. At the third pause another thread changes "Request".
// The notification is only queued during the wait and is delivered once after the read returns,
// even though the loop runs twice.
TEST_F(OpcUaModulTest, AChangeDuringATimedReadIsDeliveredOnceAfterItReturns) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  int sleeps = 0;
  clock.onSleep = [&] {
    if (++sleeps != 3) return;
    // The server's thread reports a change while the service thread waits.
    std::thread io([&] { server->Set("ns=2;s=M0001.Torvex.Request", std::string("Kontakt")); });
    io.join();
    EXPECT_TRUE(received.empty());
  };
  EXPECT_EQ(modul->LesString("Response", 2), "");
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(loop.PendingTasks(), 1u);
  loop.RunPending();
  loop.RunPending();
  EXPECT_EQ(received, (std::vector<Notification>{{"Request", "Kontakt"}}));
}

// Destroying the object removes its pending task and its subscription, so later changes queue
// nothing and the callback never runs.
TEST_F(OpcUaModulTest, AReleasedObjectReceivesNothing) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  server->Set("ns=2;s=M0001.Torvex.Request", std::string("queued"));
  ASSERT_EQ(loop.PendingTasks(), 1u);
  modul.reset();
  EXPECT_EQ(loop.PendingTasks(), 0u);
  server->Set("ns=2;s=M0001.Torvex.Request", std::string("after"));
  EXPECT_EQ(loop.RunPending(), 0);
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(server->Subscribed().empty());
}

TEST_F(OpcUaModulTest, AvsluttStopsDeliveryAndASecondInitKeepsTheQueue) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  // With AutoUpdate off, SkrivString queues the write instead of sending it, which leaves one
  // entry in WriteQueue.
  modul->AutoUpdate = false;
  modul->SkrivString("Alive", "queued");
  server->Set("ns=2;s=M0001.Torvex.Request", std::string("old session"));
  // Avslutt drops the notification already queued from the old session.
  modul->Avslutt();
  EXPECT_EQ(loop.PendingTasks(), 0u);

  // The second Init replaces session, table and subscription; the write queue survives it.
  ASSERT_TRUE(modul->Init(Recorder(), 1, "Torvex", "Response", "", IngenReservasjon, error));
  EXPECT_EQ(server->Count("Connect "), 2);
  EXPECT_EQ(server->Subscribed(), (std::vector<std::string>{"ns=2;s=M0001.Torvex.Response"}));
  EXPECT_EQ(modul->NodeIds().size(), 1u);
  EXPECT_EQ(modul->WriteQueue().size(), 1u);
  EXPECT_TRUE(modul->AutoUpdate);
  server->Set("ns=2;s=M0001.Torvex.Request", std::string("not subscribed"));
  server->Set("ns=2;s=M0001.Torvex.Response", std::string("new"));
  loop.RunPending();
  EXPECT_EQ(received, (std::vector<Notification>{{"Response", "new"}}));
}

// AddStr adds the separator whenever the result is already non-empty, even when the added text is
// empty. So "a", then "", then "b" gives "a", then "a/", then "a//b".
TEST(AddStrTest, JoinsWithTheSeparatorOnlyBetween) {
  std::string r;
  AddStr('/', "a", r);
  EXPECT_EQ(r, "a");
  AddStr('/', "", r);
  AddStr('/', "b", r);
  EXPECT_EQ(r, "a//b");
}

}  // namespace
}  // namespace verkbro::test
