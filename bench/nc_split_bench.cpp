// Splitting a 100 MB NC archive of 2,000 programs next to a plain user-space copy of the same file
// (read/write in 256 KiB blocks) on the same file system, in one run, and next to the same copy
// flushed to disk, as the split flushes its programs. Prints the throughputs and the ratios; the
// best of five runs of each counts.
//
// Every run splits into a new folder and copies to a new file, and nothing is removed before the
// end: ext4 without a journal skips inodes freed in the last half minute when it allocates one,
// scanning past each of them, so files deleted just before a run would make that run's creates
// slow, and emptying the previous copy would charge the copy for freeing its blocks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machines/FilUtil.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string MakeArchive(std::size_t programs, std::size_t bytes) {
  std::string a;
  a.reserve(bytes + 4096);
  const std::size_t per = bytes / programs;
  for (std::size_t p = 0; p < programs; ++p) {
    a += "%_N_PROG" + std::to_string(p) + (p % 5 == 0 ? "_SPF\r\n" : "_MPF\r\n");
    a += ";$PATH=/_N_WKS_DIR/_N_BENCH_WPD\r\n";
    const std::size_t end = a.size() + per;
    for (int n = 10; a.size() < end; n += 10)
      a += "N" + std::to_string(n) + " G01 X123.456 Y-78.9 Z10.0 F2000\r\n";
  }
  return a;
}

// With `flush` the copy is flushed to disk (fsync) before it counts as done, as the split flushes
// its programs before it renames them.
double PlainCopy(const std::string& from, const std::string& to, bool flush = false) {
  const auto t0 = Clock::now();
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(256 * 1024);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
    for (ssize_t off = 0; off < n;) off += ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
  }
  if (flush) ::fsync(out);
  ::close(in);
  ::close(out);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("nc_split_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string archive = (dir / "archive.txt").string();
  {
    const std::string a = MakeArchive(2000, 100u << 20);
    std::FILE* f = std::fopen(archive.c_str(), "wb");
    std::fwrite(a.data(), 1, a.size(), f);
    std::fclose(f);
  }
  const double mb = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  double split = 1e9, copy = 1e9, flushed = 1e9;
  std::size_t names = 0;
  for (int run = 0; run < 5; ++run) {
    const std::string n = std::to_string(run);
    flushed = std::min(flushed, PlainCopy(archive, (dir / ("flushed" + n + ".txt")).string(), true));
    copy = std::min(copy, PlainCopy(archive, (dir / ("copy" + n + ".txt")).string()));
    std::vector<std::string> navn;
    int ior = 0;
    fs::create_directories(dir / ("cnc" + n));
    // The split flushes its file system once; what the copies before it left unflushed is theirs
    // to pay for, not the split's, so it goes to disk before the split is timed.
    ::sync();
    const auto t0 = Clock::now();
    SplittFil(false, archive, (dir / ("cnc" + n)).string() + "/", "Def", ".mpf", navn, ior);
    split = std::min(split, std::chrono::duration<double>(Clock::now() - t0).count());
    names = navn.size();
    if (ior != 0) std::printf("split failed: IOR %d\n", ior);
  }
  std::printf("archive %.1f MiB, %zu programs\n", mb, names);
  std::printf("plain copy  %8.1f MiB/s\n", mb / copy);
  std::printf("SplittFil   %8.1f MiB/s\n", mb / split);
  std::printf("flushed copy %7.1f MiB/s\n", mb / flushed);
  std::printf("ratio split/copy %.2f (target >= 0.5)\n", copy / split);
  std::printf("ratio split/flushed copy %.2f\n", flushed / split);
  fs::remove_all(dir);
  return 0;
}
