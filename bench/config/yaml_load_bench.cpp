// One YAML configuration load of a file (read, parse, flattening, store
// built), best of a few rounds in CPU time (a loaded machine stretches the
// wall clock, not the work), printed as one JSON line with the key count and
// the process's peak resident memory. The alias bounds are raised so
// that a file of many aliases measures the reader rather than the bound.
//
//   build/rel/bench/config/yaml_load_bench file [rounds]

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "config/config.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<qelm::ConfigSource> sources{qelm::ConfigSourceFile{argv[1]}};
  qelm::ConfigLoadLimits limits;
  limits.max_yaml_alias_nodes = 1ULL << 40;
  limits.max_yaml_alias_bytes = 1ULL << 40;
  limits.max_output_bytes = 1ULL << 40;
  double best_ns = 1e18;
  std::size_t keys = 0;
  for (int round = 0; round < rounds; ++round) {
    timespec start{}, end{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    auto r = qelm::read_config_sources(sources, limits);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    const double took = (end.tv_sec - start.tv_sec) * 1e9 + static_cast<double>(end.tv_nsec - start.tv_nsec);
    if (!r) {
      std::printf("{\"error\": \"%s\"}\n", r.error().message().substr(0, 200).c_str());
      return 1;
    }
    keys = r->keys().size();
    best_ns = std::min(best_ns, took);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"ns\": %.0f, \"keys\": %zu, \"max_rss_kb\": %ld}\n", best_ns, keys, usage.ru_maxrss);
  return 0;
}
