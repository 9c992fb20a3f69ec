#include "common.hpp"

namespace glasshand_daemon::handlers {

boost::asio::awaitable<Response> handle(glasshand_protocol::DriveRequest, DaemonContext ctx) {
    using glasshand_protocol::MappedDrive;
    using glasshand_protocol::ResponseData;
    auto ref = co_await ctx.session->lock();
    if (!*ref) co_return not_connected();
    ResponseData::DriveList list;
    for (const auto& d : (*ref)->get_drives()) list.drives.push_back(MappedDrive{d.name, d.path});
    co_return Response::ok(std::move(list));
}

}  // namespace glasshand_daemon::handlers
