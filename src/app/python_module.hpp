#pragma once
// Modules described by four values (name, dependencies, priority, critical
// flag), as Python programs give them. The records are plain values; the
// module objects below answer the metadata from a copy of a record and do
// nothing in their phases. Hosts that run code of their own in the phases
// derive from them.

#include <cstdint>
#include <string>
#include <vector>

#include "app/module.hpp"

namespace qelm {

// One record type per Python class, so that each class has a value type of
// its own; all four hold the same four values, and the plain description
// (QELMPythonModule) is what a module object keeps.
enum class QELMPythonModuleClass : std::uint8_t { Plain, Service, AsyncService, Adapter };

template <QELMPythonModuleClass K>
struct QELMPythonModuleRecord {
  std::string name;
  std::vector<std::string> dependencies;
  std::int32_t priority = 0;
  bool is_critical = true;

  explicit QELMPythonModuleRecord(std::string n) : name(std::move(n)) {}

  QELMPythonModuleRecord<QELMPythonModuleClass::Plain> describe() const {
    QELMPythonModuleRecord<QELMPythonModuleClass::Plain> d(name);
    d.dependencies = dependencies;
    d.priority = priority;
    d.is_critical = is_critical;
    return d;
  }
};

using QELMPythonModule = QELMPythonModuleRecord<QELMPythonModuleClass::Plain>;
using QELMPythonServiceModule = QELMPythonModuleRecord<QELMPythonModuleClass::Service>;
using QELMPythonAsyncServiceModule = QELMPythonModuleRecord<QELMPythonModuleClass::AsyncService>;
using QELMPythonModuleAdapter = QELMPythonModuleRecord<QELMPythonModuleClass::Adapter>;

// A module answering from its four values; every phase succeeds at once.
template <class Base>
class QELMDescribedModule : public Base {
 public:
  explicit QELMDescribedModule(QELMPythonModule info) : info_(std::move(info)) {}

  std::string_view name() const override { return info_.name; }
  bool is_critical() const override { return info_.is_critical; }
  std::int32_t priority() const override { return info_.priority; }
  std::vector<std::string> dependencies() const override { return info_.dependencies; }

 private:
  QELMPythonModule info_;
};

using QELMDescribedServiceModule = QELMDescribedModule<ServiceModule>;
using QELMDescribedAsyncServiceModule = QELMDescribedModule<AsyncServiceModule>;

}  // namespace qelm
