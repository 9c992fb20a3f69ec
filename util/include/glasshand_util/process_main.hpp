// What both roles of the program set up first: the log output and the asynchronous runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace glasshand_util {

// Holds each of the standard descriptors 0-2 that is closed with a descriptor that can be neither
// read nor written (an O_PATH open of /dev/null), so that no descriptor the program opens takes its
// number: output meant for a closed standard output fails with EBADF instead of going into a socket
// or an eventfd. Call it first, before anything opens a descriptor.
void hold_standard_descriptors();

// Installs the process-wide log output: text lines on standard output, no logger name, level from
// SPDLOG_LEVEL (errors only when unset or unusable).
void install_logging();

// The level named by a SPDLOG_LEVEL value, or nullopt when it holds no valid directive ("info",
// "warn", "logger=debug,error", ...).
std::optional<int> log_level_from_env(const std::string& value);

// Runs `body` on a multi-threaded runtime (this thread plus `workers` more) until it completes and
// returns its exit status; an exception escaping it is logged and gives 1. When the runtime cannot
// be built the process stops with "Failed building the Runtime".
int run_on_runtime(const std::function<boost::asio::awaitable<int>()>& body, unsigned workers);

}  // namespace glasshand_util
