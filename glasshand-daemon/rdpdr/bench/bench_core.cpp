// Reads a file and writes one of the same size through the drive backend's request core, the
// way the server's read and write requests arrive, and prints the throughput.
//
//   rdpdr_bench_core FILE OUT_NAME [CHUNK_BYTES]
//
// FILE is read whole through FILE_OPEN and read requests of CHUNK_BYTES (default 65536);
// OUT_NAME (a name in FILE's folder) is written with as many bytes through FILE_OVERWRITE_IF,
// write requests and the closing flush. Prints "read_mbps=…" and "write_mbps=…" (MB = 10^6 bytes).
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "glasshand_daemon/rdpdr/backend.hpp"
#include "glasshand_daemon/rdpdr/utf16.hpp"

namespace {

using namespace glasshand_daemon::rdpdr;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

std::uint32_t open_file(MultiDriveBackend& backend, const std::string& name, std::uint32_t disp, std::uint32_t access) {
    Bytes body;
    Bytes path = utf8_to_utf16le("\\" + name);
    path.insert(path.end(), {0, 0});
    put32(body, access);
    put64(body, 0);
    put32(body, 0);
    put32(body, 7);
    put32(body, disp);
    put32(body, 0x40);  // FILE_NON_DIRECTORY_FILE
    put32(body, static_cast<std::uint32_t>(path.size()));
    body.insert(body.end(), path.begin(), path.end());
    IrpReply r = backend.handle_drive_io_request(IrpRequest{1, 0, 1, major::kCreate, 0, body});
    if (r.io_status != status::kSuccess) {
        std::fprintf(stderr, "create of %s failed: 0x%08X\n", name.c_str(), r.io_status);
        std::exit(1);
    }
    return get32(r.output, 0);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FILE OUT_NAME [CHUNK_BYTES]\n", argv[0]);
        return 2;
    }
    spdlog::set_level(spdlog::level::err);
    const std::filesystem::path file = std::filesystem::absolute(argv[1]);
    const std::string out_name = argv[2];
    const std::uint32_t chunk = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 65536;

    MultiDriveBackend backend;
    backend.add_drive(1, file.parent_path().string(), "bench");
    IrpReply reply;

    // Read the whole file.
    auto t0 = std::chrono::steady_clock::now();
    const std::uint32_t in = open_file(backend, file.filename().string(), disposition::kOpen, 0x00120089);
    std::uint64_t offset = 0;
    Bytes body;
    for (;;) {
        body.clear();
        put32(body, chunk);
        put64(body, offset);
        body.resize(body.size() + 20);
        backend.handle_drive_io_request(IrpRequest{1, in, 2, major::kRead, 0, body}, reply);
        if (reply.io_status != status::kSuccess) {
            std::fprintf(stderr, "read failed: 0x%08X\n", reply.io_status);
            return 1;
        }
        const std::uint32_t got = get32(reply.output, 0);
        if (got == 0) break;
        offset += got;
    }
    backend.handle_drive_io_request(IrpRequest{1, in, 3, major::kClose, 0, Bytes(32, 0)}, reply);
    const double read_s = seconds_since(t0);
    const std::uint64_t total = offset;

    // Write as many bytes to a new file, flushed at close.
    Bytes payload(chunk);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    t0 = std::chrono::steady_clock::now();
    const std::uint32_t out = open_file(backend, out_name, disposition::kOverwriteIf, 0x0012019F);
    for (offset = 0; offset < total;) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, total - offset));
        body.clear();
        put32(body, n);
        put64(body, offset);
        body.resize(body.size() + 20);
        body.insert(body.end(), payload.begin(), payload.begin() + n);
        backend.handle_drive_io_request(IrpRequest{1, out, 4, major::kWrite, 0, body}, reply);
        if (reply.io_status != status::kSuccess || get32(reply.output, 0) != n) {
            std::fprintf(stderr, "write failed: 0x%08X\n", reply.io_status);
            return 1;
        }
        offset += n;
    }
    backend.handle_drive_io_request(IrpRequest{1, out, 5, major::kClose, 0, Bytes(32, 0)}, reply);
    const double write_s = seconds_since(t0);

    std::printf("bytes=%llu chunk=%u read_mbps=%.1f write_mbps=%.1f\n", static_cast<unsigned long long>(total), chunk,
                total / read_s / 1e6, total / write_s / 1e6);
    return 0;
}
