// Drives mapped by `glasshand connect --drive`, used from the server's side: the real executable,
// its daemon and FreeRDP's rdpdr channel against the project's test RDP server, which sends the
// file-system requests a Windows server would send and decodes the answers.
//
// One connection serves a whole test process. Every path the tests aim at lies in the test's own
// temporary folder: the two drive roots and, beside them, decoys that must never change.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "peer_support.hpp"
#include "run_exe.hpp"
#include "test_support.hpp"

namespace {

using namespace glasshand::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// NTSTATUS values the drive answers with.
constexpr std::uint32_t kSuccess = 0x00000000;
// The drive answers these statuses; the test server reports each one as `status_code`, which
// `status` reads.
constexpr std::uint32_t kNoMoreFiles = 0x80000006;
constexpr std::uint32_t kUnsuccessful = 0xC0000001;
constexpr std::uint32_t kNoSuchFile = 0xC000000F;
constexpr std::uint32_t kAccessDenied = 0xC0000022;
constexpr std::uint32_t kNameCollision = 0xC0000035;

// CreateDisposition and CreateOptions.
constexpr int kOpen = 1;
// kCreate is refused when the name already exists; kOverwriteIf opens or creates. Both are checked
// below.
constexpr int kCreate = 2;
constexpr int kOverwriteIf = 5;
// CreateOptions bits, sent as `options`: one asks for a directory and the other for a
// non-directory.
constexpr int kDirectoryFile = 0x01;
constexpr int kNonDirectoryFile = 0x40;

// Device ids in the order of the --drive options.
constexpr int kData = 1;
// Device ids follow the order of the --drive options of the newest connect, so after a reconnect
// with one drive that drive is id 1 again.
constexpr int kSecond = 2;

// FILETIME of whole seconds since 1970.
std::uint64_t filetime(std::int64_t unix_seconds) {
    // Adds the seconds between the FILETIME epoch (1601) and 1970, then converts to 100-ns ticks.
    // Example: filetime(1000000000) = (1000000000 + 11644473600) * 10000000 = 126444736000000000.
    return static_cast<std::uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
}

// Opens in binary mode so the bytes land exactly as given, replacing any earlier content.
void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// One connection for every test of the process.
struct Connection {
    peer_support::TempDir work;    // the test server's credentials and log
    peer_support::TempDir config;  // pinned certificates
    peer_support::TempDir files;   // drive roots and decoys
    fs::path root, other;          // drives DATA and SECOND
    std::unique_ptr<peer_support::TestServer> server;
    std::string session;
    json devices;
    int server_session = 0;  // the test server's number of the newest connection that announced drives
    std::string failure;     // why the connection could not be made

    // Builds the layout: root with a "sub" folder, the second root, and beside them a decoy folder
    // holding "canary" plus a "canary.txt". Two links inside root point out of it, one relative
    // and one absolute. The path test expects all of these decoys to stay unchanged.
    Connection() {
        root = files.path / "root";
        other = files.path / "other";
        fs::create_directories(root / "sub");
        fs::create_directories(other);
        // Decoys beside the roots.
        fs::create_directories(files.path / "decoy");
        write_file(files.path / "decoy" / "canary", "canary");
        write_file(files.path / "canary.txt", "beside the root");
        // The relative target resolves from root to the decoy folder beside it.
        fs::create_directory_symlink("../decoy", root / "link");
        fs::create_directory_symlink(files.path / "decoy", root / "abslink");
    }

    // Starts the test server, connects with DATA first and SECOND second, and waits for the first
    // announce that names drives. Problems go into `failure` rather than an assertion, because
    // this runs from SetUpTestSuite; SetUp reports them to each test.
    void start(const std::string& server_binary) {
        server = std::make_unique<peer_support::TestServer>(server_binary, work.path, std::vector<std::string>{});
        // A fresh session name, so this daemon does not clash with other tests' sessions.
        session = unique_session("drives");
        const auto c = connect({root.string() + ":DATA", other.string() + ":SECOND"});
        if (c.code != 0) {
            failure = "connect failed: " + c.out + c.err;
            return;
        }
        // Also records server_session, which irp needs to address this connection.
        devices = announced(1);
        if (devices.is_null()) failure = "no drive was announced";
    }

    // `glasshand connect` with one --drive per entry.
    RunResult connect(const std::vector<std::string>& drives) const {
        // The password is not on the command line: --password-stdin reads the line that
        // `glasshand` below passes as input.
        std::vector<std::string> args = {"--timeout",
                                         "60000",
                                         "connect",
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(server->port),
                                         "-u",
                                         peer_support::TestServer::user,
                                         "--password-stdin",
                                         "--width",
                                         "800",
                                         "--height",
                                         "600"};
        // One "--drive path:NAME" pair per entry, in the given order, which fixes the device ids.
        for (const auto& d : drives) args.insert(args.end(), {"--drive", d});
        return glasshand(args, std::string(peer_support::TestServer::password) + "\n");
    }

    // The devices of the nth announce that names drives (FreeRDP may announce an empty list first),
    // or null on time-out.
    json announced(int nth) {
        // On each poll, every server line is rescanned and announces that name drives are counted,
        // so `nth` counts from the start of the log. Example: after one reconnect, announced(2)
        // returns the reconnect's devices.
        json found;
        wait_until(
            [&] {
                int seen = 0;
                for (const std::string& l : server->lines()) {
                    // Cheap substring filter before parsing. The non-throwing parse turns other
                    // lines into a discarded value, which is_object rejects.
                    if (l.find("device_announce") == std::string::npos) continue;
                    const json j = json::parse(l, nullptr, false);
                    if (j.is_object() && j.value("what", "") == "device_announce" && !j["devices"].empty() &&
                        ++seen == nth) {
                        found = j["devices"];
                        // From here on irp targets this connection, since completion ids count per
                        // connection.
                        server_session = j.value("session", 0);
                        return true;
                    }
                }
                return false;
            },
            20s);
        // Stays null when no match appears within 20 seconds.
        return found;
    }

    RunResult glasshand(std::vector<std::string> args, const std::string& input = {}) const {
        // Every call names this test's session, and XDG_CONFIG_HOME points at the private folder
        // of pinned certificates.
        args.insert(args.begin(), {"--session", session});
        return run(args, {{{"XDG_CONFIG_HOME", config.path.string()}}, input});
    }

    ~Connection() {
        // `session` is empty only if start never got far enough to name one, in which case there
        // is nothing to end.
        if (!session.empty()) {
            glasshand({"disconnect"});
            // `disconnect` ends the daemon too; should it still run, end it the way a signal would.
            if (auto pid = pid_in_file(session)) ::kill(*pid, SIGTERM);
            // Gives the daemon up to ten seconds to remove its session folder, then removes it
            // anyway.
            wait_until([&] { return !fs::exists(session_dir(session)); }, 10s);
            remove_session(session);
        }
    }
};

// All tests share one static Connection created once per suite, so state one test changes (such as
// the reconnect) must be put back.
class DrivesThroughGlasshand : public ::testing::Test {
protected:
    // Without the server build, or with openssl or winpr-hash missing, `conn` stays null and every
    // test is skipped.
    static void SetUpTestSuite() {
#ifdef GLASSHAND_TEST_RDP_SERVER_PATH
        std::string missing;
        if (!peer_support::have_programs({"openssl", "winpr-hash"}, missing)) return;
        conn = new Connection;
        conn->start(GLASSHAND_TEST_RDP_SERVER_PATH);
#endif
    }
    static void TearDownTestSuite() {
        delete conn;
        conn = nullptr;
    }
    void SetUp() override {
        if (conn == nullptr) GTEST_SKIP() << "the test RDP server is not built, or openssl/winpr-hash is missing";
        // A connection that failed in suite setup fails each test with the recorded reason.
        ASSERT_TRUE(conn->failure.empty()) << conn->failure;
    }

    // Sends an IRP command and returns the client's decoded answer.
    static json irp(json command) {
        // Completion ids count per connection: ask and match on the current one.
        command["session"] = conn->server_session;
        // The server replies at once with ok and a completion id; the drive's answer arrives later
        // as a separate log line.
        const std::string reply = conn->server->command(command.dump());
        const json r = json::parse(reply, nullptr, false);
        // A refused command yields status_code -1, which `status` reads as 0xFFFFFFFF, a value no
        // expectation here uses.
        if (!r.is_object() || !r.value("ok", false)) {
            ADD_FAILURE() << "command refused: " << command.dump() << " -> " << reply;
            return json{{"status_code", -1}};
        }
        const auto completion = r["completion_id"].get<std::uint64_t>();
        // Waits for the rdpdr_reply carrying both this completion id and this connection's number,
        // so answers from an earlier connection with the same id are ignored.
        const std::string line = conn->server->wait_line([&](const std::string& l) {
            if (l.find("rdpdr_reply") == std::string::npos) return false;
            const json j = json::parse(l, nullptr, false);
            return j.is_object() && j.value("completion_id", std::uint64_t{0}) == completion &&
                   j.value("session", 0) == conn->server_session;
        });
        if (line.empty()) {
            ADD_FAILURE() << "no answer to " << command.dump();
            return json{{"status_code", -1}};
        }
        return json::parse(line);
    }

    // A reply without status_code reads as 0xFFFFFFFF, so it never matches kSuccess.
    static std::uint32_t status(const json& reply) { return reply.value("status_code", 0xFFFFFFFFu); }

    static json create(int device, const std::string& path, int disposition = kOpen, int options = 0) {
        return irp({{"cmd", "rdpdr_create"},
                    {"device_id", device},
                    {"path", path},
                    {"disposition", disposition},
                    {"options", options}});
    }
    // Opens or creates; the file id, or 0 after a recorded failure.
    static std::uint32_t open_ok(int device, const std::string& path, int disposition = kOpen, int options = 0) {
        const json r = create(device, path, disposition, options);
        EXPECT_EQ(status(r), kSuccess) << path;
        // Returns 0 when the reply has no file_id; the failure is already recorded above.
        return r.value("file_id", 0u);
    }
    static json read(int device, std::uint32_t id, int length, int offset) {
        return irp(
            {{"cmd", "rdpdr_read"}, {"device_id", device}, {"file_id", id}, {"length", length}, {"offset", offset}});
    }
    static std::string read_text(int device, std::uint32_t id, int length, int offset) {
        const json r = read(device, id, length, offset);
        EXPECT_EQ(status(r), kSuccess);
        std::string out;
        const std::string hex = r.value("data_hex", "");
        // Decodes two hex digits per byte. An odd trailing digit is dropped. Example: "6f76"
        // becomes "ov".
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }
    static json write(int device, std::uint32_t id, int offset, const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        // High nibble first, in lowercase. Iterating over unsigned char keeps bytes of 0x80 and
        // above from indexing with a negative value. Example: 0xAB becomes "ab".
        for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
        return irp(
            {{"cmd", "rdpdr_write"}, {"device_id", device}, {"file_id", id}, {"offset", offset}, {"data_hex", hex}});
    }
    static json query(const char* cmd, int device, std::uint32_t id, int info_class) {
        return irp({{"cmd", cmd}, {"device_id", device}, {"file_id", id}, {"class", info_class}});
    }
    static json query_dir(int device, std::uint32_t id, bool initial, const std::string& path = {}) {
        json c = {{"cmd", "rdpdr_query_dir"}, {"device_id", device}, {"file_id", id}, {"initial", initial ? 1 : 0}};
        // Only the first query of a listing carries the search path; follow-ups continue the same
        // listing.
        if (initial) c["path"] = path;
        return irp(c);
    }
    // `fields` is taken by value, so adding the command and ids leaves the caller's object
    // unchanged.
    static json set_info(int device, std::uint32_t id, int info_class, json fields) {
        fields["cmd"] = "rdpdr_set_info";
        fields["device_id"] = device;
        fields["file_id"] = id;
        fields["class"] = info_class;
        return irp(fields);
    }
    static void close(int device, std::uint32_t id) {
        EXPECT_EQ(status(irp({{"cmd", "rdpdr_close"}, {"device_id", device}, {"file_id", id}})), kSuccess);
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline Connection* conn = nullptr;
};

TEST_F(DrivesThroughGlasshand, AnnouncesEachDriveInOrderAndListsThem) {
    std::vector<std::tuple<int, int, std::string, std::string>> announced;
    // Each announced device is reduced to its id, type, name and DOS name so the whole list
    // compares in one step.
    for (const json& d : conn->devices) announced.emplace_back(d["device_id"], d["type"], d["name"], d["dos_name"]);
    const std::vector<std::tuple<int, int, std::string, std::string>> want = {{kData, 8, "DATA", "DATA"},
                                                                              {kSecond, 8, "SECOND", "SECOND"}};
    EXPECT_EQ(announced, want);

    const auto text = conn->glasshand({"drive", "list"});
    EXPECT_EQ(text.code, 0) << text.err;
    // The text listing keeps --drive order and shows each drive's host path.
    EXPECT_EQ(text.out, "DATA: " + conn->root.string() + "\nSECOND: " + conn->other.string() + "\n");

    const auto as_json = conn->glasshand({"--json", "drive", "list"});
    EXPECT_EQ(as_json.code, 0) << as_json.err;
    const json j = json::parse(as_json.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << as_json.out;
    EXPECT_EQ(j.value("success", false), true) << as_json.out;
    const json want_drives = json::array(
        {{{"name", "DATA"}, {"path", conn->root.string()}}, {{"name", "SECOND"}, {"path", conn->other.string()}}});
    EXPECT_EQ(j["data"]["drives"], want_drives) << as_json.out;
}

TEST_F(DrivesThroughGlasshand, FilesAreCreatedWrittenReadAndClosedOnTheirOwnDrive) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    struct Case {
        int device;
        fs::path dir, other_dir;
    };
    // Each drive is tried in turn, and each file must appear only under its own drive's root.
    for (const Case& c : {Case{kData, conn->root, conn->other}, Case{kSecond, conn->other, conn->root}}) {
        SCOPED_TRACE("device " + std::to_string(c.device));
        const std::string name = "round" + std::to_string(c.device) + ".bin";
        const json created = create(c.device, "\\" + name, kCreate, kNonDirectoryFile);
        ASSERT_EQ(status(created), kSuccess);
        EXPECT_EQ(created["information"], 0);  // FILE_SUPERSEDED: every disposition but the two below
        const std::uint32_t id = created["file_id"];
        // Writes 15 bytes at 0, then "RDP" at 11 overwrites "rdp", then 256 bytes at 15 append,
        // giving "hello over RDP|" plus all byte values: 271 bytes.
        EXPECT_EQ(write(c.device, id, 0, "hello over rdp|")["length"], 15);
        EXPECT_EQ(write(c.device, id, 11, "RDP")["length"], 3);
        EXPECT_EQ(write(c.device, id, 15, binary)["length"], 256);
        // 8 bytes from offset 6 cover exactly "over RDP".
        EXPECT_EQ(read_text(c.device, id, 8, 6), "over RDP");
        close(c.device, id);
        EXPECT_EQ(read_file((c.dir / name).string()), "hello over RDP|" + binary);
        EXPECT_FALSE(fs::exists(c.other_dir / name));

        // Open again: the same bytes come back; a second exclusive create is refused.
        const json opened = create(c.device, "\\" + name, kOpen);
        ASSERT_EQ(status(opened), kSuccess);
        EXPECT_EQ(opened["information"], 0);
        // Asking for 1000 bytes returns only the 271 the file holds.
        EXPECT_EQ(read_text(c.device, opened["file_id"], 1000, 0), "hello over RDP|" + binary);
        close(c.device, opened["file_id"]);
        // The exclusive create fails without touching the existing content.
        EXPECT_NE(status(create(c.device, "\\" + name, kCreate)), kSuccess);
        EXPECT_EQ(read_file((c.dir / name).string()), "hello over RDP|" + binary);
    }
}

TEST_F(DrivesThroughGlasshand, ListingNEntriesTakesNPlusOneRequests) {
    for (int n : {0, 1, 5}) {
        SCOPED_TRACE(std::to_string(n) + " entries");
        const std::string dir = "list" + std::to_string(n);
        fs::create_directories(conn->root / dir);
        std::set<std::string> want;
        for (int i = 0; i < n; ++i) {
            const std::string name = i == 0 ? "folder" : "file" + std::to_string(i) + ".txt";
            if (i == 0)
                fs::create_directory(conn->root / dir / name);
            else
                write_file(conn->root / dir / name, name);
            want.insert(name);
        }
        // The folder is opened as a directory; the listing follows on that handle.
        const std::uint32_t id = open_ok(kData, "\\" + dir, kOpen, kDirectoryFile);
        std::set<std::string> seen;
        int requests = 1;
        json r = query_dir(kData, id, true, "\\" + dir + "\\*");
        // The request cap stops a listing that never ends. With n entries, n successes and then
        // one failing query make n + 1 requests.
        while (status(r) == kSuccess && requests <= n + 1) {
            seen.insert(r["info"]["file_name"].get<std::string>());
            r = query_dir(kData, id, false);
            ++requests;
        }
        // The expected set never holds "." or "..", so the listing must not return them.
        EXPECT_EQ(seen, want);
        EXPECT_EQ(requests, n + 1);
        // An empty folder fails the very first query with kNoSuchFile; a non-empty one ends with
        // kNoMoreFiles.
        EXPECT_EQ(status(r), n == 0 ? kNoSuchFile : kNoMoreFiles);
        EXPECT_EQ(status(query_dir(kData, id, false)), kNoMoreFiles);  // and it stays at the end
        close(kData, id);
    }
}

TEST_F(DrivesThroughGlasshand, AnswersEveryInformationAndVolumeClassItServes) {
    const fs::path file = conn->root / "info.txt";
    write_file(file, "12345");
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001-09-09 01:46:40 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat root_stat {};
    ASSERT_EQ(::stat(conn->root.c_str(), &root_stat), 0);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(conn->root.c_str(), &vfs), 0);
    // The checks below fix a unit at 8 sectors of 512 bytes, which is 4096 bytes. Example: 1000
    // blocks of 4096 bytes give 1000 units.
    const std::uint64_t total_units = static_cast<std::uint64_t>(vfs.f_frsize) * vfs.f_blocks / 4096;

    const std::uint32_t file_id = open_ok(kData, "\\info.txt");
    // An empty path opens the drive root itself.
    const std::uint32_t dir_id = open_ok(kData, "", kOpen, kDirectoryFile);
    using Check = std::function<void(const json&)>;
    struct Case {
        const char* name;
        const char* cmd;
        std::uint32_t id;
        int info_class;
        std::uint32_t want;
        Check check;
    };
    // Each row pairs a query command and information class with the expected status. A null check
    // tests only the status, as for the classes the drive does not serve.
    const std::vector<Case> cases = {
        {"basic, file", "rdpdr_query_info", file_id, 4, kSuccess,
         [](const json& i) {
             EXPECT_EQ(i["last_write_time"], filetime(1000000000));
             EXPECT_EQ(i["last_access_time"], filetime(1000000000));
             EXPECT_EQ(i["attributes"], 0x20);
         }},
        {"basic, directory", "rdpdr_query_info", dir_id, 4, kSuccess,
         [](const json& i) { EXPECT_EQ(i["attributes"], 0x10); }},
        {"standard, file", "rdpdr_query_info", file_id, 5, kSuccess,
         [](const json& i) {
             EXPECT_EQ(i["end_of_file"], 5);
             EXPECT_EQ(i["number_of_links"], 1);
             EXPECT_EQ(i["delete_pending"], 0);
             EXPECT_EQ(i["directory"], 0);
         }},
        {"standard, directory", "rdpdr_query_info", dir_id, 5, kSuccess,
         [](const json& i) { EXPECT_EQ(i["directory"], 1); }},
        {"attribute tag", "rdpdr_query_info", file_id, 35, kSuccess,
         [](const json& i) {
             EXPECT_EQ(i["attributes"], 0x20);
             EXPECT_EQ(i["reparse_tag"], 0);
         }},
        {"names (not served)", "rdpdr_query_info", file_id, 12, kUnsuccessful, nullptr},
        {"volume", "rdpdr_query_volume", dir_id, 1, kSuccess,
         [&](const json& i) {
             EXPECT_EQ(i["label"], "GLASSHAND");
             EXPECT_EQ(i["serial_number"], 0x12345678);
             EXPECT_EQ(i["supports_objects"], 0);
             // The volume creation time comes from the root folder's status-change time, in whole
             // seconds.
             EXPECT_EQ(i["creation_time"], filetime(root_stat.st_ctim.tv_sec));
         }},
        {"size", "rdpdr_query_volume", file_id, 3, kSuccess,
         [&](const json& i) {
             EXPECT_EQ(i["total_units"], total_units);
             EXPECT_LE(i["available_units"].get<std::uint64_t>(), total_units);
             EXPECT_EQ(i["sectors_per_unit"], 8);
             EXPECT_EQ(i["bytes_per_sector"], 512);
         }},
        {"attribute", "rdpdr_query_volume", dir_id, 5, kSuccess,
         [](const json& i) {
             EXPECT_EQ(i["attributes"], 7);
             EXPECT_EQ(i["max_component_length"], 260);
             EXPECT_EQ(i["file_system_name"], "NTFS");
         }},
        {"full size", "rdpdr_query_volume", dir_id, 7, kSuccess,
         [&](const json& i) {
             EXPECT_EQ(i["total_units"], total_units);
             // The drive reports the same count for what the caller may use and for what is
             // actually free.
             EXPECT_EQ(i["caller_available_units"], i["actual_available_units"]);
             EXPECT_EQ(i["sectors_per_unit"], 8);
             EXPECT_EQ(i["bytes_per_sector"], 512);
         }},
        {"device (not served)", "rdpdr_query_volume", dir_id, 4, kUnsuccessful, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json r = query(c.cmd, kData, c.id, c.info_class);
        // ASSERT ends the test at the first mismatch, so later rows are not reported.
        ASSERT_EQ(status(r), c.want) << r.dump();
        if (c.check) {
            ASSERT_TRUE(r.contains("info")) << r.dump();
            c.check(r["info"]);
        }
    }
    close(kData, file_id);
    close(kData, dir_id);
}

TEST_F(DrivesThroughGlasshand, RenamesReplaceATargetOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool target_exists;
        bool replace;
        std::uint32_t want;
    };
    const std::vector<Case> cases = {
        {"new name", false, false, kSuccess},
        {"new name, replace allowed", false, true, kSuccess},
        {"existing target kept", true, false, kNameCollision},
        {"existing target replaced", true, true, kSuccess},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = "ren" + std::to_string(n) + ".txt";
        const std::string to = "renamed" + std::to_string(n++) + ".txt";
        write_file(conn->root / from, "source");
        // The target sits in "sub", so each rename also moves the file into another folder.
        if (c.target_exists) write_file(conn->root / "sub" / to, "target");
        const std::uint32_t id = open_ok(kData, "\\" + from);
        // The target path is given from the drive root, with the replace flag taken from the row.
        const json r =
            set_info(kData, id, 10, {{"file_name", "\\sub\\" + to}, {"replace_if_exists", c.replace ? 1 : 0}});
        EXPECT_EQ(status(r), c.want);
        // The open handle keeps working either way.
        EXPECT_EQ(read_text(kData, id, 100, 0), "source");
        close(kData, id);
        // On success the source name is gone and the target holds the source bytes; on a collision
        // both files keep their content.
        if (c.want == kSuccess) {
            EXPECT_FALSE(fs::exists(conn->root / from));
            EXPECT_EQ(read_file((conn->root / "sub" / to).string()), "source");
        } else {
            EXPECT_EQ(read_file((conn->root / from).string()), "source");
            EXPECT_EQ(read_file((conn->root / "sub" / to).string()), "target");
        }
    }
}

TEST_F(DrivesThroughGlasshand, DeleteOnCloseRemovesOnlyWhatIsStillMarked) {
    struct Case {
        const char* name;
        bool directory;
        std::vector<int> marks;  // DeletePending values sent in turn
        bool gone;
    };
    const std::vector<Case> cases = {
        {"file", false, {1}, true},
        {"file, mark taken back", false, {1, 0}, false},
        {"empty directory", true, {1}, true},
        {"no mark", false, {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = conn->root / ("del" + std::to_string(n++));
        if (c.directory)
            fs::create_directory(path);
        else
            write_file(path, "x");
        const std::uint32_t id =
            open_ok(kData, "\\" + path.filename().string(), kOpen, c.directory ? kDirectoryFile : 0);
        // Marks are sent in order and the last one counts: {1, 0} leaves the file in place.
        for (int mark : c.marks) EXPECT_EQ(status(set_info(kData, id, 13, {{"delete_pending", mark}})), kSuccess);
        EXPECT_TRUE(fs::exists(path));  // nothing goes before the close
        close(kData, id);
        // Deletion happens at close, and only for a path whose last mark was set.
        EXPECT_EQ(fs::exists(path), !c.gone);
    }
}

// A later connect in the same daemon announces and serves its own drives, not the earlier ones.
TEST_F(DrivesThroughGlasshand, AReconnectServesTheNewDrives) {
    // The new connect maps only the second root, under a new name.
    auto c = conn->connect({conn->other.string() + ":SWAPPED"});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    // The second announce that names drives; its single device takes id 1 again.
    const json devices = conn->announced(2);
    ASSERT_EQ(devices.size(), 1u) << devices.dump();
    EXPECT_EQ(devices[0]["device_id"], kData);
    EXPECT_EQ(devices[0]["name"], "SWAPPED");
    // kData now names the second root, so the file must appear there and not under the first root.
    const std::uint32_t id = open_ok(kData, "\\swapped.txt", kCreate);
    EXPECT_EQ(write(kData, id, 0, "swapped")["length"], 7);
    close(kData, id);
    EXPECT_EQ(read_file((conn->other / "swapped.txt").string()), "swapped");
    EXPECT_FALSE(fs::exists(conn->root / "swapped.txt"));
    EXPECT_EQ(conn->glasshand({"drive", "list"}).out, "SWAPPED: " + conn->other.string() + "\n");

    // Back to the drives the other tests expect.
    c = conn->connect({conn->root.string() + ":DATA", conn->other.string() + ":SECOND"});
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_EQ(conn->announced(3).size(), 2u);
}

// Names, sizes, times and contents of everything in `base` outside the two drive roots.
std::string outside_snapshot(const fs::path& base, const std::set<fs::path>& roots) {
    // Each line records path, size, modification time to the nanosecond and, for regular files,
    // the content. Lines are sorted so the walk order never shows up as a change.
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        // The two roots are listed nowhere and not entered, since tests may change them freely.
        if (roots.count(it->path())) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string line = it->path().string() + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) line += " " + read_file(it->path().string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(DrivesThroughGlasshand, PathsThatLeaveTheDriveAreDeniedAndDecoysStayUntouched) {
    const fs::path base = conn->files.path;
    const std::set<fs::path> roots = {conn->root, conn->other};
    const std::string before = outside_snapshot(base, roots);
    // Makes sure the snapshot really covers the canary files; otherwise an unchanged snapshot
    // would prove nothing.
    ASSERT_NE(before.find("canary"), std::string::npos);

    // From the root up to / and down again to the decoy beside the root.
    std::string deep;
    // Forty ".." components climb past the top of any temporary path, after which the absolute
    // path of canary.txt follows. Read purely as text, the path lands on that decoy.
    for (int i = 0; i < 40; ++i) deep += "\\..";
    std::string absolute;
    // relative_path drops the leading "/", so each component is prefixed with a backslash, as a
    // server path is written.
    for (const auto& part : (base / "canary.txt").relative_path()) absolute += "\\" + part.string();
    deep += absolute;

    struct Case {
        const char* name;
        std::string path;
        std::uint32_t want;
    };
    const std::vector<Case> cases = {
        {"parent", "\\..\\canary.txt", kAccessDenied},
        {"down, then up twice", "\\sub\\..\\..\\canary.txt", kAccessDenied},
        {"deep chain of ..", deep, kAccessDenied},
        {"link to a sibling decoy folder", "\\link\\canary", kAccessDenied},
        {"new file behind that link", "\\link\\fresh", kAccessDenied},
        {"link with an absolute target", "\\abslink\\canary", kAccessDenied},
        {"parent, new file", "\\..\\decoy\\fresh", kAccessDenied},
        // A server path is always taken from the drive root: an absolute one names nothing there.
        {"absolute path", absolute, kUnsuccessful},
    };
    // Each path is tried as a plain open and as overwrite-if, which would create or truncate.
    // After every attempt the decoys must still be unchanged.
    for (int disposition : {kOpen, kOverwriteIf}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (disposition == kOpen ? ", open" : ", overwrite-if"));
            const json r = create(kData, c.path, disposition);
            EXPECT_EQ(status(r), c.want) << r.dump();
            ASSERT_EQ(outside_snapshot(base, roots), before);
        }
    }

    // The same escapes as a listing and as a rename target.
    const std::uint32_t dir = open_ok(kData, "", kOpen, kDirectoryFile);
    // Listings whose patterns climb out or pass through a link are denied when the listing starts.
    for (const char* path : {"\\..\\*", "\\link\\*", "\\abslink\\*"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(status(query_dir(kData, dir, true, path)), kAccessDenied);
    }
    close(kData, dir);
    write_file(conn->root / "victim.txt", "mine");
    const std::uint32_t file = open_ok(kData, "\\victim.txt");
    // Every escaping rename target is denied, whether or not replacing is allowed.
    for (const char* target : {"\\..\\canary.txt", "\\link\\canary", "\\abslink\\fresh"}) {
        for (int replace : {0, 1}) {
            SCOPED_TRACE(std::string(target) + (replace ? ", replace" : ""));
            EXPECT_EQ(status(set_info(kData, file, 10, {{"file_name", target}, {"replace_if_exists", replace}})),
                      kAccessDenied);
        }
    }
    close(kData, file);
    // The denied renames also leave the source file where it was, with its content.
    EXPECT_EQ(read_file((conn->root / "victim.txt").string()), "mine");
    EXPECT_EQ(outside_snapshot(base, roots), before);
}

}  // namespace
