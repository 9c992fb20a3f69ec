// The daemon's entry point.
#pragma once

#include <glasshand_protocol/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>

namespace glasshand_daemon {

// Runs the daemon of one session inside the calling process: sets up the session directory, pid
// file and socket, serves clients until a shutdown request, SIGINT or a dropped RDP connection, then
// shuts down and removes the session directory. Completes with an error (a message) only when
// start-up fails; otherwise with success once everything is cleaned up.
//
// Run it on an io_context (or thread pool) executor; connection tasks are spawned on the same
// execution context, so running that context on several threads serves clients in parallel.
boost::asio::awaitable<glasshand_protocol::Result<void>> run_server(std::string session_name);

}  // namespace glasshand_daemon
