/*
 * Lists the drives the current session was connected with, or answers not connected.
 */
#include "common.hpp"

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::DriveRequest, DaemonContext ctx) {
    using glasshand_protocol::MappedDrive;
    using glasshand_protocol::ResponseData;
    auto session = ctx.session->get();
    if (!session) co_return not_connected();
    ResponseData::DriveList list;
    // Only name and path are copied into the protocol's MappedDrive.
    for (const auto& d : session->get_drives()) list.drives.push_back(MappedDrive{d.name, d.path});
    co_return Response::ok(std::move(list));
}

}  // namespace glasshand_daemon::handlers
