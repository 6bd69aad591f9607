// OPC UA client benchmark against the node-opcua peer (started here, on loopback):
//  - small reads and writes (Int32, String) per second and process CPU per operation, next to the
//    same operations by a node-opcua client (bench/node_client_bench.js) against the same server;
//  - process CPU for one write and one read of a 1.08 MB String;
//  - resident memory of a process holding one idle session after a 3 MB write and read (measured
//    in a child process of this program that does nothing else: `ua_client_bench --rss URL NS`).
// Usage: ua_client_bench [--benchmark_* options]. Needs node and tests/peers/node_modules.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/opcua_peer.h"
#include "ua/client.h"
#include "ua/node_id_text.h"

// Passed to posix_spawnp so the node script and the RSS child inherit this process's environment,
// including the PATH used to find node.
extern char** environ;

namespace {

// State shared by main and the benchmark bodies: main sets the endpoint and namespace from the
// peer and creates the one connected client that every BM_ function uses, so it must exist before
// RunSpecifiedBenchmarks.
std::string g_endpoint;
int g_namespace = 0;
std::unique_ptr<ua::Client> g_client;

// Used by both the main client and the RSS child, so both sessions log in with the same user-name
// identity and application description.
ua::ClientConfig Config(const std::string& endpoint) {
  ua::ClientConfig config;
  config.endpointUrl = endpoint;
  config.application.applicationUri = "urn:localhost:UA:benchM0001";
  config.application.productUri = "urn:verkbro:UA:bench";
  config.application.applicationName.text = "benchM0001@localhost";
  config.sessionName = "benchM0001";
  config.identity = ua::UserIdentity::UserName("Administrator", "Peer-Secret-1");
  return config;
}

// Reads g_namespace, so it must be set first (RssChild sets it itself); with namespace 2 and
// "Types.Int32" the text parsed is "ns=2;s=Types.Int32".
ua::NodeId Node(const std::string& name) {
  return ua::ParseNodeId("ns=" + std::to_string(g_namespace) + ";s=" + name);
}

void BM_Read(benchmark::State& state, const char* type) {
  const ua::NodeId node = Node(std::string("Types.") + type);
  // DoNotOptimize keeps each read's result, so the call cannot be dropped from the loop.
  for (auto _ : state) benchmark::DoNotOptimize(g_client->Read(node));
}

void BM_WriteInt32(benchmark::State& state) {
  const ua::NodeId node = Node("Types.Int32");
  int32_t i = 0;
  // The value changes on every iteration (1, 2, 3, ...), so each write carries a new value.
  for (auto _ : state) g_client->Write(node, ++i);
}

void BM_WriteString(benchmark::State& state) {
  const ua::NodeId node = Node("Types.String");
  int i = 0;
  // Builds "value 1", "value 2", ...; building the string falls inside the timed loop.
  for (auto _ : state) g_client->Write(node, "value " + std::to_string(++i));
}

// Returns n characters cycling through a 64-character alphabet, so position 64 repeats position 0;
// for example n = 3 gives "ABC".
std::string BigText(size_t n) {
  std::string text(n, 'x');
  for (size_t i = 0; i < n; ++i)
    text[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
  return text;
}

void BM_Write1_08MB(benchmark::State& state) {
  // Built once before the loop, so only the writes are timed.
  const std::string text = BigText(1'076'170);
  const ua::NodeId node = Node("M0001.Torvex.File");
  for (auto _ : state) g_client->Write(node, text);
}

void BM_Read1_08MB(benchmark::State& state) {
  const ua::NodeId node = Node("M0001.Torvex.File");
  // Written once before the loop, so every timed read returns the full 1,076,170 characters
  // whatever the variable held before.
  g_client->Write(node, BigText(1'076'170));
  for (auto _ : state) benchmark::DoNotOptimize(g_client->Read(node));
}

// Keeps every run for the side-by-side table.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only plain iteration runs, skipping aggregates, and converts accumulated seconds to
  // microseconds per operation; 2000 iterations with 0.5 s of real time give 250 us. The console
  // output is printed as usual afterwards.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double iterations = static_cast<double>(run.iterations);
      results[run.run_name.function_name] = {run.real_accumulated_time / iterations * 1e6,
                                             run.cpu_accumulated_time / iterations * 1e6};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Figures {
    double wallUs;
    double cpuUs;
  };
  // Keyed by the registered benchmark name, e.g. "read Int32"; a later run with the same name
  // replaces the earlier figures.
  std::map<std::string, Figures> results;
};

// Runs argv[0], looked up through PATH, with its stdout sent into a pipe, reads until end of file
// and then waits for the child. Returns the captured output, or "" when the pipe or the spawn
// fails; the child closes its copy of the read end.
std::string RunCapture(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string out;
  if (rc == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipeFds[0]);
  return out;
}

// Pulls "op":"read","type":"Int32",...,"cpu_us_per_op":X,"wall_us_per_op":Y out of the script's JSON.
std::map<std::string, std::pair<double, double>> ParseNodeResults(const std::string& json) {
  // Maps "op type", e.g. "read Int32", to (CPU us, wall us) per operation, matching the names the
  // reporter records.
  std::map<std::string, std::pair<double, double>> out;
  size_t pos = 0;
  // Each item runs from an object that begins with "op" up to the next closing brace.
  while ((pos = json.find("{\"op\":\"", pos)) != std::string::npos) {
    const size_t end = json.find('}', pos);
    const std::string item = json.substr(pos, end - pos);
    auto field = [&item](const std::string& key) {
      const size_t at = item.find("\"" + key + "\":");
      if (at == std::string::npos) return std::string();
      // Skips the key's two quotes and its colon; for "op" the value starts 5 characters after the
      // opening quote. An opening quote of a string value is then skipped, and the value ends at
      // the next comma, quote or brace.
      size_t start = at + key.size() + 3;
      if (item[start] == '"') ++start;
      size_t stop = item.find_first_of(",\"}", start);
      return item.substr(start, stop - start);
    };
    // A number field that is missing gives "", on which std::stod throws.
    out[field("op") + " " + field("type")] = {std::stod(field("cpu_us_per_op")),
                                              std::stod(field("wall_us_per_op"))};
    pos = end;
  }
  return out;
}

// Returns VmRSS in kB, or -1 when no such line is found; std::stol skips the spaces after "VmRSS:"
// and stops at " kB".
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Child mode: one session, a 3 MB write and read, idle a moment, print VmRSS in kB.
int RssChild(const std::string& endpoint, int ns) {
  g_namespace = ns;
  ua::Client client(Config(endpoint));
  client.Connect();
  // Taken after Connect, so the first figure already includes the session's setup.
  const long before = RssKb();
  const ua::NodeId node = Node("M0001.Torvex.File");
  client.Write(node, BigText(3 * 1024 * 1024));
  benchmark::DoNotOptimize(client.Read(node));
  // Waits idle before the second reading, so it reflects a session resting after the transfer.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("%ld %ld\n", before, RssKb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before benchmark::Initialize, so the library never sees the child-mode arguments.
  if (argc == 4 && std::strcmp(argv[1], "--rss") == 0) return RssChild(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  if (const std::string missing = verkbro::test::OpcUaPeerMissingReason(); !missing.empty()) {
    std::cerr << "ua_client_bench: " << missing << "\n";
    return 1;
  }
  // The peer lives until main returns; the benchmarks, the node script and the RSS child all use
  // it.
  verkbro::test::OpcUaPeer peer;
  g_endpoint = peer.Endpoint();
  g_namespace = peer.NamespaceIndex();
  g_client = std::make_unique<ua::Client>(Config(g_endpoint));
  g_client->Connect();

  // Warm up the server's paths (as the node script does) before measuring.
  for (int i = 0; i < 1000; ++i) {
    // Warm-up calls rebuild the node id each time and are not measured.
    g_client->Read(Node("Types.Int32"));
    g_client->Write(Node("Types.Int32"), int32_t{i});
  }
  // Shared by the four small benchmarks and passed to the node script, so both clients do the same
  // number of operations.
  const int count = 2000;
  // A fixed iteration count; process CPU time counts every thread of this process, and real time
  // drives the report.
  benchmark::RegisterBenchmark("read Int32", BM_Read, "Int32")
      ->Iterations(count)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  benchmark::RegisterBenchmark("write Int32", BM_WriteInt32)
      ->Iterations(count)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  benchmark::RegisterBenchmark("read String", BM_Read, "String")
      ->Iterations(count)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  benchmark::RegisterBenchmark("write String", BM_WriteString)
      ->Iterations(count)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  // The two large transfers run only 20 times each.
  benchmark::RegisterBenchmark("write String 1.08 MB", BM_Write1_08MB)
      ->Iterations(20)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  benchmark::RegisterBenchmark("read String 1.08 MB", BM_Read1_08MB)
      ->Iterations(20)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Closes the benchmark session before the node script and the RSS child run.
  g_client.reset();

  // The script path comes from a compile-time source directory; the endpoint, namespace and count
  // match ours.
  const std::string nodeJson =
      RunCapture({"node", std::string(VERKBRO_SOURCE_DIR) + "/bench/node_client_bench.js", "--endpoint",
                  g_endpoint, "--namespace", std::to_string(g_namespace), "--count", std::to_string(count)});
  const auto nodeResults = ParseNodeResults(nodeJson);

  std::printf("\nSmall operations, one at a time, %d each (CPU = whole client process, us per op)\n", count);
  std::printf("%-14s %12s %12s %12s %12s %8s\n", "operation", "ours op/s", "ours CPU", "node op/s",
              "node CPU", "ratio");
  // Rows appear only for benchmarks that ran. op/s is 1e6 / wall us, so 250 us gives 4000; ratio
  // is our CPU over node's, so 30 against 60 gives 0.50, and 0 when node's figure is missing.
  for (const char* op : {"read Int32", "write Int32", "read String", "write String"}) {
    const auto ours = reporter.results.find(op);
    if (ours == reporter.results.end()) continue;
    const auto theirs = nodeResults.find(op);
    const double nodeCpu = theirs == nodeResults.end() ? 0 : theirs->second.first;
    const double nodeWall = theirs == nodeResults.end() ? 0 : theirs->second.second;
    std::printf("%-14s %12.0f %12.1f %12.0f %12.1f %8.2f\n", op, 1e6 / ours->second.wallUs,
                ours->second.cpuUs, nodeWall > 0 ? 1e6 / nodeWall : 0.0, nodeCpu,
                nodeCpu > 0 ? ours->second.cpuUs / nodeCpu : 0.0);
  }
  for (const char* op : {"write String 1.08 MB", "read String 1.08 MB"}) {
    const auto ours = reporter.results.find(op);
    if (ours != reporter.results.end())
      std::printf("%-22s CPU %.2f ms, wall %.2f ms\n", op, ours->second.cpuUs / 1000,
                  ours->second.wallUs / 1000);
  }
  // /proc/self/exe runs this same binary again in child mode.
  const std::string rss = RunCapture({"/proc/self/exe", "--rss", g_endpoint, std::to_string(g_namespace)});
  long before = 0, after = 0;
  // Prints only when both numbers were read; kB / 1024 gives MB.
  if (std::sscanf(rss.c_str(), "%ld %ld", &before, &after) == 2)
    std::printf(
        "Idle session RSS after a 3 MB write and read: %.1f MB (connected, before the transfer: %.1f MB)\n",
        after / 1024.0, before / 1024.0);
  // When nothing could be parsed, the raw output of the script is printed.
  if (nodeResults.empty()) std::printf("(node-opcua client figures missing: %s)\n", nodeJson.c_str());
  return 0;
}
