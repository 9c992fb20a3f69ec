/*
 * Keeps a fixed table of serial port slots, all guarded by one mutex, and runs one I/O thread per
 * open port. port_open checks the path and rate, claims a slot, opens the device and sets it to
 * raw mode, then creates a wake pipe and a thread-safe function and starts io_thread. That thread
 * polls the device and the pipe. It hands received bytes to JavaScript as data events and drains
 * the send queue that port_write fills. port_write and port_send_break wake it by writing one byte
 * to the pipe. Closing sets the stop flag, joins the thread, restores the saved attributes and
 * frees the slot, so a slot moves from in_use to ready to closing and back to free.
 */
#include "ports.h"

#include "custom_speed.h"
#include "device_root.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace linewire {
namespace {

// Each read takes at most this many bytes; the read loop repeats until EAGAIN, so one wake-up can
// deliver several chunks.
constexpr std::size_t kReadChunk = 4096;
// Wake bytes are 'w', 'b' or 'x'; up to this many are read and merged in one wake-up.
constexpr std::size_t kWakeChunk = 256;
// Consecutive POLLIN wake-ups that yield no bytes and no hang-up; the 201st ends the thread with
// an error event of code 5.
constexpr int kMaxEmptyWakeups = 200;
// The queue's first allocation, which is then doubled until the bytes fit.
constexpr std::size_t kFirstQueueCapacity = 4096;

struct PortSlot {
    bool in_use = false;
    bool ready = false;    // the I/O thread runs: the id may be looked up
    bool closing = false;  // close has begun: the id is unknown again
    int32_t id = 0;
    int fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::thread thread;
    napi_threadsafe_function tsfn = nullptr;
    termios saved{};
    // Heap send buffer: bytes [sent, end) are still unsent, and capacity is its allocated size.
    uint8_t* queue = nullptr;
    std::size_t capacity = 0;
    std::size_t sent = 0;
    std::size_t end = 0;
    // The environment that opened the port; port_close_all closes only slots whose owner matches.
    napi_env owner = nullptr;
    // Atomic because the I/O thread reads it without the table mutex.
    std::atomic<bool> stop{false};
};

struct PortTable {
    std::mutex mutex;  // guards the slots' bookkeeping, next_id and every send queue
    PortSlot slots[kMaxPorts];
    // Ids grow with each open, so an id kept after its port closed matches nothing even when its
    // slot is reused.
    int32_t next_id = 1;
    std::condition_variable released;  // a slot became free
};

// Never destroyed: a process may exit while I/O threads still run, and
// destroying a joinable std::thread would abort it.
PortTable& table() {
    static PortTable* t = new PortTable;
    return *t;
}

// strerror_r returns an int on some platforms and a char* on others; overload resolution picks the
// matching helper. For the int form, 0 means the buffer was filled.
[[maybe_unused]] const char* pick_error_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pick_error_text(const char* result, const char*) { return result; }

std::string error_text(int err) {
    char buffer[256] = {};
    // The text is copied into a std::string before the local buffer goes out of scope.
    return pick_error_text(::strerror_r(err, buffer, sizeof buffer), buffer);
}

// printf into a buffer of `Cap` bytes: longer texts are cut.
template <std::size_t Cap>
std::string bounded_format(const char* format, ...) {
    char buffer[Cap];
    va_list args;
    va_start(args, format);
    // vsnprintf always ends the buffer with a NUL, so a cut text is still a valid string.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Id 0 means no port was opened; real ids start at 1.
OpenResult failure(OpenErrorKind kind, std::string message) { return OpenResult{0, kind, std::move(message)}; }

speed_t standard_speed(int rate) {
    switch (rate) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        // 0 marks a rate with no B constant, such as 250000, which port_open hands to
        // set_custom_speed.
        default: return 0;
    }
}

// Refusing '/' keeps the device directly inside the root, so "cu.x/../y" is rejected.
bool entry_name_ok(std::string_view name) { return name.find('/') == std::string_view::npos; }

// An empty name is refused, so "pts/" with nothing after it does not pass.
bool all_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Must be called with the table mutex held.
PortSlot* find_open_locked(int32_t id) {
    for (auto& slot : table().slots) {
        if (slot.in_use && slot.ready && !slot.closing && slot.id == id) {
            return &slot;
        }
    }
    return nullptr;
}

// The caller must already have closed the descriptors. Waiters in port_close_all are woken because
// this slot may be the one they wait on.
void release_slot(PortSlot* slot) {
    std::lock_guard lock(table().mutex);
    std::free(slot->queue);
    slot->queue = nullptr;
    slot->capacity = slot->sent = slot->end = 0;
    slot->fd = slot->wake_read = slot->wake_write = -1;
    slot->tsfn = nullptr;
    slot->owner = nullptr;
    slot->ready = false;
    slot->closing = false;
    slot->in_use = false;
    table().released.notify_all();
}

// Setting the descriptor to -1 makes a second call do nothing.
void close_if_open(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

PortEvent* make_event(int32_t type, int32_t code, const char* message) {
    auto* event = new PortEvent;
    event->type = type;
    event->code = code;
    // Longer messages are cut to the event's buffer size and always end with a NUL.
    std::snprintf(event->message, sizeof event->message, "%s", message);
    return event;
}

void hand_over(PortSlot* slot, PortEvent* event) {
    // If the call fails, nothing will receive the event, so it is freed here.
    if (napi_call_threadsafe_function(slot->tsfn, event, napi_tsfn_blocking) != napi_ok) {
        free_event(event);
    }
}

void hand_over_data(PortSlot* slot, const uint8_t* bytes, std::size_t length) {
    // The chunk buffer is reused by the next read, so the bytes are copied. If malloc fails, they
    // are dropped.
    auto* data = static_cast<uint8_t*>(std::malloc(length));
    if (data == nullptr) {
        return;
    }
    std::memcpy(data, bytes, length);
    PortEvent* event = make_event(kEventData, 0, "");
    event->data = data;
    event->data_length = length;
    hand_over(slot, event);
}

PortEvent* errno_event(int err) { return make_event(kEventError, err, error_text(err).c_str()); }
PortEvent* disconnected_event() { return make_event(kEventError, 6, "peripherique deconnecte"); }

// Poll flags that mean the device hung up, failed or is no longer a valid descriptor.
constexpr short kGone = POLLERR | POLLHUP | POLLNVAL;

// Each pass checks the stop flag, polls, handles wake bytes, reads, writes, then checks for a
// hang-up. On any exit it sends at most one error event, then the closed event. Exiting alone
// leaves the slot open, so a later port_close still joins the thread and frees the slot.
void io_thread(PortSlot* slot) {
    int empty_wakeups = 0;
    uint8_t chunk[kReadChunk];
    PortEvent* last_error = nullptr;

    for (;;) {
        if (slot->stop.load()) {
            break;
        }
        bool pending = false;
        {
            std::lock_guard lock(table().mutex);
            // port_write changes sent and end under the mutex, so they are read under it too.
            pending = slot->sent < slot->end;
        }
        // POLLOUT is asked for only while bytes wait; otherwise a writable idle device would wake
        // poll again and again.
        pollfd fds[2] = {
            {slot->fd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
            {slot->wake_read, POLLIN, 0},
        };
        // There is no timeout: only the device or the wake pipe can end the wait.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            last_error = errno_event(errno);
            break;
        }

        // 'x' stops the thread. 'b' sends a break, and several 'b' in one read send one break. 'w'
        // only wakes the thread, so the next poll includes POLLOUT.
        if (fds[1].revents & POLLIN) {
            char commands[kWakeChunk];
            const ssize_t n = ::read(slot->wake_read, commands, sizeof commands);
            // The stop flag is checked again, since it may have been set after the check at the
            // top of the loop.
            bool stop = slot->stop.load();
            bool brk = false;
            for (ssize_t i = 0; i < n; ++i) {
                stop = stop || commands[i] == 'x';
                brk = brk || commands[i] == 'b';
            }
            if (stop) {
                break;
            }
            if (brk) {
                ::tcsendbreak(slot->fd, 0);
            }
        }

        const short revents = fds[0].revents;
        const bool gone = (revents & kGone) != 0;

        if (revents & POLLIN) {
            bool got_bytes = false;
            bool failed = false;
            for (;;) {
                const ssize_t n = ::read(slot->fd, chunk, sizeof chunk);
                if (n > 0) {
                    hand_over_data(slot, chunk, static_cast<std::size_t>(n));
                    got_bytes = true;
                    continue;
                }
                // With VMIN and VTIME at 0, a read with nothing waiting returns 0, which counts as
                // an empty wake-up below.
                if (n == 0) {
                    break;
                }
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                // A device that has hung up reports the hang-up below rather
                // than the read error it causes.
                if (!gone) {
                    last_error = errno_event(errno);
                }
                failed = true;
                break;
            }
            // When the device is gone, last_error stays null and the hang-up check below reports
            // the disconnect instead.
            if (failed && last_error != nullptr) {
                break;
            }
            if (got_bytes) {
                empty_wakeups = 0;
            } else if (!gone && ++empty_wakeups > kMaxEmptyWakeups) {
                last_error = make_event(kEventError, 5, "le peripherique ne repond plus");
                break;
            }
        }

        if ((revents & POLLOUT) && !gone) {
            // The queue is written under the mutex because port_write may move or reallocate it at
            // the same time.
            std::lock_guard lock(table().mutex);
            if (slot->sent < slot->end) {
                const ssize_t n = ::write(slot->fd, slot->queue + slot->sent, slot->end - slot->sent);
                if (n > 0) {
                    slot->sent += static_cast<std::size_t>(n);
                    if (slot->sent == slot->end) {
                        // Resetting both offsets to 0 after a full drain means the next port_write
                        // has nothing to move.
                        slot->sent = slot->end = 0;
                    }
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    last_error = errno_event(errno);
                    break;
                }
            }
        }

        // The hang-up is checked last, so bytes still readable before it are delivered first.
        if (gone) {
            last_error = disconnected_event();
            break;
        }
    }

    if (last_error != nullptr) {
        hand_over(slot, last_error);
    }
    hand_over(slot, make_event(kEventClosed, 0, ""));
    // Gives up this thread's use of the thread-safe function, after its last event has been
    // queued.
    napi_release_threadsafe_function(slot->tsfn, napi_tsfn_release);
}

// Must be called with the table mutex held; the caller then runs finish_close.
void begin_close_locked(PortSlot* slot) {
    // closing hides the id from find_open_locked at once. The 'x' byte wakes poll, which blocks
    // with no timeout.
    slot->closing = true;
    slot->stop.store(true);
    // If the pipe is full the thread is sure to wake and see the stop flag.
    [[maybe_unused]] const ssize_t n = ::write(slot->wake_write, "x", 1);
}

// Must run without the table mutex: join waits for io_thread, which takes that mutex. Joining
// before closing the descriptors keeps the thread from polling a closed or reused descriptor.
void finish_close(PortSlot* slot) {
    if (slot->thread.joinable()) {
        slot->thread.join();
    }
    ::tcsetattr(slot->fd, TCSANOW, &slot->saved);
    ::ioctl(slot->fd, TIOCNXCL);
    close_if_open(slot->fd);
    close_if_open(slot->wake_read);
    close_if_open(slot->wake_write);
    release_slot(slot);
}

}  // namespace

void free_event(PortEvent* event) {
    if (event != nullptr) {
        // Data buffers come from malloc, so they are released with free.
        std::free(event->data);
        delete event;
    }
}

bool path_accepted(const std::string& path, bool allow_pty) {
    // A NUL would cut the path at c_str(), so paths holding one are refused.
    if (path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) {
        return false;
    }
    const std::string root = device_root() + "/";
    const std::string_view p(path);
    // Example with root R: "R/cu.usb" is accepted. With allow_pty, "R/pts/3" is accepted and
    // "R/pts/3a" is refused.
    if (p.starts_with(root + "cu.")) {
        return entry_name_ok(p.substr(root.size()));
    }
    if (allow_pty) {
        if (p.starts_with(root + "ttys")) {
            return entry_name_ok(p.substr(root.size()));
        }
        const std::string pts = root + "pts/";
        if (p.starts_with(pts)) {
            return all_digits(p.substr(pts.size()));
        }
    }
    return false;
}

OpenResult port_open(napi_env env, napi_value callback, const OpenOptions& options,
                     napi_threadsafe_function_call_js deliver) {
    if (options.path_too_long || !path_accepted(options.path, options.allow_pty)) {
        return failure(OpenErrorKind::type_error, "seuls les peripheriques /dev/cu.* sont acceptes");
    }
    // Written as a negated range test, so a NaN rate fails as well.
    if (!(options.baud_rate >= kMinBaud && options.baud_rate <= kMaxBaud)) {
        return failure(OpenErrorKind::range_error, "debit hors bornes");
    }
    // The fraction is dropped, so 9600.7 becomes 9600.
    const int baud = static_cast<int>(options.baud_rate);

    PortSlot* slot = nullptr;
    {
        std::lock_guard lock(table().mutex);
        for (auto& candidate : table().slots) {
            if (!candidate.in_use) {
                slot = &candidate;
                break;
            }
        }
        if (slot == nullptr) {
            return failure(OpenErrorKind::error, "trop de ports serie ouverts");
        }
        // The slot is claimed with ready false, so its id stays unknown until configuration ends.
        slot->in_use = true;
        slot->ready = false;
        slot->closing = false;
        slot->id = table().next_id++;
        slot->owner = env;
        slot->stop.store(false);
        slot->saved = termios{};
    }

    int fd = -1;
    int wake[2] = {-1, -1};
    bool applied = false;
    // Undoes the open in reverse order. Attributes are restored only once tcsetattr was attempted,
    // then exclusive mode is dropped, the descriptors closed and the slot freed.
    auto fail = [&](std::string message) {
        if (applied) {
            ::tcsetattr(fd, TCSANOW, &slot->saved);
        }
        if (fd >= 0) {
            ::ioctl(fd, TIOCNXCL);
        }
        close_if_open(fd);
        close_if_open(wake[0]);
        close_if_open(wake[1]);
        release_slot(slot);
        return failure(OpenErrorKind::error, std::move(message));
    };

    // Only character devices are opened; other kinds are refused before open
    // can act on them, and checked again on the descriptor.
    struct stat info {};
    // Files that are not character devices are refused before open. If stat itself fails, open
    // decides and reports its own errno.
    if (::stat(options.path.c_str(), &info) == 0 && !S_ISCHR(info.st_mode)) {
        return fail(error_text(ENODEV));
    }
    // O_NONBLOCK lets the read and write loops stop at EAGAIN. O_NOCTTY keeps the device from
    // becoming the controlling terminal.
    fd = ::open(options.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EPERM || err == EACCES) {
            return fail(bounded_format<256>(
                "ouverture refusee par le systeme (%s). Entitlement com.apple.security.device.serial absent ?",
                error_text(err).c_str()));
        }
        return fail(error_text(err));
    }
    // Checked again on the descriptor, since the path may have changed between stat and open.
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return fail(error_text(ENODEV));
    }

    ::ioctl(fd, TIOCEXCL);
    termios work{};
    // saved keeps the original settings for restoring, and work is the copy being changed.
    if (::tcgetattr(fd, &slot->saved) != 0 || ::tcgetattr(fd, &work) != 0) {
        return fail(bounded_format<192>("tcgetattr : %s", error_text(errno).c_str()));
    }

    ::cfmakeraw(&work);
    work.c_cflag &= ~CSIZE;
    switch (options.data_bits) {
        case 5: work.c_cflag |= CS5; break;
        case 6: work.c_cflag |= CS6; break;
        case 7: work.c_cflag |= CS7; break;
        // Any data_bits other than 5, 6 or 7 gives 8 bits.
        default: work.c_cflag |= CS8; break;
    }
    // CREAD turns the receiver on, and CLOCAL ignores modem control lines.
    work.c_cflag |= CREAD | CLOCAL;
    if (options.parity == "even") {
        work.c_cflag |= PARENB;
        work.c_cflag &= ~PARODD;
    } else if (options.parity == "odd") {
        work.c_cflag |= PARENB | PARODD;
    } else {
        work.c_cflag &= ~PARENB;
    }
    if (options.stop_bits == 2) {
        work.c_cflag |= CSTOPB;
    } else {
        work.c_cflag &= ~CSTOPB;
    }
    // Both kinds of flow control are cleared first, so any value other than "rtscts" or "xonxoff"
    // means none.
    work.c_cflag &= ~CRTSCTS;
    work.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (options.flow_control == "rtscts") {
        work.c_cflag |= CRTSCTS;
    } else if (options.flow_control == "xonxoff") {
        work.c_iflag |= IXON | IXOFF;
    }
    // Reads return at once with whatever is waiting, 0 bytes if nothing is.
    work.c_cc[VMIN] = 0;
    work.c_cc[VTIME] = 0;

    // A standard rate is set in the attributes. Any other rate is set by set_custom_speed after
    // the other settings. applied is set before each tcsetattr, so fail restores even a partial
    // change.
    if (const speed_t speed = standard_speed(baud); speed != 0) {
        ::cfsetispeed(&work, speed);
        ::cfsetospeed(&work, speed);
        applied = true;
        if (::tcsetattr(fd, TCSANOW, &work) != 0) {
            return fail(bounded_format<192>("tcsetattr : %s", error_text(errno).c_str()));
        }
    } else {
        applied = true;
        if (::tcsetattr(fd, TCSANOW, &work) != 0) {
            return fail(bounded_format<192>("tcsetattr : %s", error_text(errno).c_str()));
        }
        if (!set_custom_speed(fd, baud)) {
            return fail(bounded_format<192>("debit %d non supporte par ce peripherique", baud));
        }
    }

    // A non-blocking pipe keeps wake writes from blocking while the table mutex is held. When the
    // pipe is full, the thread already has bytes to wake on.
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        return fail(error_text(errno));
    }

    napi_value resource_name = nullptr;
    napi_threadsafe_function tsfn = nullptr;
    // Queue size 0 means no limit, and the initial thread count of 1 belongs to io_thread, which
    // releases it when it ends.
    if (napi_create_string_utf8(env, "serialRead", NAPI_AUTO_LENGTH, &resource_name) != napi_ok ||
        napi_create_threadsafe_function(env, callback, nullptr, resource_name, 0, 1, nullptr, nullptr, nullptr, deliver,
                                        &tsfn) != napi_ok) {
        return fail("creation de la threadsafe function impossible");
    }

    {
        std::lock_guard lock(table().mutex);
        slot->fd = fd;
        slot->wake_read = wake[0];
        slot->wake_write = wake[1];
        slot->tsfn = tsfn;
    }
    try {
        // The thread keeps a pointer to the slot, which stays valid because the table is never
        // freed.
        slot->thread = std::thread(io_thread, slot);
    } catch (...) {
        // No thread will release the function, so it is released here. fail then closes the local
        // descriptor copies.
        napi_release_threadsafe_function(tsfn, napi_tsfn_release);
        {
            std::lock_guard lock(table().mutex);
            slot->fd = slot->wake_read = slot->wake_write = -1;
        }
        return fail("creation du thread impossible");
    }

    std::lock_guard lock(table().mutex);
    // ready is set last, under the mutex, and from then on the id can be found.
    slot->ready = true;
    return OpenResult{slot->id, OpenErrorKind::none, {}};
}

WriteOutcome port_write(int32_t id, const uint8_t* data, std::size_t length, bool is_buffer) {
    std::lock_guard lock(table().mutex);
    PortSlot* slot = find_open_locked(id);
    // A zero length is reported as queued without touching the queue, even when data is null.
    if (slot == nullptr || slot->fd < 0 || !is_buffer) {
        return WriteOutcome::refused;
    }
    if (length == 0) {
        return WriteOutcome::queued;
    }
    if (data == nullptr) {
        return WriteOutcome::refused;
    }

    const std::size_t unsent = slot->end - slot->sent;
    const bool was_pending = unsent > 0;
    // Unsent bytes move to the front first. Example: sent 3000 and end 4000 become sent 0 and end
    // 1000.
    if (slot->sent > 0) {
        std::memmove(slot->queue, slot->queue + slot->sent, unsent);
        slot->sent = 0;
        slot->end = unsent;
    }
    // Caps the unsent total after the append. A refusal leaves the queue compacted but its
    // contents unchanged.
    if (unsent + length > kMaxQueuedBytes) {
        return WriteOutcome::refused;
    }
    const std::size_t needed = unsent + length;
    if (slot->capacity < needed) {
        // Example: capacity 4096 and 10000 bytes needed doubles to 8192, then 16384.
        std::size_t capacity = slot->capacity == 0 ? kFirstQueueCapacity : slot->capacity;
        while (capacity < needed) {
            capacity *= 2;
        }
        // On failure realloc leaves the old queue intact.
        auto* grown = static_cast<uint8_t*>(std::realloc(slot->queue, capacity));
        if (grown == nullptr) {
            return WriteOutcome::refused;
        }
        slot->queue = grown;
        slot->capacity = capacity;
    }
    std::memcpy(slot->queue + slot->end, data, length);
    slot->end += length;
    // The thread is woken only when the queue goes from empty to not empty; if bytes were already
    // waiting, it already polls for POLLOUT.
    if (!was_pending) {
        [[maybe_unused]] const ssize_t n = ::write(slot->wake_write, "w", 1);
    }
    return WriteOutcome::queued;
}

bool port_send_break(int32_t id) {
    std::lock_guard lock(table().mutex);
    PortSlot* slot = find_open_locked(id);
    if (slot == nullptr || slot->fd < 0 || slot->wake_write < 0) {
        return false;
    }
    // The break runs on the I/O thread. This returns false when the wake pipe is full.
    return ::write(slot->wake_write, "b", 1) == 1;
}

bool port_close(int32_t id) {
    PortSlot* slot = nullptr;
    {
        std::lock_guard lock(table().mutex);
        slot = find_open_locked(id);
        if (slot == nullptr) {
            return false;
        }
        // The lookup and begin happen under one lock, so a second close of the same id finds
        // nothing and returns false.
        begin_close_locked(slot);
    }
    finish_close(slot);
    return true;
}

void port_close_all(napi_env env) {
    for (auto& slot : table().slots) {
        {
            // The lock is taken for each slot and dropped before finish_close, because joining
            // needs the I/O thread to be able to lock the mutex.
            std::unique_lock lock(table().mutex);
            if (!slot.in_use || !slot.ready || slot.owner != env) {
                continue;
            }
            if (slot.closing) {
                // Another thread (a Worker, say) is closing this environment's port.
                // Its I/O thread still uses the environment's thread-safe function,
                // which is freed once this hook returns: wait until it has ended.
                table().released.wait(lock, [&] { return !(slot.in_use && slot.owner == env && slot.closing); });
                continue;
            }
            begin_close_locked(&slot);
        }
        finish_close(&slot);
    }
}

}  // namespace linewire
