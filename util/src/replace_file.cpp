/*
 * Replaces a file in a directory by writing a new hidden sibling and renaming it over the target.
 * make_new_file creates the sibling exclusively with owner-only permissions, under a random suffix
 * or one from a test hook. replace_file then writes all bytes, optionally fsyncs, applies the
 * final mode, closes the file and renames it. On any failure it unlinks the temporary, so the name
 * shows either the old content or the new content.
 */
#include "glasshand_util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "glasshand_util/unique_fd.hpp"

namespace glasshand_util {

namespace {

std::atomic<NewFileProbe> new_file_probe{nullptr};
std::atomic<NewFileSuffix> new_file_suffix{nullptr};

std::string message(int error) { return std::strerror(error); }

// A new, empty file beside `name`, with a name of its own, that only its owner can open.
Result<std::pair<UniqueFd, std::string>> make_new_file(int dir, const std::string& name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    // sizeof counts the terminating NUL, so the last letter index is sizeof - 2.
    std::uniform_int_distribution<std::size_t> letter(0, sizeof kLetters - 2);
    // Short enough for any file system's limit on a name.
    const std::string stem = "." + name.substr(0, 200) + ".";
    // O_EXCL turns an existing name into EEXIST, which moves on to another candidate; any other
    // error stops at once, and after 100 collisions EEXIST is reported.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem;
        if (const NewFileSuffix suffix = new_file_suffix.load())
            candidate += suffix();
        else
            for (int i = 0; i < 6; ++i) candidate += kLetters[letter(pick)];
        UniqueFd fd(::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) return std::make_pair(std::move(fd), std::move(candidate));
        if (errno != EEXIST) return err(message(errno));
    }
    return err(message(EEXIST));
}

}  // namespace

// Returns an errno value rather than a result, with 0 meaning every byte was written.
int write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that makes no progress would loop forever, so it counts as an I/O error.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void set_new_file_probe(NewFileProbe probe) { new_file_probe.store(probe); }

void set_new_file_suffix(NewFileSuffix suffix) { new_file_suffix.store(suffix); }

Result<void> replace_file(int dir, const std::string& name, std::string_view bytes, mode_t mode, Sync sync) {
    auto made = make_new_file(dir, name);
    if (!made.ok()) return err(made.error());
    UniqueFd& fd = made.value().first;
    const std::string& temporary = made.value().second;
    // The probe sees the descriptor before anything is written to it.
    if (const NewFileProbe probe = new_file_probe.load()) probe(fd.get());
    auto finished = [&]() -> Result<void> {
        if (const int error = write_fd(fd.get(), bytes)) return err(message(error));
        if (sync == Sync::to_disk && ::fsync(fd.get()) != 0) return err(message(errno));
        // Whoever may open it can do so only now, when it holds everything it will ever hold.
        if (::fchmod(fd.get(), mode & 0777) != 0) return err(message(errno));
        // close can report earlier write failures, so its result is checked; release hands the
        // descriptor out so UniqueFd does not close it again.
        if (::close(fd.release()) != 0) return err(message(errno));
        if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return err(message(errno));
        return ok();
    }();
    // On failure the new file is removed and the target keeps its old content.
    if (!finished.ok()) ::unlinkat(dir, temporary.c_str(), 0);
    return finished;
}

}  // namespace glasshand_util
