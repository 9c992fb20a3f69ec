/*
 * The `wait` command: its grammar takes one required millisecond count, `parse()` reads it, and
 * `run()` sleeps that long on a steady timer before returning 0.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/commands/commands.hpp"
#include "cli/grammar_helpers.hpp"

namespace glasshand::cli::commands::wait {}  // namespace glasshand::cli::commands::wait

namespace glasshand::cli {

using namespace syntax;

argparse::Command WaitArgs::grammar() {
    return cmd("wait", "Wait for specified milliseconds",
               {positional("ms", "MS", ValueType::U64, "Milliseconds to wait")});
}

WaitArgs WaitArgs::parse(const argparse::Matches& sub) { return WaitArgs{need_uint<std::uint64_t>(sub, "ms")}; }

asio::awaitable<CommandResult> WaitArgs::run(WaitArgs args, Invocation) {
    using namespace commands;
    using namespace commands::wait;
    const std::uint64_t ms = args.ms;
    // Zero returns at once without creating a timer.
    if (ms == 0) co_return 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // `expire_after_ms` makes very large counts, up to the u64 maximum, wait for ever instead of
    // overflowing the clock.
    expire_after_ms(timer, ms);
    // `as_tuple` keeps a cancelled wait from throwing; the status is 0 either way.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 0;
}

}  // namespace glasshand::cli
