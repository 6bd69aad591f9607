// How long a stop takes while a transfer hangs: a child of this program runs one SOAP call, FTP
// connect or WebDAV PUT against a server of the parent that never finishes its answer, and turns
// SIGTERM into the process's stop request as the service framework does. The parent sends SIGTERM
// 5 s into the transfer and reports the time until the child has exited.
//
// Usage: transfer_stop_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "machines/ServiceFtpModul.h"
#include "machines/WebDavPut.h"
#include "platform/stop_request.h"
#include "sap/SoapEnvelope.h"
#include "sap/SoapHttp.h"
#include "tests/support/raw_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener that never accepts: the kernel completes the connection, nobody answers.
int SilentListener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The child: SIGTERM raises the stop request; then the transfer; the failure text on stderr.
[[noreturn]] void RunChild(const std::string& kind, const std::string& target) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term] {
    int sig = 0;
    sigwait(&term, &sig);
    verkbro::SetStopRequested(true);
  }).detach();
  std::string error;
  if (kind == "soap") {
    try {
      (void)SoapPost(target, "urn:x#Alert", "<x/>", TSoapLimits{});
    } catch (const ESoapError& e) {
      error = e.what();
    }
  } else if (kind == "ftp") {
    TFtpModul ftp;
    ftp.Server = target;
    ftp.UserID = "u";
    ftp.Password = "p";
    if (!ftp.Connect()) error = ftp.LastErrorText();
  } else {
    FILE* f = std::tmpfile();
    std::fwrite(std::string(1000, 'x').data(), 1, 1000, f);
    std::rewind(f);
    error = verkbro::WebDavPut(verkbro::WebDavPutOptions{}, target, fileno(f), 1000);
  }
  std::fprintf(stderr, "  (%s)\n", error.c_str());
  std::fflush(stderr);
  _exit(0);
}

double StopSeconds(const std::string& kind, const std::string& target) {
  const pid_t pid = fork();
  if (pid == 0) RunChild(kind, target);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto sent = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - sent).count();
}

}  // namespace

int main() {
  using verkbro::test::RawHttpReply;
  std::printf("time from SIGTERM (5 s into the transfer) to the exit of the process\n");
  {
    verkbro::test::RawHttpServer server;
    server.SetReply({RawHttpReply::Kind::Stall, "", {}});
    std::printf("  SOAP, silent server:              %6.2f s\n", StopSeconds("soap", server.Url()));
  }
  {
    verkbro::test::RawHttpServer server;
    server.SetReply({RawHttpReply::Kind::Drip,
                     verkbro::test::HttpResponse("200 OK", "text/xml", std::string(1000, 'x')),
                     std::chrono::seconds(5)});
    std::printf("  SOAP, one byte every 5 s:         %6.2f s\n", StopSeconds("soap", server.Url()));
  }
  int port = 0;
  const int ftp = SilentListener(port);
  std::printf("  FTP, server silent after connect: %6.2f s\n",
              StopSeconds("ftp", "127.0.0.1:" + std::to_string(port)));
  const int dav = SilentListener(port);
  std::printf("  WebDAV PUT, stalled server:       %6.2f s\n",
              StopSeconds("webdav", "http://127.0.0.1:" + std::to_string(port) + "/dav/prog.mpf"));
  ::close(ftp);
  ::close(dav);
  return 0;
}
