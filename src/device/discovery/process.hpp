#pragma once
// Running a program by name with captured output: looked up on PATH, no
// shell, arguments passed one by one, standard input empty. Standard output
// and standard error are drained together, so neither can fill up and stall
// the program; a program still running at the deadline is killed with its
// process group and reaped, and so is one whose standard output passes
// kMaxProgramOutputBytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error_text.hpp"

namespace qelm {

inline constexpr std::size_t kMaxProgramOutputBytes = std::size_t{4} << 20;

struct ProgramRun {
  enum class Outcome { Exited, NotFound, CannotStart, Signalled, TimedOut, TooLong };
  Outcome outcome = Outcome::Exited;
  int code = 0;                   // exit status, signal number or the start's errno
  std::string output;             // everything written to standard output
  std::uint64_t error_bytes = 0;  // standard error is read and dropped

  bool succeeded() const { return outcome == Outcome::Exited && code == 0; }
};

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::nanoseconds timeout);

// Why a run that did not succeed failed: "exited with status 3", "killed by
// signal 9", "timed out after 30 s", "wrote more than 4194304 bytes", or the
// operating system's text.
ErrorText describe_run_failure(const ProgramRun& run, std::uint64_t timeout_secs);

}  // namespace qelm
