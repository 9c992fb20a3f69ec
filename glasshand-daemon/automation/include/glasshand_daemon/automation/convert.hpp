// Conversion of the agent's free-form answers into the protocol's result records. Lenient: a
// missing or mistyped field takes its default instead of failing the request.
#pragma once

#include "glasshand_daemon/automation/dvc_state.hpp"

#include <glasshand_protocol/automation.hpp>
#include <glasshand_protocol/response.hpp>

namespace glasshand_daemon::automation {

// The response for the operation `request` given the agent's `data`. Fails only for a window list
// without a "windows" array ("automation_error", "Missing windows array").
glasshand_protocol::Response convert_response(const glasshand_protocol::AutomateRequest& request,
                                              const json::Value& data);

// One element and its children. Children deeper than the client can decode are left out and
// `truncated` (when given) is set. Never fails.
glasshand_protocol::AccessibilityElement parse_element(const json::Value& value, bool* truncated = nullptr);

glasshand_protocol::RunResult parse_run_response(const json::Value& value);

}  // namespace glasshand_daemon::automation
