#pragma once
// What every Java entry point shares: the exception table and the one routine
// that throws, the catch-all frame, handle lookups and string conversions.

#include <jni.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "c_api/handle_table.hpp"

namespace qelm::java {

enum class JavaExceptionKind : std::uint8_t {
  QELMError = 0,
  ConfigError = 1,
  ValidationError = 2,
  AuthError = 3,
  DatabaseError = 4,
  CacheError = 5,
  NetworkError = 6,
  NullPointer = 7,
};

// The JNI class name of a kind ("com/varkol/qelm/QELMError", ...).
std::string_view exception_class_name(JavaExceptionKind kind);

// Raises an exception of the class `kind` selects, or writes one
// "Failed to throw Java exception: ..." line to standard error.
void throw_java_exception(JNIEnv* env, JavaExceptionKind kind, std::string_view message) noexcept;
// The same for a class outside the table ("java/lang/IllegalArgumentException").
void throw_java_class(JNIEnv* env, std::string_view class_name, std::string_view message) noexcept;

// QELMError "Internal error: " followed by `what`.
void throw_internal_error(JNIEnv* env, const char* what) noexcept;

// The argument as library text, or nullopt when it is null, not a String or
// unreadable (a Java exception may then be pending).
std::optional<std::string> read_java_string(JNIEnv* env, jstring value);
// A new local String, or null (a Java exception may then be pending).
jstring new_java_string(JNIEnv* env, std::string_view text);

// Thrown inside an entry point once a Java exception is pending; the frame
// then returns the zero value.
struct JavaPending {};

// Runs an entry point's body: no C++ exception leaves it. bad_alloc becomes
// OutOfMemoryError, any other exception QELMError "Internal error: ...".
template <class F>
auto java_frame(JNIEnv* env, F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const JavaPending&) {
  } catch (const std::bad_alloc&) {
    throw_java_class(env, "java/lang/OutOfMemoryError", "out of memory in a qelm native method");
  } catch (const std::exception& e) {
    throw_internal_error(env, e.what());
  } catch (...) {
    throw_internal_error(env, "unknown exception");
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// Throws QELMError with `message`, then JavaPending.
[[noreturn]] void fail_with_error(JNIEnv* env, std::string_view message);
// QELMError with `failure_text` unless the JVM already raised something.
std::string read_string_argument(JNIEnv* env, jstring value, std::string_view failure_text);
// A new String of `text`; "Failed to create Java string" on failure.
jstring string_result(JNIEnv* env, std::string_view text);
[[noreturn]] void fail_unsupported(JNIEnv* env, std::string_view message);

[[noreturn]] void fail_null_handle(JNIEnv* env, std::string_view name);
[[noreturn]] void fail_invalid_handle(JNIEnv* env, std::string_view name);

// The object behind a handle of `kind`, locked for the call (calls on one
// object from other threads wait). A 0 handle raises NullPointerException
// "<kind> pointer is null", any other that is not a live handle of `kind`
// IllegalArgumentException "invalid <kind> handle".
template <class T>
handles::HandleTable::Ref<T> use_handle(JNIEnv* env, const handles::HandleKind<T>& kind, jlong handle) {
  if (handle == 0) fail_null_handle(env, kind.name);
  auto object = handles::HandleTable::instance().find(kind, static_cast<std::uint64_t>(handle));
  if (!object) fail_invalid_handle(env, kind.name);
  return object;
}

// Removes the handle and hands its object over (consuming calls), with the
// same refusals as use_handle.
template <class T>
std::shared_ptr<T> take_handle(JNIEnv* env, const handles::HandleKind<T>& kind, jlong handle) {
  if (handle == 0) fail_null_handle(env, kind.name);
  auto object = handles::HandleTable::instance().take(kind, static_cast<std::uint64_t>(handle));
  if (!object) fail_invalid_handle(env, kind.name);
  return object;
}

template <class T>
jlong new_handle(const handles::HandleKind<T>& kind, std::shared_ptr<T> object) {
  return static_cast<jlong>(handles::HandleTable::instance().insert(kind, std::move(object)));
}

template <class T, class... Args>
jlong make_handle(const handles::HandleKind<T>& kind, Args&&... args) {
  return new_handle(kind, std::make_shared<T>(std::forward<Args>(args)...));
}

// free0: never throws; 0, foreign and dead handles free nothing.
template <class T>
bool free_handle(const handles::HandleKind<T>& kind, jlong handle) noexcept {
  return handle != 0 && handles::HandleTable::instance().release(kind, static_cast<std::uint64_t>(handle));
}

}  // namespace qelm::java
