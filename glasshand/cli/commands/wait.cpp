#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands/commands.hpp"

namespace glasshand::cli::commands::wait {

asio::awaitable<CommandResult> run(std::uint64_t ms) {
    if (ms == 0) co_return 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    expire_after_ms(timer, ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 0;
}

}  // namespace glasshand::cli::commands::wait
