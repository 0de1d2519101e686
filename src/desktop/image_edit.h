#pragma once

#include "platform/c_ptr.h"

#include <cairo.h>

#include <cstddef>
#include <string>
#include <vector>

namespace morvak::image_edit {

// Every image here is an ARGB32 image surface; every coordinate is in the image's own pixels,
// whatever zoom it is shown at.
using Image = c_ptr<cairo_surface_t, cairo_surface_destroy>;

struct Point {
    double x = 0;
    double y = 0;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

struct Colour {
    double r = 0.86, g = 0.08, b = 0.08; // red, seen on light and dark screens
};

inline constexpr double LINE_WIDTH = 4;
inline constexpr double TEXT_SIZE = 20; // pixels of the image
inline constexpr int PIXEL_BLOCK = 12;  // the side of one pixelated block

// The rectangle two corners span, in whole pixels, cut to `width` × `height`.
Rect rect_between(Point a, Point b, int width, int height);

int width(const Image& image);
int height(const Image& image);

// A new image of `width` × `height`, transparent.
Image blank(int width, int height);
// A copy that shares nothing with `image`.
Image copy(const Image& image);
// Reads a PNG or JPEG file; null and `error` set when it cannot.
Image load(const std::string& path, std::string& error);
// Writes `image` as "png" or "jpg" (JPEG has no transparency: such parts turn black). An empty
// text when it did, else why not.
std::string save(const Image& image, const std::string& path, const std::string& format);

// The part of `image` inside `area` (cut to the image); null when nothing of it is left.
Image cropped(const Image& image, Rect area);
// Each block of `block` × `block` pixels inside `area` takes the block's average colour; the
// pixels outside `area` stay as they were.
Image pixelated(const Image& image, Rect area, int block = PIXEL_BLOCK);
Image with_rectangle(const Image& image, Point a, Point b, Colour colour = {});
Image with_arrow(const Image& image, Point from, Point to, Colour colour = {});
Image with_path(const Image& image, const std::vector<Point>& points, Colour colour = {});
// `text` with its top left corner at `at`.
Image with_text(const Image& image, Point at, const std::string& text, Colour colour = {});

// The shapes drawn on a Cairo context at its current transformation (for the editor's preview of
// a shape still being dragged, and for the functions above).
void draw_rectangle(cairo_t* cr, Point a, Point b, Colour colour);
void draw_arrow(cairo_t* cr, Point from, Point to, Colour colour);
void draw_path(cairo_t* cr, const std::vector<Point>& points, Colour colour);
void draw_text(cairo_t* cr, Point at, const std::string& text, Colour colour);

// The edited image and the steps back and forward from it. Each step keeps a whole image, so
// that undo gives back exactly the pixels there were; the oldest steps go once the kept images
// take more than `byte_limit` (a screen of 4K takes 32 MiB), though the last step always stays.
class EditHistory {
public:
    static constexpr size_t DEFAULT_BYTE_LIMIT = size_t{512} << 20;

    explicit EditHistory(Image original, size_t byte_limit = DEFAULT_BYTE_LIMIT);

    const Image& current() const { return current_; }
    // `next` becomes the current image; the redo steps are forgotten.
    void apply(Image next);
    bool can_undo() const { return !undo_.empty(); }
    bool can_redo() const { return !redo_.empty(); }
    // False when there was no step to take.
    bool undo();
    bool redo();

private:
    Image current_;
    std::vector<Image> undo_;
    std::vector<Image> redo_;
    size_t byte_limit_;
};

} // namespace morvak::image_edit
