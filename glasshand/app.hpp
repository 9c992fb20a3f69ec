// The dispatcher: carries out exactly one command per process.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "cli/commands/commands.hpp"

namespace glasshand {

// Completes with the exit status, or with the error that the entry point
// logs before exiting with status 1.
boost::asio::awaitable<cli::commands::CommandResult> run(cli::Cli cli);

// Installs the process-wide log output: text lines on standard output, no
// logger name, level from SPDLOG_LEVEL (errors only when unset or unusable).
void install_logging();

// The level named by a SPDLOG_LEVEL value, or nullopt when it holds no valid
// directive ("info", "warn", "logger=debug,error", ...).
std::optional<int> log_level_from_env(const std::string& value);

}  // namespace glasshand
