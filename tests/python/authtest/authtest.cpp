// Test extension: a JWT manager on a settable clock (the system clock while
// none is set), and claims whose fields Python can read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.hpp"
#include "python/bind/bind.hpp"

namespace py = qelm::py;

namespace authtest {

// Reads the system clock until set.
class SettableClock final : public qelm::QELMAuthClock {
 public:
  std::optional<std::uint64_t> now_secs() const override {
    const std::int64_t s = secs_.load(std::memory_order_relaxed);
    if (s == kUnset) return qelm::system_auth_clock()->now_secs();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
  }
  void set(std::int64_t s) { secs_.store(s, std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kUnset = INT64_MIN;
  std::atomic<std::int64_t> secs_{kUnset};
};

struct ClockedManager {
  std::shared_ptr<SettableClock> clock;
  qelm::QELMJWTManager manager;
};

}  // namespace authtest

namespace {

using authtest::ClockedManager;
using authtest::SettableClock;

py::PyResult<ClockedManager> make_manager(std::string_view secret, std::uint64_t expiry_secs) {
  auto clock = std::make_shared<SettableClock>();
  auto m = qelm::QELMJWTManager::create(secret, expiry_secs, clock);
  if (!m) return py::raise(PyExc_ValueError, m.error().text());
  return ClockedManager{std::move(clock), std::move(*m)};
}

void set_now(const ClockedManager& m, std::int64_t now) { m.clock->set(now); }

qelm::QELMResult<std::string> generate(const ClockedManager& m, std::string_view user_id,
                                       std::vector<std::string> roles, std::vector<std::string> permissions) {
  return m.manager.generate_token(user_id, roles, permissions);
}

qelm::QELMResult<qelm::QELMJWTClaims> validate(const ClockedManager& m, std::string_view token) {
  return m.manager.validate_token(token);
}

}  // namespace

QELM_PY_CLASS(JWTManager, authtest::ClockedManager) {
  c.doc("A JWT manager whose clock set_now sets (the system clock until then).");
  c.constructor<&make_manager>({"secret", "expiry_secs"});
  c.method<&set_now>("set_now", {"now"});
  c.method<&generate>("generate_token", {"user_id", "roles", "permissions"});
  c.method<&validate>("validate_token", {"token"});
}

QELM_PY_CLASS(JWTClaims, qelm::QELMJWTClaims) {
  c.doc("Validated claims.");
  c.readonly_field<&qelm::QELMJWTClaims::sub>("sub");
  c.readonly_field<&qelm::QELMJWTClaims::exp>("exp");
  c.readonly_field<&qelm::QELMJWTClaims::iat>("iat");
  c.readonly_field<&qelm::QELMJWTClaims::roles>("roles");
  c.readonly_field<&qelm::QELMJWTClaims::permissions>("permissions");
}

namespace {
constexpr const char* kTop[] = {"JWTManager", "JWTClaims"};
PyModuleDef authtest_module = {PyModuleDef_HEAD_INIT, "qelm_authtest", "Authentication test module", 0, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_qelm_authtest(void) {
  static py::ExtensionModule module(authtest_module, py::ModuleLayout{kTop, {}});
  return module.init();
}
