/*
 * Builds the OCR engine from optional detection and recognition models and forwards detection and
 * recognition requests to them, each request failing with a not-loaded error when its model is
 * absent. Both models are capped at one network, so concurrent requests for the same model wait
 * for each other, and release_memory frees only networks that are not in use.
 */
#include "lumiscan/ocr_engine.hpp"

namespace lumiscan {

Result<OcrEngine> OcrEngine::create(std::optional<Model> detection, std::optional<Model> recognition) {
    OcrEngine engine;
    engine.alphabet_ = std::string(kDefaultAlphabet);
    if (detection) {
        const auto& info = detection->info();
        if (info.inputs.empty()) return err("model has no inputs");
        // The detector needs the first input's shape; a model without one is refused here rather
        // than at detection time.
        if (!info.inputs[0].shape) return err("model does not specify expected input shape");
        auto shape = *info.inputs[0].shape;
        // One network per model: a run spreads over all cores by itself, and each network holds the
        // working buffers of a whole model-size image or batch. Concurrent requests take turns.
        detection->limit_networks(1);
        engine.detector_.emplace(std::move(*detection), std::move(shape));
    }
    if (recognition) {
        recognition->limit_networks(1);
        auto rec = TextRecognizer::from_model(std::move(*recognition));
        if (!rec) return err(std::move(rec).error());
        engine.recognizer_.emplace(std::move(rec).value());
    }
    return engine;
}

Result<std::vector<RotatedRect>> OcrEngine::detect_words(const PreparedInput& input) const {
    if (!detector_) return err("Detection model not loaded");
    auto probs = detector_->detect_text_pixels(input);
    if (!probs) return err(std::move(probs).error());
    // The probability map becomes word rectangles using the detector's own pixel threshold and
    // minimum word area.
    return words_from_probabilities(probs.value(), detector_->pixel_threshold, detector_->min_word_area);
}

Result<std::vector<std::optional<TextLine>>> OcrEngine::recognize_text(const PreparedInput& input,
                                                                       const std::vector<Line>& lines,
                                                                       const CancelCheck& cancelled) const {
    if (!recognizer_) return err("Recognition model not loaded");
    return recognizer_->recognize_text_lines(input, lines, alphabet_, cancelled);
}

void OcrEngine::release_memory() const {
    if (detector_) detector_->model().release_idle();
    if (recognizer_) recognizer_->model().release_idle();
}

}  // namespace lumiscan
