/*
 * Supplies module doubles that record the phases they are driven through, and helpers that build a
 * context on a directory and read back what was written there. A test hands one journal to several
 * modules and afterwards compares its entries, so order across modules becomes visible. A
 * Behaviour value decides per phase whether a module succeeds, returns an error or throws. The
 * journal is appended to without a lock, so modules sharing it must not run phases on several
 * threads at once.
 */
#pragma once
// Recording modules and a context on a temporary directory for the runtime tests.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_runtime.hpp"
#include "app/context.hpp"
#include "app/module.hpp"

namespace qelm::test {

using Journal = std::shared_ptr<std::vector<std::string>>;

// Copies of the returned pointer share one vector, which lets a test keep reading it after the
// modules have taken theirs.
inline Journal new_journal() { return std::make_shared<std::vector<std::string>>(); }

// Phases match by exact value: RecordingModule looks up Init while RecordingAsyncModule looks up
// AsyncInit, so listing Init for an async module has no effect.
struct Behaviour {
  bool critical = false;
  std::set<QELMModulePhase> failing;       // phases that return an error
  std::set<QELMModulePhase> interrupting;  // phases that end the run (throw QELMRunInterrupted)
  std::vector<std::string> dependencies;
  // Read by RecordingModule; RecordingAsyncModule keeps the priority of its base class.
  std::int32_t priority = 0;
};

// A test can call this to build the very error a failing module returns. For Start the second text
// is "start broke".
inline QELMError phase_error(std::string_view module, QELMModulePhase phase) {
  return QELMError::module_start_failed(PeerText(module), PeerText(phase_text(phase)) + " broke");
}

class RecordingModule : public ServiceModule {
 public:
  RecordingModule(std::string name, Journal j, Behaviour b = {})
      : name_(std::move(name)), j_(std::move(j)), b_(std::move(b)) {}
  std::string_view name() const override { return name_; }
  bool is_critical() const override { return b_.critical; }
  std::int32_t priority() const override { return b_.priority; }
  std::vector<std::string> dependencies() const override { return b_.dependencies; }
  QELMResult<void> init(QELMServiceContext&) override { return note(QELMModulePhase::Init); }
  QELMResult<void> before_start(QELMServiceContext&) override { return note(QELMModulePhase::BeforeStart); }
  QELMResult<void> start(QELMServiceContext&) override { return note(QELMModulePhase::Start); }
  QELMResult<void> after_start(QELMServiceContext&) override { return note(QELMModulePhase::AfterStart); }
  QELMResult<void> before_shutdown(QELMServiceContext&) override { return note(QELMModulePhase::BeforeShutdown); }
  QELMResult<void> shutdown(QELMServiceContext&) override { return note(QELMModulePhase::Shutdown); }
  QELMResult<void> after_shutdown(QELMServiceContext&) override { return note(QELMModulePhase::AfterShutdown); }

 private:
  // The entry is written before the outcome is decided, so a failing or interrupted phase still
  // shows up in the journal. Module "m" in Start adds "m:start".
  QELMResult<void> note(QELMModulePhase p) {
    j_->push_back(name_ + ":" + std::string(phase_text(p)));
    // Tested ahead of failing, so a phase in both sets throws instead of returning an error.
    if (b_.interrupting.contains(p)) throw QELMRunInterrupted();
    if (b_.failing.contains(p)) return fail(phase_error(name_, p));
    return {};
  }
  std::string name_;
  Journal j_;
  Behaviour b_;
};

// Each phase really suspends once before it completes.
class RecordingAsyncModule : public AsyncServiceModule {
 public:
  RecordingAsyncModule(std::string name, Journal j, Behaviour b = {})
      : name_(std::move(name)), j_(std::move(j)), b_(std::move(b)) {}
  std::string_view name() const override { return name_; }
  bool is_critical() const override { return b_.critical; }
  std::vector<std::string> dependencies() const override { return b_.dependencies; }
  Phase init(QELMServiceContext&) override { return note(QELMModulePhase::AsyncInit); }
  Phase before_start(QELMServiceContext&) override { return note(QELMModulePhase::AsyncBeforeStart); }
  Phase start(QELMServiceContext&) override { return note(QELMModulePhase::AsyncStart); }
  Phase after_start(QELMServiceContext&) override { return note(QELMModulePhase::AsyncAfterStart); }
  Phase before_shutdown(QELMServiceContext&) override { return note(QELMModulePhase::AsyncBeforeShutdown); }
  Phase shutdown(QELMServiceContext&) override { return note(QELMModulePhase::AsyncShutdown); }
  Phase after_shutdown(QELMServiceContext&) override { return note(QELMModulePhase::AsyncAfterShutdown); }

 private:
  // The coroutine reaches the members through this, so the module has to outlive the phase it
  // started.
  Phase note(QELMModulePhase p) {
    // Resumes through the executor's queue, so other queued work may run before the entry below is
    // written.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    j_->push_back(name_ + ":" + std::string(phase_text(p)));
    if (b_.interrupting.contains(p)) throw QELMRunInterrupted();
    if (b_.failing.contains(p)) co_return fail(phase_error(name_, p));
    co_return QELMResult<void>{};
  }
  std::string name_;
  Journal j_;
  Behaviour b_;
};

inline QELMLogConfig quiet_log_config() {
  QELMLogConfig c;
  c.console_enabled = false;
  return c;
}

// A context whose logs go to <dir>/.qlm/logs/qlm.log.
inline QELMServiceContext context_in(const std::filesystem::path& dir, QELMHookBus bus = {}) {
  QELMFileSystem fs(dir, dir / ".qlm");
  // Has to come before the return statement, which moves fs into the context.
  auto logger = QELMLogger::create(quiet_log_config(), fs);
  return QELMServiceContext::new_with(std::move(fs), std::move(*logger), QELMConfigManager{}, std::move(bus), nullptr);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns matching lines in file order without their line ends; an empty needle matches every
// line. Text "a1\nb\na2\n" with needle "a" gives "a1" and "a2".
inline std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace qelm::test
