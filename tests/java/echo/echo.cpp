// Test-only natives: strings through the JNI conversions, the exception
// table and the catch-all frame.

#include <dlfcn.h>
#include <jni.h>

#include <new>
#include <stdexcept>
#include <string>

#include "java/jni_support.hpp"

using namespace qelm::java;

namespace {

std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_varkol_qelm_test_Echo_echo(JNIEnv* env, jclass, jstring text) {
  return java_frame(env, [&] { return string_result(env, read_string_argument(env, text, "Failed to get value")); });
}

// The library text of a Java string, as hexadecimal bytes.
JNIEXPORT jstring JNICALL Java_com_varkol_qelm_test_Echo_utf8Hex(JNIEnv* env, jclass, jstring text) {
  return java_frame(env,
                    [&] { return string_result(env, to_hex(read_string_argument(env, text, "Failed to get value"))); });
}

// A Java string made from library bytes given in hexadecimal.
JNIEXPORT jstring JNICALL Java_com_varkol_qelm_test_Echo_fromUtf8Hex(JNIEnv* env, jclass, jstring hex) {
  return java_frame(
      env, [&] { return string_result(env, from_hex(read_string_argument(env, hex, "Failed to get value"))); });
}

JNIEXPORT void JNICALL Java_com_varkol_qelm_test_Echo_throwKind(JNIEnv* env, jclass, jint kind, jstring message) {
  java_frame(env, [&] {
    throw_java_exception(env, static_cast<JavaExceptionKind>(kind),
                         read_string_argument(env, message, "Failed to get value"));
  });
}

// 0: a std::runtime_error, 1: bad_alloc, 2: an exception of no std type.
JNIEXPORT jlong JNICALL Java_com_varkol_qelm_test_Echo_failInside(JNIEnv* env, jclass, jint which) {
  return java_frame(env, [&]() -> jlong {
    if (which == 0) throw std::runtime_error("boom");
    if (which == 1) throw std::bad_alloc();
    throw 42;
  });
}

// -1 when libpython is not in the process, else Py_IsInitialized().
JNIEXPORT jint JNICALL Java_com_varkol_qelm_test_Echo_pythonInitialized(JNIEnv*, jclass) {
  void* lib = dlopen("libpython3.13.so.1.0", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return -1;
  auto initialized = reinterpret_cast<int (*)()>(dlsym(lib, "Py_IsInitialized"));
  const int out = initialized ? initialized() : -2;
  dlclose(lib);
  return out;
}

}  // extern "C"
