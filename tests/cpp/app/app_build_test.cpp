// Building real applications in a temporary current directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/analytics.hpp"
#include "app/app_runtime.hpp"
#include "app/config_reload.hpp"
#include "app/lifecycle_observer.hpp"
#include "app_test_support.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fs = std::filesystem;
using test::Journal;
using test::RecordingModule;

// Runs each test with a fresh temporary directory as the current one, since the builder finds
// config/qlm.yaml and places .qlm relative to it. The current directory and the environment belong
// to the whole process, so these tests cannot share a process in parallel.
class InDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir.path());
    ::setenv("QELM_LOG__CONSOLE_ENABLED", "false", 1);
  }
  void TearDown() override {
    ::unsetenv("QELM_LOG__CONSOLE_ENABLED");
    // Moves out of the temporary directory while it still exists; the dir member is destroyed only
    // after TearDown.
    fs::current_path(previous_);
  }
  void write(const fs::path& rel, std::string_view text) {
    fs::create_directories((dir.path() / rel).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before a build reads it.
    std::ofstream(dir.path() / rel) << text;
  }
  // Taken from the current directory and not from dir.path(), because the two may be spelled
  // differently when the temporary path goes through a symbolic link.
  fs::path root() const { return fs::current_path(); }

  test::TempDir dir;
  Journal journal = test::new_journal();

 private:
  fs::path previous_;
};

TEST_F(InDirectory, RealBuildReadsConfigWritesLifecycleLinesAndSummary) {
  write("config/qlm.yaml", "app:\n  greeting: hello\nlog:\n  level: info\n");
  struct Reader : RecordingModule {
    using RecordingModule::RecordingModule;
    // The value is carried out through the pointer, since the module itself is moved into the
    // builder and is gone by the time the test looks at it.
    std::string seen;
    std::string* out;
    QELMResult<void> init(QELMServiceContext& ctx) override {
      *out = ctx.config().config().get("app.greeting").value_or("<absent>");
      return RecordingModule::init(ctx);
    }
  };
  std::string greeting;
  auto reader = std::make_unique<Reader>("G", journal);
  reader->out = &greeting;
  {
    auto rt = QELMAppBuilder().with_module(std::move(reader)).build();
    ASSERT_TRUE(rt) << rt.error().message();
    // The module given by the caller comes first and the two built-ins after it. The counts below
    // depend on this order, because modules shut down in reverse.
    EXPECT_EQ(rt->module_names(), (std::vector<std::string>{"G", "QELM.LogAnalytics", "QELM.LifecycleObserver"}));
    EXPECT_EQ(rt->context().fs().app_dir(), root() / ".qlm");
    EXPECT_NE(rt->context().metrics_registry(), nullptr);
    // A second holder of the bus, as under py_run: the built-ins still register.
    auto keep = rt->copy();
    // The closing brace after this line drops the runtime and its copy, and with them their hold
    // on the logger, before the log file is read.
    ASSERT_TRUE(run_lifecycle(std::move(*rt)));
  }
  EXPECT_EQ(greeting, "hello");

  const auto log = test::read_file(root() / ".qlm/logs/qlm.log");
  EXPECT_FALSE(test::lines_with(log, "kind=AfterModulesInit module=- phase=-").empty()) << log;
  EXPECT_FALSE(test::lines_with(log, "kind=BeforeModulesStart module=G phase=start").empty()) << log;
  EXPECT_FALSE(test::lines_with(log, "kind=Shutdown module=- phase=-").empty()) << log;
  const auto summary_path = root() / ".qlm/observability/lifecycle_analytics.json";
  const auto summary_lines = test::lines_with(log, "| QELM.LogAnalytics |");
  ASSERT_EQ(summary_lines.size(), 1u) << log;
  EXPECT_NE(summary_lines[0].find("summary_path=" + summary_path.string()), std::string::npos);

  // Counted from the analytics module's own init (the events before it are
  // not seen) to its after_shutdown, which writes the file.
  const auto text = test::read_file(summary_path);
  const auto doc = nlohmann::json::parse(text);
  // BeforeModulesStart is one global event plus three phases for each of three modules, 10 in all.
  // BeforeModulesShutdown is one global event plus the three of the observer, which shuts down
  // first; the summary is written before the analytics module's own shutdown events and before
  // G's.
  EXPECT_EQ(doc["per_kind"], nlohmann::json::parse(R"({"AfterModulesInit":1,"AfterModulesStart":2,
      "BeforeModulesInit":1,"BeforeModulesShutdown":4,"BeforeModulesStart":10})"));
  // The observer has one init, three start and three shutdown events, 7 in all. G has its three
  // start events only, as its init came before the analytics module's and its shutdown comes
  // after.
  EXPECT_EQ(doc["per_module"], nlohmann::json::parse(R"({"G":3,"QELM.LifecycleObserver":7,"QELM.LogAnalytics":3})"));
  EXPECT_EQ(doc["per_phase"], nlohmann::json::parse(R"({"after_shutdown":1,"after_start":3,"before_shutdown":1,
      "before_start":3,"init":1,"shutdown":1,"start":3})"));
  // The 13 events that name a module, plus five global ones: one AfterModulesInit, one
  // BeforeModulesStart, two AfterModulesStart and one BeforeModulesShutdown.
  EXPECT_EQ(doc["total_events"], 18);
  EXPECT_GT(doc["timestamp"].get<std::uint64_t>(), 1600000000u);
  // Pins the exact layout, which parsing would not notice: two-space indentation, per_kind first,
  // and no newline at the end.
  EXPECT_EQ(text.rfind("{\n  \"per_kind\": {\n    \"AfterModulesInit\": 1,", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(summary_path.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file left beside the summary";
}

TEST_F(InDirectory, ExplicitPathsReplaceTheDefaultFilesAndTheEnvironmentWins) {
  write("config/qlm.yaml", "analytics:\n  enabled: false\n");
  write("a.yaml", "fs:\n  app_data_root: from_a\nx: a\n");
  write("b.yaml", "fs:\n  app_data_root: from_b\n");
  {
    QELMAppBuilder b;
    // with_config consumes the builder and returns a result holding it, hence the move and the
    // dereference before it is assigned back. A path that does not exist is accepted.
    for (auto p : {"missing.yaml", "a.yaml", "b.yaml"}) b = *std::move(b).with_config(p);
    auto rt = std::move(b).build();
    ASSERT_TRUE(rt) << rt.error().message();
    // The files are merged in the order given: b.yaml replaces the root set by a.yaml, while x,
    // which b.yaml does not mention, keeps its value from a.yaml.
    EXPECT_EQ(rt->context().fs().app_dir(), root() / "from_b");
    EXPECT_EQ(rt->context().config().config().get("x"), "a");
    ASSERT_TRUE(run_lifecycle(std::move(*rt)));
  }
  // config/qlm.yaml was not read: analytics stayed enabled.
  EXPECT_TRUE(fs::exists(root() / "from_b/observability/lifecycle_analytics.json"));

  ::setenv("QELM_FS__APP_DATA_ROOT", (root() / "abs").c_str(), 1);
  // The variable has to be set only while build runs. Its value is an absolute path, which is
  // taken as it is and not placed under the current directory.
  auto rt = std::move(*QELMAppBuilder().with_config("b.yaml")).build();
  ::unsetenv("QELM_FS__APP_DATA_ROOT");
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->context().fs().app_dir(), root() / "abs");
}

TEST_F(InDirectory, AnalyticsSwitchedOffWritesNoSummary) {
  write("config/qlm.yaml", "analytics:\n  enabled: false\n");
  {
    auto rt = QELMAppBuilder().build();
    ASSERT_TRUE(rt);
    ASSERT_TRUE(run_lifecycle(std::move(*rt)));
  }
  EXPECT_FALSE(fs::exists(root() / ".qlm/observability/lifecycle_analytics.json"));
  const auto log = test::read_file(root() / ".qlm/logs/qlm.log");
  // With the key off, the module leaves no trace in the log either, neither its own lines nor a
  // mention of its settings.
  EXPECT_TRUE(test::lines_with(log, "| QELM.LogAnalytics |").empty());
  EXPECT_TRUE(test::lines_with(log, "qlm.analytics").empty());
}

TEST_F(InDirectory, LoggingSettingsGivenToTheBuilderReplaceTheLogKeys) {
  write("config/qlm.yaml", "log:\n  level: error\n");
  auto cfg = test::quiet_log_config();
  {
    auto rt = QELMAppBuilder().with_logging(cfg).build();
    ASSERT_TRUE(rt);
    // The file asks for error, yet the level is that of the settings passed in. The second build,
    // without with_logging, shows that the file's value does apply otherwise.
    EXPECT_EQ(rt->context().logger().level(), QELMLogLevel::Info);
  }
  auto rt = QELMAppBuilder().build();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->context().logger().level(), QELMLogLevel::Error);
}

TEST_F(InDirectory, BuildFailures) {
  auto missing =
      QELMAppBuilder()
          .with_module(std::make_unique<RecordingModule>("api", journal, test::Behaviour{.dependencies = {"db"}}))
          .build();
  ASSERT_FALSE(missing);
  // The error names the module that asks first and the one it lacks second.
  EXPECT_EQ(missing.error(), QELMError::missing_dependency("api", "db"));
  EXPECT_TRUE(journal->empty()) << "no phase runs during build";

  // Built-ins take part in ordering like any module.
  auto after = QELMAppBuilder()
                   .with_module(std::make_unique<RecordingModule>(
                       "late", journal, test::Behaviour{.dependencies = {"QELM.LogAnalytics"}, .priority = 9}))
                   .build();
  ASSERT_TRUE(after);
  // The dependency moves the caller's module behind the built-ins, whereas G, which had none, came
  // before them in the first test.
  EXPECT_EQ(after->module_names(), (std::vector<std::string>{"QELM.LogAnalytics", "QELM.LifecycleObserver", "late"}));

  // The YAML list is not closed, so the file cannot be parsed, and the build reports that instead
  // of going on with defaults.
  write("config/qlm.yaml", "key: [unclosed\n");
  auto bad = QELMAppBuilder().build();
  ASSERT_FALSE(bad);
}

// A NUL byte would cut a path short: the build refuses it, naming the key.
TEST_F(InDirectory, PathSettingsWithNulBytesAreRefused) {
  for (std::string_view key : {"fs.app_data_root", "log.file_name"}) {
    SCOPED_TRACE(key);
    // The length of 8 keeps the bytes after the NUL, at which a plain literal would end. Each
    // round overwrites the same file, so just one key is bad at a time.
    write("config/qlm.json", nlohmann::json{{std::string(key), std::string("app\0.log", 8)}}.dump());
    const std::string expected = std::string(key) + " must not contain a NUL byte";
    auto built = QELMAppBuilder().build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), QELMError::config(PeerText(expected)));
    // The same check holds for a context made without the builder, with the same error.
    auto ctx = QELMServiceContext::from_config();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error(), QELMError::config(PeerText(expected)));
  }
  QELMLogConfig cfg = test::quiet_log_config();
  cfg.file_name = std::string("a\0b", 3);
  // The file left by the loop holds a bad log.file_name too and could cause the same error by
  // itself. With it gone, the refusal must come from the settings passed in code.
  fs::remove(dir.path() / "config/qlm.json");
  auto built = QELMAppBuilder().with_logging(cfg).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), QELMError::config("log.file_name must not contain a NUL byte"));
}

TEST_F(InDirectory, ContextFromConfiguration) {
  auto ctx = QELMServiceContext::from_config();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->fs().project_root(), root());
  EXPECT_EQ(ctx->fs().app_dir(), root() / ".qlm");
  // A context made straight from configuration has no metrics registry; the one inside a built
  // runtime does.
  EXPECT_EQ(ctx->metrics_registry(), nullptr);
  // Mutable access to the bus is given only while this context is its sole holder. The clone below
  // shares the logger and the bus, so access is refused until the inner scope ends and the clone
  // is gone.
  EXPECT_TRUE(ctx->hooks_mut());
  {
    auto copy = ctx->clone();
    EXPECT_EQ(&copy.logger(), &ctx->logger());
    EXPECT_EQ(&copy.hooks(), &ctx->hooks());
    auto refused = ctx->hooks_mut();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), QELMError::hook("Cannot get mutable reference to hooks - shared ownership"));
  }
  EXPECT_TRUE(ctx->hooks_mut());

  write("config/qlm.yaml", "fs:\n  app_data_root: data\n");
  auto rel = QELMServiceContext::from_config();
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->fs().app_dir(), root() / "data");
}

TEST_F(InDirectory, AttachedBusReceivesConfigReloadAfterEachLoad) {
  auto bus = std::make_shared<QELMHookBus>();
  bus->register_handler(QELMHookKind::ConfigReload, "t",
                        [j = journal](const QELMServiceContext& ctx, const QELMHookEvent& e) -> QELMResult<void> {
                          // The event carries a module name but no phase, which phase_text shows
                          // as a dash. The last part is the application directory of the context
                          // handed to the handler, so a load yields "config_manager - .qlm".
                          j->push_back(e.module.value_or("?") + " " + std::string(phase_text(e.phase)) + " " +
                                       ctx.fs().app_dir().filename().string());
                          return {};
                        });
  QELMConfigManager manager;
  attach_hook_bus(manager, bus);
  ASSERT_TRUE(manager.load());
  // A copied manager keeps the attached bus, so its load adds the second entry.
  auto copy = manager;
  ASSERT_TRUE(copy.load());
  EXPECT_EQ(*journal, (std::vector<std::string>{"config_manager - .qlm", "config_manager - .qlm"}));

  ASSERT_TRUE(QELMConfigManager().load());
  EXPECT_EQ(journal->size(), 2u) << "a manager without a bus emits nothing";

  auto refusing = std::make_shared<QELMHookBus>();
  refusing->register_handler(QELMHookKind::ConfigReload, "no", [](const QELMServiceContext&, const QELMHookEvent&) {
    return QELMResult<void>(fail(QELMError::hook("reload refused")));
  });
  QELMConfigManager other;
  attach_hook_bus(other, refusing);
  EXPECT_TRUE(other.load()) << "the emit's failure does not fail the load";
  const auto log = test::read_file(root() / ".qlm/logs/qlm.log");
  const auto lines = test::lines_with(log, "hook=ConfigReload error=Hook error: reload refused");
  // The refused event leaves exactly one line, under the name QELM.Config, which is the only sign
  // of the failure as load itself succeeds.
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("| QELM.Config |"), std::string::npos);
}

}  // namespace
}  // namespace qelm
