// Service-state notifications received on a real datagram socket where NOTIFY_SOCKET points: at a
// path and at an abstract name, control characters as blanks, nothing without the variable, and the
// addresses that cannot work.
#include "platform/service_notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

class ServiceNotifyTest : public ::testing::Test {
 protected:
  ServiceNotifyTest() {
    if (const char* value = std::getenv("NOTIFY_SOCKET")) previous_ = value;
  }
  ~ServiceNotifyTest() override {
    if (previous_)
      setenv("NOTIFY_SOCKET", previous_->c_str(), 1);
    else
      unsetenv("NOTIFY_SOCKET");
  }

  // Binds a datagram socket at `address` ("/path" or "@abstract name") and points NOTIFY_SOCKET
  // at it.
  void Listen(const std::string& address) {
    listener_ = FileDescriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_.valid());
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    ASSERT_LE(address.size(), sizeof(at.sun_path));
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address[0] == '@') at.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<const sockaddr*>(&at), length), 0)
        << std::strerror(errno);
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
  }

  // The next datagram on the listener, or nullopt when none came within `wait_ms`.
  std::optional<std::string> Receive(int wait_ms = 5000) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return std::nullopt;
    char buffer[512];
    const ssize_t n = recv(listener_.get(), buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  test::TempRoot root_;
  FileDescriptor listener_;
  std::optional<std::string> previous_;
};

TEST_F(ServiceNotifyTest, EachStateArrivesAsOneDatagramAtAPathOrAnAbstractName) {
  const std::string abstract = "@verkbro-notify-" + std::to_string(getpid()) + "-";
  const std::vector<std::string> addresses = {
      root_.path() + "/notify.sock", abstract + "short",
      abstract + std::string(sizeof(sockaddr_un::sun_path) - abstract.size(), 'x'),  // fills the address
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    Listen(address);
    for (const std::string state : {"READY=1", "STATUS=Waiting for the machine", "STOPPING=1"}) {
      const PlatformError error = NotifyServiceManager(state);
      EXPECT_TRUE(error.ok()) << error.ToString();
      EXPECT_EQ(Receive(), state);
    }
  }
}

// systemd reads a datagram as lines of fields; a text from outside must not add a field of its own.
TEST_F(ServiceNotifyTest, ControlCharactersAreSentAsBlanks) {
  Listen(root_.path() + "/notify.sock");
  const struct {
    std::string state;
    std::string sent;
  } cases[] = {
      {"STATUS=x\nWATCHDOG_USEC=1\nMAINPID=1\nSTATUS=forged",
       "STATUS=x WATCHDOG_USEC=1 MAINPID=1 STATUS=forged"},
      {"STATUS=a\r\nb\tc\x7f!\x1b[31m", "STATUS=a  b c ! [31m"},
      {std::string("STATUS=nul") + '\0' + "end", "STATUS=nul end"},
      // C1 controls (NEL, CSI) as UTF-8; other characters and bytes that are no UTF-8 stay.
      {"STATUS=\xC2\x85\xC2\x9B\xC2\xA0\xC3\xA6\xE2\x80\xA8\x85",
       "STATUS=  \xC2\xA0\xC3\xA6\xE2\x80\xA8\x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_TRUE(NotifyServiceManager(c.state).ok());
    EXPECT_EQ(Receive(), c.sent);
  }
}

TEST_F(ServiceNotifyTest, WithoutTheVariableNothingIsSent) {
  Listen(root_.path() + "/notify.sock");
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());
  EXPECT_EQ(Receive(100), std::nullopt);
}

TEST_F(ServiceNotifyTest, AnAddressThatCannotWorkFailsNamingIt) {
  // A socket file that nobody reads any more.
  const std::string deserted = root_.path() + "/deserted.sock";
  Listen(deserted);
  listener_.Close();

  struct Case {
    std::string address;
    int code;
  };
  const std::vector<Case> cases = {
      {"notify.sock", EINVAL},  // neither a path nor an abstract name
      {"@", EINVAL},
      {"", EINVAL},
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), ENAMETOOLONG},
      {root_.path() + "/absent.sock", ENOENT},
      {deserted, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    const PlatformError error = NotifyServiceManager("READY=1");
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.ToString().find("cannot send the service state to " + c.address + ": "), 0u)
        << error.ToString();
  }
}

}  // namespace
}  // namespace verkbro
