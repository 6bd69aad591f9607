// Helpers of the end-to-end tests of the remote-control channel, where the real program runs
// against the node-opcua peer and the remote client steers it: the skip when either is missing,
// random file content, and an upload followed by a download of the same file.
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/opcua_peer.h"
#include "tests/support/random_bytes.h"
#include "tests/support/remote_service.h"
#include "tests/support/temp_root.h"

// Skips the test when the node-opcua peer or the built program is missing.
#define VERKBRO_REQUIRE_PROGRAM()                                                      \
  do {                                                                                 \
    VERKBRO_REQUIRE_OPCUA_PEER();                                                      \
    if (RemoteService::BuiltProgram().empty()) GTEST_SKIP() << "Verkbro is not built"; \
  } while (false)

namespace verkbro::test {

// Uploads `bytes` under `name` ("LagreFil") and downloads them again ("HentFil"); both ends are
// checked byte by byte.
inline void UploadAndDownload(RemoteService& service, TempRoot& root, const std::string& name,
                              const std::string& bytes) {
  SCOPED_TRACE(name + " (" + std::to_string(bytes.size()) + " bytes)");
  const std::string local = root.tmp() + "/" + name;
  TempRoot::WriteFile(local, bytes);
  const ClientResult up = service.Ask("LagreFil;" + name, {"--send", local});
  EXPECT_EQ(up.exit, 0) << up.err;
  EXPECT_EQ(up.reply, "OK") << up.err;
  EXPECT_EQ(TempRoot::ReadFile(service.WorkFolder() + name), bytes);

  const std::string back = root.tmp() + "/back-" + name;
  const ClientResult down = service.Ask("HentFil;" + name, {"--receive", back});
  EXPECT_EQ(down.exit, 0) << down.err;
  EXPECT_EQ(down.reply, "OK") << down.err;
  EXPECT_EQ(TempRoot::ReadFile(back), bytes);
}

}  // namespace verkbro::test
