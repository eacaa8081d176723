// Python classes of the authorisation: permissions, roles and the permission
// manager. Nothing here waits, so every method runs on the calling thread
// under the interpreter lock, with no runtime, also inside a py_run callback.

#include "auth/permissions.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/bind/bind.hpp"

namespace {

using qelm::QELMPermission;
using qelm::QELMPermissionManager;
using qelm::QELMRole;
namespace py = qelm::py;

// Answers `check` for the permission ids given from Python. The str items of
// a list or tuple are read in place: the check runs no Python code, so the
// container keeps them for its whole length. Any other sequence is copied
// by the generic conversion. Errors as that conversion gives them.
template <class Check>
py::PyResult<bool> check_ids(PyObject* ids, Check check) {
  // Only an exact list or tuple takes this path. A subclass may bring its own iteration, so it
  // goes to the generic conversion below, as does any other sequence.
  if (PyList_CheckExact(ids) || PyTuple_CheckExact(ids)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(ids);
    // These are the container's own slots with borrowed references, so no path out of this block
    // has a reference to release.
    PyObject** items = PySequence_Fast_ITEMS(ids);
    std::array<std::string_view, 16> few;
    std::vector<std::string_view> many;
    std::span<std::string_view> views(few.data(), static_cast<std::size_t>(n));
    // Up to 16 ids need no heap allocation for the views: 16 stay in the array, 17 move to the
    // vector. Both buffers are declared outside this branch because the span owns nothing and
    // points into one of them until the check returns.
    if (n > static_cast<Py_ssize_t>(few.size())) {
      many.resize(static_cast<std::size_t>(n));
      views = many;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::optional<std::string_view> view;
      // The first item that does not convert ends the call with the Python error set, so the check
      // never runs on a partly filled span.
      if (!py::FromPy<std::string_view>::extract(items[i], view)) {
        // The item conversion does not know which argument it serves, so the error is relabelled
        // with the keyword that both callers bind. A new caller with another keyword would need
        // its own label here.
        py::relabel_argument_error("permissions");
        return py::error_set();
      }
      views[static_cast<std::size_t>(i)] = *view;
    }
    // An empty container arrives here as a span of length zero. The answer for it is left to the
    // manager and differs between the any and the all form.
    return py::checked(check(std::span<const std::string_view>(views)));
  }
  // Converting an arbitrary sequence can run Python code, which may change or drop its items. The
  // strings are therefore owned copies, complete before the check starts and alive until it
  // returns.
  std::optional<std::vector<std::string>> copied;
  if (!py::FromPy<std::vector<std::string>>::extract(ids, copied)) {
    py::relabel_argument_error("permissions");
    return py::error_set();
  }
  return py::checked(check(std::span<const std::string>(*copied)));
}

// The manager is the Python receiver, so the bound keyword list names only the two parameters
// after it. The ids stay a raw object for check_ids to choose the conversion.
py::PyResult<bool> has_any_permission(const QELMPermissionManager& m, std::string_view user_id, PyObject* ids) {
  // The parameter is auto because check_ids instantiates the lambda twice, once for a span of
  // string_view and once for a span of string. Capturing by reference is enough, as the lambda is
  // called before check_ids returns.
  return check_ids(ids, [&](auto permissions) { return m.has_any_permission(user_id, permissions); });
}
py::PyResult<bool> has_all_permissions(const QELMPermissionManager& m, std::string_view user_id, PyObject* ids) {
  return check_ids(ids, [&](auto permissions) { return m.has_all_permissions(user_id, permissions); });
}

}  // namespace

QELM_PY_CLASS(QELMPermission, qelm::QELMPermission) {
  c.doc(
      "Permission definition for fine-grained access control.\n\n"
      "Permissions have a unique ID, name, description, resource, and action.\n"
      "They follow the resource:action convention.");
  // The keywords are matched to the parameters of create by position, so a change of order there
  // has to be repeated here.
  c.constructor<&QELMPermission::create>({"id", "name", "description", "resource", "action"});
}

QELM_PY_CLASS(QELMRole, qelm::QELMRole) {
  c.doc(
      "Role definition for grouping permissions.\n\n"
      "Roles are collections of permissions that can be assigned to users.\n"
      "System roles cannot be deleted and are created automatically during initialization.");
  c.constructor<&QELMRole::create>({"id", "name", "description", "permissions", "is_system"});
  // The Python names are separate strings: renaming a C++ member leaves the Python attribute as it
  // was.
  c.field<&QELMRole::id>("id", "Unique role identifier");
  c.field<&QELMRole::name>("name", "Human-readable name for the role");
  c.field<&QELMRole::description>("description", "Detailed description explaining the role's purpose and access level");
  c.field<&QELMRole::permissions>("permissions", "Set of permission IDs assigned to this role");
  c.field<&QELMRole::is_system>("is_system", "Whether this is a system role that cannot be deleted");
}

QELM_PY_CLASS(QELMPermissionManager, qelm::QELMPermissionManager) {
  c.doc(
      "Permission manager for handling permissions, roles, and user assignments.\n\n"
      "This struct manages the entire RBAC system, including:\n"
      "- Permission CRUD operations\n"
      "- Role CRUD operations\n"
      "- User role assignments\n"
      "- Permission checking for users");
  c.constructor<&qelm::py::construct<QELMPermissionManager>>({});
  c.method<&QELMPermissionManager::get_role>("get_role", {"role_id"});
  c.method<&QELMPermissionManager::list_roles>("list_roles");
  c.method<&QELMPermissionManager::create_role>(
      "create_role", {"role"}, "A stored system role cannot be replaced: RuntimeError \"Security violation: ...\".");
  c.method<&QELMPermissionManager::delete_role>("delete_role", {"role_id"});
  c.method<&QELMPermissionManager::get_permission>("get_permission", {"permission_id"});
  c.method<&QELMPermissionManager::list_permissions>("list_permissions");
  c.method<&QELMPermissionManager::create_permission>("create_permission", {"permission"});
  c.method<&QELMPermissionManager::delete_permission>(
      "delete_permission", {"permission_id"}, "Removes the record only: roles that list the id still grant it.");
  c.method<&QELMPermissionManager::assign_role_to_user>("assign_role_to_user", {"user_id", "role_id"});
  c.method<&QELMPermissionManager::remove_role_from_user>("remove_role_from_user", {"user_id", "role_id"});
  c.method<&QELMPermissionManager::get_user_roles>("get_user_roles", {"user_id"});
  c.method<&QELMPermissionManager::get_user_permissions>(
      "get_user_permissions", {"user_id"},
      "The ids as the roles list them: \"*\" stands as it is, so ask has_permission rather than `in`.");
  // A single id needs no container handling, so the member is bound directly, unlike the two list
  // forms below, which go through check_ids.
  c.method<&QELMPermissionManager::has_permission>("has_permission", {"user_id", "permission_id"});
  c.method<&has_any_permission>("has_any_permission", {"user_id", "permissions"},
                                "An empty list gives False, for every user.");
  c.method<&has_all_permissions>("has_all_permissions", {"user_id", "permissions"},
                                 "An empty list gives True, for every user, known or not.");
}
