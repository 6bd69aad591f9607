// SOAP order-operation benchmark: one answer with three 5 MiB attachments (about 20 MiB of
// envelope), fetched by TSAPDataModul::RequestOrderOperationIIS from a loopback server in this
// process, next to Base64-decoding the same three attachments, in one run.
//
//   CPU: the calling thread's CPU time per call (HTTP, parse, decode, copy into the record) and per
//        decode of the three attachment texts; the ratio is the figure to watch (target: at most 3).
//   Memory: each side once more in a fresh child process of this program, which reports how far its
//        peak resident size rose above where it stood before the work (target for the call: under
//        4x the attachment bytes).
//
// With --oversized it reports instead how far the peak resident size of a fresh process rises while
// a 300 MB answer is refused at the 256 MiB cap: announced with a length, chunked, and without a
// length (target: at most the cap + 16 MiB each).
//
// Usage: soap_bench [--runs N] | soap_bench --oversized
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/host_path.h"
#include "sap/SapModul.h"
#include "sap/SoapEnvelope.h"
#include "sap/SoapHttp.h"
#include "tests/support/raw_http_server.h"

namespace {

constexpr std::size_t kAttachment = 5u << 20;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}
// The resident size now, after the peak has been reset to it.
long StartPeakKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS");
}
long PeakKiB() {
  return StatusKiB("VmHWM");
}

std::vector<std::string> AttachmentTexts() {
  std::mt19937_64 random(42);
  std::vector<std::string> texts;
  for (int k = 0; k < 3; ++k) {
    std::string bytes(kAttachment, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    texts.push_back(verkbro::Base64Encode(bytes));
  }
  return texts;
}

std::string Answer(const std::vector<std::string>& texts) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/"
      "\"><soap:Body><tns:RequestOrderOperationResponse "
      "xmlns:tns=\"urn:SapInterfaceIntf-ISapInterface\"><tns:return><o_OrderNo>4711</o_OrderNo>"
      "<o_OpnDuration>1.5</o_OpnDuration><o_ResponseType>S</o_ResponseType><o_ResponseMessage>ok</"
      "o_ResponseMessage>";
  const char* suffix[] = {"", "2", "3"};
  for (int k = 0; k < 3; ++k) {
    body += std::string("<o_AttachmentName") + suffix[k] + ">P" + std::to_string(k) +
            ".MPF</o_AttachmentName" + suffix[k] + "><o_BinAttachment" + suffix[k] + ">" + texts[k] +
            "</o_BinAttachment" + suffix[k] + ">";
  }
  return body + "</tns:return></tns:RequestOrderOperationResponse></soap:Body></soap:Envelope>";
}

// One call of the link against url; the record's three files must hold 5 MiB each.
void Call(const std::string& url) {
  TSAPDataModul sap;
  sap.IISSystem = "PROD";
  sap.SoapLimits.response = std::chrono::seconds(30);
  // The endpoint comes from a WSDL beside the program, as in the service.
  static std::string dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/verkbro-soap-bench-XXXXXX";
    dir = mkdtemp(pattern);
    verkbro::SetProgramFileForTest([] { return dir + "/Verkbro"; });
    std::ofstream(dir + "/ISapInterface.wsdl")
        << "<definitions xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\"><service "
           "name=\"ISapInterfaceservice\">"
           "<port name=\"ISapInterfacePort\"><soap:address location=\""
        << url << "\"/></port></service></definitions>";
  }
  FilRetur rec;
  std::string msg, type;
  sap.RequestOrderOperationIIS(true, false, "", "WC1", "M1", "", "01", "MPF", "", "", "0010", "4711", "", "",
                               "", rec, msg, type);
  if (type != "S" || rec.Filer[2].FilInnhold.size() != kAttachment) {
    std::fprintf(stderr, "soap_bench: unexpected answer %s %s\n", type.c_str(), msg.c_str());
    std::exit(1);
  }
}

void Decode(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    std::string bytes;
    bytes.reserve(kAttachment);
    if (!verkbro::Base64DecodeAppend(text, bytes).empty() || bytes.size() != kAttachment) std::exit(1);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs this program again as a child with the given mode; its output is one line of figures.
std::string RunChild(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

}  // namespace

// A 300 MB answer: with a Content-Length, chunked in 1 MiB pieces, or ended by the close.
std::string OversizedAnswer(const std::string& how) {
  const std::string body(300'000'000, 'x');
  if (how == "length") return verkbro::test::HttpResponse("200 OK", "text/xml", body);
  if (how == "none") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
  }
  return chunked + "0\r\n\r\n";
}

int Oversized() {
  std::printf("peak resident size above the start while a 300 MB answer is refused (cap %zu MiB + 16)\n",
              kMaxSoapResponse >> 20);
  for (const char* how : {"length", "chunked", "none"}) {
    verkbro::test::RawHttpServer server;
    server.SetReply({verkbro::test::RawHttpReply::Kind::Send, OversizedAnswer(how)});
    const long kib = std::atol(RunChild({"--child-oversized", server.Url()}).c_str());
    std::printf("  %-8s %7.1f MiB\n", how, kib / 1024.0);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--oversized") == 0) return Oversized();
  if (argc == 3 && std::strcmp(argv[1], "--child-oversized") == 0) {
    const long before = StartPeakKiB();
    try {
      (void)SoapPost(argv[2], "urn:x#Alert", "<x/>", TSoapLimits{});
      std::fprintf(stderr, "soap_bench: the oversized answer was taken\n");
    } catch (const ESoapError& e) {
      std::fprintf(stderr, "  %s\n", e.what());
    }
    std::printf("%ld\n", PeakKiB() - before);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--child-call") == 0) {
    const long before = StartPeakKiB();
    Call(argv[2]);
    std::printf("%ld\n", PeakKiB() - before);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--child-decode") == 0) {
    const auto texts = AttachmentTexts();
    const long before = StartPeakKiB();
    Decode(texts);
    std::printf("%ld\n", PeakKiB() - before);
    return 0;
  }
  int runs = 10;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

  const auto texts = AttachmentTexts();
  verkbro::test::RawHttpServer server;
  server.SetReply({verkbro::test::RawHttpReply::Kind::Send,
                   verkbro::test::HttpResponse("200 OK", "text/xml; charset=utf-8", Answer(texts))});

  std::vector<double> call, decode;
  Call(server.Url());  // warm-up
  for (int i = 0; i < runs; ++i) {
    double t = ThreadCpuMs();
    Decode(texts);
    decode.push_back(ThreadCpuMs() - t);
    t = ThreadCpuMs();
    Call(server.Url());
    call.push_back(ThreadCpuMs() - t);
  }
  const double callMs = Median(call), decodeMs = Median(decode);
  std::printf("order-operation answer, 3 x 5 MiB attachments, %d runs (median CPU of the calling thread)\n",
              runs);
  std::printf("  call (HTTP, parse, decode, record): %8.1f ms\n", callMs);
  std::printf("  Base64 decode of the same 15 MiB:    %8.1f ms\n", decodeMs);
  std::printf("  ratio call / decode:                 %8.2f  (target <= 3)\n", callMs / decodeMs);

  const long callKiB = std::atol(RunChild({"--child-call", server.Url()}).c_str());
  const long decodeKiB = std::atol(RunChild({"--child-decode"}).c_str());
  const double attachmentMiB = 3.0 * kAttachment / (1 << 20);
  std::printf("peak resident size above the start, fresh process each\n");
  std::printf("  call:   %7.1f MiB = %.2f x the attachment bytes (target < 4)\n", callKiB / 1024.0,
              callKiB / 1024.0 / attachmentMiB);
  std::printf("  decode: %7.1f MiB = %.2f x the attachment bytes\n", decodeKiB / 1024.0,
              decodeKiB / 1024.0 / attachmentMiB);
  return 0;
}
