// Python classes of QELMError: the value class and its 29 variant classes.

#include "core/error.hpp"

#include <array>
#include <string>

#include "python/bind/bind.hpp"

QELM_PY_DECLARE(qelm::QELMError)

namespace {

namespace py = qelm::py;
using qelm::QELMError;
using qelm::QELMErrorKind;

constexpr std::size_t kVariants = qelm::kQELMErrorVariantCount;
constexpr std::size_t kPredicates = 27;  // Io .. Queue; FrameError and Database have none

constexpr QELMErrorKind kind_at(std::size_t i) { return static_cast<QELMErrorKind>(i); }

const std::array<std::string, kVariants>& class_names() {
  static const auto names = [] {
    std::array<std::string, kVariants> n;
    for (std::size_t i = 0; i < kVariants; ++i) n[i] = "QELMError_" + std::string(qelm::variant_info(kind_at(i)).name);
    return n;
  }();
  return names;
}

// "HttpClientError" -> "http_client_error"
std::string snake_case(std::string_view name) {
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

template <std::size_t I>
struct VariantTag {};

template <std::size_t I>
const QELMError& own(const QELMError& e) {
  if (e.kind() != kind_at(I)) py::panic("a " + class_names()[I] + " object holds another variant");
  return e;
}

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

template <std::size_t I, std::size_t F>
const std::string& field(const QELMError& e) {
  return own<I>(e).texts().at(F);
}
template <std::size_t I>
const std::vector<std::string>& list_field(const QELMError& e) {
  return own<I>(e).texts();
}

template <std::size_t I>
std::size_t tuple_len(const QELMError&) {
  return 1;
}
template <std::size_t I>
py::PyResult<std::string> tuple_item(const QELMError& e, std::uint64_t idx) {
  if (idx != 0) return py::raise(PyExc_IndexError, py::kTupleIndexOutOfRange);
  return own<I>(e).texts().at(0);
}

template <std::size_t I>
void define_variant(py::ClassDef& d);

template <class Seq>
struct VariantCells;
template <std::size_t... I>
struct VariantCells<std::index_sequence<I...>> {
  py::TypeCell cells[kVariants]{
      {class_names()[I].c_str(), class_names()[I].c_str(), py::Placement::nowhere, &define_variant<I>}...};
};
VariantCells<std::make_index_sequence<kVariants>> g_variants;

template <std::size_t I>
void define_variant(py::ClassDef& d) {
  py::ClassBuilder<QELMError, VariantTag<I>> c(d);
  const auto& info = qelm::variant_info(kind_at(I));
  c.base(py::cell_of<QELMError>());
  if (info.is_list) {
    c.template constructor<&make_list<I>>({"modules"});
    c.template getter<&list_field<I>>("modules");
    c.match_args({"modules"});
  } else if (info.fields.size() == 2) {
    const std::string a(info.fields[0]), b(info.fields[1]);
    c.template constructor<&make_two<I>>({a.c_str(), b.c_str()});
    c.template getter<&field<I, 0>>(a.c_str());
    c.template getter<&field<I, 1>>(b.c_str());
    c.match_args({a.c_str(), b.c_str()});
  } else {
    const std::string a(info.fields[0]);
    c.template constructor<&make_one<I>>({a.c_str()});
    c.template getter<&field<I, 0>>(a.c_str());
    c.match_args({a.c_str()});
    if (a == "_0") {
      c.template len<&tuple_len<I>>();
      c.template getitem<&tuple_item<I>>("idx");
    }
  }
}

py::TypeCell& variant_class(const QELMError& e) { return g_variants.cells[static_cast<std::size_t>(e.kind())]; }

// ---- QELMError ----------------------------------------------------------------------

QELMError from_str(std::string message) { return QELMError::other(std::move(message)); }
QELMError io(std::string message) { return QELMError::io(std::move(message)); }
QELMError serde(std::string message) { return QELMError::serde(std::move(message)); }
QELMError config(std::string message) { return QELMError::config(std::move(message)); }
QELMError hook(std::string message) { return QELMError::hook(std::move(message)); }

template <std::size_t I>
bool is_variant(const QELMError& e) {
  return e.kind() == kind_at(I);
}

template <class Builder, std::size_t... I>
void add_predicates(Builder& c, std::index_sequence<I...>) {
  (c.template method<&is_variant<I>>(
       ("is_" + snake_case(qelm::variant_info(kind_at(I)).name)).c_str(), {},
       "Whether the error is the " + std::string(qelm::variant_info(kind_at(I)).name) + " variant."),
   ...);
}

}  // namespace

QELM_PY_CLASS(QELMError, qelm::QELMError) {
  c.doc(
      "Core error type for QELM.\n\n"
      "Every variant is a subclass reached as a class attribute (QELMError.Io is QELMError_Io);\n"
      "its fields are read-only properties. Errors are values: failing operations raise\n"
      "RuntimeError with the error's text.");
  c.subclassable();
  c.static_method<&from_str>("from_str", {"message"}, "Creates an Other error carrying the message.");
  c.static_method<&io>("io", {"message"}, "Creates an Io error.");
  c.static_method<&serde>("serde", {"message"}, "Creates a Serde error.");
  c.static_method<&config>("config", {"message"}, "Creates a Config error.");
  c.static_method<&hook>("hook", {"message"}, "Creates a Hook error.");
  add_predicates(c, std::make_index_sequence<kPredicates>{});
  c.str<&QELMError::message>();
  c.repr<&QELMError::debug_text>();
  for (std::size_t i = 0; i < kVariants; ++i)
    c.variant(std::string(qelm::variant_info(kind_at(i)).name).c_str(), g_variants.cells[i]);
  c.variant_selector<&variant_class>();
}
