/*
 * Raises Java exceptions from C++ and carries strings across JNI. Throwing ends in throw_new,
 * which hands a failure back as text, and that text goes to the console. The fail_ functions raise
 * a Java exception and then throw JavaPending, which unwinds the entry point to java_frame, where
 * the zero value is returned. Text passes through modified UTF-8 on the way, since the JNI string
 * calls use that form.
 */
#include "java/jni_support.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "java/modified_utf8.hpp"
#include "log/console_notice.hpp"

namespace qelm::java {
namespace {

// Indexed by the numeric value of JavaExceptionKind, so the order must match the enum; a new kind
// needs its entry at the same position.
constexpr std::array<std::string_view, 8> kExceptionClasses = {
    "com/varkol/qelm/QELMError",
    "com/varkol/qelm/QELMConfigError",
    "com/varkol/qelm/validation/QELMValidationError",
    "com/varkol/qelm/auth/QELMAuthError",
    "com/varkol/qelm/database/QELMDatabaseError",
    "com/varkol/qelm/cache/QELMCacheError",
    "com/varkol/qelm/QELMNetworkError",
    "java/lang/NullPointerException",
};

void report_throw_failure(std::string_view description) noexcept {
  // The callers are noexcept, so an exception from building or writing the line would end the
  // process; it is dropped instead.
  try {
    write_console_notice("Failed to throw Java exception: " + PeerText(description));
  } catch (...) {
  }
}

// The throw itself; returns the description of a failure, or nullptr.
const char* throw_new(JNIEnv* env, std::string_view class_name, std::string_view message, std::string& detail) {
  const std::string name = to_modified_utf8(class_name);
  if (env == nullptr) return "JNI environment is null";
  // The table entries are tested first so that a gap yields a message rather than a call through a
  // null pointer.
  const JNINativeInterface_* f = env->functions;
  if (f == nullptr) return "JNI function table is null";
  if (f->FindClass == nullptr) return "JNI function FindClass is missing";
  if (f->ExceptionCheck == nullptr) return "JNI function ExceptionCheck is missing";
  if (f->ThrowNew == nullptr) return "JNI function ThrowNew is missing";
  if (f->DeleteLocalRef == nullptr) return "JNI function DeleteLocalRef is missing";
  jclass cls = env->FindClass(name.c_str());
  if (env->ExceptionCheck()) {
    // The returned pointer refers to the caller's string and stays valid only while detail lives
    // unchanged. The lookup's own Java exception is left pending.
    detail = "a Java exception was raised while looking up the class " + std::string(class_name);
    return detail.c_str();
  }
  if (cls == nullptr) {
    detail = "FindClass returned null for the class " + std::string(class_name);
    return detail.c_str();
  }
  const std::string text = to_modified_utf8(message);
  const jint code = env->ThrowNew(cls, text.c_str());
  env->DeleteLocalRef(cls);
  // ThrowNew returns 0 on success and a negative value on failure; -1 gives "ThrowNew returned -1
  // for the class ...".
  if (code != 0) {
    detail = "ThrowNew returned " + std::to_string(code) + " for the class " + std::string(class_name);
    return detail.c_str();
  }
  return nullptr;
}

}  // namespace

std::string_view exception_class_name(JavaExceptionKind kind) {
  return kExceptionClasses.at(static_cast<std::size_t>(kind));
}

void throw_java_class(JNIEnv* env, std::string_view class_name, std::string_view message) noexcept {
  try {
    std::string detail;
    if (const char* failure = throw_new(env, class_name, message, detail)) report_throw_failure(failure);
  } catch (...) {
    report_throw_failure("out of memory while preparing the exception");
  }
}

void throw_java_exception(JNIEnv* env, JavaExceptionKind kind, std::string_view message) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // An enum can hold a value outside its enumerators through a cast, so the index is tested before
  // the unchecked [].
  if (index >= kExceptionClasses.size()) {
    report_throw_failure("unknown exception kind");
    return;
  }
  throw_java_class(env, kExceptionClasses[index], message);
}

void throw_internal_error(JNIEnv* env, const char* what) noexcept {
  try {
    throw_java_exception(env, JavaExceptionKind::QELMError, std::string("Internal error: ") + what);
  } catch (...) {
    // If joining the text runs out of memory, the bare prefix is raised instead.
    throw_java_exception(env, JavaExceptionKind::QELMError, "Internal error");
  }
}

std::optional<std::string> read_java_string(JNIEnv* env, jstring value) {
  if (value == nullptr) return std::nullopt;
  jclass string_class = env->FindClass("java/lang/String");
  if (env->ExceptionCheck() || string_class == nullptr) return std::nullopt;
  // The type test comes before GetStringUTFChars, which requires a real String; an object of
  // another class ends as nullopt.
  jclass value_class = env->GetObjectClass(value);
  const bool is_string = value_class != nullptr && env->IsAssignableFrom(value_class, string_class);
  env->DeleteLocalRef(value_class);
  env->DeleteLocalRef(string_class);
  if (!is_string) return std::nullopt;
  const char* chars = env->GetStringUTFChars(value, nullptr);
  if (chars == nullptr || env->ExceptionCheck()) {
    if (chars != nullptr) env->ReleaseStringUTFChars(value, chars);
    return std::nullopt;
  }
  std::optional<std::string> out;
  // The conversion can throw, and the JVM's buffer must be given back on that path too.
  try {
    out = from_modified_utf8(std::string_view(chars, std::strlen(chars)));
  } catch (...) {
    env->ReleaseStringUTFChars(value, chars);
    throw;
  }
  env->ReleaseStringUTFChars(value, chars);
  return out;
}

jstring new_java_string(JNIEnv* env, std::string_view text) {
  // An embedded zero becomes C0 80, so c_str() does not cut the text short at it.
  const std::string bytes = to_modified_utf8(text);
  jstring out = env->NewStringUTF(bytes.c_str());
  if (out == nullptr || env->ExceptionCheck()) return nullptr;
  return out;
}

void fail_with_error(JNIEnv* env, std::string_view message) {
  throw_java_exception(env, JavaExceptionKind::QELMError, message);
  throw JavaPending{};
}

std::string read_string_argument(JNIEnv* env, jstring value, std::string_view failure_text) {
  auto text = read_java_string(env, value);
  if (text) return std::move(*text);
  if (env->ExceptionCheck()) throw JavaPending{};  // the JVM's own error (e.g. OutOfMemoryError) stays
  fail_with_error(env, failure_text);
}

jstring string_result(JNIEnv* env, std::string_view text) {
  jstring out = new_java_string(env, text);
  if (out != nullptr) return out;
  if (env->ExceptionCheck()) throw JavaPending{};
  fail_with_error(env, "Failed to create Java string");
}

void fail_unsupported(JNIEnv* env, std::string_view message) {
  throw_java_class(env, "java/lang/UnsupportedOperationException", message);
  throw JavaPending{};
}

void fail_null_handle(JNIEnv* env, std::string_view name) {
  throw_java_exception(env, JavaExceptionKind::NullPointer, std::string(name) + " pointer is null");
  throw JavaPending{};
}

void fail_invalid_handle(JNIEnv* env, std::string_view name) {
  // The name comes from the handle kind: kDeviceControlConfig gives "invalid
  // QELMDeviceControlConfig handle".
  throw_java_class(env, "java/lang/IllegalArgumentException", "invalid " + std::string(name) + " handle");
  throw JavaPending{};
}

}  // namespace qelm::java
