/*
 * Recognises text lines: each line of detected words becomes an outline polygon and a target
 * width, lines of equal width are batched, each batch is cut from the grey image, scaled to the
 * model's height and run through one leased network, and the output is decoded with greedy CTC
 * into characters with boxes. recognize_text_lines drives these steps in that order and returns
 * results in the order of the input lines, with an empty entry for lines that are empty or yield
 * no characters.
 */
#include "lumiscan/recognition.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace lumiscan {

namespace {
constexpr char kAlphabetChars[] =
    " 0123456789!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~EABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The size counts the terminating null, so the alphabet proper has 96 characters; model label k
// stands for character k - 1, and label 0 is the CTC blank.
static_assert(sizeof(kAlphabetChars) == 97, "the alphabet has 96 characters");
}  // namespace

const std::string_view kDefaultAlphabet{kAlphabetChars, sizeof(kAlphabetChars) - 1};

std::string TextLine::text() const {
    std::string s;
    s.reserve(chars.size());
    for (const auto& c : chars) s.push_back(c.ch);
    return s;
}

// A NaN width becomes 10; the width is clamped to [10, 2400], truncated and rounded up to a
// multiple of 50, so 123.7 gives 150, 10 gives 50 and 2400 stays 2400.
std::uint32_t target_width_for(float scaled) {
    if (!(scaled == scaled)) scaled = 10.0f;
    scaled = std::clamp(scaled, 10.0f, 2400.0f);
    const auto w = static_cast<std::uint32_t>(scaled);
    return (w + 49) / 50 * 50;
}

namespace {
// Bounding box of all the words' boxes; the line must not be empty.
BoxF union_box(const Line& words) {
    BoxF u = words.front().box();
    for (const auto& w : words) {
        const auto b = w.box();
        u.left = std::min(u.left, b.left);
        u.top = std::min(u.top, b.top);
        u.right = std::max(u.right, b.right);
        u.bottom = std::max(u.bottom, b.bottom);
    }
    return u;
}
}  // namespace

// The model height times the line's aspect ratio: height 50 and a 200 x 40 line give 250. A
// zero-height box gives infinity, clamped to 2400, or NaN for 0 / 0, which becomes 10 and then 50.
std::uint32_t line_target_width(const Line& words, std::uint32_t model_height) {
    const IntRect r = to_int_rect(union_box(words));
    const float w = static_cast<float>(std::int64_t{r.right} - r.left);
    const float h = static_cast<float>(std::int64_t{r.bottom} - r.top);
    return target_width_for(static_cast<float>(model_height) * (w / h));
}

std::vector<std::vector<TextRecLine>> make_batches(std::vector<TextRecLine> lines, std::size_t max_batch) {
    std::map<std::uint32_t, std::vector<TextRecLine>> groups;
    for (auto& l : lines) groups[l.target_width].push_back(std::move(l));
    std::vector<std::vector<TextRecLine>> batches;
    for (auto& [width, group] : groups) {
        for (std::size_t i = 0; i < group.size(); i += max_batch) {
            const std::size_t end = std::min(group.size(), i + max_batch);
            batches.emplace_back(std::make_move_iterator(group.begin() + i),
                                 std::make_move_iterator(group.begin() + end));
        }
    }
    return batches;
}

// Greedy CTC: takes each step's highest-scoring class (the lowest index on ties), drops class 0 as
// blank and collapses repeats unless a blank or another class separates them. Best classes 0 3 3 0
// 3 5 give label 3 at step 1, 3 at step 4 and 5 at step 5.
std::vector<DecodedStep> ctc_greedy_decode(const float* scores, std::size_t steps, std::size_t classes) {
    std::vector<DecodedStep> out;
    std::size_t prev = 0;
    for (std::size_t t = 0; t < steps; ++t) {
        const float* row = scores + t * classes;
        std::size_t best = 0;
        for (std::size_t c = 1; c < classes; ++c)
            if (row[c] > row[best]) best = c;
        if (best != prev && best != 0) out.push_back({static_cast<std::uint32_t>(best), static_cast<std::uint32_t>(t)});
        prev = best;
    }
    return out;
}

Result<std::vector<std::vector<DecodedStep>>, ModelRunError> decode_recognition_output(const cv::Mat& output,
                                                                                       std::size_t batch,
                                                                                       std::size_t alphabet_length) {
    using K = ModelRunError::Kind;
    if (output.dims != 3 || output.type() != CV_32F)
        return err(ModelRunError{
            K::WrongOutput, "expected recognition output to have 3 dims but it has " + std::to_string(output.dims)});
    // The dimensions are time steps, lines in the batch and classes; the classes must be the
    // alphabet plus the blank.
    const std::size_t steps = static_cast<std::size_t>(output.size[0]);
    const std::size_t n = static_cast<std::size_t>(output.size[1]);
    const std::size_t classes = static_cast<std::size_t>(output.size[2]);
    if (classes != alphabet_length + 1)
        return err(ModelRunError{K::WrongOutput, "output column count (" + std::to_string(classes) +
                                                     ") does not match alphabet size (" +
                                                     std::to_string(alphabet_length + 1) + ")"});
    // Reading more lines than the output holds would run off its end.
    if (n != batch)
        return err(ModelRunError{K::WrongOutput, "expected recognition output for " + std::to_string(batch) +
                                                     " lines but it has " + std::to_string(n)});
    // The gather below indexes flat memory, so a non-continuous output is copied first.
    const cv::Mat data = output.isContinuous() ? output : output.clone();
    const float* base = data.ptr<float>();
    std::vector<std::vector<DecodedStep>> lines(batch);
    std::vector<float> scores(steps * classes);
    for (std::size_t j = 0; j < batch; ++j) {
        // The output is [T, batch, classes]; gather line j's [T, classes].
        for (std::size_t t = 0; t < steps; ++t)
            std::copy_n(base + (t * n + j) * classes, classes, scores.begin() + t * classes);
        lines[j] = ctc_greedy_decode(scores.data(), steps, classes);
    }
    return lines;
}

std::optional<TextLine> line_from_result(const LineRecResult& result, std::string_view alphabet) {
    const auto& outline = result.line.outline;
    // Lines with no outline, no decoded characters, no time steps or zero width give no text.
    if (outline.empty() || result.steps.empty() || result.time_steps == 0 || result.line.target_width == 0)
        return std::nullopt;
    std::int32_t left = outline[0].x, top = outline[0].y, right = left, bottom = top;
    for (const auto& p : outline) {
        left = std::min(left, p.x), right = std::max(right, p.x);
        top = std::min(top, p.y), bottom = std::max(bottom, p.y);
    }
    // scale maps model-input x to image x: a 400-pixel-wide outline at target width 200 gives 2.
    const float scale = static_cast<float>(std::int64_t{right} - left) / static_cast<float>(result.line.target_width);
    // step_factor is model-input pixels per output time step, rounded: width 200 over 50 steps
    // gives 4, so a character at step 10 starts at 40 units, which is x = left + 80 at scale 2.
    const auto step_factor = static_cast<std::uint64_t>(
        std::lround(static_cast<float>(result.input_width) / static_cast<float>(result.time_steps)));
    auto x_at = [&](std::uint64_t units) {
        return static_cast<std::int32_t>(std::trunc(scale * static_cast<float>(units))) + left;
    };

    TextLine line;
    for (std::size_t k = 0; k < result.steps.size(); ++k) {
        const auto& step = result.steps[k];
        const std::int32_t x_start = x_at(step_factor * step.time);
        // A character starting at or past the outline's right edge is dropped; each one ends where
        // the next begins, and the last at the line's full width.
        if (x_start >= right) continue;
        const std::int32_t x_end =
            k + 1 < result.steps.size() ? x_at(step_factor * result.steps[k + 1].time) : x_at(result.line.target_width);
        // Labels outside 1 to the alphabet size show as '?'.
        const char ch = step.label >= 1 && step.label <= alphabet.size() ? alphabet[step.label - 1] : '?';

        bool any = false;
        IntRect box{};
        auto take = [&](std::int32_t x, std::int32_t y) {
            if (!any) box = {x, y, x, y}, any = true;
            box.left = std::min(box.left, x), box.right = std::max(box.right, x);
            box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
        };
        // The character's box is the union, over every outline edge overlapping [x_start, x_end],
        // of the edge's points at x_start and x_end, or of its end points where those x values
        // fall outside the edge or the edge is vertical, whose y would need a division by zero.
        for (std::size_t i = 0; i < outline.size(); ++i) {
            const PointI a = outline[i], b = outline[(i + 1) % outline.size()];
            const std::int32_t lo = std::min(a.x, b.x), hi = std::max(a.x, b.x);
            if (hi < x_start || lo > x_end) continue;
            const PointI& low_end = b.x < a.x ? b : a;   // the end with the smaller x (the first on a tie)
            const PointI& high_end = b.x > a.x ? b : a;  // the end with the larger x (the first on a tie)
            auto y_at = [&](std::int32_t x) {
                const float t = static_cast<float>(x - a.x) / static_cast<float>(b.x - a.x);
                return static_cast<std::int32_t>(
                    std::trunc(static_cast<float>(a.y) + t * static_cast<float>(b.y - a.y)));
            };
            const bool vertical = a.x == b.x;
            if (!vertical && x_start >= lo && x_start <= hi)
                take(x_start, y_at(x_start));
            else
                take(low_end.x, low_end.y);
            if (!vertical && x_end >= lo && x_end <= hi)
                take(x_end, y_at(x_end));
            else
                take(high_end.x, high_end.y);
        }
        // With no overlapping edge, the box spans the character's x range and the outline's full
        // height.
        if (!any) box = {x_start, top, x_end, bottom};
        line.chars.push_back({ch, box});
    }
    if (line.chars.empty()) return std::nullopt;
    return line;
}

// Builds a closed outline: the upper ends of each word's leftmost and rightmost edges from left to
// right, then their lower ends from right to left, truncated to integers, four points per word.
std::vector<PointI> line_polygon(const Line& words) {
    auto to_int = [](PointF p) {
        return PointI{static_cast<std::int32_t>(std::trunc(p.x)), static_cast<std::int32_t>(std::trunc(p.y))};
    };
    auto upper = [](std::pair<PointF, PointF> e) { return e.second.y < e.first.y ? e.second : e.first; };
    auto lower = [](std::pair<PointF, PointF> e) { return e.second.y > e.first.y ? e.second : e.first; };
    std::vector<PointI> poly;
    poly.reserve(words.size() * 4);
    for (const auto& w : words) {
        poly.push_back(to_int(upper(w.leftmost_edge())));
        poly.push_back(to_int(upper(w.rightmost_edge())));
    }
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        poly.push_back(to_int(lower(it->rightmost_edge())));
        poly.push_back(to_int(lower(it->leftmost_edge())));
    }
    return poly;
}

cv::Mat prepare_text_line(const cv::Mat& grey, const IntRect& image_rect, const std::vector<PointI>& outline,
                          int height, int width) {
    // -0.5 fills everything the outline does not cover, and the whole result when the outline is
    // empty or out of range.
    cv::Mat out(height, width, CV_32F, cv::Scalar(-0.5));
    if (outline.empty()) return out;
    std::int32_t x0 = outline[0].x, y0 = outline[0].y, x1 = x0, y1 = y0;
    for (const auto& p : outline) {
        x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    const std::int64_t cols = std::int64_t{x1} - x0, rows = std::int64_t{y1} - y0;
    // A line never spans more than the image it was found on (plus the detector's growth).
    if (cols <= 0 || rows <= 0 || cols > 65536 || rows > 65536) return out;
    cv::Mat line(static_cast<int>(rows), static_cast<int>(cols), CV_32F, cv::Scalar(-0.5));
    auto inside = [&](std::int64_t x, std::int64_t y) {
        return x >= image_rect.left && x < image_rect.right && y >= image_rect.top && y < image_rect.bottom;
    };
    // The pixels inside the outline, its edges included, as OpenCV's scan-line polygon fill marks
    // them: the recogniser was trained on line images cut with this very rule, and a rule that
    // leaves the edge pixels out drops the underscores and commas that touch the outline's bottom.
    cv::Mat mask = cv::Mat::zeros(static_cast<int>(rows), static_cast<int>(cols), CV_8U);
    std::vector<cv::Point> points;
    points.reserve(outline.size());
    for (const auto& p : outline) points.emplace_back(p.x - x0, p.y - y0);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{points}, cv::Scalar(1));
    // A grey pixel is copied only where the mask marks it and it lies inside the image; every
    // other pixel keeps -0.5.
    for (std::int64_t ly = 0; ly < rows; ++ly) {
        const auto* marked = mask.ptr<std::uint8_t>(static_cast<int>(ly));
        for (std::int64_t lx = 0; lx < cols; ++lx) {
            const std::int64_t x = lx + x0, y = ly + y0;
            if (marked[lx] && inside(x, y) && inside(lx, ly))
                line.at<float>(int(ly), int(lx)) = grey.at<float>(int(y), int(x));
        }
    }
    // The crop is stretched bilinearly to the model's height and the line's target width, whatever
    // its own aspect ratio.
    cv::resize(line, out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    return out;
}

// The input is read as [batch, channel, height, width]; a symbolic height falls back to 50, and a
// fixed one must fit a 32-bit int.
Result<TextRecognizer> TextRecognizer::from_model(Model model) {
    const auto& info = model.info();
    if (info.inputs.empty()) return err("recognition model has no inputs");
    if (!info.inputs[0].shape) return err("recognition model does not specify input shape");
    if (info.outputs.empty()) return err("recognition model has no outputs");
    const auto& shape = *info.inputs[0].shape;
    if (shape.size() < 3) return err("recognition model input has fewer than 3 dimensions");
    std::uint32_t height = 50;
    if (shape[2]) {
        if (*shape[2] <= 0 || *shape[2] > std::numeric_limits<std::int32_t>::max())
            return err("recognition model input height " + std::to_string(*shape[2]) + " is out of range");
        height = static_cast<std::uint32_t>(*shape[2]);
    }
    return TextRecognizer(std::move(model), height);
}

Result<std::vector<LineRecResult>, ModelRunError> TextRecognizer::run_batch(cv::dnn::Net& net,
                                                                            const PreparedInput& input,
                                                                            const std::vector<TextRecLine>& batch,
                                                                            std::size_t alphabet_length) const {
    const int n = static_cast<int>(batch.size());
    // All lines of a batch share one target width, so the first line's width serves for all; the
    // batch must not be empty.
    const int h = static_cast<int>(height_), w = static_cast<int>(batch.front().target_width);
    cv::Mat output;
    try {
        const int dims[] = {n, 1, h, w};
        cv::Mat tensor(4, dims, CV_32F, cv::Scalar(-0.5));
        const IntRect image_rect{0, 0, input.width(), input.height()};
        for (int j = 0; j < n; ++j) {
            // With one channel, image j of the NCHW tensor starts at tensor.ptr(j), so slot writes
            // straight into the tensor.
            cv::Mat slot(h, w, CV_32F, tensor.ptr<float>(j));
            prepare_text_line(input.grey, image_rect, batch[j].outline, h, w).copyTo(slot);
        }
        net.setInput(tensor);
        // The output is cloned so it owns its data apart from the network's buffers.
        output = net.forward().clone();
    } catch (const std::exception& e) {  // cv::Exception, or memory for a large batch
        return err(ModelRunError{ModelRunError::Kind::RunFailed, e.what()});
    }
    auto decoded = decode_recognition_output(output, batch.size(), alphabet_length);
    if (!decoded) return err(std::move(decoded).error());
    std::vector<LineRecResult> out;
    out.reserve(batch.size());
    for (std::size_t j = 0; j < batch.size(); ++j)
        out.push_back({batch[j], std::move(decoded.value()[j]), static_cast<std::uint32_t>(w),
                       static_cast<std::uint32_t>(output.size[0])});
    return out;
}

Result<std::vector<std::optional<TextLine>>> TextRecognizer::recognize_text_lines(const PreparedInput& input,
                                                                                  const std::vector<Line>& lines,
                                                                                  std::string_view alphabet,
                                                                                  const CancelCheck& cancelled) const {
    std::vector<TextRecLine> pending;
    pending.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Empty lines are never run and keep an empty result.
        if (lines[i].empty()) continue;
        pending.push_back({i, line_polygon(lines[i]), line_target_width(lines[i], height_)});
    }
    const auto batches = make_batches(std::move(pending));
    // One network runs the batches one after another, each run spread over the runtime's worker
    // pool by the runtime itself. A network's working buffers are most of what recognition costs in
    // memory (a batch of 20 wide lines needs hundreds of megabytes), so one network serves all.
    std::vector<Result<std::vector<LineRecResult>, ModelRunError>> results;
    results.reserve(batches.size());
    if (!batches.empty()) {
        try {
            // One lease serves all batches; its destructor hands the network back on every return
            // path, cancellation and errors included.
            auto lease = model_.lease();
            for (const auto& batch : batches) {
                // Cancellation is checked before each batch, so a running batch always finishes
                // first.
                if (cancelled && cancelled()) return err(std::string(kCancelled));
                results.push_back(run_batch(lease.net(), input, batch, alphabet.size()));
                // The first failing batch ends recognition, and the results of earlier batches are
                // discarded.
                if (!results.back()) return err(results.back().error().message());
            }
        } catch (const std::exception& e) {  // no network could be built
            return err(ModelRunError{ModelRunError::Kind::RunFailed, e.what()}.message());
        }
    }
    std::vector<LineRecResult> all;
    for (auto& r : results)
        for (auto& l : r.value()) all.push_back(std::move(l));
    // Batches come in width order; a stable sort by line number restores the input order before
    // the results are placed.
    std::stable_sort(all.begin(), all.end(), [](const LineRecResult& a, const LineRecResult& b) {
        return a.line.line_number < b.line.line_number;
    });
    std::vector<std::optional<TextLine>> out(lines.size());
    for (const auto& r : all) out[r.line.line_number] = line_from_result(r, alphabet);
    return out;
}

}  // namespace lumiscan
