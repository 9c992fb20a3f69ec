// The dispatcher: carries out exactly one command per process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"

namespace glasshand {

// Completes with the exit status, or with the error that the entry point
// logs before exiting with status 1.
boost::asio::awaitable<cli::CommandResult> run(cli::Cli cli);

}  // namespace glasshand
