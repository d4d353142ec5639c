#pragma once
// Runs the benchmark, and every process it starts, on one CPU: on these VMs a
// wake-up on another CPU costs 40-55 us and swamps a ~5 us loopback exchange.
// Re-executes the program under `taskset -c N` once. A benchmark that keeps
// tembrel and its peers apart pins onto lists of CPUs instead (PinToCpus).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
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

// The calling thread, and every thread and process it starts from now on, on
// the CPUs of a list as taskset takes it ("0-4", "0,2,5-7"); false when the
// list is malformed or holds no CPU of this machine.
inline bool PinToCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    size_t used = 0;
    int first = 0, last = 0;
    try {
      first = last = std::stoi(list.substr(at), &used);
      at += used;
      if (at < list.size() && list[at] == '-') {
        last = std::stoi(list.substr(at + 1), &used);
        at += used + 1;
      }
    } catch (const std::exception&) {
      return false;
    }
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    if (at < list.size() && list[at++] != ',') return false;
  }
  return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

// Pinned, then every registered benchmark; the caller prints its ratios after.
inline void RunPinnedBenchmarks(int argc, char** argv) {
  PinToOneCpu(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace tembrel::bench
