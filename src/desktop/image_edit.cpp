#include "desktop/image_edit.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace morvak::image_edit {

namespace {

using Context = c_ptr<cairo_t, cairo_destroy>;

// A drawing context on a copy of `image`, for the functions that return a changed image.
struct Canvas {
    Image image;
    Context cr;
    explicit Canvas(const Image& source) : image(copy(source)), cr(cairo_create(image.get())) {}
};

} // namespace

Rect rect_between(Point a, Point b, int width, int height) {
    const auto clamp = [](double v, int limit) {
        return static_cast<int>(std::clamp(std::floor(v), 0.0, static_cast<double>(limit)));
    };
    const auto clamp_up = [](double v, int limit) {
        return static_cast<int>(std::clamp(std::ceil(v), 0.0, static_cast<double>(limit)));
    };
    const int x0 = clamp(std::min(a.x, b.x), width);
    const int y0 = clamp(std::min(a.y, b.y), height);
    const int x1 = clamp_up(std::max(a.x, b.x), width);
    const int y1 = clamp_up(std::max(a.y, b.y), height);
    return {x0, y0, x1 - x0, y1 - y0};
}

int width(const Image& image) {
    return cairo_image_surface_get_width(image.get());
}

int height(const Image& image) {
    return cairo_image_surface_get_height(image.get());
}

Image blank(int width, int height) {
    return Image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
}

Image copy(const Image& image) {
    Image out = blank(width(image), height(image));
    const Context cr(cairo_create(out.get()));
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), image.get(), 0, 0);
    cairo_paint(cr.get());
    cairo_surface_flush(out.get());
    return out;
}

Image load(const std::string& path, std::string& error) {
    c_ptr<GError, g_error_free> failure;
    const c_ptr<GdkPixbuf, g_object_unref> pixbuf(
        gdk_pixbuf_new_from_file(path.c_str(), c_out(failure)));
    if (!pixbuf) {
        error = failure ? failure->message : "the image cannot be read";
        return nullptr;
    }
    Image out = blank(gdk_pixbuf_get_width(pixbuf.get()), gdk_pixbuf_get_height(pixbuf.get()));
    const Context cr(cairo_create(out.get()));
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    gdk_cairo_set_source_pixbuf(cr.get(), pixbuf.get(), 0, 0);
    cairo_paint(cr.get());
    cairo_surface_flush(out.get());
    if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(cairo_surface_status(out.get()));
        return nullptr;
    }
    return out;
}

std::string save(const Image& image, const std::string& path, const std::string& format) {
    const bool jpeg = format == "jpg" || format == "jpeg";
    const int w = width(image), h = height(image);
    // JPEG keeps no alpha channel: the image is laid on an opaque one first.
    c_ptr<cairo_surface_t, cairo_surface_destroy> opaque;
    cairo_surface_t* source = image.get();
    if (jpeg) {
        opaque.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
        const Context cr(cairo_create(opaque.get()));
        cairo_set_source_surface(cr.get(), image.get(), 0, 0);
        cairo_paint(cr.get());
        cairo_surface_flush(opaque.get());
        source = opaque.get();
    }
    const c_ptr<GdkPixbuf, g_object_unref> pixbuf(gdk_pixbuf_get_from_surface(source, 0, 0, w, h));
    if (!pixbuf) {
        return "the image cannot be converted";
    }
    c_ptr<GError, g_error_free> failure;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), jpeg ? "jpeg" : "png", c_out(failure),
                         nullptr)) {
        return failure ? failure->message : "the image cannot be written";
    }
    return {};
}

Image cropped(const Image& image, Rect area) {
    const Rect r = rect_between({double(area.x), double(area.y)},
                                {double(area.x + area.width), double(area.y + area.height)},
                                width(image), height(image));
    if (r.empty()) {
        return nullptr;
    }
    Image out = blank(r.width, r.height);
    const Context cr(cairo_create(out.get()));
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), image.get(), -r.x, -r.y);
    cairo_paint(cr.get());
    cairo_surface_flush(out.get());
    return out;
}

Image pixelated(const Image& image, Rect area, int block) {
    Image out = copy(image);
    const Rect r = rect_between({double(area.x), double(area.y)},
                                {double(area.x + area.width), double(area.y + area.height)},
                                width(out), height(out));
    block = std::max(block, 1);
    unsigned char* data = cairo_image_surface_get_data(out.get());
    const int stride = cairo_image_surface_get_stride(out.get());
    const auto pixel = [&](int x, int y) {
        return reinterpret_cast<std::uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride) + x;
    };
    for (int by = r.y; by < r.y + r.height; by += block) {
        for (int bx = r.x; bx < r.x + r.width; bx += block) {
            const int ex = std::min(bx + block, r.x + r.width);
            const int ey = std::min(by + block, r.y + r.height);
            // Premultiplied channels average correctly as they are.
            std::uint64_t sum[4] = {};
            for (int y = by; y < ey; ++y) {
                for (int x = bx; x < ex; ++x) {
                    const std::uint32_t p = *pixel(x, y);
                    for (int c = 0; c < 4; ++c) {
                        sum[c] += (p >> (8 * c)) & 0xff;
                    }
                }
            }
            const std::uint64_t n = static_cast<std::uint64_t>(ex - bx) * (ey - by);
            std::uint32_t average = 0;
            for (int c = 0; c < 4; ++c) {
                average |= static_cast<std::uint32_t>((sum[c] + n / 2) / n) << (8 * c);
            }
            for (int y = by; y < ey; ++y) {
                for (int x = bx; x < ex; ++x) {
                    *pixel(x, y) = average;
                }
            }
        }
    }
    cairo_surface_mark_dirty(out.get());
    return out;
}

void draw_rectangle(cairo_t* cr, Point a, Point b, Colour colour) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_set_line_width(cr, LINE_WIDTH);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_rectangle(cr, std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x),
                    std::abs(b.y - a.y));
    cairo_stroke(cr);
    cairo_restore(cr);
}

void draw_arrow(cairo_t* cr, Point from, Point to, Colour colour) {
    const double dx = to.x - from.x, dy = to.y - from.y;
    const double length = std::hypot(dx, dy);
    if (length < 1) {
        return;
    }
    const double head = std::min(length, LINE_WIDTH * 4);
    const double ux = dx / length, uy = dy / length;
    // The shaft stops inside the head, so that its square end does not poke through the point.
    const Point base{to.x - ux * head * 0.8, to.y - uy * head * 0.8};
    const double half = head * 0.5;
    cairo_save(cr);
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_set_line_width(cr, LINE_WIDTH);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, from.x, from.y);
    cairo_line_to(cr, base.x, base.y);
    cairo_stroke(cr);
    cairo_move_to(cr, to.x, to.y);
    cairo_line_to(cr, to.x - ux * head - uy * half, to.y - uy * head + ux * half);
    cairo_line_to(cr, to.x - ux * head + uy * half, to.y - uy * head - ux * half);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_restore(cr);
}

void draw_path(cairo_t* cr, const std::vector<Point>& points, Colour colour) {
    if (points.empty()) {
        return;
    }
    cairo_save(cr);
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_set_line_width(cr, LINE_WIDTH);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, points[0].x, points[0].y);
    // A single click leaves a dot.
    cairo_line_to(cr, points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i) {
        cairo_line_to(cr, points[i].x, points[i].y);
    }
    cairo_stroke(cr);
    cairo_restore(cr);
}

void draw_text(cairo_t* cr, Point at, const std::string& text, Colour colour) {
    const c_ptr<PangoLayout, g_object_unref> layout(pango_cairo_create_layout(cr));
    const c_ptr<PangoFontDescription, pango_font_description_free> font(
        pango_font_description_from_string("Sans Bold"));
    pango_font_description_set_absolute_size(font.get(), TEXT_SIZE * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), text.c_str(), -1);
    cairo_save(cr);
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_move_to(cr, at.x, at.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

Image with_rectangle(const Image& image, Point a, Point b, Colour colour) {
    Canvas c(image);
    draw_rectangle(c.cr.get(), a, b, colour);
    cairo_surface_flush(c.image.get());
    return std::move(c.image);
}

Image with_arrow(const Image& image, Point from, Point to, Colour colour) {
    Canvas c(image);
    draw_arrow(c.cr.get(), from, to, colour);
    cairo_surface_flush(c.image.get());
    return std::move(c.image);
}

Image with_path(const Image& image, const std::vector<Point>& points, Colour colour) {
    Canvas c(image);
    draw_path(c.cr.get(), points, colour);
    cairo_surface_flush(c.image.get());
    return std::move(c.image);
}

Image with_text(const Image& image, Point at, const std::string& text, Colour colour) {
    Canvas c(image);
    draw_text(c.cr.get(), at, text, colour);
    cairo_surface_flush(c.image.get());
    return std::move(c.image);
}

namespace {

size_t bytes_of(const Image& image) {
    return static_cast<size_t>(cairo_image_surface_get_stride(image.get())) *
           static_cast<size_t>(height(image));
}

} // namespace

EditHistory::EditHistory(Image original, size_t byte_limit)
    : current_(std::move(original)), byte_limit_(byte_limit) {}

void EditHistory::apply(Image next) {
    undo_.push_back(std::move(current_));
    current_ = std::move(next);
    redo_.clear();
    size_t kept = 0;
    for (const auto& step : undo_) {
        kept += bytes_of(step);
    }
    while (undo_.size() > 1 && kept > byte_limit_) {
        kept -= bytes_of(undo_.front());
        undo_.erase(undo_.begin());
    }
}

bool EditHistory::undo() {
    if (undo_.empty()) {
        return false;
    }
    redo_.push_back(std::move(current_));
    current_ = std::move(undo_.back());
    undo_.pop_back();
    return true;
}

bool EditHistory::redo() {
    if (redo_.empty()) {
        return false;
    }
    undo_.push_back(std::move(current_));
    current_ = std::move(redo_.back());
    redo_.pop_back();
    return true;
}

} // namespace morvak::image_edit
