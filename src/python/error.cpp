// Python classes of QELMError: the value class and its 29 variant classes.

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "python/bind/bind.hpp"

// The declaration comes ahead of the class body because define_variant asks for
// cell_of<QELMError>() well before QELM_PY_CLASS defines that class near the end.
QELM_PY_DECLARE(qelm::QELMError)

namespace {

namespace py = qelm::py;
using qelm::QELMError;
using qelm::QELMErrorKind;

constexpr std::size_t kVariants = qelm::kQELMErrorVariantCount;
constexpr std::size_t kPredicates = 27;  // Io .. Queue; FrameError and Database have none

// Depends on the enumerators running from 0 without gaps in the order of variant_info and kShapes;
// variant_class makes the reverse cast.
constexpr QELMErrorKind kind_at(std::size_t i) { return static_cast<QELMErrorKind>(i); }

const std::array<std::string, kVariants>& class_names() {
  // Built once, on the first call, and kept for the rest of the program: the type cells hold
  // c_str() pointers into these strings, so the array must neither move nor change afterwards.
  static const auto names = [] {
    std::array<std::string, kVariants> n;
    for (std::size_t i = 0; i < kVariants; ++i) n[i] = "QELMError_" + std::string(qelm::variant_info(kind_at(i)).name);
    return n;
  }();
  return names;
}

// "HttpClientError" -> "http_client_error"
std::string snake_case(std::string_view name) {
  // An underscore goes before each capital except at the very start, so "Io" gives "io" and
  // "RedisError" gives "redis_error". A run of capitals is split letter by letter: "AB" would give
  // "a_b". Digits and other characters pass through unchanged.
  std::string out;
  for (char ch : name) {
    if (ch >= 'A' && ch <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(ch - 'A' + 'a');
    } else {
      out += ch;
    }
  }
  return out;
}

// ---- variant classes -------------------------------------------------------------

// Each variant's fields, fixed at compile time so that a variant class
// instantiates the code of its own shape only.
enum class Shape : std::uint8_t {
  tuple,  // one field "_0", also read as a 1-tuple
  one,    // one named field
  two,    // two named fields
  list,   // one list of texts, "modules"
};
// Indexed by the numeric value of QELMErrorKind, so rows must stay in enumerator order. Too many
// entries fail to compile, but missing ones at the end are filled with the zero value,
// Shape::tuple, and only shape_matches can then notice a wrong shape.
constexpr Shape kShapes[kVariants] = {
    Shape::tuple, Shape::tuple, Shape::tuple, Shape::tuple, Shape::tuple,  // Io .. Prometheus
    Shape::tuple, Shape::tuple, Shape::tuple, Shape::tuple,                // ServiceMesh .. SecurityViolation
    Shape::one,   Shape::two,   Shape::one,   Shape::one,                  // DeviceNotFound .. ModuleNotFound
    Shape::two,   Shape::two,   Shape::two,                                // ModuleInitFailed .. ModuleShutdownFailed
    Shape::list,  Shape::two,                                              // CircularDependency, MissingDependency
    Shape::tuple, Shape::tuple, Shape::tuple, Shape::tuple, Shape::tuple,  // Other .. RedisError
    Shape::tuple, Shape::tuple, Shape::tuple, Shape::tuple, Shape::tuple,  // HttpClientError .. FrameError
    Shape::tuple,                                                          // Database
};

// The variant table of the error type agrees with the shapes above.
bool shape_matches(std::size_t i) {
  const auto& info = qelm::variant_info(kind_at(i));
  switch (kShapes[i]) {
    case Shape::tuple:
      // The field name "_0" is the only thing that tells a tuple variant from a variant with one
      // named field; both hold a single text.
      return !info.is_list && info.fields.size() == 1 && info.fields[0] == "_0";
    case Shape::one:
      return !info.is_list && info.fields.size() == 1 && info.fields[0] != "_0";
    case Shape::two:
      return !info.is_list && info.fields.size() == 2;
    case Shape::list:
      return info.is_list;
  }
  return false;
}

// All the variant classes wrap the same C++ type, QELMError. The tag makes ClassBuilder a
// different type for each index, so their registrations stay apart.
template <std::size_t I>
struct VariantTag {};

template <std::size_t I>
QELMError make_one(std::string a) {
  return QELMError(kind_at(I), {std::move(a)});
}
template <std::size_t I>
QELMError make_two(std::string a, std::string b) {
  return QELMError(kind_at(I), {std::move(a), std::move(b)});
}
template <std::size_t I>
QELMError make_list(std::vector<std::string> items) {
  return QELMError(kind_at(I), std::move(items));
}

// Field reads, shared by every variant class (a variant object holds an
// error of its own variant: its constructor and the variant selector make it so).
template <std::size_t F>
const std::string& field(const QELMError& e) {
  // The reference points into the error itself and lives no longer than it does. at() throws
  // instead of reading past the end if the error holds fewer texts than its shape promises.
  return e.texts().at(F);
}
const std::vector<std::string>& list_field(const QELMError& e) { return e.texts(); }
std::size_t tuple_len(const QELMError&) { return 1; }
py::PyResult<std::string> tuple_item(const QELMError& e, std::uint64_t idx) {
  // With a length fixed at 1, index 0 is the only valid one; index 1 already raises IndexError, as
  // Python expects of a sequence read past its end.
  if (idx != 0) return py::raise(PyExc_IndexError, py::kTupleIndexOutOfRange);
  return e.texts().at(0);
}

// Declared before its body because the cell table below stores the address of each instantiation.
template <std::size_t I>
void define_variant(py::ClassDef& d);

template <class Seq>
struct VariantCells;
template <std::size_t... I>
struct VariantCells<std::index_sequence<I...>> {
  // The pack expands in index order, so cells[i] belongs to the variant whose kind has the value
  // i. variant_class and the registration loop in QELMError both count on that.
  py::TypeCell cells[kVariants]{
      {class_names()[I].c_str(), class_names()[I].c_str(), py::Placement::nowhere, &define_variant<I>}...};
};
VariantCells<std::make_index_sequence<kVariants>> g_variants;

template <std::size_t I>
void define_variant(py::ClassDef& d) {
  py::ClassBuilder<QELMError, VariantTag<I>> c(d);
  // Must stay ahead of the field reads below: fields[0] and fields[1] are indexed without a check,
  // and only this test proves that the table has them.
  if (!shape_matches(I)) py::panic(class_names()[I] + ": the variant's fields changed");
  const auto& info = qelm::variant_info(kind_at(I));
  c.base(py::cell_of<QELMError>());
  if constexpr (kShapes[I] == Shape::list) {
    c.template constructor<&make_list<I>>({"modules"});
    c.template getter<&list_field>("modules");
    c.match_args({"modules"});
  } else if constexpr (kShapes[I] == Shape::two) {
    // Local strings supply the terminated text that c_str() needs; the names come from the variant
    // table, so Python sees the same field names as the C++ side.
    const std::string a(info.fields[0]), b(info.fields[1]);
    c.template constructor<&make_two<I>>({a.c_str(), b.c_str()});
    c.template getter<&field<0>>(a.c_str());
    c.template getter<&field<1>>(b.c_str());
    // The same order as the constructor's parameters, so a positional pattern in a match statement
    // takes the values apart just as a call put them together.
    c.match_args({a.c_str(), b.c_str()});
  } else {
    const std::string a(info.fields[0]);
    c.template constructor<&make_one<I>>({a.c_str()});
    c.template getter<&field<0>>(a.c_str());
    c.match_args({a.c_str()});
    // Tuple and one-field variants share the code above; only the tuple shape also answers len()
    // and indexing.
    if constexpr (kShapes[I] == Shape::tuple) {
      c.template len<&tuple_len>();
      c.template getitem<&tuple_item>("idx");
    }
  }
}

// Chooses the Python class from the error's kind at run time. The index is not checked, so the
// kind must be below kVariants.
py::TypeCell& variant_class(const QELMError& e) { return g_variants.cells[static_cast<std::size_t>(e.kind())]; }

// ---- QELMError ----------------------------------------------------------------------

template <std::size_t I>
bool is_variant(const QELMError& e) {
  return e.kind() == kind_at(I);
}

// The comma fold registers one method per index in the sequence. For index 0 the variant name "Io"
// yields the method "is_io", bound to is_variant<0>.
template <class Builder, std::size_t... I>
void add_predicates(Builder& c, std::index_sequence<I...>) {
  (c.template method<&is_variant<I>>(
       ("is_" + snake_case(qelm::variant_info(kind_at(I)).name)).c_str(), {},
       "Whether the error is the " + std::string(qelm::variant_info(kind_at(I)).name) + " variant."),
   ...);
}

// An error an application makes from Python carries its own words.
template <QELMErrorKind K>
QELMError application_error(std::string message) {
  return QELMError(K, {std::move(message)});
}

}  // namespace

QELM_PY_CLASS(QELMError, qelm::QELMError) {
  c.doc(
      "Core error type for QELM.\n\n"
      "Every variant is a subclass reached as a class attribute (QELMError.Io is QELMError_Io);\n"
      "its fields are read-only properties. Errors are values: failing operations raise\n"
      "RuntimeError with the error's text.");
  c.subclassable();
  // The kind is a template argument, so one function body serves all five factories. The method is
  // called from_str, yet it does no parsing: any text becomes an Other error.
  c.static_method<&application_error<QELMErrorKind::Other>>("from_str", {"message"},
                                                            "Creates an Other error carrying the message.");
  c.static_method<&application_error<QELMErrorKind::Io>>("io", {"message"}, "Creates an Io error.");
  c.static_method<&application_error<QELMErrorKind::Serde>>("serde", {"message"}, "Creates a Serde error.");
  c.static_method<&application_error<QELMErrorKind::Config>>("config", {"message"}, "Creates a Config error.");
  c.static_method<&application_error<QELMErrorKind::Hook>>("hook", {"message"}, "Creates a Hook error.");
  // The sequence stops at index 26, so indices 27 and 28 get no predicate although they do get a
  // variant class below.
  add_predicates(c, std::make_index_sequence<kPredicates>{});
  c.str<&QELMError::message>();
  c.repr<&QELMError::debug_text>();
  for (std::size_t i = 0; i < kVariants; ++i)
    c.variant(std::string(qelm::variant_info(kind_at(i)).name).c_str(), g_variants.cells[i]);
  c.variant_selector<&variant_class>();
}
