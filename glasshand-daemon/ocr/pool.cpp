#include "glasshand_daemon/ocr/service.hpp"

#include <boost/asio/thread_pool.hpp>

namespace glasshand_daemon::ocr {

boost::asio::any_io_executor executor() {
    // Two locate requests may recognise at once; the pipeline spreads each over the cores itself.
    // Never destroyed: a recognition still running at exit must not be joined from a static destructor.
    static auto* pool = new boost::asio::thread_pool(2);
    return pool->get_executor();
}

}  // namespace glasshand_daemon::ocr
