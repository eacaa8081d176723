// libqelm.so exports exactly the qelm_ functions that the C header declares.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// An unset variable comes back as an empty string, because building a std::string from a null
// pointer is undefined. The test rejects empty values before any path is built from them.
std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::set<std::string> declared_functions(const std::string& header) {
  std::ifstream in(header);
  EXPECT_TRUE(in.good()) << header;
  std::set<std::string> names;
  // Works on one line at a time, so QELM_API must open the line and the name and its parenthesis
  // must stand on it too. For "QELM_API int qelm_x(void);" the capture is qelm_x.
  const std::regex declaration(R"(^QELM_API\b.*\b(qelm_[a-z0-9_]+)\s*\()");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, declaration)) names.insert(m[1]);
  }
  return names;
}

std::set<std::string> exported_qelm_symbols(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return names;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::istringstream line(buffer);
    std::string address, type, name;
    if (!(line >> address >> type >> name)) continue;
    // The nm type letter stays in the entry, so a data object exported under a declared function's
    // name shows up as a mismatch.
    if (name.rfind("qelm_", 0) == 0) names.insert(name + " (" + type + ")");
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

TEST(CExports, ExactlyTheDeclaredFunctions) {
  const std::string source = required_env("QELM_SOURCE_DIR");
  const std::string build = required_env("QELM_BUILD_DIR");
  ASSERT_FALSE(source.empty() || build.empty()) << "run under ctest";
  const auto declared = declared_functions(source + "/include/qelm/qelm.h");
  std::set<std::string> expected;
  for (const auto& name : declared) expected.insert(name + " (T)");  // functions in the text section
  // Comparing whole sets catches both a declared function that is not exported and an exported one
  // that is not declared.
  EXPECT_EQ(exported_qelm_symbols(build + "/lib/libqelm.so"), expected);
  // Pins the size of the interface, so a pattern that stops matching some declarations is noticed.
  // Adding or removing a function means changing this number.
  EXPECT_EQ(declared.size(), 47u);
}

}  // namespace
