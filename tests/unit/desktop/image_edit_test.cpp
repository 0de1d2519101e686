#include "desktop/image_edit.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace morvak::image_edit {
namespace {

// A picture in which every pixel differs from its neighbours, so that a pixel moved, averaged or
// painted shows.
Image pattern(int w, int h) {
    Image image = blank(w, h);
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x) {
            row[x] = 0xff000000u | static_cast<std::uint32_t>((x * 7) & 0xff) << 16 |
                     static_cast<std::uint32_t>((y * 11) & 0xff) << 8 |
                     static_cast<std::uint32_t>((x * y) & 0xff);
        }
    }
    cairo_surface_mark_dirty(image.get());
    return image;
}

std::uint32_t pixel(const Image& image, int x, int y) {
    cairo_surface_flush(image.get());
    const unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    return reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
}

bool same_pixels(const Image& a, const Image& b) {
    if (width(a) != width(b) || height(a) != height(b)) {
        return false;
    }
    for (int y = 0; y < height(a); ++y) {
        for (int x = 0; x < width(a); ++x) {
            if (pixel(a, x, y) != pixel(b, x, y)) {
                return false;
            }
        }
    }
    return true;
}

bool inside(const Rect& r, int x, int y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

TEST(ImageEdit, RectBetweenOrdersTheCornersAndCutsToTheImage) {
    const struct {
        const char* what;
        Point a, b;
        Rect want;
    } cases[] = {
        {"dragged down and right", {10, 20}, {30, 25}, {10, 20, 20, 5}},
        {"dragged up and left", {30, 25}, {10, 20}, {10, 20, 20, 5}},
        {"fractions widen to whole pixels", {10.6, 20.2}, {29.1, 24.9}, {10, 20, 20, 5}},
        {"past the edges", {-15, -3}, {500, 90}, {0, 0, 100, 50}},
        {"wholly outside", {120, 60}, {150, 70}, {100, 50, 0, 0}},
        {"a click without a drag", {40, 40}, {40, 40}, {40, 40, 0, 0}},
    };
    for (const auto& c : cases) {
        const Rect r = rect_between(c.a, c.b, 100, 50);
        EXPECT_EQ(r.x, c.want.x) << c.what;
        EXPECT_EQ(r.y, c.want.y) << c.what;
        EXPECT_EQ(r.width, c.want.width) << c.what;
        EXPECT_EQ(r.height, c.want.height) << c.what;
    }
}

TEST(ImageEdit, CropKeepsThePixelsOfTheAreaOnly) {
    const Image image = pattern(60, 40);
    const Image part = cropped(image, {10, 5, 25, 20});
    ASSERT_TRUE(part);
    ASSERT_EQ(width(part), 25);
    ASSERT_EQ(height(part), 20);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 25; ++x) {
            ASSERT_EQ(pixel(part, x, y), pixel(image, x + 10, y + 5)) << x << "," << y;
        }
    }
    // An area reaching past the edge keeps what is inside; one wholly outside leaves nothing.
    const Image edge = cropped(image, {50, 30, 40, 40});
    ASSERT_TRUE(edge);
    EXPECT_EQ(width(edge), 10);
    EXPECT_EQ(height(edge), 10);
    EXPECT_FALSE(cropped(image, {70, 0, 10, 10}));
    EXPECT_FALSE(cropped(image, {5, 5, 0, 10}));
}

TEST(ImageEdit, PixelateAveragesBlocksInsideTheAreaAndLeavesTheRest) {
    const Image image = pattern(64, 48);
    // The area does not start on a block boundary, and its last blocks are partial.
    const Rect area{5, 7, 30, 17};
    const int block = 8;
    const Image out = pixelated(image, area, block);
    ASSERT_EQ(width(out), 64);
    ASSERT_EQ(height(out), 48);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            if (!inside(area, x, y)) {
                ASSERT_EQ(pixel(out, x, y), pixel(image, x, y)) << "outside " << x << "," << y;
            }
        }
    }
    // Inside, each block is one colour, the average of what it covered.
    for (int by = area.y; by < area.y + area.height; by += block) {
        for (int bx = area.x; bx < area.x + area.width; bx += block) {
            const int ex = std::min(bx + block, area.x + area.width);
            const int ey = std::min(by + block, area.y + area.height);
            std::uint64_t red = 0;
            for (int y = by; y < ey; ++y) {
                for (int x = bx; x < ex; ++x) {
                    red += (pixel(image, x, y) >> 16) & 0xff;
                    ASSERT_EQ(pixel(out, x, y), pixel(out, bx, by)) << x << "," << y;
                }
            }
            const std::uint64_t n = static_cast<std::uint64_t>(ex - bx) * (ey - by);
            EXPECT_EQ((pixel(out, bx, by) >> 16) & 0xff, (red + n / 2) / n) << bx << "," << by;
        }
    }
    EXPECT_NE(pixel(out, area.x, area.y), pixel(image, area.x, area.y));
    // The source image is not touched.
    EXPECT_TRUE(same_pixels(image, pattern(64, 48)));
}

TEST(ImageEdit, ShapesPaintNearThemAndNowhereElse) {
    const Image image = pattern(120, 90);
    const struct {
        const char* what;
        std::function<Image(const Image&)> draw;
        Rect bounds; // the shape, widened by its line
    } cases[] = {
        {"rectangle",
         [](const Image& i) {
             return with_rectangle(i, {20, 15}, {70, 60});
         },
         {16, 11, 59, 54}},
        {"arrow",
         [](const Image& i) {
             return with_arrow(i, {10, 80}, {90, 20});
         },
         {4, 10, 96, 76}},
        {"free-hand",
         [](const Image& i) {
             return with_path(i, {{30, 30}, {40, 35}, {55, 32}, {60, 50}});
         },
         {26, 26, 38, 28}},
        {"text",
         [](const Image& i) {
             return with_text(i, {15, 20}, "Hi");
         },
         {10, 15, 80, 40}},
    };
    for (const auto& c : cases) {
        const Image out = c.draw(image);
        int changed = 0;
        for (int y = 0; y < 90; ++y) {
            for (int x = 0; x < 120; ++x) {
                if (pixel(out, x, y) != pixel(image, x, y)) {
                    ++changed;
                    ASSERT_TRUE(inside(c.bounds, x, y)) << c.what << " painted " << x << "," << y;
                }
            }
        }
        EXPECT_GT(changed, 0) << c.what << " painted nothing";
        EXPECT_TRUE(same_pixels(image, pattern(120, 90))) << c.what << " changed its source";
    }
}

TEST(ImageEdit, UndoAndRedoGiveBackTheExactPixels) {
    EditHistory history(pattern(50, 40));
    EXPECT_FALSE(history.can_undo());
    EXPECT_FALSE(history.undo());
    const Image original = copy(history.current());

    history.apply(pixelated(history.current(), {0, 0, 25, 20}, 5));
    const Image after_pixelate = copy(history.current());
    history.apply(with_rectangle(history.current(), {5, 5}, {45, 35}));
    const Image after_rectangle = copy(history.current());
    history.apply(cropped(history.current(), {10, 10, 20, 15}));
    EXPECT_EQ(width(history.current()), 20);

    ASSERT_TRUE(history.undo());
    EXPECT_TRUE(same_pixels(history.current(), after_rectangle));
    ASSERT_TRUE(history.undo());
    EXPECT_TRUE(same_pixels(history.current(), after_pixelate));
    ASSERT_TRUE(history.undo());
    EXPECT_TRUE(same_pixels(history.current(), original));
    EXPECT_FALSE(history.undo());

    ASSERT_TRUE(history.redo());
    EXPECT_TRUE(same_pixels(history.current(), after_pixelate));
    ASSERT_TRUE(history.redo());
    EXPECT_TRUE(same_pixels(history.current(), after_rectangle));

    // A new step after an undo forgets the steps that were undone.
    history.apply(with_arrow(history.current(), {0, 0}, {30, 30}));
    EXPECT_FALSE(history.can_redo());
    EXPECT_FALSE(history.redo());
    ASSERT_TRUE(history.undo());
    EXPECT_TRUE(same_pixels(history.current(), after_rectangle));
}

TEST(ImageEdit, HistoryForgetsTheOldestStepsBeyondItsLimit) {
    // Room for two steps of a 10 × 10 image (40 bytes a row).
    EditHistory history(pattern(10, 10), 2 * 400);
    for (int i = 0; i < 4; ++i) {
        history.apply(with_rectangle(history.current(), {1.0 + i, 1}, {8, 8}));
    }
    EXPECT_TRUE(history.undo());
    EXPECT_TRUE(history.undo());
    EXPECT_FALSE(history.undo());
    // The last step stays, however large.
    EditHistory tight(pattern(10, 10), 1);
    tight.apply(pixelated(tight.current(), {0, 0, 10, 10}, 5));
    tight.apply(pixelated(tight.current(), {0, 0, 10, 10}, 2));
    EXPECT_TRUE(tight.undo());
    EXPECT_FALSE(tight.undo());
}

TEST(ImageEdit, SavedImagesLoadBackInTheirFormat) {
    test::TempDir dir;
    const Image image = pattern(33, 21);
    const auto png = (dir.path() / "a.png").string();
    ASSERT_EQ(save(image, png, "png"), "");
    EXPECT_EQ(test::read_file(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::string error;
    const Image back = load(png, error);
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(same_pixels(back, image)) << "PNG is lossless";

    const auto jpg = (dir.path() / "a.jpg").string();
    ASSERT_EQ(save(image, jpg, "jpg"), "");
    EXPECT_EQ(test::read_file(jpg).substr(0, 3), "\xFF\xD8\xFF");
    const Image jpeg = load(jpg, error);
    ASSERT_TRUE(jpeg) << error;
    EXPECT_EQ(width(jpeg), 33);
    EXPECT_EQ(height(jpeg), 21);

    test::write_file(dir.path() / "not.png", "no image here");
    error.clear();
    EXPECT_FALSE(load((dir.path() / "not.png").string(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(save(image, (dir.path() / "missing" / "x.png").string(), "png"), "");
}

} // namespace
} // namespace morvak::image_edit
