// The objects the Java entry points make, inspected in the handle table:
// the entry points are called directly, inside a JVM this test creates.

#include <gtest/gtest.h>
#include <jni.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "java/handle_kinds.hpp"
#include "java/modified_utf8.hpp"
#include "support/temp_dir.hpp"

extern "C" {
// C linkage carries no parameter types, so the linker matches these by name alone: a signature
// that differs from the library's definition would still link. The jclass argument is passed as
// null throughout the tests. A returned jlong is a handle into the library's handle table, or 0
// when the call failed and left a Java exception pending.
jlong Java_com_varkol_qelm_QELMAppBuilder_new0(JNIEnv*, jclass);
jlong Java_com_varkol_qelm_QELMAppBuilder_withConfig(JNIEnv*, jclass, jlong, jstring);
void Java_com_varkol_qelm_QELMAppBuilder_free0(JNIEnv*, jclass, jlong);
jlong Java_com_varkol_qelm_auth_QELMAuthConfig_new0(JNIEnv*, jclass);
jlong Java_com_varkol_qelm_cache_QELMCacheConfig_new0(JNIEnv*, jclass);
void Java_com_varkol_qelm_cache_QELMCacheConfig_setBackendType(JNIEnv*, jclass, jlong, jint);
void Java_com_varkol_qelm_cache_QELMCacheConfig_setDefaultTtlSecs(JNIEnv*, jclass, jlong, jlong);
void Java_com_varkol_qelm_cache_QELMCacheConfig_setEnabled(JNIEnv*, jclass, jlong, jboolean);
void Java_com_varkol_qelm_cache_QELMCacheConfig_setRedisUrl(JNIEnv*, jclass, jlong, jstring);
jlong Java_com_varkol_qelm_cache_QELMCacheModule_new0(JNIEnv*, jclass, jlong);
jlong Java_com_varkol_qelm_cache_QELMCacheModule_getStats(JNIEnv*, jclass, jlong);
jlong Java_com_varkol_qelm_database_QELMDatabaseConfig_new0(JNIEnv*, jclass);
jlong Java_com_varkol_qelm_fs_QELMFileSystem_new0(JNIEnv*, jclass);
jlong Java_com_varkol_qelm_gateway_QELMGatewayConfig_new0(JNIEnv*, jclass);
jlong Java_com_varkol_qelm_log_QELMLogger_new0(JNIEnv*, jclass);
void Java_com_varkol_qelm_log_QELMLogger_free0(JNIEnv*, jclass, jlong);
jlong Java_com_varkol_qelm_queue_QELMQueueConfig_new0(JNIEnv*, jclass);
jlong Java_com_varkol_qelm_validation_QELMValidationModule_nativeValidateEmail(JNIEnv*, jclass, jstring);
jlong Java_com_varkol_qelm_validation_QELMValidationModule_nativeValidateUsername(JNIEnv*, jclass, jstring);
jlong Java_com_varkol_qelm_validation_QELMValidatorBuilder_new0(JNIEnv*, jclass, jstring);
jlong Java_com_varkol_qelm_validation_QELMValidatorBuilder_build(JNIEnv*, jclass, jlong);
}

namespace {

using qelm::handles::HandleTable;
namespace jk {
using namespace qelm::handles;
using namespace qelm::java;
}  // namespace jk

// Both are filled by JNI_CreateJavaVM and shared by the whole suite. A JNIEnv belongs to one
// thread, so the tests must run on the thread that created the VM.
JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;

// Each test calls an entry point, looks up the returned handle with find(), and ends the object's
// life with release() unless an entry point has already consumed or freed it. pending() turns a
// Java exception into text that can be compared.
class JavaEntryPoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A process can hold one JVM, and gtest runs this again when the tests are repeated, so an
    // existing VM is kept.
    if (g_vm) return;
    std::string class_path = "-Djava.class.path=" QELM_JAR_PATH;
    std::string library_path = "-Djava.library.path=" QELM_LIB_DIR;
    // The options point into the two strings, which must therefore live until JNI_CreateJavaVM
    // returns.
    JavaVMOption options[2] = {{class_path.data(), nullptr}, {library_path.data(), nullptr}};
    // Zeroing leaves ignoreUnrecognized false, so an option the VM does not know makes creation
    // fail instead of being dropped.
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = 2;
    args.options = options;
    ASSERT_EQ(JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&g_env), &args), JNI_OK);
  }

  JNIEnv* env() { return g_env; }

  // Takes modified UTF-8, where U+0000 is C0 80 and a character above U+FFFF is a surrogate pair
  // of three bytes each. The result is a local reference, and no return to Java frees it here.
  jstring str(const char* modified_utf8) { return env()->NewStringUTF(modified_utf8); }

  // "<class>: <message>" of the pending exception (cleared), or "".
  std::string pending() {
    // The order matters: the reference stays valid after the clear, while FindClass and the calls
    // after it must not run with an exception pending.
    jthrowable t = env()->ExceptionOccurred();
    if (!t) return "";
    env()->ExceptionClear();
    jclass throwable = env()->FindClass("java/lang/Throwable");
    jmethodID to_string = env()->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
    auto text = static_cast<jstring>(env()->CallObjectMethod(t, to_string));
    const char* chars = env()->GetStringUTFChars(text, nullptr);
    // Copied before the release, after which chars may no longer be read.
    std::string out(chars);
    env()->ReleaseStringUTFChars(text, chars);
    return out;
  }

  // Looks the handle up by its kind; the result is null once the handle is released or consumed.
  // It refers to the object in the table, not to a copy, so a test sees what later entry points
  // change.
  template <class T>
  auto find(const qelm::handles::HandleKind<T>& kind, jlong handle) {
    return HandleTable::instance().find(kind, static_cast<std::uint64_t>(handle));
  }

  // Ends an object directly in the table, for the handles that the tests do not free through an
  // entry point.
  template <class T>
  void release(const qelm::handles::HandleKind<T>& kind, jlong handle) {
    HandleTable::instance().release(kind, static_cast<std::uint64_t>(handle));
  }
};

// Each successful withConfig retires the handle it was given and returns a new one, so the chain
// b0, b1, b2 leaves a single object to free.
TEST_F(JavaEntryPoints, WithConfigAppendsPathsInCallOrderAndConsumesTheBuilder) {
  jlong b0 = Java_com_varkol_qelm_QELMAppBuilder_new0(env(), nullptr);
  ASSERT_TRUE(find(jk::kAppBuilder, b0)->config_paths().empty());
  jlong b1 = Java_com_varkol_qelm_QELMAppBuilder_withConfig(env(), nullptr, b0, str("first.yaml"));
  // U+1F600 as Java hands it over: two three-byte surrogates.
  jlong b2 =
      Java_com_varkol_qelm_QELMAppBuilder_withConfig(env(), nullptr, b1, str("\xED\xA0\xBD\xED\xB8\x80/second.yaml"));
  // An exception stays pending until it is cleared, so one check covers both calls.
  EXPECT_EQ(pending(), "");
  EXPECT_EQ(find(jk::kAppBuilder, b0), nullptr);
  EXPECT_EQ(find(jk::kAppBuilder, b1), nullptr);
  // The surrogates D83D and DE00 must be joined: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
  // is the four bytes F0 9F 98 80 in UTF-8. Copying the six bytes unchanged would give text that
  // is not UTF-8.
  EXPECT_EQ(find(jk::kAppBuilder, b2)->config_paths(),
            (std::vector<std::string>{"first.yaml", "\xF0\x9F\x98\x80/second.yaml"}));
  // A refused path leaves the builder as it was.
  EXPECT_EQ(Java_com_varkol_qelm_QELMAppBuilder_withConfig(env(), nullptr, b2, nullptr), 0);
  // Besides checking the message, this clears the exception so that the JNI calls of later tests
  // can run.
  EXPECT_EQ(pending(), "com.varkol.qelm.QELMError: Failed to get config path");
  EXPECT_EQ(find(jk::kAppBuilder, b2)->config_paths().size(), 2u);
  Java_com_varkol_qelm_QELMAppBuilder_free0(env(), nullptr, b2);
  EXPECT_EQ(find(jk::kAppBuilder, b2), nullptr);
}

// One config object passes through all the setters, then a module is made from it and the config
// is changed again to show that the two are separate.
TEST_F(JavaEntryPoints, CacheConfigSettersAndTheModulesCopy) {
  jlong h = Java_com_varkol_qelm_cache_QELMCacheConfig_new0(env(), nullptr);
  // Kept for the whole test: the setters write to this same object, so no new lookup is needed
  // after each call.
  auto config = find(jk::kCacheConfig, h);
  EXPECT_EQ(*config, qelm::QELMCacheConfig::default_config());
  // 1 and 2 select Redis and Hybrid; 0 is Memory, and the out-of-range 3 and -1 fall back to
  // Memory as well.
  const std::pair<jint, qelm::QELMCacheBackendType> types[] = {{1, qelm::QELMCacheBackendType::Redis},
                                                               {2, qelm::QELMCacheBackendType::Hybrid},
                                                               {0, qelm::QELMCacheBackendType::Memory},
                                                               {3, qelm::QELMCacheBackendType::Memory},
                                                               {-1, qelm::QELMCacheBackendType::Memory}};
  for (auto [number, type] : types) {
    // Starts from a type other than the expected one, so a setter that did nothing would fail. For
    // number 3 the field is first Redis and must become Memory.
    config->backend_type = type == qelm::QELMCacheBackendType::Memory ? qelm::QELMCacheBackendType::Redis
                                                                      : qelm::QELMCacheBackendType::Memory;
    Java_com_varkol_qelm_cache_QELMCacheConfig_setBackendType(env(), nullptr, h, number);
    EXPECT_EQ(config->backend_type, type) << number;
  }
  // Java has no unsigned long: the bits of -1 are kept and read as 2^64 - 1.
  Java_com_varkol_qelm_cache_QELMCacheConfig_setDefaultTtlSecs(env(), nullptr, h, -1);
  EXPECT_EQ(config->default_ttl_secs, UINT64_MAX);
  Java_com_varkol_qelm_cache_QELMCacheConfig_setEnabled(env(), nullptr, h, JNI_FALSE);
  EXPECT_FALSE(config->enabled);
  // JNI_TRUE is 1, but any nonzero jboolean must count as true; comparing with JNI_TRUE would
  // leave the flag false here.
  Java_com_varkol_qelm_cache_QELMCacheConfig_setEnabled(env(), nullptr, h, 2);
  EXPECT_TRUE(config->enabled);
  Java_com_varkol_qelm_cache_QELMCacheConfig_setRedisUrl(env(), nullptr, h, str("redis://127.0.0.1:1/\xC0\x80"));
  // The length is explicit because the text ends in a zero byte: 20 visible characters and the
  // decoded C0 80 make 21. Without it the expected string would stop at 20.
  EXPECT_EQ(config->redis_url, std::string("redis://127.0.0.1:1/\0", 21));
  EXPECT_EQ(pending(), "");

  // The module copies the configuration when it is made, so the URL set on the config afterwards
  // must not show in it.
  jlong module = Java_com_varkol_qelm_cache_QELMCacheModule_new0(env(), nullptr, h);
  Java_com_varkol_qelm_cache_QELMCacheConfig_setRedisUrl(env(), nullptr, h, str("changed"));
  EXPECT_EQ(find(jk::kCacheModule, module)->redis_url, std::string("redis://127.0.0.1:1/\0", 21));
  EXPECT_EQ(find(jk::kCacheModule, module)->default_ttl_secs, UINT64_MAX);
  // The statistics are an object of their own under a new handle and need their own release. For
  // an unused module they equal a default-constructed record.
  jlong stats = Java_com_varkol_qelm_cache_QELMCacheModule_getStats(env(), nullptr, module);
  EXPECT_EQ(*find(jk::kCacheStats, stats), qelm::QELMCacheStats{});
  release(jk::kCacheStats, stats);
  release(jk::kCacheModule, module);
  release(jk::kCacheConfig, h);
}

// Whole records are compared, so a field that an entry point set differently from the C++ default
// shows up without being named here.
TEST_F(JavaEntryPoints, RecordsAreTheirSubsystemsDefaults) {
  jlong db = Java_com_varkol_qelm_database_QELMDatabaseConfig_new0(env(), nullptr);
  EXPECT_EQ(*find(jk::kDatabaseConfig, db), qelm::QELMDatabaseConfig::postgres());
  jlong gateway = Java_com_varkol_qelm_gateway_QELMGatewayConfig_new0(env(), nullptr);
  EXPECT_EQ(*find(jk::kGatewayConfig, gateway), qelm::QELMGatewayConfig{});
  jlong queue = Java_com_varkol_qelm_queue_QELMQueueConfig_new0(env(), nullptr);
  EXPECT_EQ(*find(jk::kQueueConfig, queue), qelm::QELMQueueConfig{});
  // Pinned as a literal, since the comparison above would still hold if the default itself
  // changed.
  EXPECT_EQ(find(jk::kQueueConfig, queue)->connection_string, "memory://localhost");
  jlong auth = Java_com_varkol_qelm_auth_QELMAuthConfig_new0(env(), nullptr);
  auto expected = qelm::QELMAuthConfig::default_config();
  // A copy, so that overwriting the secret below does not touch the object in the table.
  auto made = *find(jk::kAuthConfig, auth);
  if (!qelm::jwt_secret_from_environment()) {
    EXPECT_EQ(made.jwt_secret.size(), 128u);
  }
  made.jwt_secret = expected.jwt_secret;  // random unless QELM_JWT_SECRET is set
  EXPECT_EQ(made, expected);
  release(jk::kDatabaseConfig, db);
  release(jk::kGatewayConfig, gateway);
  release(jk::kQueueConfig, queue);
  release(jk::kAuthConfig, auth);
}

// The current directory belongs to the whole process. The checks are EXPECT, not ASSERT, so that a
// failed one still reaches the line that restores it.
TEST_F(JavaEntryPoints, FileSystemAndLoggerAreRootedAtTheCurrentDirectory) {
  qelm::test::TempDir dir;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  jlong fs = Java_com_varkol_qelm_fs_QELMFileSystem_new0(env(), nullptr);
  // Compared with what the system reports, since dir.path() may be spelled through a symbolic
  // link.
  EXPECT_EQ(find(jk::kFileSystem, fs)->project_root(), std::filesystem::current_path());
  EXPECT_EQ(find(jk::kFileSystem, fs)->app_dir(), std::filesystem::current_path() / ".qlm");
  // Making the file system object names the application directory but must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".qlm"));
  release(jk::kFileSystem, fs);

  // A current directory that no longer exists cannot be read: both refuse.
  std::filesystem::create_directory(dir.path() / "gone");
  // Linux lets a process remove the directory it stands in; reading the current directory then
  // fails, which is the state the next two calls need.
  std::filesystem::current_path(dir.path() / "gone");
  std::filesystem::remove(dir.path() / "gone");
  EXPECT_EQ(Java_com_varkol_qelm_fs_QELMFileSystem_new0(env(), nullptr), 0);
  // The text after the prefix is left open. Reading the exception also clears it before the logger
  // is tried.
  EXPECT_TRUE(pending().starts_with("com.varkol.qelm.QELMError: detect project root failed: "));
  EXPECT_EQ(Java_com_varkol_qelm_log_QELMLogger_new0(env(), nullptr), 0);
  EXPECT_TRUE(pending().starts_with("com.varkol.qelm.QELMError: detect project root failed: "));
  // The saved path is absolute, so it can be entered from the removed directory. This comes before
  // dir is destroyed at the end of the scope.
  std::filesystem::current_path(saved);
}

TEST_F(JavaEntryPoints, ValidationResultsAndBuildersKeepTheirFields) {
  jlong bad = Java_com_varkol_qelm_validation_QELMValidationModule_nativeValidateEmail(env(), nullptr, str("bad"));
  auto result = find(jk::kValidationResult, bad);
  // These stop the test before errors[0], which is undefined on an empty vector; the username
  // check below uses at(), which throws instead.
  ASSERT_FALSE(result->is_valid);
  ASSERT_FALSE(result->errors.empty());
  EXPECT_EQ(result->errors[0].field, "email");
  jlong user = Java_com_varkol_qelm_validation_QELMValidationModule_nativeValidateUsername(env(), nullptr, str("ab"));
  EXPECT_EQ(find(jk::kValidationResult, user)->errors.at(0).field, "username");
  release(jk::kValidationResult, bad);
  release(jk::kValidationResult, user);

  jlong builder = Java_com_varkol_qelm_validation_QELMValidatorBuilder_new0(env(), nullptr, str("field\xC0\x80"));
  EXPECT_EQ(find(jk::kValidatorBuilder, builder)->field_name(), std::string("field\0", 6));
  // Building consumes the builder: its handle stops resolving and the validator gets one of its
  // own, so the builder needs no release.
  jlong validator = Java_com_varkol_qelm_validation_QELMValidatorBuilder_build(env(), nullptr, builder);
  EXPECT_EQ(find(jk::kValidatorBuilder, builder), nullptr);
  auto built = find(jk::kValidator, validator);
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->field_name(), std::string("field\0", 6));
  // No rule was added to the builder, so the validator must have an empty rule list and both flags
  // off.
  EXPECT_TRUE(built->rules().empty());
  EXPECT_FALSE(built->nullable());
  EXPECT_FALSE(built->optional());
  release(jk::kValidator, validator);
}

// Whatever bytes come in, the library gets UTF-8: every string of up to four
// bytes drawn from the bytes that start, end or break a sequence.
TEST(ModifiedUtf8, EveryByteStringReachesTheLibraryAsUtf8) {
  // The explicit length keeps the leading zero byte; without it the string would end there and be
  // empty, and the loops would test nothing.
  const std::string alphabet("\x00\x41\x80\x9F\xA0\xBF\xC0\xC2\xE0\xED\xEF\xF0\xF4\xF5\xFF", 15);
  std::vector<std::string> level{""};
  // Each round extends every string of the previous length by each of the 15 bytes: 15 + 225 +
  // 3375 + 50625 = 54240 strings. The empty string is just the seed and is not checked.
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      for (char c : alphabet) {
        std::string bytes = prefix + c;
        const std::string text = qelm::java::from_modified_utf8(bytes);
        ASSERT_TRUE(qelm::is_valid_utf8(text)) << testing::PrintToString(bytes);
        // Input that is already UTF-8 must come through unchanged, including a plain zero byte and
        // four-byte sequences, neither of which modified UTF-8 uses.
        if (qelm::is_valid_utf8(bytes)) {
          ASSERT_EQ(text, bytes);
        }
        // The move comes last because the checks above still read bytes.
        next.push_back(std::move(bytes));
      }
    }
    level = std::move(next);
  }
}

}  // namespace
