// A test's own client session to the node-opcua peer, beside the service under test: the test plays
// the machine or the PLC and reads or writes the variables the service watches.
#pragma once

#include <string>

#include "opcua/OpcUaSession.h"
#include "tests/support/opcua_peer.h"

namespace verkbro::test {

// Settings of a session named `name` to `peer` as the peer's one user, without security; the
// application and product URI are "urn:verkbro:test-<uriName>".
inline OpcUaConnectSettings PeerSessionSettings(const OpcUaPeer& peer, const std::string& name,
                                                const std::string& uriName) {
  OpcUaConnectSettings s;
  s.endpointUrl = peer.Endpoint();
  s.applicationUri = s.productUri = "urn:verkbro:test-" + uriName;
  s.applicationName = s.sessionName = name;
  s.userName = peer.Options().user;
  s.password = peer.Options().password;
  return s;
}

}  // namespace verkbro::test
