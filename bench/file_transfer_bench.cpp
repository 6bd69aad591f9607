// Chunked file transfer benchmark: 20 MiB of random bytes each way between two access-layer
// sessions (TOpcUaDataModul) through the node-opcua peer, started here on loopback. The transfer
// runs the real algorithm (opcua/FileTransfer.h) over TOpcUaDataModul's own port
// (opcua/OpcUaModulTransfer.h), wrapped to note the time of each call, so per chunk we see:
//
//   W  the write of one "File" chunk (1,076,170 characters), on the sender;
//   R  the read of one "File" chunk, on the receiver;
//   w  sender work per chunk: from seeing Handshake 2 to having written chunk and Handshake 1
//      (Base64 encoding E + W + one small write h);
//   q  receiver work per chunk: from seeing Handshake 1 to having written 2 (R + decoding D + h);
//   P  one poll: the 100 ms pause plus one read of "Handshake" (r).
//
// The throughput model. Let u be the time from the sender's Handshake 1 to the receiver's poll
// that sees it. The receiver acknowledges q later; the sender, which polls every P from its own
// write, sees it at its first poll after u + q, writes the next chunk w later, and the receiver,
// which polls every P from its acknowledgement, sees that at u' = (u + q - w) mod P. So one chunk
// takes T = P + w + P * [u + q > P], and u turns by (q - w) mod P per chunk. Over many chunks with
// the phases spread evenly, the share of chunks that wait an extra poll is q / P and
//
//   T = P + w + q   (= 100 ms + r + E + W + h + R + D + h),   rate = 786,432 B / T,
//
// which is below the bound of 7,864,320 B/s that the 100 ms polls alone set. When q - w is small
// against P the phase hardly moves within one transfer, and a single run lands near P + w or
// 2P + w depending on where it starts; the program therefore also runs the phase map above with
// the measured means from the run's start (both sides begin together) and prints that prediction.
//
// CPU: the process's CPU time (both sessions, their I/O threads and the transfer code) per chunk,
// and the CPU time of each side's calling thread per chunk.
//
// Part two, through the real program: "Verkbro /name M0001" runs against the node-opcua peer, and
// the remote client (tests/peers/remote-client.js) uploads ("LagreFil") and downloads ("HentFil")
// a file of each size. Per transfer:
//
//   hwm_over_idle_kib   the service's peak resident memory during the transfer (VmHWM, reset just
//                       before it) above its resident memory at idle before the first transfer;
//   service_cpu_ms_per_chunk  utime + stime of the service process over the transfer, per chunk;
//   client_cpu_ms_per_chunk   the node-opcua remote client's CPU from its write of the command to
//                       the reply (as it reports it), per chunk;
//   server_cpu_ms_per_chunk   the node-opcua server's CPU over the transfer, per chunk;
//
// and at the end the service's resident memory after all transfers next to idle.
//
// Usage: file_transfer_bench [--part sessions|service|both] [--runs N] [--mib M]
//                            [--program PATH] [--sizes-mib 5,100]
//   --part       which part runs (default both)
//   --runs, --mib  part one: transfers each way and their size (default 5 and 20)
//   --program    part two: the Verkbro binary (default host/Verkbro of this build tree)
//   --sizes-mib  part two: the file sizes (default 5,100)
// Needs node and tests/peers/node_modules.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opcua/FileTransfer.h"
#include "opcua/OpcUaModul.h"
#include "opcua/OpcUaModulTransfer.h"
#include "platform/clock.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/process_stats.h"
#include "tests/support/remote_service.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double CpuMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

enum class Kind { WriteFile, ReadFile, WriteHandshake, ReadHandshake, Sleep };

struct Event {
  Kind kind;
  Clock::time_point begin;
  Clock::time_point end;
  std::int32_t value = 0;  // Handshake written or read
};

// TOpcUaDataModul's own transfer port, each call timed.
class TimedPort final : public FileTransfer::TransferPort {
 public:
  explicit TimedPort(TOpcUaDataModul& modul) : port_(MakeTransferPort(modul, verkbro::DefaultClock())) {}

  std::vector<Event> events;

  void WriteFile(std::string_view text) override {
    const auto b = Clock::now();
    port_->WriteFile(text);
    events.push_back({Kind::WriteFile, b, Clock::now()});
  }
  void ReadFile(std::string& text) override {
    const auto b = Clock::now();
    port_->ReadFile(text);
    events.push_back({Kind::ReadFile, b, Clock::now()});
  }
  void WriteHandshake(std::int32_t value) override {
    const auto b = Clock::now();
    port_->WriteHandshake(value);
    events.push_back({Kind::WriteHandshake, b, Clock::now(), value});
  }
  std::int32_t ReadHandshake() override {
    const auto b = Clock::now();
    const std::int32_t value = port_->ReadHandshake();
    events.push_back({Kind::ReadHandshake, b, Clock::now(), value});
    return value;
  }
  void Sleep(std::chrono::milliseconds duration) override {
    const auto b = Clock::now();
    port_->Sleep(duration);
    events.push_back({Kind::Sleep, b, Clock::now()});
  }

 private:
  std::unique_ptr<FileTransfer::TransferPort> port_;
};

double Mean(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double Max(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

struct Figures {
  std::size_t bytes = 0;
  int chunks = 0;
  double wallMs = 0;
  double processCpuMs = 0;
  double senderCpuMs = 0;
  double receiverCpuMs = 0;
  std::vector<double> W, R, w, q, P, cycle;
  double senderPollsPerChunk = 0;    // polls of "Handshake" per acknowledged chunk (k)
  double receiverPollsPerChunk = 0;  // polls per chunk taken (j)
  double phaseMapMs = 0;             // the phase map's prediction for this run
};

// Expected time of a transfer of `chunks` chunks by the phase map, both sides starting at 0 (the
// receiver polls at P, 2P, ...; the first chunk is written at w): the mean over many simulated
// transfers in which every w, q and poll P is drawn from the values measured in the run.
double PhaseMap(int chunks, const std::vector<double>& ws, const std::vector<double>& qs,
                const std::vector<double>& Ps) {
  if (chunks == 0 || ws.empty() || qs.empty() || Ps.empty()) return 0;
  std::mt19937 rng(7);
  const auto draw = [&](const std::vector<double>& v) { return v[rng() % v.size()]; };
  constexpr int kTrials = 2000;
  double total = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    double written = draw(ws);       // end of the sender's Handshake write of the current chunk
    double receiverPoll = draw(Ps);  // the receiver's next poll
    for (int i = 1;; ++i) {
      while (receiverPoll < written) receiverPoll += draw(Ps);
      const double ack = receiverPoll + draw(qs);
      if (i == chunks) {
        total += ack;  // final chunk taken
        break;
      }
      double senderPoll = written + draw(Ps);
      while (senderPoll < ack) senderPoll += draw(Ps);
      written = senderPoll + draw(ws);
      receiverPoll = ack + draw(Ps);
    }
  }
  return total / kTrials;
}

Figures Analyse(const TimedPort& sender, const TimedPort& receiver, Clock::time_point start) {
  Figures f;
  // Sender: chunk writes, the work between seeing 2 and writing 1, the cycle between its 1s.
  Clock::time_point workFrom = start;
  std::vector<Clock::time_point> ones;
  for (std::size_t i = 0; i < sender.events.size(); ++i) {
    const Event& e = sender.events[i];
    if (e.kind == Kind::WriteFile) f.W.push_back(Ms(e.end - e.begin));
    if (e.kind == Kind::WriteHandshake) {
      f.w.push_back(Ms(e.end - workFrom));
      if (e.value == 1) ones.push_back(e.end);
    }
    if (e.kind == Kind::ReadHandshake && e.value == 2) workFrom = e.end;
    if (e.kind == Kind::Sleep && i + 1 < sender.events.size()) {
      f.P.push_back(Ms(sender.events[i + 1].end - e.begin));
    }
  }
  for (std::size_t i = 1; i < ones.size(); ++i) f.cycle.push_back(Ms(ones[i] - ones[i - 1]));
  // Receiver: chunk reads, the work between seeing 1 and writing 2.
  Clock::time_point seen{};
  for (std::size_t i = 0; i < receiver.events.size(); ++i) {
    const Event& e = receiver.events[i];
    if (e.kind == Kind::ReadFile) f.R.push_back(Ms(e.end - e.begin));
    if (e.kind == Kind::ReadHandshake && e.value == 1) seen = e.end;
    if (e.kind == Kind::WriteHandshake && e.value == 2) f.q.push_back(Ms(e.end - seen));
    if (e.kind == Kind::Sleep && i + 1 < receiver.events.size()) {
      f.P.push_back(Ms(receiver.events[i + 1].end - e.begin));
    }
  }
  f.chunks = static_cast<int>(f.W.size());
  int senderPolls = 0, receiverPolls = 0;
  for (const Event& e : sender.events) senderPolls += e.kind == Kind::ReadHandshake ? 1 : 0;
  for (const Event& e : receiver.events) receiverPolls += e.kind == Kind::ReadHandshake ? 1 : 0;
  if (f.chunks > 1) f.senderPollsPerChunk = static_cast<double>(senderPolls) / (f.chunks - 1);
  if (f.chunks > 0) f.receiverPollsPerChunk = static_cast<double>(receiverPolls) / f.chunks;
  return f;
}

std::unique_ptr<TOpcUaDataModul> Connect() {
  auto modul = std::make_unique<TOpcUaDataModul>();
  std::string error;
  if (!modul->Init(nullptr, 1, "Torvex", "", "", IngenReservasjon, error)) {
    std::cerr << "Init failed: " << error << "\n";
    std::exit(2);
  }
  return modul;
}

Figures Run(TOpcUaDataModul& from, TOpcUaDataModul& to, const std::string& content) {
  to.InitFil();  // the asking side prepares the variables
  TimedPort senderPort(from);
  TimedPort receiverPort(to);
  std::string action;
  std::string received;
  bool sent = false;
  double senderCpu = 0;
  const double cpu0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = Clock::now();
  std::thread t([&] {
    const double c0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
    std::string senderAction;
    sent = FileTransfer::SkrivFilRaw(senderPort, content, senderAction);
    senderCpu = CpuMs(CLOCK_THREAD_CPUTIME_ID) - c0;
    if (!sent) std::cerr << senderAction << "\n";
  });
  const double r0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
  const bool ok = FileTransfer::LesFilRaw(receiverPort, received, action);
  const double receiverCpu = CpuMs(CLOCK_THREAD_CPUTIME_ID) - r0;
  t.join();
  const auto end = Clock::now();
  const double cpu1 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
  if (!ok || !sent || received != content) {
    std::cerr << "transfer failed: " << action << "\n";
    std::exit(3);
  }
  Figures f = Analyse(senderPort, receiverPort, start);
  f.bytes = content.size();
  f.wallMs = Ms(end - start);
  f.processCpuMs = cpu1 - cpu0;
  f.senderCpuMs = senderCpu;
  f.receiverCpuMs = receiverCpu;
  f.phaseMapMs = PhaseMap(f.chunks, f.w, f.q, f.P);
  return f;
}

void Print(const char* direction, int run, const Figures& f) {
  const double P = Mean(f.P);
  const double w = Mean(f.w);
  const double q = Mean(f.q);
  const double T = P + w + q;
  const double rate = f.bytes / (f.wallMs / 1e3);
  const double steady = Mean(f.cycle);
  std::printf(
      "{\"direction\":\"%s\",\"run\":%d,\"bytes\":%zu,\"chunks\":%d,\"wall_ms\":%.1f,\"bytes_per_s\":%.0f,"
      "\"W_ms\":%.2f,\"W_max_ms\":%.2f,\"R_ms\":%.2f,\"R_max_ms\":%.2f,\"w_ms\":%.2f,\"q_ms\":%.2f,\"P_ms\":%"
      ".2f,"
      "\"cycle_ms\":%.1f,\"model_T_ms\":%.1f,\"model_bytes_per_s\":%.0f,\"rate_vs_model\":%.3f,"
      "\"phase_map_ms\":%.1f,\"wall_vs_phase_map\":%.3f,"
      "\"cpu_process_ms_per_chunk\":%.2f,\"cpu_sender_thread_ms_per_chunk\":%.2f,"
      "\"cpu_receiver_thread_ms_per_chunk\":%.2f,\"sender_polls_per_chunk\":%.2f,\"receiver_polls_per_"
      "chunk\":%.2f}\n",
      direction, run, f.bytes, f.chunks, f.wallMs, rate, Mean(f.W), Max(f.W), Mean(f.R), Max(f.R), w, q, P,
      steady, T, 786'432.0 / (T / 1e3), rate / (786'432.0 / (T / 1e3)), f.phaseMapMs, f.wallMs / f.phaseMapMs,
      f.processCpuMs / f.chunks, f.senderCpuMs / f.chunks, f.receiverCpuMs / f.chunks, f.senderPollsPerChunk,
      f.receiverPollsPerChunk);
  std::fflush(stdout);
}

std::string RandomContent(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string content(size, '\0');
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&content[i], &v, 8);
  }
  return content;
}

void RunSessions(int runs, std::size_t mib) {
  verkbro::test::OpcUaPeer peer;
  verkbro::test::TempRoot root;
  verkbro::test::TempRoot::WriteFile(
      root.program_folder() + "INI/OpcUa.ini",
      "[OpcUa]\r\nURI=" + peer.Endpoint() + "\r\nUserName=Administrator\r\nPassword=Peer-Secret-1\r\n");
  auto a = Connect();
  auto b = Connect();

  const std::string content = RandomContent(mib * 1024 * 1024, 20);
  // Single runs scatter around the model as the poll phases fall (see above); the summary over all
  // runs is the figure to compare.
  double bytes = 0, wall = 0, modelMs = 0, phaseMapMs = 0, cpu = 0, senderCpu = 0, receiverCpu = 0;
  int chunks = 0;
  for (int run = 1; run <= runs; ++run) {
    for (const bool forward : {true, false}) {
      const Figures f = forward ? Run(*a, *b, content) : Run(*b, *a, content);
      Print(forward ? "A->B" : "B->A", run, f);
      bytes += static_cast<double>(f.bytes);
      wall += f.wallMs;
      modelMs += static_cast<double>(f.bytes) / 786'432.0 * (Mean(f.P) + Mean(f.w) + Mean(f.q));
      phaseMapMs += f.phaseMapMs;
      cpu += f.processCpuMs;
      senderCpu += f.senderCpuMs;
      receiverCpu += f.receiverCpuMs;
      chunks += f.chunks;
    }
  }
  const double rate = bytes / (wall / 1e3);
  const double modelRate = bytes / (modelMs / 1e3);
  std::printf(
      "{\"summary\":true,\"transfers\":%d,\"bytes_per_s\":%.0f,\"model_bytes_per_s\":%.0f,"
      "\"rate_vs_model\":%.3f,\"phase_map_bytes_per_s\":%.0f,\"rate_vs_phase_map\":%.3f,"
      "\"cpu_process_ms_per_chunk\":%.2f,\"cpu_sender_thread_ms_per_chunk\":%.2f,"
      "\"cpu_receiver_thread_ms_per_chunk\":%.2f}\n",
      2 * runs, rate, modelRate, rate / modelRate, bytes / (phaseMapMs / 1e3), phaseMapMs / wall,
      cpu / chunks, senderCpu / chunks, receiverCpu / chunks);
}

// --- Part two: through the real program ----------------------------------------------------------

struct ServiceFigures {
  std::string direction;
  std::size_t bytes = 0;
  int chunks = 0;
  double wallMs = 0;
  long long hwmOverIdleKib = 0;
  double serviceCpuMs = 0;
  double clientCpuMs = 0;
  double serverCpuMs = 0;
};

// One remote command with its transfer, the service and the server measured from outside.
ServiceFigures Measure(verkbro::test::RemoteService& service, const verkbro::test::OpcUaPeer& peer,
                       const std::string& command, const std::vector<std::string>& extra, long long idleKib) {
  const pid_t pid = service.pid();
  const bool reset = verkbro::test::ResetPeakResidentMemory(pid);
  const double service0 = verkbro::test::ProcessCpuMs(pid);
  const double server0 = verkbro::test::ProcessCpuMs(peer.Pid());
  const auto start = Clock::now();
  const verkbro::test::ClientResult r = service.Ask(command, extra, std::chrono::seconds(900));
  ServiceFigures f;
  f.wallMs = Ms(Clock::now() - start);
  f.serviceCpuMs = verkbro::test::ProcessCpuMs(pid) - service0;
  f.serverCpuMs = verkbro::test::ProcessCpuMs(peer.Pid()) - server0;
  f.clientCpuMs = static_cast<double>(r.cpuMs);
  f.hwmOverIdleKib = verkbro::test::StatusField(pid, "VmHWM") - idleKib;
  if (!reset) std::cerr << "VmHWM could not be reset: the figure is the peak since the start\n";
  if (r.exit != 0 || r.reply != "OK") {
    std::cerr << command << " failed: exit " << r.exit << ", reply \"" << r.reply << "\"\n" << r.err << "\n";
    std::exit(3);
  }
  return f;
}

void PrintService(const ServiceFigures& f) {
  std::printf(
      "{\"part\":\"service\",\"direction\":\"%s\",\"bytes\":%zu,\"chunks\":%d,\"wall_ms\":%.0f,"
      "\"hwm_over_idle_kib\":%lld,\"service_cpu_ms_per_chunk\":%.2f,\"client_cpu_ms_per_chunk\":%.2f,"
      "\"server_cpu_ms_per_chunk\":%.2f}\n",
      f.direction.c_str(), f.bytes, f.chunks, f.wallMs, f.hwmOverIdleKib, f.serviceCpuMs / f.chunks,
      f.clientCpuMs / f.chunks, f.serverCpuMs / f.chunks);
  std::fflush(stdout);
}

int RunService(const std::string& program, const std::vector<std::size_t>& sizesMib) {
  namespace fs = std::filesystem;
  if (!fs::exists(program)) {
    std::cerr << "no program at " << program << "\n";
    return 1;
  }
  verkbro::test::OpcUaPeer peer;
  verkbro::test::TempRoot root;
  verkbro::test::RemoteService service(root, peer, "0", "M0001", program);
  if (!service.Start()) return 1;
  std::cerr << "service pid " << service.pid() << ", server pid " << peer.Pid() << "\n";
  // The sessions connect and the first heartbeats go out before idle is taken.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long long idleKib = verkbro::test::StatusField(service.pid(), "VmRSS");
  std::vector<ServiceFigures> all;
  for (const std::size_t mib : sizesMib) {
    const std::string name = "bench-" + std::to_string(mib) + ".bin";
    const std::string local = root.tmp() + "/" + name;
    const std::string back = root.tmp() + "/back-" + name;
    const std::string content = RandomContent(mib * 1024 * 1024, mib);
    verkbro::test::TempRoot::WriteFile(local, content);
    const int chunks = static_cast<int>(std::max<std::size_t>(
        1, (content.size() + FileTransfer::kRawBlockLength - 1) / FileTransfer::kRawBlockLength));

    ServiceFigures up = Measure(service, peer, "LagreFil;" + name, {"--send", local}, idleKib);
    up.direction = "LagreFil";
    ServiceFigures down = Measure(service, peer, "HentFil;" + name, {"--receive", back}, idleKib);
    down.direction = "HentFil";
    if (verkbro::test::TempRoot::ReadFile(service.WorkFolder() + name) != content ||
        verkbro::test::TempRoot::ReadFile(back) != content) {
      std::cerr << name << ": the content did not arrive whole\n";
      return 3;
    }
    for (ServiceFigures* f : {&up, &down}) {
      f->bytes = content.size();
      f->chunks = chunks;
      PrintService(*f);
      all.push_back(*f);
    }
    fs::remove(local);
    fs::remove(back);
    fs::remove(service.WorkFolder() + name);
  }
  const long long afterKib = verkbro::test::StatusField(service.pid(), "VmRSS");
  std::printf(
      "{\"part\":\"service\",\"summary\":true,\"program\":\"%s\",\"idle_rss_kib\":%lld,"
      "\"rss_after_transfers_kib\":%lld}\n",
      program.c_str(), idleKib, afterKib);
  std::printf("\n%-9s %9s %7s %18s %15s %15s %15s\n", "command", "MiB", "chunks", "VmHWM-idle KiB",
              "service ms/ch", "client ms/ch", "server ms/ch");
  for (const ServiceFigures& f : all) {
    std::printf("%-9s %9.1f %7d %18lld %15.2f %15.2f %15.2f\n", f.direction.c_str(),
                static_cast<double>(f.bytes) / (1024.0 * 1024.0), f.chunks, f.hwmOverIdleKib,
                f.serviceCpuMs / f.chunks, f.clientCpuMs / f.chunks, f.serverCpuMs / f.chunks);
  }
  std::printf("idle RSS %lld KiB, after the transfers %lld KiB\n", idleKib, afterKib);
  return service.Stop() ? 0 : 1;
}

std::string DefaultProgram() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../host/Verkbro")
      .lexically_normal()
      .string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string part = "both";
  int runs = 5;
  std::size_t mib = 20;
  std::string program = DefaultProgram();
  std::vector<std::size_t> sizesMib{5, 100};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--part") part = argv[i + 1];
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--mib") mib = static_cast<std::size_t>(std::atoi(argv[i + 1]));
    if (a == "--program") program = argv[i + 1];
    if (a == "--sizes-mib") {
      sizesMib.clear();
      std::istringstream list(argv[i + 1]);
      for (std::string size; std::getline(list, size, ',');) sizesMib.push_back(std::stoul(size));
    }
  }
  if (const std::string missing = verkbro::test::OpcUaPeerMissingReason(); !missing.empty()) {
    std::cerr << "skipped: " << missing << "\n";
    return 0;
  }
  if (part == "sessions" || part == "both") RunSessions(runs, mib);
  if (part == "service" || part == "both") return RunService(program, sizesMib);
  return 0;
}
