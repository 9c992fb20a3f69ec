// A daemon whose models directory is missing: the first locate logs why and answers that OCR is
// unavailable; models installed afterwards change nothing until the daemon restarts.
#include "locate_support.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
namespace gp = glasshand_protocol;

TEST(LocateWithoutModels, StaysUnavailableUntilRestart) {
    // /proc/self/exe names the running test binary, so a binary at /x/bin/t gives /x/models, the
    // same place find_models_dir_for is expected to map tmp/bin/glasshand to.
    const fs::path models = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "models";
    // remove_all on an absent path removes nothing, so the test starts without models whether or
    // not an earlier run left some.
    fs::remove_all(models);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
    spdlog::set_level(spdlog::level::debug);

    glasshand_daemon::testing::Desktop desktop(64, 48);
    desktop.bars(5, 5, 2);
    gp::LocateRequest all{"", false, false, true};
    const std::string unavailable = "OCR service not available. Make sure OCR models are installed.";

    auto first = glasshand_daemon::testing::locate(all, desktop);
    ASSERT_FALSE(first.success);
    EXPECT_EQ(first.error->code, gp::ErrorCode::internal_error);
    EXPECT_EQ(first.error->message, unavailable);

    // Install the models: the daemon keeps its first verdict.
    fs::create_directories(models);
    // Both files the lookup needs are now present, so only a kept first verdict can explain the
    // second failure.
    fs::copy_file(std::string(LUMISCAN_FIXTURES) + "/det-identity.onnx", models / "text-detection.onnx");
    fs::copy_file(std::string(LUMISCAN_FIXTURES) + "/rec-columns.onnx", models / "text-recognition.onnx");
    auto second = glasshand_daemon::testing::locate(all, desktop);
    // Removed before the assertions, so a failing ASSERT below still leaves no models for later
    // runs.
    fs::remove_all(models);
    ASSERT_FALSE(second.success);
    EXPECT_EQ(second.error->message, unavailable);

    const auto lines = sink->last_formatted();
    const auto reasons = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("[error] Failed to find OCR models: Could not find OCR models at \"" + models.string() + "\".") !=
               std::string::npos;
    });
    // One, not at least one: the second locate must not have repeated the lookup or its log line.
    EXPECT_EQ(reasons, 1) << "the reason is logged once, at error level";
}
