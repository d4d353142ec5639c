#pragma once
// Runs the benchmark, and every process it starts, on one CPU: on these VMs a
// wake-up on another CPU costs 40-55 us and swamps a ~5 us loopback exchange.
// Re-executes the program under `taskset -c N` once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tembrel::bench {

inline void PinToOneCpu(int argc, char** argv) {
  if (std::getenv("TEMBREL_BENCH_PINNED")) return;
  const char* cpu = std::getenv("TEMBREL_BENCH_CPU");
  std::string which = cpu ? cpu : "0";
  setenv("TEMBREL_BENCH_PINNED", which.c_str(), 1);
  std::vector<char*> args = {const_cast<char*>("taskset"), const_cast<char*>("-c"), which.data()};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("taskset", args.data());
  std::perror("taskset");  // not pinned; run anyway
}

// Pinned, then every registered benchmark; the caller prints its ratios after.
inline void RunPinnedBenchmarks(int argc, char** argv) {
  PinToOneCpu(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace tembrel::bench
