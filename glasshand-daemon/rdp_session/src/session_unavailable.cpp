// Used when the daemon is built without the FreeRDP session: connecting always fails.
#include "glasshand_daemon/rdp_session.hpp"

namespace glasshand_daemon::rdp_session {

boost::asio::awaitable<RdpResult<RdpSession>> RdpSession::connect(ConnectConfig) {
    co_return glasshand_protocol::err(RdpError::connection_failed("RDP support is not built"));
}

boost::asio::awaitable<RdpResult<void>> RdpSession::send_key_press(std::string) const {
    co_return glasshand_protocol::err(RdpError::protocol_error("RDP support is not built"));
}

void abort_pending_connects() {}

bool wait_for_session_threads(std::chrono::milliseconds) { return true; }

}  // namespace glasshand_daemon::rdp_session
