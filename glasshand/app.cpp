#include "app.hpp"

#include <type_traits>
#include <utility>

namespace glasshand {

// Each command's own body (declared with its arguments in cli.hpp); std::visit needs one for every
// row of the command table, so a command without its body does not compile.
boost::asio::awaitable<cli::CommandResult> run(cli::Cli cli) {
    cli::Invocation inv = cli.invocation();
    co_return co_await std::visit(
        [&](auto& args) { return std::decay_t<decltype(args)>::run(std::move(args), std::move(inv)); }, cli.command);
}

}  // namespace glasshand
