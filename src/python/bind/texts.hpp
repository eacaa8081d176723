#pragma once
// Every exact text of the binding layer: the messages Python code sees (and
// tests compare), and the formats of the argument errors. Formats take
// PyErr_Format / PyUnicode_FromFormat arguments in the order their comments
// give.

#include <string_view>

namespace qelm::py {

// ---- borrows, attributes, conversions --------------------------------------
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr std::string_view kCantDeleteAttribute = "can't delete attribute";
inline constexpr std::string_view kOutOfRangeIntegral = "out of range integral type conversion attempted";
inline constexpr std::string_view kStrToVec = "Can't extract `str` to `Vec`";
inline constexpr std::string_view kTupleIndexOutOfRange = "tuple index out of range";
inline constexpr std::string_view kUnknownTypeName = "<failed to extract type name>";
inline constexpr std::string_view kNegativeTimedelta = "Cannot convert a negative timedelta to a duration";
inline constexpr std::string_view kEmbeddedNul = "embedded null byte";
// "'" type name "' object cannot be cast as '" expected name "'"
inline constexpr std::string_view kCastErrorOpen = "'";
inline constexpr std::string_view kCastErrorMiddle = "' object cannot be cast as '";
inline constexpr std::string_view kCastErrorClose = "'";
// The expected names in cast errors.
inline constexpr std::string_view kExpectBool = "bool";
inline constexpr std::string_view kExpectStr = "str";
inline constexpr std::string_view kExpectSequence = "Sequence";
inline constexpr std::string_view kExpectSet = "set";
inline constexpr std::string_view kExpectDict = "dict";
inline constexpr std::string_view kExpectTimedelta = "timedelta";

// ---- argument errors (formats) ---------------------------------------------
// full name, parameter count, given count, "was"/"were"
inline constexpr const char* kTakesPositional = "%s takes %zu positional arguments but %zd %s given";
// full name, required count, parameter count, given count, "was"/"were"
inline constexpr const char* kTakesFromTo = "%s takes from %zu to %zu positional arguments but %zd %s given";
// full name, keyword (str object)
inline constexpr const char* kUnexpectedKeyword = "%s got an unexpected keyword argument '%S'";
inline constexpr const char* kMultipleValues = "%s got multiple values for argument '%S'";
// full name, missing count, "argument"/"arguments", quoted list
inline constexpr const char* kMissingRequired = "%s missing %zu required positional %s: %s";
// parameter name, the error's text (str object)
inline constexpr const char* kArgumentRelabel = "argument '%s': %U";

// ---- internal faults -------------------------------------------------------
inline constexpr std::string_view kApiCallFailed = "Python API call failed";
inline constexpr std::string_view kNoExceptionSet = "attempted to fetch exception but none was set";
inline constexpr std::string_view kFaultWithoutText = "native code failed with an internal fault";
inline constexpr std::string_view kUncaughtAtBoundary = "uncaught panic at ffi boundary";
inline constexpr std::string_view kEmptyHolder = "the object holds no value";
inline constexpr const char* kPanicExceptionName = "qelm.PanicException";
inline constexpr const char* kPanicExceptionDoc =
    "Raised when native code called from Python fails with an internal fault.\n\n"
    "Like SystemExit, it derives from BaseException, so that it typically propagates\n"
    "all the way up and ends the interpreter.";

// ---- type objects and modules ----------------------------------------------
inline constexpr std::string_view kInitializingClass = "An error occurred while initializing class ";
// "An error occurred while initializing `" class "." attribute "`"
inline constexpr std::string_view kInitializingAttrOpen = "An error occurred while initializing `";
inline constexpr std::string_view kInitializingAttrClose = "`";
// "failed to create type object for `" class "`"
inline constexpr std::string_view kTypeObjectFailedOpen = "failed to create type object for `";
inline constexpr std::string_view kTypeObjectFailedClose = "`";
// module name
// The module's name, the Python version it was built for, the running one.
inline constexpr const char* kOtherInterpreter = "module %s was built for Python %s and cannot be loaded by Python %s";
inline constexpr const char* kNoSubinterpreters =
    "%s: native extension modules of this kind do not yet support subinterpreters";
inline constexpr std::string_view kAllNotAList = "__all__ of the module is not a list";
inline constexpr std::string_view kClassKeyTwice = "Python class key declared twice: ";
// "Python class " key " has no place in the registration order"
inline constexpr std::string_view kNoPlaceOpen = "Python class ";
inline constexpr std::string_view kNoPlaceClose = " has no place in the registration order";

}  // namespace qelm::py
