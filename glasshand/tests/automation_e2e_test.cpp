// The real `glasshand` executable and its daemon against the remote automation agent that the
// project's test RDP server plays on the channel "Glasshand::Automation": the agent's start-up
// through the Run dialog, every automate operation with the request the agent receives and the
// answer the client prints, failed and missing answers, a reopened channel, and the clean-up when
// the session ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "own_daemon.hpp"
#include "peer_support.hpp"
#include "process_memory.hpp"
#include "run_exe.hpp"
#include "test_support.hpp"

namespace {

using namespace glasshand::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using peer_support::TestServer;
namespace fs = std::filesystem;

// The command the start-up types into the Run dialog, spelled out independently of the daemon.
const std::string kRunCommand =
    R"(powershell -ExecutionPolicy Bypass -WindowStyle Hidden -File "\\TSCLIENT\agent-automation\scripts\agent.ps1")"
    R"( -BasePath "\\TSCLIENT\agent-automation")";

const std::string kCapabilities =
    "snapshot, click, select, toggle, expand, collapse, context_menu, focus, get, fill, clear, scroll, window, run, "
    "wait_for, status";

const std::string kDeadChannel =
    "DVC channel appears to be dead (3 consecutive failures). Please reconnect with --enable-win-automation.";

// One of the agent's recorded messages (tests/peers/fixtures/agent), without a trailing line end.
std::string fixture(const std::string& name) {
    std::string text = read_file(std::string(AGENT_FIXTURES_DIR) + "/" + name);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A rule that answers `command` with a recorded message, sent as it is.
json recorded_answer(const std::string& command, const std::string& file) {
    return {{"command", command}, {"action", "raw"}, {"text", fixture(file)}};
}

json answer_with(const std::string& command, json data) { return {{"command", command}, {"data", std::move(data)}}; }

// The server's output lines from `from` on, as JSON.
std::vector<json> events(const TestServer& server, std::size_t from = 0) {
    std::vector<json> out;
    const auto lines = server.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        json j = json::parse(lines[i], nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

bool is_dvc(const json& e, const std::string& what) {
    return e.value("event", "") == "dvc" && e.value("what", "") == what;
}

// The requests the agent received since `from`.
std::vector<json> requests(const TestServer& server, std::size_t from) {
    std::vector<json> out;
    for (auto& e : events(server, from))
        if (is_dvc(e, "received") && e.contains("message") && e["message"].value("type", "") == "request")
            out.push_back(std::move(e));
    return out;
}

// The same once at least `expected` have been logged (or after 10 s): the server logs a request
// from its own thread, which may come after the client has its answer.
std::vector<json> requests(const TestServer& server, std::size_t from, std::size_t expected) {
    std::vector<json> got;
    wait_until([&] { return (got = requests(server, from)).size() >= expected; }, 10s);
    return got;
}

std::size_t count_handshakes(const TestServer& server) {
    std::size_t n = 0;
    for (const auto& e : events(server))
        if (is_dvc(e, "sent") && e.value("kind", "") == "handshake") ++n;
    return n;
}

json server_command(TestServer& server, const json& command) {
    const std::string reply = server.command(command.dump());
    json j = json::parse(reply, nullptr, false);
    return j.is_discarded() ? json{{"ok", false}, {"error", "no reply: " + reply}} : j;
}

void script_agent(TestServer& server, const json& rules) {
    const json reply = server_command(server, {{"cmd", "agent_script"}, {"rules", rules}});
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
}

// An input event as these tests name it ("key 5b ext down", "unicode 80 up", "mouse 0800 at 7,8");
// empty for every other event.
std::string input_name(const json& e) {
    if (e.value("event", "") != "input") return {};
    const std::string how = e.value("release", false) ? " up" : " down";
    char text[48];
    if (e.value("kind", "") == "key") {
        std::snprintf(text, sizeof text, "key %02x%s", e.value("scancode", 0),
                      e.value("extended", false) ? " ext" : "");
        return text + how;
    }
    if (e.value("kind", "") == "unicode") return "unicode " + std::to_string(e.value("unit", 0)) + how;
    if (e.value("kind", "") == "mouse") {
        std::snprintf(text, sizeof text, "mouse %04x at %d,%d", e.value("flags", 0), e.value("x", 0), e.value("y", 0));
        return text;
    }
    return {};
}

// What the agent's start-up types: Windows key + R, the Run command, Return.
std::vector<std::string> start_up_input() {
    std::vector<std::string> expected = {"key 5b ext down", "key 13 down", "key 13 up", "key 5b ext up"};
    for (unsigned char c : kRunCommand) {
        expected.push_back("unicode " + std::to_string(c) + " down");
        expected.push_back("unicode " + std::to_string(c) + " up");
    }
    expected.insert(expected.end(), {"key 1c down", "key 1c up"});
    return expected;
}

bool is_return_released(const json& e) {
    return e.value("event", "") == "input" && e.value("kind", "") == "key" && e.value("scancode", 0) == 0x1C &&
           e.value("release", false);
}

std::vector<std::string> connect_args(const TestServer& server, const std::string& session) {
    return {
        "--session", session,          "connect",         "--host", "127.0.0.1", "--port", std::to_string(server.port),
        "-u",        TestServer::user, "--password-stdin"};
}

RunOptions with_password() { return {{}, std::string(TestServer::password) + "\n"}; }

// Connects `session` with automation. Once the typed command has been confirmed with Return, the
// agent opens its channel, as the real one would after starting, and sends the recorded handshake.
RunResult connect_with_agent(TestServer& server, const std::string& session) {
    auto args = connect_args(server, session);
    args.push_back("--enable-win-automation");
    const std::size_t mark = server.lines().size();
    RunResult result;
    std::thread client([&] { result = run(args, with_password()); });
    const bool confirmed = wait_until(
        [&] {
            const auto seen = events(server, mark);
            return std::any_of(seen.begin(), seen.end(), is_return_released);
        },
        30s);
    if (confirmed)
        server_command(server, {{"cmd", "dvc_open"}, {"handshake_fields", json::parse(fixture("handshake.json"))}});
    client.join();
    return result;
}

// The automation directories inside a session directory.
std::vector<fs::path> automation_dirs(const std::string& session) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(session_dir(session), ec))
        if (e.path().filename().string().rfind("automation-", 0) == 0) found.push_back(e.path());
    return found;
}

// One request line straight to the daemon's socket; returns the answer line.
std::string raw_request(const std::string& session, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = session_dir(session) + "/socket";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1)) {
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    }
    ::close(fd);
    return answer;
}

// The test RDP server, or empty when the build has no test peers.
std::string server_path() {
#ifdef GLASSHAND_TEST_RDP_SERVER_PATH
    return GLASSHAND_TEST_RDP_SERVER_PATH;
#else
    return {};
#endif
}

std::string missing_tools() {
    std::string missing;
    if (!peer_support::have_programs({"openssl", "winpr-hash"}, missing)) return missing;
    return {};
}

// ---------------------------------------------------------------------------------------------
// One test RDP server and one daemon connected with automation, shared by the tests of the suite
// (the agent's start-up alone takes several seconds).

class AgentOverRdp : public ::testing::Test {
protected:
    struct Shared {
        peer_support::TempDir work;
        peer_support::TempDir config;
        std::unique_ptr<TestServer> server;
        std::string session = unique_session("agent");
        std::unique_ptr<OwnDaemon> daemon;
        RunResult connected;
        std::string skip_reason;
        bool daemon_started = false;
    };
    static inline Shared* shared = nullptr;

    static void SetUpTestSuite() {
        shared = new Shared;
        if (server_path().empty()) {
            shared->skip_reason = "the test peers are not configured";
            return;
        }
        if (auto missing = missing_tools(); !missing.empty()) {
            shared->skip_reason = "tool not installed: " + missing;
            return;
        }
        // Pinned certificates go to a private folder (the daemon inherits it).
        ::setenv("XDG_CONFIG_HOME", shared->config.path.c_str(), 1);
        shared->server = std::make_unique<TestServer>(server_path(), shared->work.path, std::vector<std::string>{});
        shared->daemon = std::make_unique<OwnDaemon>(shared->session, shared->work.path / "daemon.log");
        shared->daemon_started = shared->daemon->ready();
        if (shared->daemon_started) shared->connected = connect_with_agent(*shared->server, shared->session);
    }

    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        if (!shared->skip_reason.empty()) GTEST_SKIP() << shared->skip_reason;
        ASSERT_TRUE(shared->daemon_started) << daemon_log();
        ASSERT_EQ(shared->connected.code, 0) << shared->connected.out << shared->connected.err << daemon_log();
    }

    static TestServer& server() { return *shared->server; }

    static std::string daemon_log() { return read_file((shared->work.path / "daemon.log").string()); }

    static RunResult automate(const std::vector<std::string>& args, bool as_json = false) {
        std::vector<std::string> full = {"--session", shared->session};
        if (as_json) full.push_back("--json");
        full.push_back("automate");
        full.insert(full.end(), args.begin(), args.end());
        return run(full);
    }
};

TEST_F(AgentOverRdp, StartUpOpensTheRunDialogTypesTheCommandAndMapsTheAgentDrive) {
    EXPECT_EQ(kRunCommand.size(), 148u);
    // Everything typed during the start-up, in order.
    std::vector<std::string> typed;
    for (const auto& e : events(server())) {
        if (e.value("event", "") != "input") continue;
        if (e.value("kind", "") == "key") {
            // The extended flag travels in the flags (slow-path value 0x0100).
            EXPECT_EQ((e.value("flags", 0) & 0x0100) != 0, e.value("extended", false)) << e.dump();
        }
        if (e.value("kind", "") == "key" || e.value("kind", "") == "unicode") typed.push_back(input_name(e));
    }
    EXPECT_EQ(typed, start_up_input());

    // The agent's scripts are served as the drive "agent-automation".
    const json devices = server_command(server(), {{"cmd", "rdpdr_devices"}});
    ASSERT_TRUE(devices.value("ok", false)) << devices.dump();
    bool announced = false;
    for (const auto& d : devices.value("devices", json::array()))
        if (d.value("type", 0) == 8 && d.value("name", "") == "agent-automation") announced = true;
    EXPECT_TRUE(announced) << devices.dump();
    const auto dirs = automation_dirs(shared->session);
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path scripts = dirs[0] / "scripts";
    for (const char* file :
         {"agent.ps1", "lib/types.ps1", "lib/snapshot.ps1", "lib/selectors.ps1", "lib/actions.ps1", "lib/dvc.ps1"})
        EXPECT_GT(fs::file_size(scripts / file), 0u) << file;

    // The connect waited for the agent's handshake.
    EXPECT_NE(daemon_log().find("Automation agent ready via DVC: PID=4242, version=1.1.0"), std::string::npos)
        << daemon_log();

    // The agent's status in both forms; the request carries no parameters.
    script_agent(server(), json::array({recorded_answer("status", "status.json")}));
    const std::size_t mark = server().lines().size();
    const RunResult text = automate({"status"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, "Agent running: true\nAgent PID: 4242\nVersion: 1.1.0\nCapabilities: " + kCapabilities + "\n");
    const RunResult as_json = automate({"status"}, true);
    EXPECT_EQ(as_json.code, 0) << as_json.err;
    json caps = json::parse(fixture("handshake.json"))["capabilities"];
    EXPECT_EQ(as_json.out,
              R"({"success":true,"data":{"type":"automation_status","agent_running":true,"agent_pid":4242,)"
              R"("capabilities":)" +
                  caps.dump() +
                  R"(,"version":"1.1.0"}})"
                  "\n");
    const auto got = requests(server(), mark, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["message"]["command"], "status");
    EXPECT_EQ(got[0]["message"]["params"], json::object());
}

// Once connected, the password is left only where the RDP library keeps it: one copy in its
// settings, and in the UTF-16 form the logon and the drive and automation code work with, none but
// the library's own. (FreeRDP's NTLM copies the credentials it encrypts for the server, DER-encoded,
// into a block it frees without wiping; nothing outside the library can reach that block, and the
// encoding's header tells it apart: an OCTET STRING of the password's UTF-16 length.)
TEST_F(AgentOverRdp, OnceConnectedOnlyTheRdpLibraryKeepsThePassword) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the daemon's memory";
    // All but its first byte, which a moved-from short string loses.
    const std::string password = TestServer::password;
    const std::string tail = password.substr(1);
    const pid_t pid = shared->daemon->pid();
    EXPECT_EQ(process_memory::occurrences(pid, tail), 1);
    const std::string encoded =
        std::string{'\x04', static_cast<char>(2 * password.size())} + process_memory::utf16le(password);
    // Two scans: the library may reuse its block between them, so they are repeated until they agree
    // (a copy of the daemon's own would never let them).
    int in_utf16 = 0, in_encoding = 0;
    wait_until(
        [&] {
            in_utf16 = process_memory::occurrences(pid, process_memory::utf16le(tail));
            in_encoding = process_memory::occurrences(pid, encoded);
            return in_utf16 == in_encoding;
        },
        5s);
    EXPECT_EQ(in_utf16, in_encoding);
}

// The server may read the agent's drive but change nothing on it.
TEST_F(AgentOverRdp, TheAgentDriveIsReadOnlyForTheServer) {
    const json devices = server_command(server(), {{"cmd", "rdpdr_devices"}});
    std::uint32_t device_id = 0;
    for (const auto& d : devices.value("devices", json::array()))
        if (d.value("name", "") == "agent-automation") device_id = d.value("device_id", 0u);
    ASSERT_NE(device_id, 0u) << devices.dump();
    // One request to the drive and its reply.
    auto irp = [&](json command) {
        command["device_id"] = device_id;
        const json sent = server_command(server(), command);
        const std::uint32_t completion = sent.value("completion_id", 0u);
        json reply;
        wait_until(
            [&] {
                for (auto& e : events(server()))
                    if (e.value("event", "") == "rdpdr_reply" && e.value("completion_id", 0u) == completion) {
                        reply = std::move(e);
                        return true;
                    }
                return false;
            },
            20s);
        return reply;
    };
    constexpr std::uint32_t kAccessDenied = 0xC0000022, kReadAccess = 0x00120089;
    const fs::path script = automation_dirs(shared->session).at(0) / "scripts" / "agent.ps1";
    const std::string before = read_file(script.string());
    const json opened = irp({{"cmd", "rdpdr_create"},
                             {"path", "\\scripts\\agent.ps1"},
                             {"disposition", 1},
                             {"desired_access", kReadAccess}});
    ASSERT_EQ(opened.value("status_code", 1u), 0u) << opened.dump();
    const std::uint32_t file_id = opened.value("file_id", 0u);
    const json read = irp({{"cmd", "rdpdr_read"}, {"file_id", file_id}, {"length", 16}, {"offset", 0}});
    EXPECT_EQ(read.value("status_code", 1u), 0u) << read.dump();
    const json write = irp({{"cmd", "rdpdr_write"}, {"file_id", file_id}, {"offset", 0}, {"text", "replaced"}});
    EXPECT_EQ(write.value("status_code", 0u), kAccessDenied) << write.dump();
    EXPECT_EQ(irp({{"cmd", "rdpdr_close"}, {"file_id", file_id}}).value("status_code", 1u), 0u);
    for (int disposition : {0, 2, 5}) {  // supersede, create, overwrite_if
        const json created =
            irp({{"cmd", "rdpdr_create"}, {"path", "\\scripts\\agent.ps1"}, {"disposition", disposition}});
        EXPECT_EQ(created.value("status_code", 0u), kAccessDenied) << created.dump();
    }
    EXPECT_EQ(read_file(script.string()), before);
}

struct OperationCase {
    std::vector<std::string> args;
    json rule;
    std::string command;
    std::string params;     // exactly as the agent receives them
    std::string text;       // the client's text output
    std::string json_data;  // the "data" of its JSON output
};

TEST_F(AgentOverRdp, EveryOperationReachesTheAgentAndItsAnswerIsPrinted) {
    const std::string ok = R"({"type":"ok"})";
    const std::vector<OperationCase> cases = {
        {{"snapshot", "-i", "-c", "-d", "3", "-s", "name:Untitled - Notepad", "-f"},
         recorded_answer("snapshot", "snapshot.json"),
         "snapshot",
         R"({"compact":true,"focused":true,"interactive_only":true,"max_depth":3,)"
         R"("selector":"name:Untitled - Notepad"})",
         "Snapshot ID: 5f2c9a1e\nElements: 3\n\n"
         "- Window \"Untitled - Notepad\" [ref=e1, class=Notepad]\n"
         "  - Edit \"Text Editor\" [ref=e2, id=15, class=Edit, value=\"hello\"]\n"
         "  - Button \"OK\" [ref=e3, id=okButton, class=Button]\n",
         R"({"type":"snapshot","snapshot_id":"5f2c9a1e","ref_count":3,"truncated":false,"max_depth":10,"root":)"
         R"({"ref":1,"role":"Window","name":"Untitled - Notepad","class_name":"Notepad",)"
         R"("bounds":{"x":100,"y":80,"width":800,"height":610},"states":["enabled","focusable"],)"
         R"("patterns":["transform","window"],"children":[)"
         R"({"ref":2,"role":"Edit","name":"Text Editor","automation_id":"15","class_name":"Edit",)"
         R"("bounds":{"x":108,"y":130,"width":784,"height":520},)"
         R"("states":["enabled","focusable","focused","editable","multiline"],"value":"hello",)"
         R"("patterns":["value","scroll","text"]},)"
         R"({"ref":3,"role":"Button","name":"OK","automation_id":"okButton","class_name":"Button",)"
         R"("bounds":{"x":780,"y":652,"width":96,"height":24},"states":["enabled","focusable"],)"
         R"("patterns":["invoke"]}]}})"},
        {{"get", "name:Text Editor", "--property", "all"},
         recorded_answer("get", "element.json"),
         "get",
         R"({"property":"all","selector":"name:Text Editor"})",
         "Name: Text Editor\nValue: hello\nStates: enabled, focusable, focused, editable, multiline\n"
         "Bounds: 784x520 at (108, 130)\n",
         R"({"type":"element","name":"Text Editor","value":"hello",)"
         R"("states":["enabled","focusable","focused","editable","multiline"],)"
         R"("bounds":{"x":108,"y":130,"width":784,"height":520}})"},
        {{"focus", "id:15"}, answer_with("focus", {{"focused", true}}), "focus", R"({"selector":"id:15"})", "OK\n", ok},
        {{"click", "name:OK", "-d"},
         recorded_answer("click", "click.json"),
         "click",
         R"({"double_click":true,"selector":"name:OK"})",
         "Clicked at (828, 664)\n",
         R"({"type":"click_result","clicked":true,"method":"click","x":828,"y":664})"},
        {{"select", "list:Files", "--item", "report.txt"},
         answer_with("select", {{"selected", true}, {"method", "SelectionItemPattern"}}),
         "select",
         R"({"item":"report.txt","selector":"list:Files"})",
         "OK\n",
         ok},
        {{"toggle", "name:Bold", "--state", "off"},
         answer_with("toggle", {{"toggled", true}}),
         "toggle",
         R"({"selector":"name:Bold","state":false})",
         "OK\n",
         ok},
        {{"expand", "name:File"},
         answer_with("expand", {{"expanded", true}}),
         "expand",
         R"({"selector":"name:File"})",
         "OK\n",
         ok},
        {{"collapse", "name:File"},
         answer_with("collapse", {{"collapsed", true}}),
         "collapse",
         R"({"selector":"name:File"})",
         "OK\n",
         ok},
        {{"context-menu", "ref:e2"},
         answer_with("context_menu", {{"opened", true}}),
         "context_menu",
         R"({"selector":"ref:e2"})",
         "OK\n",
         ok},
        {{"fill", "id:15", "Grüße, 世界 \"quoted\""},
         answer_with("fill", {{"filled", true}}),
         "fill",
         R"({"selector":"id:15","text":"Grüße, 世界 \"quoted\""})",
         "OK\n",
         ok},
        {{"clear", "id:15"}, answer_with("clear", {{"cleared", true}}), "clear", R"({"selector":"id:15"})", "OK\n", ok},
        {{"scroll", "id:15", "--direction", "up", "--amount=-3", "--to-child", "name:Row 40"},
         answer_with("scroll", {{"scrolled", true}}),
         "scroll",
         R"({"amount":-3,"direction":"up","selector":"id:15","to_child":"name:Row 40"})",
         "OK\n",
         ok},
        {{"window", "list"},
         recorded_answer("window", "window_list.json"),
         "window",
         R"({"action":"list"})",
         "Untitled - Notepad: - (normal)\nCalculator: - (minimized)\nTask Switching: - (normal)\n",
         R"({"type":"window_list","windows":[)"
         R"({"title":"Untitled - Notepad","process_id":5120,"bounds":{"x":100,"y":80,"width":800,"height":610},)"
         R"("minimized":false,"maximized":false},)"
         R"({"title":"Calculator","process_id":6016,"bounds":{"x":-32000,"y":-32000,"width":160,"height":28},)"
         R"("minimized":true,"maximized":false},)"
         R"({"title":"Task Switching","process_id":3312,"minimized":false,"maximized":false}]})"},
        {{"window", "close", "title:Calculator"},
         answer_with("window", {{"closed", true}}),
         "window",
         R"({"action":"close","selector":"title:Calculator"})",
         "OK\n",
         ok},
        {{"run", "--wait", "--hidden", "hostname", "/all"},
         recorded_answer("run", "run.json"),
         "run",
         R"({"args":["/all"],"command":"hostname","hidden":true,"timeout_ms":10000,"wait":true})",
         "Exit code: 0\nWIN-TEST\r\n\n",
         R"({"type":"run_result","exit_code":0,"stdout":"WIN-TEST\r\n","stderr":""})"},
        {{"wait-for", "name:Saved", "--state", "gone", "--timeout", "5000"},
         answer_with("wait_for", {{"found", true}}),
         "wait_for",
         R"({"selector":"name:Saved","state":"gone","timeout_ms":5000})",
         "OK\n",
         ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        script_agent(server(), json::array({c.rule}));
        for (bool as_json : {false, true}) {
            const std::size_t mark = server().lines().size();
            const RunResult r = automate(c.args, as_json);
            EXPECT_EQ(r.code, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, as_json ? R"({"success":true,"data":)" + c.json_data + "}\n" : c.text);
            // Exactly one request, in the daemon's own form.
            const auto got = requests(server(), mark, 1);
            ASSERT_EQ(got.size(), 1u);
            const std::string id = got[0]["message"].value("id", "");
            EXPECT_EQ(id.size(), 8u);
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
            EXPECT_EQ(got[0]["text"], R"({"type":"request","id":")" + id + R"(","command":")" + c.command +
                                          R"(","params":)" + c.params + "}");
        }
    }
}

// Messages far above the channel's 1600-byte chunks arrive whole in both directions.
TEST_F(AgentOverRdp, LargeMessagesTravelWholeBothWays) {
    std::string text;
    for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i) + " äö€\n";
    script_agent(server(), json::array({answer_with("fill", {{"filled", true}}),
                                        answer_with("run", {{"exit_code", 0}, {"stdout", text}})}));
    const std::size_t mark = server().lines().size();
    const RunResult fill = automate({"fill", "id:15", text});
    EXPECT_EQ(fill.code, 0) << fill.err;
    const auto got = requests(server(), mark, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["message"]["params"]["text"], text);

    const RunResult ran = automate({"run", "--wait", "type", "big.txt"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "Exit code: 0\n" + text + "\n");
}

TEST_F(AgentOverRdp, AFailedAnswerExitsOneWithItsMessage) {
    const struct {
        std::vector<std::string> args;
        json rules;
        std::string message;
    } cases[] = {
        {{"click", "name:OK"},
         json::array({recorded_answer("click", "error.json")}),
         "command_failed: Element not found: OK"},
        // A failure without an error object.
        {{"focus", "name:OK"},
         json::array({{{"command", "focus"},
                       {"action", "raw"},
                       {"text", R"({"type":"response","id":"{id}","success":false})"}}}),
         "unknown: Unknown error"},
        // What the agent says to a command it has nothing for.
        {{"expand", "name:File"}, json::array(), "command_failed: No fixture answer for command: expand"},
        // A window list that is not a list.
        {{"window", "list"},
         json::array({answer_with("window", {{"windows", json::object()}})}),
         "Missing windows array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        script_agent(server(), c.rules);
        const RunResult text = automate(c.args);
        EXPECT_EQ(text.code, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "Error [automation error]: " + c.message + "\n");
        const RunResult as_json = automate(c.args, true);
        EXPECT_EQ(as_json.code, 1);
        EXPECT_EQ(as_json.out,
                  R"({"success":false,"error":{"code":"automation_error","message":")" + c.message + "\"}}\n");
    }
}

// A silent agent: every request waits for its full 10 s, so three of them run side by side.
TEST_F(AgentOverRdp, SilentRequestsTimeOutAndFromTheThirdOnTheChannelIsReportedDead) {
    script_agent(server(), json::array({{{"command", "focus"}, {"action", "ignore"}, {"times", 3}},
                                        recorded_answer("status", "status.json")}));
    // Start from a count of 0: any answer resets it.
    ASSERT_EQ(automate({"status"}).code, 0);

    const std::size_t mark = server().lines().size();
    std::vector<RunResult> silent(3);
    std::vector<std::thread> clients;
    for (auto& r : silent) clients.emplace_back([&r] { r = automate({"focus", "name:Nothing"}); });
    for (auto& t : clients) t.join();
    std::vector<std::string> errors;
    for (const auto& r : silent) {
        EXPECT_EQ(r.code, 1);
        errors.push_back(r.err);
    }
    std::sort(errors.begin(), errors.end());
    const std::string timeout = "Error [automation error]: Timeout waiting for DVC response\n";
    EXPECT_EQ(errors, (std::vector<std::string>{"Error [automation error]: " + kDeadChannel + "\n", timeout, timeout}));
    const auto got = requests(server(), mark, 3);
    EXPECT_EQ(got.size(), 3u);

    // A channel reported dead still carries requests, and an answer resets the count ...
    const RunResult answered = automate({"status"});
    EXPECT_EQ(answered.code, 0) << answered.err;
    EXPECT_NE(answered.out.find("Agent running: true"), std::string::npos);
    // ... so the next silent request is an ordinary time-out again.
    script_agent(server(), json::array({{{"command", "focus"}, {"action", "ignore"}}}));
    const RunResult again = automate({"focus", "name:Nothing"}, true);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out,
              R"({"success":false,"error":{"code":"automation_error","message":"Timeout waiting for DVC response"}})"
              "\n");
}

TEST_F(AgentOverRdp, AReopenedChannelIsUsableAsSoonAsItsHandshakeArrives) {
    script_agent(server(), json::array({{{"command", "focus"}, {"action", "reopen"}, {"reopen_delay_ms", 1500}},
                                        recorded_answer("status", "status.json")}));
    const std::size_t handshakes = count_handshakes(server());
    // The request waiting when the channel closes fails at once.
    const RunResult closed = automate({"focus", "name:OK"});
    EXPECT_EQ(closed.code, 1);
    EXPECT_EQ(closed.err, "Error [automation error]: channel_closed: DVC channel was closed\n");
    // Until the agent is back, requests are refused without waiting.
    const RunResult between = automate({"status"});
    EXPECT_EQ(between.code, 1);
    EXPECT_EQ(between.err,
              "Error [automation error]: Automation agent not ready. Agent may still be starting or failed to launch "
              "via DVC\n");
    // The new agent's handshake makes the channel usable again.
    ASSERT_TRUE(wait_until([&] { return count_handshakes(server()) > handshakes; }, 20s));
    const RunResult back = automate({"status"});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_NE(back.out.find("Version: 1.1.0"), std::string::npos) << back.out;
}

// ---------------------------------------------------------------------------------------------
// Sessions of their own.

class AutomationSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (server_path().empty()) GTEST_SKIP() << "the test peers are not configured";
        if (auto missing = missing_tools(); !missing.empty()) GTEST_SKIP() << "tool not installed: " << missing;
        ::setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);
        server = std::make_unique<TestServer>(server_path(), work.path, server_options);
        daemon = std::make_unique<OwnDaemon>(session, work.path / "daemon.log");
        ASSERT_TRUE(daemon->ready());
    }

    std::string daemon_log() const { return read_file((work.path / "daemon.log").string()); }

    // The server has seen `n` sessions end.
    bool server_saw_disconnects(std::size_t n) const {
        return wait_until(
            [&] {
                const auto seen = events(*server);
                return std::count_if(seen.begin(), seen.end(), [](const json& e) {
                           return e.value("event", "") == "disconnected";
                       }) >= static_cast<std::ptrdiff_t>(n);
            },
            10s);
    }

    std::vector<std::string> server_options;  // of the test server
    peer_support::TempDir work;
    peer_support::TempDir config;
    std::string session = unique_session("agent-own");
    std::unique_ptr<TestServer> server;
    std::unique_ptr<OwnDaemon> daemon;
};

TEST_F(AutomationSession, WithoutAutomationStatusIsRefused) {
    const RunResult c = run(connect_args(*server, session), with_password());
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const RunResult text = run({"--session", session, "automate", "status"});
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.err,
              "Error [automation not enabled]: Automation not enabled. Use --enable-win-automation when connecting\n");
    const RunResult as_json = run({"--session", session, "--json", "automate", "status"});
    EXPECT_EQ(as_json.code, 1);
    EXPECT_EQ(as_json.out,
              R"({"success":false,"error":{"code":"automation_not_enabled","message":"Automation not enabled. )"
              R"(Use --enable-win-automation when connecting"}})"
              "\n");
    // No scripts, no drive, no dynamic channels, nothing typed.
    EXPECT_TRUE(automation_dirs(session).empty());
    for (const auto& e : events(*server)) {
        if (e.value("event", "") == "channels") {
            const auto joined = e.value("joined", json::array());
            EXPECT_EQ(std::count(joined.begin(), joined.end(), "drdynvc"), 0) << e.dump();
            EXPECT_EQ(std::count(joined.begin(), joined.end(), "rdpdr"), 0) << e.dump();
        }
        EXPECT_NE(e.value("event", ""), "input") << e.dump();
    }
}

TEST_F(AutomationSession, ClientDisconnectEndsTheDaemonWithItsAutomation) {
    const RunResult c = connect_with_agent(*server, session);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const auto dirs = automation_dirs(session);
    ASSERT_EQ(dirs.size(), 1u);
    const RunResult bye = run({"--session", session, "disconnect"});
    EXPECT_EQ(bye.code, 0) << bye.err;
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon_log();
    EXPECT_FALSE(fs::exists(dirs[0])) << dirs[0];
    EXPECT_TRUE(server_saw_disconnects(1));
}

// The server drops the connection while a request waits for the agent: the request ends at once
// and the daemon, whose connection is gone, ends with its automation.
TEST_F(AutomationSession, ADroppedConnectionEndsAWaitingRequest) {
    const RunResult c = connect_with_agent(*server, session);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const auto dirs = automation_dirs(session);
    ASSERT_EQ(dirs.size(), 1u);
    script_agent(*server, json::array({{{"command", "focus"}, {"action", "ignore"}}}));
    const std::size_t mark = server->lines().size();
    RunResult waiting;
    std::thread client([&] { waiting = run({"--session", session, "automate", "focus", "name:OK"}); });
    EXPECT_TRUE(wait_until([&] { return !requests(*server, mark).empty(); }, 10s));
    server_command(*server, {{"cmd", "disconnect"}});
    client.join();
    // The closed channel answers the request at once; the daemon, which ends with the connection
    // and does not wait for its client tasks, may also end before that answer is written. Either
    // way the request does not wait for its time-out.
    EXPECT_EQ(waiting.code, 1);
    if (waiting.err.rfind("Error [", 0) == 0) {
        EXPECT_EQ(waiting.err, "Error [automation error]: channel_closed: DVC channel was closed\n");
    }
    EXPECT_EQ(waiting.err.find("Timeout"), std::string::npos) << waiting.err;
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon_log();
    EXPECT_FALSE(fs::exists(dirs[0])) << dirs[0];
}

// While the agent is being started, a request that only reads (`session info`) answers at once at
// every moment, and input sent meanwhile waits until the typed Run command has been confirmed.
TEST_F(AutomationSession, WhileTheAgentStartsReadersAnswerAndInputWaits) {
    using Clock = std::chrono::steady_clock;
    // Between the Windows key of the Run dialog and the Return that confirms the typed command.
    auto typing = [&] {
        bool opened = false;
        for (const auto& e : events(*server)) {
            const std::string name = input_name(e);
            if (name == "key 5b ext down") opened = true;
            if (name == "key 1c up") return false;
        }
        return opened;
    };
    struct Poll {
        Clock::duration took;
        std::string answer;
        bool while_typing;  // answered before the typing ended
    };
    std::vector<Poll> polls;
    std::atomic<bool> connecting{true};
    std::thread prober([&] {
        while (connecting) {
            const auto begin = Clock::now();
            std::string answer = raw_request(session, R"({"type":"session_info"})");
            polls.push_back({Clock::now() - begin, std::move(answer), typing()});
            std::this_thread::sleep_for(20ms);
        }
    });
    std::string typed, moved;
    std::thread sender([&] {
        if (!wait_until(typing, 30s)) return;
        typed = raw_request(session, R"({"type":"keyboard","action":"type","text":"Z"})");
        moved = raw_request(session, R"({"type":"mouse","action":"move","x":7,"y":8})");
    });
    const RunResult c = connect_with_agent(*server, session);
    sender.join();
    connecting = false;
    prober.join();
    ASSERT_EQ(c.code, 0) << c.out << c.err;

    std::size_t while_typing = 0;
    for (const auto& poll : polls) {
        EXPECT_EQ(poll.answer.rfind(R"({"success":true,"data":{"type":"session_info")", 0), 0u) << poll.answer;
        EXPECT_LT(poll.took, 1s);
        if (poll.while_typing) ++while_typing;
    }
    EXPECT_GT(while_typing, 0u);

    // The input came after the Return, not inside the command.
    EXPECT_EQ(typed, R"({"success":true,"data":{"type":"ok"}})");
    EXPECT_EQ(moved, R"({"success":true,"data":{"type":"ok"}})");
    std::vector<std::string> expected = start_up_input();
    expected.insert(expected.end(), {"unicode 90 down", "unicode 90 up", "mouse 0800 at 7,8"});
    std::vector<std::string> received;
    ASSERT_TRUE(wait_until(
        [&] {
            received.clear();
            for (const auto& e : events(*server))
                if (auto name = input_name(e); !name.empty()) received.push_back(std::move(name));
            return received.size() >= expected.size();
        },
        10s));
    EXPECT_EQ(received, expected);
}

// One daemon: a disconnect request cleans automation up and keeps the daemon; a second connect
// with automation sets it up again in the same directory; SIGTERM then ends it all.
TEST_F(AutomationSession, DisconnectRequestCleansUpAndAReconnectSetsUpAgain) {
    const RunResult c = connect_with_agent(*server, session);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const auto dirs = automation_dirs(session);
    ASSERT_EQ(dirs.size(), 1u);

    EXPECT_EQ(raw_request(session, R"({"type":"disconnect"})"), R"({"success":true,"data":{"type":"ok"}})");
    EXPECT_FALSE(fs::exists(dirs[0])) << dirs[0];
    EXPECT_TRUE(server_saw_disconnects(1));
    EXPECT_TRUE(fs::exists(session_dir(session) + "/socket"));
    const RunResult gone = run({"--session", session, "automate", "status"});
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.err, "Error [not connected]: Not connected to RDP server\n");

    const RunResult again = connect_with_agent(*server, session);
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(automation_dirs(session), dirs);
    EXPECT_TRUE(fs::exists(dirs[0] / "scripts" / "agent.ps1"));
    script_agent(*server, json::array({recorded_answer("status", "status.json")}));
    const RunResult status = run({"--session", session, "automate", "status"});
    EXPECT_EQ(status.code, 0) << status.err << daemon_log();
    EXPECT_NE(status.out.find("Agent running: true"), std::string::npos) << status.out;

    ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon_log();
    EXPECT_NE(daemon_log().find("Daemon shutdown complete"), std::string::npos) << daemon_log();
    EXPECT_FALSE(fs::exists(dirs[0])) << dirs[0];
    EXPECT_FALSE(fs::exists(session_dir(session)));
    EXPECT_TRUE(server_saw_disconnects(2));
}

// A server that drops Unicode key events (as FreeRDP's shadow server does) would get the Run
// dialog opened and confirmed empty: the start-up presses and types nothing and logs why as its
// launch failure. An agent started some other way is still taken.
class AutomationWithoutUnicodeInput : public AutomationSession {
protected:
    AutomationWithoutUnicodeInput() { server_options = {"--unicode-input", "off"}; }
};

TEST_F(AutomationWithoutUnicodeInput, NothingIsTypedAndTheLaunchFailureSaysWhy) {
    auto args = connect_args(*server, session);
    args.push_back("--enable-win-automation");
    RunResult result;
    std::thread client([&] { result = run(args, with_password()); });
    const std::string failure =
        "[warning] Failed to launch automation agent: Invalid input: The server does not accept Unicode keyboard "
        "input; press keys by name with `keyboard press`";
    const bool logged = wait_until([&] { return daemon_log().find(failure) != std::string::npos; }, 30s);
    if (logged)
        server_command(*server, {{"cmd", "dvc_open"}, {"handshake_fields", json::parse(fixture("handshake.json"))}});
    client.join();
    ASSERT_TRUE(logged) << daemon_log();
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    for (const auto& e : events(*server)) EXPECT_EQ(input_name(e), "") << e.dump();
    EXPECT_EQ(daemon_log().find("Automation agent launch command sent"), std::string::npos) << daemon_log();

    EXPECT_NE(daemon_log().find("Automation agent ready via DVC: PID=4242"), std::string::npos) << daemon_log();
    script_agent(*server, json::array({recorded_answer("status", "status.json")}));
    const RunResult status = run({"--session", session, "automate", "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("Agent running: true"), std::string::npos) << status.out;
}

}  // namespace
