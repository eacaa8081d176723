// Test extension: the loopback stand-in provider (tests/support/http_standin)
// for Python, and token_fields() to read what a qelm.QELMOAuthToken holds.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/oauth.hpp"
#include "python/bind/bind.hpp"
#include "support/http_standin.hpp"

namespace py = qelm::py;

namespace oauthtest {

// The server sits behind a unique_ptr, so a Standin can be moved while the server stays at one
// address. The functions below take a const Standin& and still change the server, because
// constness of the holder does not reach through the pointer.
struct Standin {
  std::unique_ptr<qelm::test::HttpStandin> server;
};

// An empty type that gives the Python class Tokens something to bind to; its only method is static
// and needs no instance.
struct Probe {};

Standin make_standin(bool https) {
  return {std::make_unique<qelm::test::HttpStandin>(https ? qelm::test::HttpStandin::Scheme::Https
                                                          : qelm::test::HttpStandin::Scheme::Http)};
}

void on(const Standin& s, std::string target, std::uint32_t status, std::string body,
        std::map<std::string, std::string> headers) {
  // The headers start empty and are filled from the map below. A map holds one value per name and
  // iterates in name order, so a reply scripted from Python cannot repeat a header.
  qelm::test::StandinReply reply{qelm::test::StandinReply::Kind::Answer, status, {}, std::move(body)};
  for (auto& [name, value] : headers) reply.headers.emplace_back(name, value);
  s.server->on(std::move(target), std::move(reply));
}

void silence(const Standin& s, std::string target) {
  s.server->on(std::move(target), qelm::test::StandinReply::silence());
}

std::string url(const Standin& s, std::string target) { return s.server->url(target); }
std::string ca_file(const Standin& s) { return s.server->ca_file(); }
std::uint64_t connections(const Standin& s) { return s.server->connections(); }

// (method, target, [(name, value), ...], body bytes) of every request read so far.
PyObject* requests(const Standin& s) {
  // A local copy, since auto drops any reference: the list size and the loop bound stay equal even
  // if another request arrives meanwhile.
  auto all = s.server->requests();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(all.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    PyObject* headers = PyList_New(0);
    for (const auto& [n, v] : r.headers) {
      PyObject* pair = Py_BuildValue("(s#s#)", n.data(), static_cast<Py_ssize_t>(n.size()), v.data(),
                                     static_cast<Py_ssize_t>(v.size()));
      PyList_Append(headers, pair);
      // PyList_Append takes a reference of its own, so the one from Py_BuildValue has to be
      // dropped here.
      Py_XDECREF(pair);
    }
    // "N" hands over the reference to headers, so it is not released afterwards. "y#" makes the
    // body a bytes object, which may hold any byte values, while "s#" decodes method and target as
    // UTF-8 text.
    PyObject* item = Py_BuildValue("(s#s#Ny#)", r.method.data(), static_cast<Py_ssize_t>(r.method.size()),
                                   r.target.data(), static_cast<Py_ssize_t>(r.target.size()), headers, r.body.data(),
                                   static_cast<Py_ssize_t>(r.body.size()));
    if (!item) {
      // Slots not yet filled are null, which the list's deallocation accepts, so a partly built
      // list can be released.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The fields of a qelm.QELMOAuthToken object, read in place: the object has
// the layout of this binding layer (the same sources build both modules).
PyObject* token_fields(PyObject* token) {
  py::PyRef qelm_module = py::PyRef::steal(PyImport_ImportModule("qelm"));
  if (!qelm_module) return nullptr;
  py::PyRef cls = py::PyRef::steal(PyObject_GetAttrString(qelm_module.get(), "QELMOAuthToken"));
  if (!cls) return nullptr;
  // The type must match exactly, so even a subclass is refused. The check has to come before
  // value_of, which reads the object's memory as a QELMOAuthToken.
  if (reinterpret_cast<PyObject*>(Py_TYPE(token)) != cls.get()) {
    PyErr_SetString(PyExc_TypeError, "not a qelm.QELMOAuthToken");
    return nullptr;
  }
  const auto& t = *py::value_of<qelm::QELMOAuthToken>(token);
  PyObject* fields = PyTuple_New(5);
  if (!fields) return nullptr;
  // PyTuple_SET_ITEM takes over each new reference. Callers read the fields by position, so this
  // order is part of the interface.
  PyTuple_SET_ITEM(fields, 0, py::to_py(t.access_token));
  PyTuple_SET_ITEM(fields, 1, py::to_py(t.token_type));
  PyTuple_SET_ITEM(fields, 2, py::to_py(t.refresh_token));
  PyTuple_SET_ITEM(fields, 3, py::to_py(t.scope));
  PyTuple_SET_ITEM(fields, 4, py::to_py(t.expires_in));
  return fields;
}

}  // namespace oauthtest

QELM_PY_CLASS(Standin, oauthtest::Standin) {
  c.doc("A loopback HTTP(S) server answering scripted replies per request target.");
  c.constructor<&oauthtest::make_standin>({"https"});
  c.method<&oauthtest::on>("on", {"target", "status", "body", "headers"});
  c.method<&oauthtest::silence>("silence", {"target"});
  c.method<&oauthtest::url>("url", {"target"});
  c.method<&oauthtest::ca_file>("ca_file");
  c.method<&oauthtest::connections>("connections");
  c.method<&oauthtest::requests>("requests");
}

QELM_PY_CLASS(Tokens, oauthtest::Probe) {
  c.doc("Reads qelm.QELMOAuthToken objects.");
  c.static_method<&oauthtest::token_fields>("fields", {"token"});
}

namespace {
constexpr const char* kTop[] = {"Standin", "Tokens"};
PyModuleDef oauthtest_module = {PyModuleDef_HEAD_INIT, "qelm_oauthtest", "OAuth test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_oauthtest(void) {
  // Static, so the module object built on the first import outlives this call. Python finds the
  // function by its name, PyInit_ followed by the module name.
  static py::ExtensionModule module(oauthtest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
