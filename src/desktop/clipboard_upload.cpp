#include "desktop/clipboard_upload.h"

#include "desktop/capture.h"
#include "platform/c_ptr.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_names.h"
#include "platform/text.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <sys/stat.h>

namespace morvak {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view PNG_MAGIC{"\x89PNG\r\n\x1a\n", 8};

// A clipboard owner that does not answer must not hold the upload for long.
constexpr auto READ_TIMEOUT = 10s;

struct Reader {
    std::vector<std::string> list_argv;
    std::vector<std::string> read_argv; // the type is appended
};

std::optional<Reader> clipboard_reader(std::string& why) {
    if (is_wayland_session()) {
        if (!process::find_program("wl-paste")) {
            why = "Cannot read the clipboard: wl-paste (wl-clipboard) is not installed";
            return std::nullopt;
        }
        return Reader{{"wl-paste", "--list-types"}, {"wl-paste", "--no-newline", "--type"}};
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        why = "Cannot read the clipboard: no display";
        return std::nullopt;
    }
    if (!process::find_program("xclip")) {
        why = "Cannot read the clipboard: xclip is not installed";
        return std::nullopt;
    }
    return Reader{{"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"},
                  {"xclip", "-selection", "clipboard", "-o", "-t"}};
}

// The clipboard's types; empty when nothing owns it (both tools then exit non-zero).
std::vector<std::string> list_types(const Reader& reader) {
    process::Options opt;
    opt.capture_output = true;
    opt.quiet = true; // "nothing owns it" is an answer here, not a message for the person
    opt.timeout = READ_TIMEOUT;
    const process::Result r = process::run(reader.list_argv, opt);
    std::vector<std::string> types;
    if (!r.ok()) {
        return types;
    }
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        line = text::trim(line);
        if (!line.empty()) {
            types.push_back(line);
        }
    }
    return types;
}

std::optional<std::string> read_type(const Reader& reader, const std::string& type) {
    std::vector<std::string> argv = reader.read_argv;
    argv.push_back(type);
    process::Options opt;
    opt.capture_output = true;
    opt.quiet = true; // "nothing owns it" is an answer here, not a message for the person
    opt.timeout = READ_TIMEOUT;
    process::Result r = process::run(argv, opt);
    if (!r.ok()) {
        return std::nullopt;
    }
    return std::move(r.output);
}

bool has(const std::vector<std::string>& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// An owner-only file beside the captures, holding `bytes`.
std::string write_new_file(const std::optional<std::string>& output_dir, const std::string& ext,
                           const std::string& bytes) {
    const std::filesystem::path dir =
        output_dir ? std::filesystem::path(*output_dir) : fs::private_temp_dir();
    const std::filesystem::path path = fs::create_unique_file(
        dir, "clipboard_" + fs::compact_timestamp(std::time(nullptr)), ext, 0600);
    try {
        fs::write_file_atomic(path, bytes, 0600);
    } catch (const Error&) {
        std::filesystem::remove(path);
        throw;
    }
    return path.string();
}

// Any image kind gdk-pixbuf reads, as PNG bytes; absent when it cannot be read.
std::optional<std::string> as_png(const std::string& bytes) {
    if (bytes.compare(0, PNG_MAGIC.size(), PNG_MAGIC) == 0) {
        return bytes;
    }
    const c_ptr<GInputStream, g_object_unref> in(g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    const c_ptr<GdkPixbuf, g_object_unref> image(
        gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr));
    if (!image) {
        return std::nullopt;
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(image.get(), &buffer, &size, "png", nullptr, nullptr)) {
        return std::nullopt;
    }
    std::string png(buffer, size);
    g_free(buffer);
    return png;
}

// The image types worth asking for, PNG first: it needs no conversion.
std::vector<std::string> image_types(const std::vector<std::string>& types) {
    std::vector<std::string> out;
    if (has(types, "image/png")) {
        out.push_back("image/png");
    }
    for (const auto& t : types) {
        if (t.rfind("image/", 0) == 0 && t != "image/png") {
            out.push_back(t);
        }
    }
    return out;
}

constexpr const char* TEXT_TYPES[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                      "STRING", "TEXT"};

} // namespace

std::vector<std::string> files_of_uri_list(const std::string& list) {
    std::vector<std::string> files;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        line = text::trim(line);
        if (line.empty() || line[0] == '#' || line == "copy" || line == "cut") {
            continue;
        }
        gchar* host = nullptr;
        const c_ptr<gchar, g_free> path(g_filename_from_uri(line.c_str(), &host, nullptr));
        const c_ptr<gchar, g_free> host_owner(host);
        // A file of another machine is not here to upload.
        if (path && (!host || std::string_view(host) == "localhost")) {
            files.emplace_back(path.get());
        }
    }
    return files;
}

ClipboardUpload read_clipboard_for_upload(const std::optional<std::string>& output_dir) {
    ClipboardUpload out;
    try {
        const auto reader = clipboard_reader(out.message);
        if (!reader) {
            return out;
        }
        const std::vector<std::string> types = list_types(*reader);
        if (types.empty()) {
            out.message = CLIPBOARD_EMPTY;
            return out;
        }
        for (const char* list_type : {"x-special/gnome-copied-files", "text/uri-list"}) {
            if (!has(types, list_type)) {
                continue;
            }
            const auto list = read_type(*reader, list_type);
            std::vector<std::string> files;
            for (const auto& f : files_of_uri_list(list.value_or(""))) {
                struct stat st {};
                if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    files.push_back(f);
                }
            }
            if (!files.empty()) {
                out.kind = ClipboardUpload::Kind::Files;
                out.paths = std::move(files);
                return out;
            }
        }
        for (const auto& type : image_types(types)) {
            const auto bytes = read_type(*reader, type);
            const auto png = bytes ? as_png(*bytes) : std::nullopt;
            if (png) {
                out.kind = ClipboardUpload::Kind::Image;
                out.paths = {write_new_file(output_dir, ".png", *png)};
                return out;
            }
        }
        for (const char* type : TEXT_TYPES) {
            if (!has(types, type)) {
                continue;
            }
            const auto bytes = read_type(*reader, type);
            if (!bytes) {
                continue;
            }
            if (text::trim(*bytes).empty()) {
                break;
            }
            out.kind = ClipboardUpload::Kind::Text;
            out.paths = {write_new_file(output_dir, ".txt", *bytes)};
            return out;
        }
        out.message = CLIPBOARD_EMPTY;
    } catch (const std::exception& e) {
        out = {};
        out.message = e.what();
    }
    return out;
}

} // namespace morvak
