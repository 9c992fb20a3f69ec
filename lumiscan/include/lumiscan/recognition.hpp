// Text-line recognition: line images cut out of the prepared input, batched by width, run through
// the recognition model and decoded greedily (CTC) into characters with boxes.
#pragma once

#include "lumiscan/detection.hpp"
#include "lumiscan/layout.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lumiscan {

// The 96 characters that labels 1..96 stand for (label 0 is the CTC blank); "E" appears twice.
extern const std::string_view kDefaultAlphabet;

struct TextRecLine {
    std::size_t line_number = 0;
    std::vector<PointI> outline;
    std::uint32_t target_width = 0;  // multiple of 50 in [50, 2400]
};

struct DecodedStep {
    std::uint32_t label = 0;
    std::uint32_t time = 0;
    bool operator==(const DecodedStep&) const = default;
};

struct LineRecResult {
    TextRecLine line;
    std::vector<DecodedStep> steps;
    std::uint32_t input_width = 0;  // W of its batch
    std::uint32_t time_steps = 0;   // T of the model output
};

struct LineChar {
    char ch = '?';
    IntRect box;
    bool operator==(const LineChar&) const = default;
};

// A non-empty list of characters in reading order.
struct TextLine {
    std::vector<LineChar> chars;
    std::string text() const;
};

// Scaled width (clamped to [10, 2400], truncated) rounded up to a multiple of 50.
std::uint32_t target_width_for(float scaled_width);

// Model width of one line: H * (w / h) of its words' integer box, then target_width_for.
std::uint32_t line_target_width(const Line& words, std::uint32_t model_height);

// Lines grouped by target width (each group keeping line order), cut into batches of at most
// `max_batch` consecutive lines.
std::vector<std::vector<TextRecLine>> make_batches(std::vector<TextRecLine> lines, std::size_t max_batch = 20);

// Greedy CTC over scores [T, classes] (row-major): per step the best class (lowest label on a tie);
// a step is emitted when it differs from the previous step's class and is not the blank.
std::vector<DecodedStep> ctc_greedy_decode(const float* scores, std::size_t steps, std::size_t classes);

// Checks a recognition model output against the batch and decodes each line:
// [T, batch, classes] of 32-bit floats with classes = alphabet length + 1.
Result<std::vector<std::vector<DecodedStep>>, ModelRunError> decode_recognition_output(const cv::Mat& output,
                                                                                       std::size_t batch,
                                                                                       std::size_t alphabet_length);

// Characters with boxes of one recognised line; nullopt when it yields none.
std::optional<TextLine> line_from_result(const LineRecResult& result, std::string_view alphabet);

// The outline of a line: the words' upper corners left to right, then their lower corners right to
// left (four points a word), truncated to integers.
std::vector<PointI> line_polygon(const Line& words);

// The grey pixels inside `outline` (even-odd fill, sampled at pixel centres) on a -0.5 background,
// scaled bilinearly to [height, width].
cv::Mat prepare_text_line(const cv::Mat& grey, const IntRect& image_rect, const std::vector<PointI>& outline,
                          int height, int width);

class TextRecognizer {
public:
    static Result<TextRecognizer> from_model(Model model);

    // Model input height: dimension 2 when fixed, else 50.
    std::uint32_t model_height() const { return height_; }

    // Stops between batches once `cancelled` answers true, failing with kCancelled.
    Result<std::vector<std::optional<TextLine>>> recognize_text_lines(const PreparedInput& input,
                                                                      const std::vector<Line>& lines,
                                                                      std::string_view alphabet,
                                                                      const CancelCheck& cancelled = {}) const;

    const Model& model() const { return model_; }

private:
    TextRecognizer(Model m, std::uint32_t h) : model_(std::move(m)), height_(h) {}
    Result<std::vector<LineRecResult>, ModelRunError> run_batch(cv::dnn::Net& net, const PreparedInput& input,
                                                                const std::vector<TextRecLine>& batch,
                                                                std::size_t alphabet_length) const;
    Model model_;
    std::uint32_t height_;
};

}  // namespace lumiscan
