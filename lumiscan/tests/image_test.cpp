// Image views, PNG decoding and the prepared greyscale input.
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace lumiscan {
namespace {

TEST(ImageSource, ChannelCountFollowsTheByteCount) {
    // The channel count is derived as bytes / (w * h): with 6 pixels, 6, 18 and 24 bytes give 1, 3
    // and 4 channels.
    struct Case {
        std::uint32_t w, h;
        std::size_t bytes;
        std::optional<std::uint32_t> channels;
        ImageSourceError error = ImageSourceError::UnsupportedChannelCount;
    };
    const Case cases[] = {
        {3, 2, 6, 1},
        {3, 2, 18, 3},
        {3, 2, 24, 4},
        {3, 2, 12, std::nullopt, ImageSourceError::UnsupportedChannelCount},  // two channels
        {3, 2, 30, std::nullopt, ImageSourceError::UnsupportedChannelCount},  // five channels
        {3, 2, 7, std::nullopt, ImageSourceError::InvalidDataLength},
        {0, 2, 0, std::nullopt, ImageSourceError::UnsupportedChannelCount},
        {3, 0, 0, std::nullopt, ImageSourceError::UnsupportedChannelCount},
        // 65536 x 65537 wraps to 65536 pixels in 32 bits: the bytes can never hold that image.
        {65536, 65537, 65536, std::nullopt, ImageSourceError::InvalidDataLength},
    };
    for (const auto& c : cases) {
        // Zero-filled bytes suffice: only the length decides the outcome.
        std::vector<std::uint8_t> bytes(c.bytes);
        auto r = ImageSource::from_bytes(bytes, c.w, c.h);
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " bytes " + std::to_string(c.bytes));
        if (c.channels) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r->channels(), *c.channels);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_EQ(to_string(ImageSourceError::UnsupportedChannelCount), "channel count is not 1, 3 or 4");
    EXPECT_EQ(to_string(ImageSourceError::InvalidDataLength), "data length is not a multiple of `width * height`");
    EXPECT_EQ(debug_name(ImageSourceError::InvalidDataLength), "InvalidDataLength");
}

TEST(PrepareImage, WeightsEachChannelWithSeparateRoundingAndIgnoresAlpha) {
    const std::vector<std::uint8_t> rgb{0, 0, 0, 255, 255, 255, 10, 200, 77};
    // The same three colours with alpha 0, 9 and 128 added; grey must match the RGB result
    // exactly.
    std::vector<std::uint8_t> rgba{0, 0, 0, 0, 255, 255, 255, 9, 10, 200, 77, 128};
    const std::vector<std::uint8_t> grey{0, 255, 51};
    auto a = prepare_image(ImageSource::from_bytes(rgb, 3, 1).value()).value();
    auto b = prepare_image(ImageSource::from_bytes(rgba, 3, 1).value()).value();
    auto g = prepare_image(ImageSource::from_bytes(grey, 3, 1).value()).value();
    // The reference, written out operation by operation in 32-bit floats.
    auto ref = [](int r, int gr, int bl) {
        // volatile forces every step to be rounded to a 32-bit float in this order, so the exact
        // EXPECT_EQ comparison with the implementation holds.
        volatile float v = -0.5f;
        v = v + 0.299f * (float(r) / 255.0f);
        v = v + 0.587f * (float(gr) / 255.0f);
        v = v + 0.114f * (float(bl) / 255.0f);
        return float(v);
    };
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(a.grey.at<float>(0, x), ref(rgb[x * 3], rgb[x * 3 + 1], rgb[x * 3 + 2])) << x;
        EXPECT_EQ(b.grey.at<float>(0, x), a.grey.at<float>(0, x)) << "alpha must not change the grey value";
    }
    // A single-channel pixel maps straight to value / 255 - 0.5: 0 gives -0.5 and 255 gives 0.5.
    EXPECT_EQ(g.grey.at<float>(0, 0), -0.5f);
    EXPECT_EQ(g.grey.at<float>(0, 1), 0.5f);
    EXPECT_EQ(g.grey.at<float>(0, 2), -0.5f + 51.0f / 255.0f);
    EXPECT_EQ(a.width(), 3);
    EXPECT_EQ(a.height(), 1);
}

TEST(DecodePng, KeepsColourOfTransparentPixelsAndRefusesGarbage) {
    // A transparent pixel keeps its colour: decoding straight to RGB would blend it to black.
    const std::vector<std::uint8_t> rgba{200, 100, 50, 0, 10, 20, 30, 255};
    const auto png = testing::encode_png_rgba(2, 1, rgba);
    auto img = decode_png(png);
    ASSERT_TRUE(img.ok()) << img.error();
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 1u);
    // The alpha bytes are dropped and the first pixel, fully transparent, keeps 200, 100, 50.
    EXPECT_EQ(img->rgb, (std::vector<std::uint8_t>{200, 100, 50, 10, 20, 30}));

    const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5};
    EXPECT_FALSE(decode_png(garbage).ok());
    auto truncated = png;
    // Half of a valid file, random bytes and an empty buffer must all be refused.
    truncated.resize(png.size() / 2);
    EXPECT_FALSE(decode_png(truncated).ok());
    EXPECT_FALSE(decode_png({}).ok());
}

}  // namespace
}  // namespace lumiscan
