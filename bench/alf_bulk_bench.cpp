// Process cell benchmark: the export (process tags into the recipe document) and the import (a
// recipe document into the process tags) of 200 Int32 process tags, run by TVerkbroAlfModule
// against the node-opcua peer on loopback, with [Program] OpcUaBulk on and off, in one run.
//
//   Time: wall time of each export and import as the module's caller sees it; mean and median per
//         mode, and the ratio of the two modes; and the CPU time this process (the module and its
//         OPC UA client, not the peer) spent per operation.
//   Calls: the Read and Write service calls the peer served during each operation. With bulk an
//         export must cost one Read and no Write, an import one Write and no Read; otherwise the
//         program says so and exits 1.
//
// Usage: alf_bulk_bench [--runs N]   (default 50). Needs node and tests/peers/node_modules.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "machines/VerkbroAlf.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTags = 200;

std::string TagName(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "P%03d", i);
  return name;
}

// The recipe document that sets tag i to i + offset.
std::string Recipe(int offset) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?><Loddecelle Process=\"Prosess\" "
      "Created=\"2026-01-05 08:00:00\">";
  for (int i = 1; i <= kTags; ++i) {
    const std::string name = TagName(i);
    xml += "<" + name + ">" + std::to_string(i + offset) + "</" + name + ">";
  }
  return xml + "</Loddecelle>";
}

// The element text of every tag of a recipe document, joined by ","; "?" for a tag not found.
std::string Values(const std::string& xml) {
  std::string values;
  for (int i = 1; i <= kTags; ++i) {
    if (i > 1) values += ",";
    const std::string open = "<" + TagName(i) + ">";
    const std::size_t from = xml.find(open);
    const std::size_t to = from == std::string::npos ? from : xml.find('<', from + open.size());
    values += to == std::string::npos ? "?" : xml.substr(from + open.size(), to - from - open.size());
  }
  return values;
}

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Op {
  std::vector<double> ms, cpuMs;
  std::vector<long> reads, writes;  // service calls per operation
};

struct Mode {
  Op exports, imports;
};

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "1" when every count is 1, "1..3" for a spread.
std::string Range(const std::vector<long>& v) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *lo == *hi ? std::to_string(*lo) : std::to_string(*lo) + ".." + std::to_string(*hi);
}

class Bench {
 public:
  explicit Bench(verkbro::test::OpcUaPeer& peer) : peer_(peer) {}

  // Runs `op` once and notes its time and the Read and Write calls the peer served meanwhile.
  template <typename F>
  void Measure(Op& into, F op) {
    auto before = peer_.ServiceCalls();
    const double cpu = ProcessCpuMs();
    const auto start = Clock::now();
    op();
    const auto stop = Clock::now();
    into.cpuMs.push_back(ProcessCpuMs() - cpu);
    auto after = peer_.ServiceCalls();
    into.ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    into.reads.push_back(after["ReadRequest"] - before["ReadRequest"]);
    into.writes.push_back(after["WriteRequest"] - before["WriteRequest"]);
  }

  // Both operations `runs` times in one mode, on a module of its own; false (with the reason on
  // stderr) when an operation fails or the last import does not read back.
  bool Run(bool bulk, int runs, Mode& mode) {
    SetProfileSt("Program", "OpcUaBulk", bulk ? "1" : "0");
    TVerkbroAlfModule alf;
    alf.Init(5317);
    bool ok = alf.MaskinDataModul->Connected() && alf.OpcUaBulk == bulk;
    if (!ok) std::cerr << "alf_bulk_bench: the module did not connect in the wanted mode\n";
    std::string xml, error;
    for (int r = -3; ok && r < runs; ++r) {  // three rounds to warm up, not noted
      Mode scratch;
      Mode& into = r < 0 ? scratch : mode;
      Measure(into.exports, [&] { xml = alf.ProsessdataTilXML(&error); });
      if (xml.empty() || Values(xml).find('?') != std::string::npos) {
        std::cerr << "alf_bulk_bench: export failed: " << error << "\n";
        ok = false;
        break;
      }
      bool written = false;
      Measure(into.imports, [&] { written = alf.SkrivProsessdata(Recipe(1000 * (r + 4))); });
      if (!written) {
        std::cerr << "alf_bulk_bench: import failed\n";
        ok = false;
      }
    }
    if (ok) {
      xml = alf.ProsessdataTilXML(&error);
      if (Values(xml) != Values(Recipe(1000 * (runs + 3)))) {
        std::cerr << "alf_bulk_bench: the last import does not read back\n";
        ok = false;
      }
    }
    alf.Avslutt();
    return ok;
  }

 private:
  verkbro::test::OpcUaPeer& peer_;
};

// Every count in v is `expected`; else says which and how many.
bool Exactly(const char* what, const std::vector<long>& v, long expected) {
  const long off = std::count_if(v.begin(), v.end(), [&](long n) { return n != expected; });
  if (off == 0) return true;
  std::fprintf(stderr, "alf_bulk_bench: FAILED: bulk %s cost %s calls (want %ld) in %ld of %zu runs\n", what,
               Range(v).c_str(), expected, off, v.size());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: alf_bulk_bench [--runs N]\n";
      return 2;
    }
  }
  if (const std::string missing = verkbro::test::OpcUaPeerMissingReason(); !missing.empty()) {
    std::cerr << "alf_bulk_bench: " << missing << "\n";
    return 1;
  }

  verkbro::test::OpcUaPeerOptions options;
  options.machines = {5317};
  verkbro::test::OpcUaPeer peer(options);
  verkbro::test::TempRoot root;
  verkbro::test::TempRoot::WriteFile(
      root.program_folder() + "INI/OpcUa.ini",
      "[OpcUa]\r\nURI=" + peer.Endpoint() + "\r\nUserName=Administrator\r\nPassword=Peer-Secret-1\r\n");
  InitUtil(std::vector<std::string>{"Verkbro", "/name", "M5317"});
  verkbro::MessageLoop loop;
  TServiceEnvironment env;
  env.Loop = &loop;
  TMachineVerkbro host(std::move(env));
  MachineVerkbro = &host;
  TempKatalog = verkbro::IncludeTrailingPathDelimiter(root.tmp());
  for (int i = 1; i <= kTags; ++i) SetProfileSt("Prosess", std::to_string(i), TagName(i));

  std::map<bool, Mode> modes;
  bool ok = true;
  for (const bool bulk : {true, false}) ok = ok && Bench(peer).Run(bulk, runs, modes[bulk]);
  MachineVerkbro = nullptr;
  if (!ok) return 1;

  std::printf(
      "Process cell, %d Int32 process tags, %d runs per operation and mode (node-opcua on loopback)\n", kTags,
      runs);
  std::printf("%-8s %-5s %10s %10s %10s %8s %8s\n", "", "bulk", "mean ms", "median ms", "CPU ms", "Reads",
              "Writes");
  for (const char* name : {"export", "import"}) {
    for (const bool bulk : {true, false}) {
      const Op& op = std::strcmp(name, "export") == 0 ? modes[bulk].exports : modes[bulk].imports;
      std::printf("%-8s %-5s %10.2f %10.2f %10.2f %8s %8s\n", name, bulk ? "on" : "off", Mean(op.ms),
                  Median(op.ms), Mean(op.cpuMs), Range(op.reads).c_str(), Range(op.writes).c_str());
    }
  }
  const double exportRatio = Median(modes[false].exports.ms) / Median(modes[true].exports.ms);
  const double importRatio = Median(modes[false].imports.ms) / Median(modes[true].imports.ms);
  std::printf("median off / on: export %.1fx, import %.1fx\n", exportRatio, importRatio);

  const Mode& bulk = modes[true];
  bool counts = Exactly("export Reads", bulk.exports.reads, 1);
  counts = Exactly("export Writes", bulk.exports.writes, 0) && counts;
  counts = Exactly("import Writes", bulk.imports.writes, 1) && counts;
  counts = Exactly("import Reads", bulk.imports.reads, 0) && counts;
  return counts ? 0 : 1;
}
