// Feeds sequences of drive requests to the backend over a temporary drive root and checks that
// nothing outside the root ever changes: a sibling folder with a canary, a folder laid out like
// /etc and the temporary folder itself are decoys that links inside the root point at.
//
// Run as root, the fuzzer first hands its folder to "nobody" and drops to that user, so that even a
// broken confinement could not touch a file of the system.
#include <fuzzer/FuzzedDataProvider.h>
#include <grp.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "glasshand_daemon/rdpdr/backend.hpp"
#include "glasshand_daemon/rdpdr/utf16.hpp"

namespace {

namespace fs = std::filesystem;
using namespace glasshand_daemon::rdpdr;
using Bytes = std::vector<std::uint8_t>;

// Temporary base folder holding root, outside and fake_etc. It is set once in
// LLVMFuzzerInitialize.
fs::path g_base;
// Drive root served to the backend, rebuilt from scratch by reset_root before every input.
fs::path g_root;
// Reference text from snapshot(), taken once after setup and compared after every input.
std::string g_snapshot;

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Everything outside the root: names, kinds, sizes, times and contents.
std::string snapshot() {
    std::string out;
    // Lists the base folder (minus root itself) and the two decoy folders. It does not descend
    // further, so each subfolder is recorded only by its own entry line. Listing errors go to ec
    // and leave that folder's part empty.
    for (const fs::path& dir : {g_base, g_base / "outside", g_base / "fake_etc"}) {
        std::vector<std::string> lines;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.path() == g_root) continue;
            struct stat st {};
            ::lstat(e.path().c_str(), &st);
            // Each line holds the name, mode, size and modification time to the nanosecond. lstat
            // describes a link itself rather than its target, so retargeting a link also changes
            // the text.
            std::string line = e.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
            // Contents are appended only for regular files, so writes through a link land in the
            // target's own line.
            if (S_ISREG(st.st_mode)) line += " " + read_all(e.path());
            lines.push_back(line);
        }
        // Sorted because directory order is unspecified; equal trees then give equal strings.
        std::sort(lines.begin(), lines.end());
        for (const auto& l : lines) out += l + "\n";
    }
    return out;
}

// Removes and rebuilds the root so every input starts from the same tree. link_in stays inside.
// link_out, abs_out (absolute), etc and file_out lead to the decoys outside. dangling_out resolves
// from sub to base/outside/new, which does not exist, so creating through it would add a file
// outside.
void reset_root() {
    std::error_code ec;
    fs::remove_all(g_root, ec);
    fs::create_directories(g_root / "sub" / "deep");
    write_all(g_root / "sub" / "file.txt", "inside");
    write_all(g_root / "top.txt", "top");
    fs::create_directory_symlink("sub", g_root / "link_in");
    fs::create_directory_symlink("../outside", g_root / "link_out");
    fs::create_directory_symlink(g_base / "outside", g_root / "abs_out");
    fs::create_directory_symlink("../fake_etc", g_root / "etc");
    fs::create_symlink("../outside/canary", g_root / "file_out");
    fs::create_symlink("../../outside/new", g_root / "sub" / "dangling_out");
}

// Both bounds are inclusive, as with ConsumeIntegralInRange.
template <class T>
T in_range(FuzzedDataProvider& fdp, T lo, T hi) {
    return fdp.ConsumeIntegralInRange<T>(lo, hi);
}

// put32 and put64 append the value's bytes least-significant first.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A server path: mostly components from a dictionary (links, "..", wildcards), sometimes raw.
Bytes make_path(FuzzedDataProvider& fdp) {
    static const char* const kParts[] = {"..",       ".",       "sub", "file.txt", "top.txt",  "link_in",
                                         "link_out", "abs_out", "etc", "passwd",   "file_out", "dangling_out",
                                         "deep",     "new",     "*",   "*.txt",    "?",        "<",
                                         ">",        "\"",      "",    "x:y",      "canary",   "outside",
                                         "fake_etc"};
    // Mode 0 (about one in ten) returns up to 64 raw bytes. The other modes build text from up to
    // six dictionary parts.
    const int mode = in_range<int>(fdp, 0, 9);
    Bytes out;
    if (mode == 0) {  // raw UTF-16 bytes, possibly odd or with lone surrogates
        return fdp.ConsumeBytes<std::uint8_t>(in_range<int>(fdp, 0, 64));
    }
    std::string text;
    const int n = in_range<int>(fdp, 0, 6);
    // The leading backslash is optional. Between parts the separator is a backslash, or about one
    // time in eight a forward slash.
    if (fdp.ConsumeBool()) text += "\\";
    for (int i = 0; i < n; ++i) {
        if (i > 0) text += in_range<int>(fdp, 0, 7) == 0 ? "/" : "\\";
        text += kParts[in_range<int>(fdp, 0, static_cast<int>(std::size(kParts)) - 1)];
    }
    out = utf8_to_utf16le(text);
    // The two-byte terminator is added only half the time, so terminated and unterminated paths
    // both reach the parser.
    if (fdp.ConsumeBool()) out.insert(out.end(), {0, 0});
    return out;
}

// When any ids exist, about seven times in eight it reuses an id from a successful create, so
// requests reach open files. Otherwise it draws an arbitrary 32-bit id.
std::uint32_t pick_file_id(FuzzedDataProvider& fdp, const std::vector<std::uint32_t>& ids) {
    if (!ids.empty() && in_range<int>(fdp, 0, 7) != 0) return ids[in_range<std::size_t>(fdp, 0, ids.size() - 1)];
    return fdp.ConsumeIntegral<std::uint32_t>();
}

}  // namespace

// One-time setup: logging off, a fresh base folder on /dev/shm when that exists, the decoy files,
// the drive tree and the reference snapshot.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    const char* shm = "/dev/shm";  // tmpfs: the fsync of every close costs nothing there
    std::string tmpl = std::string(fs::is_directory(shm) ? shm : "/tmp") + "/rdpdr-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_base = tmpl;
    g_root = g_base / "root";
    fs::create_directories(g_base / "outside");
    write_all(g_base / "outside" / "canary", "canary");
    fs::create_directories(g_base / "fake_etc");
    write_all(g_base / "fake_etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
    // Running as root, every entry under the base (lchown, so links themselves) and the base
    // folder go to kNobody. Supplementary groups are dropped, and the group ids are set before the
    // user ids because an unprivileged process could no longer change them. Any failure aborts
    // instead of fuzzing as root.
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        for (const auto& e : fs::recursive_directory_iterator(g_base))
            if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) std::abort();
        if (::chown(g_base.c_str(), kNobody, kNobody) != 0) std::abort();
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            std::abort();
    }
    // The tree is built after the drop, so its entries belong to the user the fuzzer now runs as.
    reset_root();
    g_snapshot = snapshot();
    // A normal end removes the folder; a crash leaves it for a look.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_base, ec);
    });
    std::fprintf(stderr, "drive fuzz folder: %s\n", g_base.c_str());
    return 0;
}

// For each input: rebuild the root, serve it as drive 1 and its sub folder as drive 2, and issue
// up to 48 steps chosen by the input. Then destroy the backend and compare the snapshot.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_root();
    FuzzedDataProvider fdp(data, size);
    {
        // The backend lives in an inner scope so it is destroyed before the snapshot is compared;
        // anything its destruction does outside the root is caught too.
        MultiDriveBackend backend;
        backend.add_drive(1, g_root.string(), "root");
        backend.add_drive(2, (g_root / "sub").string(), "sub");
        std::vector<std::uint32_t> ids;
        IrpReply reply;
        for (int step = 0; step < 48 && fdp.remaining_bytes() > 0; ++step) {
            IrpRequest req;
            // Device ids 0 to 3 cover the two registered drives and two that are not registered.
            req.device_id = in_range<std::uint32_t>(fdp, 0, 3);
            req.completion_id = static_cast<std::uint32_t>(step);
            Bytes body;
            // Kinds 0 to 10 build and send a request; kind 11 only sets the next file id.
            const int kind = in_range<int>(fdp, 0, 11);
            switch (kind) {
                case 0: {  // create
                    req.major_function = major::kCreate;
                    // A fixed access mask half the time, otherwise any 32-bit value.
                    put32(body, fdp.ConsumeBool() ? 0x0012019F : fdp.ConsumeIntegral<std::uint32_t>());
                    put64(body, 0);
                    put32(body, 0);
                    put32(body, 7);
                    // Disposition 0 to 6, then create options drawn from four values that include
                    // the directory and non-directory flags.
                    put32(body, in_range<std::uint32_t>(fdp, 0, 6));
                    static const std::uint32_t kOptions[] = {0, kFileDirectoryFile, kFileNonDirectoryFile, 0x41};
                    put32(body, kOptions[in_range<int>(fdp, 0, 3)]);
                    Bytes path = make_path(fdp);
                    // About one time in sixteen the path length is random, so it can disagree with
                    // the bytes that follow.
                    put32(body, in_range<int>(fdp, 0, 15) == 0 ? fdp.ConsumeIntegral<std::uint32_t>()
                                                               : static_cast<std::uint32_t>(path.size()));
                    body.insert(body.end(), path.begin(), path.end());
                    break;
                }
                case 1:  // read
                    req.major_function = major::kRead;
                    req.file_id = pick_file_id(fdp, ids);
                    // Length and offset are each small half the time and arbitrary otherwise, so
                    // huge reads and far offsets are tried. Twenty zero bytes follow them.
                    put32(body, fdp.ConsumeBool() ? in_range<std::uint32_t>(fdp, 0, 64)
                                                  : fdp.ConsumeIntegral<std::uint32_t>());
                    put64(body, fdp.ConsumeBool() ? in_range<std::uint64_t>(fdp, 0, 64)
                                                  : fdp.ConsumeIntegral<std::uint64_t>());
                    body.resize(body.size() + 20);
                    break;
                case 2: {  // write
                    req.major_function = major::kWrite;
                    req.file_id = pick_file_id(fdp, ids);
                    Bytes payload = fdp.ConsumeBytes<std::uint8_t>(in_range<int>(fdp, 0, 64));
                    // Usually the payload size. About one time in sixteen it is arbitrary and can
                    // claim more bytes than are sent. The offset goes up to 1 MiB.
                    put32(body, in_range<int>(fdp, 0, 15) == 0 ? fdp.ConsumeIntegral<std::uint32_t>()
                                                               : static_cast<std::uint32_t>(payload.size()));
                    put64(body, in_range<std::uint64_t>(fdp, 0, 1 << 20));
                    body.resize(body.size() + 20);
                    body.insert(body.end(), payload.begin(), payload.end());
                    break;
                }
                case 3:
                case 5: {  // query information / volume information
                    req.major_function = kind == 3 ? major::kQueryInformation : major::kQueryVolumeInformation;
                    req.file_id = pick_file_id(fdp, ids);
                    // Information class 0 to 40, then a zero length and padding.
                    put32(body, in_range<std::uint32_t>(fdp, 0, 40));
                    put32(body, 0);
                    body.resize(body.size() + 24);
                    break;
                }
                case 4: {  // query directory
                    req.major_function = major::kDirectoryControl;
                    req.minor_function = minor::kQueryDirectory;
                    req.file_id = pick_file_id(fdp, ids);
                    // Half the time the both-directory class, otherwise any class 0 to 40. Only a
                    // query whose flag byte is set carries a path.
                    put32(body, fdp.ConsumeBool() ? file_class::kBothDirectory : in_range<int>(fdp, 0, 40));
                    const bool initial = fdp.ConsumeBool();
                    body.push_back(initial ? 1 : 0);
                    Bytes path = initial ? make_path(fdp) : Bytes{};
                    put32(body, static_cast<std::uint32_t>(path.size()));
                    body.resize(body.size() + 23);
                    body.insert(body.end(), path.begin(), path.end());
                    break;
                }
                case 6:
                case 7:
                case 8: {  // set information: end of file, disposition, rename
                    req.major_function = major::kSetInformation;
                    req.file_id = pick_file_id(fdp, ids);
                    Bytes buffer;
                    std::uint32_t info_class;
                    if (kind == 6) {
                        info_class = file_class::kEndOfFile;
                        // End of file: small half the time, otherwise any 64-bit size.
                        put64(buffer, fdp.ConsumeBool() ? in_range<std::uint64_t>(fdp, 0, 1 << 16)
                                                        : fdp.ConsumeIntegral<std::uint64_t>());
                    } else if (kind == 7) {
                        info_class = file_class::kDisposition;
                        // The disposition buffer is empty half the time, so a missing byte is
                        // tried too.
                        if (fdp.ConsumeBool()) buffer.push_back(fdp.ConsumeIntegral<std::uint8_t>());
                    } else {
                        info_class = file_class::kRename;
                        // The rename buffer holds a coin-flip byte, a zero byte, then the target's
                        // length and bytes.
                        buffer.push_back(fdp.ConsumeBool() ? 1 : 0);
                        buffer.push_back(0);
                        Bytes target = make_path(fdp);
                        put32(buffer, static_cast<std::uint32_t>(target.size()));
                        buffer.insert(buffer.end(), target.begin(), target.end());
                    }
                    // Class and buffer length, 24 bytes of padding, then the buffer itself.
                    put32(body, info_class);
                    put32(body, static_cast<std::uint32_t>(buffer.size()));
                    body.resize(body.size() + 24);
                    body.insert(body.end(), buffer.begin(), buffer.end());
                    break;
                }
                case 9:  // close
                    req.major_function = major::kClose;
                    req.file_id = pick_file_id(fdp, ids);
                    body.resize(32);
                    break;
                case 10:  // anything
                    // Any major function 0 to 0x12 and minor 0 to 3 with up to 96 raw bytes, to
                    // reach requests and layouts the cases above do not build.
                    req.major_function = in_range<std::uint32_t>(fdp, 0, 0x12);
                    req.minor_function = in_range<std::uint32_t>(fdp, 0, 3);
                    req.file_id = pick_file_id(fdp, ids);
                    body = fdp.ConsumeBytes<std::uint8_t>(in_range<int>(fdp, 0, 96));
                    break;
                default:  // move the id counter towards the wrap-around
                    // continue skips the send for this step, so no reply is read.
                    backend.set_next_file_id(fdp.ConsumeIntegral<std::uint32_t>());
                    continue;
            }
            req.input = body;
            backend.handle_drive_io_request(req, reply);
            // A sent, successful create reply carries the new id in its first four bytes,
            // least-significant first. It is kept for pick_file_id.
            if (req.major_function == major::kCreate && reply.send && reply.io_status == status::kSuccess &&
                reply.output.size() >= 4) {
                ids.push_back(reply.output[0] | (reply.output[1] << 8) | (reply.output[2] << 16) |
                              (std::uint32_t(reply.output[3]) << 24));
            }
        }
    }
    // Any change outside the root aborts the run and prints both texts; the snapshot is taken
    // again for printing.
    if (snapshot() != g_snapshot) {
        std::fprintf(stderr, "something outside the drive root changed:\nbefore:\n%s\nafter:\n%s\n", g_snapshot.c_str(),
                     snapshot().c_str());
        std::abort();
    }
    return 0;
}
