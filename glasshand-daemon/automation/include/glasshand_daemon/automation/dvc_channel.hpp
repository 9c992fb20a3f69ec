// The FreeRDP dynamic-channel plug-in of the automation channel "Glasshand::Automation".
//
// The RDP session's add-in provider hands FreeRDP's drdynvc entry points to
// register_automation_plugin together with the session's DvcSharedState. The plug-in listens for
// the channel; when the agent opens it, incoming messages (already reassembled by FreeRDP) go to
// DvcSharedState::process, and its close to DvcSharedState::close. Outgoing messages never leave
// from here: the session's loop thread writes them in DvcSharedState::drain_outgoing.
#pragma once

#include "glasshand_daemon/automation/dvc_state.hpp"

#include <memory>

#include "glasshand_daemon/rdp_session/plugins.hpp"

typedef struct _IDRDYNVC_ENTRY_POINTS IDRDYNVC_ENTRY_POINTS;

namespace glasshand_daemon::automation {

// Registers the plug-in with drdynvc for one session. Returns CHANNEL_RC_OK (0) or the error of
// the registration (the plug-in is then freed again).
unsigned int register_automation_plugin(IDRDYNVC_ENTRY_POINTS* entry_points, std::shared_ptr<DvcSharedState> state);

// The automation channel as the dynamic channel an RDP session plugs in (null for a null state).
std::shared_ptr<rdp_session::DynamicChannel> dynamic_channel_for(std::shared_ptr<DvcSharedState> state);

}  // namespace glasshand_daemon::automation
