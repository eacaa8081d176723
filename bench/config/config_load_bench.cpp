// A JSON configuration load of the 1,000-key fixture (file read, parse,
// flattening, store built) against the system Python's json.load plus a
// flattening to dotted keys (peer_json_load.py), printed as a ratio, with a
// check that both give the same keys and value texts.
//
//   build/rel/bench/config/config_load_bench [file]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.hpp"

namespace {

// Collects what the command writes to standard output, in pieces of up to 64 KiB. If the pipe
// cannot be opened the result is empty, and the JSON parse in main throws on an empty text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : QELM_BENCH_CONFIG_FIXTURE;
  const std::vector<qelm::ConfigSource> sources{qelm::ConfigSourceFile{file}};

  constexpr int kLoads = 200;
  double best_ns = 1e18;
  qelm::QELMConfig loaded;
  // Each round gives a mean over 200 loads and the lowest mean wins, which drops rounds disturbed
  // by other work. A round of 400 ms counts as 2,000,000 ns per load, printed as 2000.0 us.
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLoads; ++i) {
      auto r = qelm::read_config_sources(sources);
      if (!r) {
        std::fprintf(stderr, "load failed: %s\n", r.error().message().c_str());
        return 1;
      }
      // One result per round is kept for the comparison below; the others are dropped within the
      // timed loop.
      if (i == 0) loaded = std::move(*r);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best_ns = std::min(best_ns, took.count() / kLoads);
  }

  const auto peer =
      nlohmann::json::parse(run("/usr/bin/python3 " QELM_BENCH_CONFIG_DIR "/peer_json_load.py '" + file + "'"));
  std::map<std::string, std::string> ours;
  const auto keys = loaded.keys();
  const auto values = loaded.values();
  // Relies on keys() and values() having the same order. The sorted maps then make the comparison
  // independent of the order in which either side lists its keys.
  for (std::size_t i = 0; i < keys.size(); ++i) ours.emplace(keys[i], values[i]);
  std::map<std::string, std::string> theirs;
  // get<std::string> throws for any other JSON type, so the peer has to deliver each value as
  // text.
  for (const auto& [k, v] : peer["flat"].items()) theirs.emplace(k, v.get<std::string>());

  const double python_ns = peer["ns"].get<double>();
  std::printf("JSON configuration load, %zu keys (%s)\n", ours.size(), file.c_str());
  std::printf("%-44s %10.1f us\n", "qelm read_config_sources", best_ns / 1000);
  std::printf("%-44s %10.1f us\n", ("json.load + flatten, Python " + peer["python"].get<std::string>()).c_str(),
              python_ns / 1000);
  // Below 1 means that qelm is faster.
  std::printf("%-44s %10.2f\n", "qelm / Python", best_ns / python_ns);
  std::printf("%-44s %10s\n", "same keys and value texts", ours == theirs ? "yes" : "NO");
  // The exit status reflects the comparison only; no speed makes the run fail.
  return ours == theirs ? 0 : 1;
}
