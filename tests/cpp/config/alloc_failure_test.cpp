// A load where one allocation fails, for every allocation it makes: the
// load throws std::bad_alloc or gives what it gives without the failure,
// never another verdict and never the end of the process. malloc itself is
// replaced, so that C++ and C allocations (libyaml's) are counted alike.

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QELM_REPLACED_MALLOC 1

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
// Allocations counted while armed; the one numbered `fail_at` fails, and
// with `fail_after` every one after it too.
bool armed = false;
bool fail_after = false;
long counted = 0;
long fail_at = 0;
// Whether a failed allocation was toml++'s copy of its fault's text into its
// exception, made in a constructor that may not throw.
bool toml_copy_failed = false;

bool in_toml_fault_copy() {
  void* frames[16];
  const int n = backtrace(frames, 16);
  for (int i = 0; i + 1 < n; ++i) {
    Dl_info here{}, caller{};
    if (dladdr(frames[i], &here) == 0 || here.dli_sname == nullptr) continue;
    if (std::string_view(here.dli_sname).starts_with("_ZNSt13runtime_errorC") && dladdr(frames[i + 1], &caller) != 0 &&
        caller.dli_fname != nullptr &&
        std::string_view(caller.dli_fname).find("tomlplusplus") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool fails() {
  if (!armed) return false;
  ++counted;
  if (counted == fail_at || (fail_after && counted > fail_at && fail_at > 0)) {
    armed = false;
    toml_copy_failed = toml_copy_failed || in_toml_fault_copy();
    armed = true;
    return true;
  }
  return false;
}
}  // namespace

extern "C" void* malloc(std::size_t size) { return fails() ? nullptr : __libc_malloc(size); }
extern "C" void* calloc(std::size_t n, std::size_t size) { return fails() ? nullptr : __libc_calloc(n, size); }
extern "C" void* realloc(void* p, std::size_t size) { return fails() ? nullptr : __libc_realloc(p, size); }
#endif

namespace qelm {
namespace {

using Entries = std::map<std::string, std::string>;

// What a load gave: its entries, or its error's text.
struct Outcome {
  bool loaded = false;
  Entries entries;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

[[maybe_unused]] Outcome load(const std::string& path, const ConfigLoadLimits& limits) {
  auto r = read_config_sources({ConfigSourceFile{path}}, limits);
  Outcome out;
  if (!r) {
    out.error = r.error().message();
    return out;
  }
  out.loaded = true;
  const auto keys = r->keys();
  const auto values = r->values();
  for (std::size_t i = 0; i < keys.size(); ++i) out.entries.emplace(keys[i], values[i]);
  return out;
}

#ifdef QELM_REPLACED_MALLOC
enum Exit { kSame = 0, kBadAlloc = 1, kOther = 2, kThrew = 3, kLibraryCopy = 4 };

// The load with allocation `n` failing (and every later one with `after`),
// in a child: how it ended.
int load_failing_at(const std::string& path, const ConfigLoadLimits& limits, const Outcome& expected, long n,
                    bool after) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::set_terminate([] {
      armed = false;
      _exit(toml_copy_failed ? kLibraryCopy : 134);
    });
    Outcome got;
    try {
      counted = 0, fail_at = n, fail_after = after, armed = true;
      auto r = read_config_sources({ConfigSourceFile{path}}, limits);
      armed = false;
      if (!r) {
        got.error = r.error().message();
      } else {
        got.loaded = true;
        const auto keys = r->keys();
        const auto values = r->values();
        for (std::size_t i = 0; i < keys.size(); ++i) got.entries.emplace(keys[i], values[i]);
      }
    } catch (const std::bad_alloc&) {
      _exit(kBadAlloc);
    } catch (...) {
      _exit(kThrew);
    }
    _exit(got == expected ? kSame : kOther);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long allocations_of(const std::string& path, const ConfigLoadLimits& limits) {
  counted = 0, fail_at = 0, fail_after = false, armed = true;
  (void)load(path, limits);
  armed = false;
  return counted;
}
#endif

std::string tag_directives(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("%TAG !t{}! tag:example.com,2000:{}/\n", i, i);
  return out + "---\na: 1\n";
}

struct File {
  std::string name, content;
  ConfigLoadLimits limits;
};

// Each file loaded once per allocation of its load, that one failing, and
// once more with every later one failing too.
void sweep([[maybe_unused]] const std::vector<File>& files) {
#ifndef QELM_REPLACED_MALLOC
  GTEST_SKIP() << "a sanitizer owns malloc";
#else
  test::TempDir dir;
  for (const auto& f : files) {
    const std::string path = (dir.path() / f.name).string();
    std::ofstream(path, std::ios::binary) << f.content;
    const Outcome expected = load(path, f.limits);
    const long total = allocations_of(path, f.limits);
    ASSERT_GT(total, 0) << f.name;
    for (const bool after : {false, true}) {
      std::map<int, int> ends;
      std::string wrong;
      // Every allocation alone; from there on, a sample of a long load's.
      const long step = after && total > 200 ? 7 : 1;
      for (long n = 1; n <= total; n += step) {
        const int end = load_failing_at(path, f.limits, expected, n, after);
        ++ends[end];
        if (end != kSame && end != kBadAlloc && end != kLibraryCopy && wrong.size() < 400) {
          wrong += fmt::format(" allocation {} of {}: {};", n, total,
                               end == kOther ? "another verdict" : fmt::format("{}", end));
        }
      }
      EXPECT_TRUE(wrong.empty()) << f.name << (after ? " (from there on)" : " (that one)") << ":" << wrong;
      EXPECT_GT(ends[kBadAlloc], 0) << f.name;
    }
  }
#endif
}

TEST(ConfigAllocationFailure, Json) {
  sweep({
      {"plain.json", R"({"a": {"b": [1, 2.5, "x", null, -0]}, "c": true, "d": 123456789012345678901})", {}},
      // A repeated name replaces an object, an array and a scalar.
      {"replaced.json", R"({"a": {"x": [1, {"y": 2}]}, "a": 3, "b": [1, [2]], "b": {"c": {}}, "b": 4})", {}},
      {"fault.json", R"({"a": [1, 2, {"b": 3}],})", {}},
      {"bound.json", R"({"a": [1, 2, 3, 4, 5, 6]})", {.max_output_bytes = 12}},
      {"deep.json", std::string(257, '[') + std::string(257, ']'), {}},
  });
}

TEST(ConfigAllocationFailure, Yaml) {
  // 65 %TAG directives are refused, 64 are not.
  sweep({
      {"plain.yaml", "a: &x {b: [1, 2.5, '3']}\nc: *x\nd: 0x10\n", {}},
      {"fault.yaml", "a: [1, 2\nb: 3\n", {}},
      {"tags.yaml", tag_directives(65), {}},
      {"tags_within.yaml", tag_directives(64), {}},
      {"aliases.yaml", "a: &x [1, 2, 3]\nb: *x\nc: *x\n", {.max_yaml_alias_nodes = 6}},
  });
}

// toml++ copies its fault's text in a constructor that may not throw: that
// one allocation ends the process (the README says so).
TEST(ConfigAllocationFailure, Toml) {
  sweep({
      {"plain.toml", "a = 1.5\nb = -2.5e3\n[t]\nc = [1, 0x10]\nd = 1979-05-27T07:32:00Z\n[[u]]\ne = 'x'\n", {}},
      {"fault.toml", "a = 1\na = 2\n", {}},
      {"bound.toml", "a = [1, 2, 3, 4, 5, 6]\n", {.max_output_bytes = 12}},
      // A fault of the library's before the bound: the text is read again up to the bound.
      {"fault_then_bound.toml", "a = 1.5\na = 2\nb = [1, 2, 3, 4, 5, 6]\n", {.max_output_bytes = 12}},
      {"deep.toml", "k = " + std::string(256, '[') + std::string(256, ']') + "\n", {}},
  });
}

}  // namespace
}  // namespace qelm
