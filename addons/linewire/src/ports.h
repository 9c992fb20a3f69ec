// The process-wide table of open serial ports and their I/O threads.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace linewire {

inline constexpr int kMaxPorts = 8;
inline constexpr std::size_t kMaxPathBytes = 511;
inline constexpr std::size_t kMaxQueuedBytes = 1048576;
inline constexpr int kMinBaud = 50;
inline constexpr int kMaxBaud = 4000000;

struct OpenOptions {
    std::string path;
    bool path_too_long = false;  // longer than kMaxPathBytes: never accepted
    bool allow_pty = false;
    double baud_rate = 9600;
    int data_bits = 8;
    int stop_bits = 1;
    std::string parity = "none";
    std::string flow_control = "none";
};

enum class OpenErrorKind { none, type_error, range_error, error };

struct OpenResult {
    int32_t id = 0;
    OpenErrorKind kind = OpenErrorKind::none;
    std::string message;
};

// One event handed from a port's I/O thread to JavaScript.
struct PortEvent {
    int32_t type = 0;
    int32_t code = 0;
    std::size_t data_length = 0;
    uint8_t* data = nullptr;
    char message[160] = {};
};

enum EventType : int32_t { kEventData = 0, kEventError = 1, kEventClosed = 2 };

void free_event(PortEvent* event);

// True when `path` names a device that open() may touch.
bool path_accepted(const std::string& path, bool allow_pty);

// Opens and configures a port, starts its I/O thread and returns its id.
// `env` owns the port: its clean-up closes it. Events go to `callback`
// through a thread-safe function whose JavaScript side is `deliver`.
OpenResult port_open(napi_env env, napi_value callback, const OpenOptions& options,
                     napi_threadsafe_function_call_js deliver);

enum class WriteOutcome { queued, refused };
WriteOutcome port_write(int32_t id, const uint8_t* data, std::size_t length, bool is_buffer);
bool port_send_break(int32_t id);
bool port_close(int32_t id);

// Closes every port that `env` opened, in table order.
void port_close_all(napi_env env);

}  // namespace linewire
