// Used while the daemon is built without the live viewer: starting one always fails.
#include "glasshand_daemon/daemon.hpp"

namespace glasshand_daemon {

ViewerStarter default_viewer_starter() {
    return [](const ViewerConfig&, std::shared_ptr<SessionSlot>) -> glasshand_protocol::Result<std::shared_ptr<WsServerHandle>> {
        return glasshand_protocol::err("the live viewer is not available in this build");
    };
}

}  // namespace glasshand_daemon
