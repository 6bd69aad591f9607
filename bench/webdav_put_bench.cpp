// WebDAV PUT benchmark: a 200 MB file PUT to nginx (started here on loopback) by our client
// (machines/WebDavPut.h, the one the Siemens module uses) next to `curl -T` of the same file to
// the same server, in one run, alternating, so both see the same disk and server. Also our
// process's resident memory during our PUTs: the largest VmRSS seen by a 2 ms sampler minus the
// VmRSS just before the PUT (after a small warm-up PUT, so library start-up is not counted).
//
// Targets (not checked here): at least 0.8x curl's rate, under 8 MB of RSS growth.
//
// Usage: webdav_put_bench [--runs N] [--mb M]. Needs nginx (Debian nginx-light) and curl.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machines/WebDavPut.h"
#include "tests/support/nginx_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct OurRun {
  double seconds = 0;
  long growthKiB = 0;
  std::string error;
};

OurRun PutOurs(const std::string& file, std::uint64_t size, const std::string& url) {
  OurRun run;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const long before = RssKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = Clock::now();
  run.error = verkbro::WebDavPut(verkbro::WebDavPutOptions{}, url, fd, size);
  run.seconds = Seconds(Clock::now() - start);
  done = true;
  sampler.join();
  ::close(fd);
  run.growthKiB = std::max(peak.load(), RssKiB()) - before;
  return run;
}

double PutCurl(const std::string& file, const std::string& url) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("curl", "curl", "-sS", "-f", "-H", "Expect:", "-T", file.c_str(), url.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = Seconds(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::uint64_t mb = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (!verkbro::test::NginxPeerMissingReason().empty()) {
    std::fprintf(stderr, "%s\n", verkbro::test::NginxPeerMissingReason().c_str());
    return 2;
  }
  verkbro::test::NginxPeer nginx;
  const std::uint64_t size = mb * 1000 * 1000;
  char pattern[] = "/tmp/verkbro-put-bench-XXXXXX";
  const int out = ::mkstemp(pattern);
  const std::string file = pattern;
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (::write(out, block.data(), n) != static_cast<ssize_t>(n)) return 1;
      left -= n;
    }
    ::close(out);
  }
  const std::string small = file + ".small";
  { std::ofstream(small) << "warm-up"; }
  PutOurs(small, 7, nginx.DavUrl() + "/warm.bin");

  std::vector<double> ours;
  std::vector<double> curls;
  long growth = 0;
  for (int r = 0; r < runs; ++r) {
    const OurRun run = PutOurs(file, size, nginx.DavUrl() + "/ours.bin");
    if (!run.error.empty()) {
      std::fprintf(stderr, "our PUT failed: %s\n", run.error.c_str());
      return 1;
    }
    const double c = PutCurl(file, nginx.DavUrl() + "/curl.bin");
    if (c < 0) {
      std::fprintf(stderr, "curl -T failed\n");
      return 1;
    }
    ours.push_back(run.seconds);
    curls.push_back(c);
    growth = std::max(growth, run.growthKiB);
    std::printf("run %d: ours %.3f s (%.0f MB/s), curl -T %.3f s (%.0f MB/s), RSS growth %ld KiB\n", r + 1,
                run.seconds, mb / run.seconds, c, mb / c, run.growthKiB);
  }
  const double o = Median(ours);
  const double c = Median(curls);
  std::printf("median: ours %.0f MB/s, curl -T %.0f MB/s, ratio %.2fx curl; largest RSS growth %ld KiB\n",
              mb / o, mb / c, c / o, growth);
  ::unlink(file.c_str());
  ::unlink(small.c_str());
  return 0;
}
