#pragma once
// The handle kinds of the Java face (the shared ones of c_api/handle_kinds.hpp
// and one of its own) with the types they hold.

#include "app/app_runtime.hpp"
#include "auth/auth_config.hpp"
#include "auth/auth_module.hpp"
#include "auth/jwt.hpp"
#include "c_api/handle_kinds.hpp"
#include "cache/config.hpp"
#include "cache/records.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "database/config.hpp"
#include "device/config.hpp"
#include "fs/file_system.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_config.hpp"
#include "hooks/hook_bus.hpp"
#include "log/logger.hpp"
#include "module_rpc/module_rpc.hpp"
#include "observability/observability_config.hpp"
#include "queue/config.hpp"
#include "queue/manager.hpp"
#include "service_mesh/service_mesh.hpp"
#include "validation/result.hpp"
#include "validation/validator.hpp"

namespace qelm::java {

using handles::HandleKind;

// Java only, and made by no entry point of either face: every non-zero
// handle given to QELMDeviceControlModule.new0 is refused.
inline constexpr HandleKind<QELMDeviceControlConfig> kDeviceControlConfig{"QELMDeviceControlConfig"};

}  // namespace qelm::java
