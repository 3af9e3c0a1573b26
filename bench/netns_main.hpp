// The main of the benchmarks that run in a network namespace with only
// loopback: outside one, the program runs itself again through
// scripts/netns-run (needs root); inside, it runs the registered benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velnar::bench {

// True when this process's network namespace has an interface besides loopback
// (/proc/self/net follows the namespace; /sys/class/net may not).
inline bool outside_namespace() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::size_t start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != "lo") {
      return true;
    }
  }
  return false;
}

inline int netns_main(int argc, char** argv, const std::string& source_dir) {
  if (outside_namespace()) {
    const std::string runner = source_dir + "/scripts/netns-run";
    std::vector<char*> args{const_cast<char*>(runner.c_str())};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) {
      args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    ::execv(runner.c_str(), args.data());
    std::perror("netns-run");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velnar::bench
