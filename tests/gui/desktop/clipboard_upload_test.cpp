// Uploading what the clipboard holds, read as the program reads it (xclip on an X display), with
// the clipboard filled by xclip as another program would fill it.
#include "desktop/clipboard_upload.h"
#include "platform/c_ptr.h"
#include "platform/process.h"
#include "support/gui_support.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

namespace fsys = std::filesystem;

// The search is a plain substring match over the TARGETS list that the clipboard's owner returns.
// If xclip fails, as it does when nobody owns the selection, the answer is false, which
// empty_clipboard depends on.
bool offers(const std::string& type) {
    process::Options opt;
    opt.capture_output = true;
    opt.quiet = true;
    const auto r = process::run({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, opt);
    return r.ok() && r.output.find(type) != std::string::npos;
}

// Serves `bytes` as `type` the way another program would, and waits until the display offers it:
// xclip hands the selection to a child of its own, which may take it after xclip has returned.
void offer(const std::string& type, const std::string& bytes) {
    // The content goes to xclip through its standard input, so it may hold any bytes, including
    // those of a PNG.
    process::Options opt;
    opt.input = bytes;
    opt.quiet = true;
    // The xclip child left in the background answers every later paste request. Killing it would
    // empty the clipboard again before the test reads it.
    opt.on_timeout = process::OnTimeout::Leave;
    // An ASSERT macro returns from the function it stands in, which is why these helpers return
    // void.
    ASSERT_TRUE(process::run({"xclip", "-selection", "clipboard", "-t", type, "-i"}, opt).ok());
    ASSERT_TRUE(wait_until([&] { return offers(type); }, 10s)) << type;
}

// Nothing owns the clipboard: this process takes it and lets it go.
void empty_clipboard() {
    // gtk_clipboard_clear only has an effect while this process owns the clipboard. Setting a text
    // first takes ownership away from whichever xclip still holds it, and clearing then leaves no
    // owner.
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, "x", 1);
    gtk_clipboard_clear(cb);
    // An owner lists TARGETS among its own targets, so the word is missing only when nobody
    // answers.
    ASSERT_TRUE(wait_until([] { return !offers("TARGETS"); }, 10s));
}

// Encodes a single-coloured image in memory. `type` is a gdk-pixbuf writer name such as "png" or
// "jpeg", not a MIME type.
std::string image_bytes(const char* type, int width, int height) {
    const c_ptr<GdkPixbuf, g_object_unref> image(
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    gdk_pixbuf_fill(image.get(), 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image.get(), &buffer, &size, type, nullptr, nullptr));
    // The length is passed explicitly because encoded images contain zero bytes, at which a C
    // string would end.
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

std::pair<int, int> image_size(const std::string& path) {
    int w = 0, h = 0;
    // A file that gdk-pixbuf does not recognise gives null and leaves the size at 0 x 0. The
    // returned format belongs to the library and is not freed.
    EXPECT_NE(gdk_pixbuf_get_file_info(path.c_str(), &w, &h), nullptr) << path;
    return {w, h};
}

// The order of a directory listing is unspecified, so callers use just the count or a sole entry.
// A directory that does not exist throws.
std::vector<std::string> files_in(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

// The environment members are constructed before SetUp and the test body run and destroyed after
// both, so xclip and the code under test see the same X11 session throughout.
class ClipboardUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        if (!process::find_program("xclip")) {
            GTEST_SKIP() << "xclip is not installed";
        }
    }
    // An X11 session whatever the one running the tests is.
    ScopedEnv session_{"XDG_SESSION_TYPE", "x11"};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
    TempDir out_;
};

} // namespace

TEST(ClipboardUriList, NamesLocalFilesOnly) {
    const struct {
        const char* list;
        std::vector<std::string> files;
    } cases[] = {
        {"file:///tmp/a.png\r\nfile:///tmp/b%20c.txt\r\n", {"/tmp/a.png", "/tmp/b c.txt"}},
        {"copy\nfile:///home/p/%F0%9F%98%80.png", {"/home/p/\xF0\x9F\x98\x80.png"}},
        {"# a comment\nhttps://example.org/x.png\nfile:///tmp/x\n\n", {"/tmp/x"}},
        {"cut\n", {}},
        {"/tmp/not-a-uri\nfile://otherhost/tmp/y", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(files_of_uri_list(c.list), c.files);
    }
}

// Each kind of content becomes the files its upload takes; the image keeps its pixels' size, the
// text its bytes, and only files that exist are taken from a copied list.
TEST_F(ClipboardUploadTest, ContentBecomesFilesToUpload) {
    // Width and height differ, so an image with its sides swapped would not pass the size check
    // below.
    const std::string png = image_bytes("png", 31, 17);
    const std::string text = "caf\u00e9 \u2713\nsecond line \"quoted\"";
    const fsys::path mine = out_.path() / "mine";
    fsys::create_directories(mine / "folder");
    const fsys::path shot = mine / "shot one \U0001F600.png";
    const fsys::path note = mine / "note.txt";
    write_file(shot, png);
    write_file(note, "n");
    gchar* shot_uri = g_filename_to_uri(shot.c_str(), nullptr, nullptr);
    gchar* note_uri = g_filename_to_uri(note.c_str(), nullptr, nullptr);
    gchar* folder_uri = g_filename_to_uri((mine / "folder").c_str(), nullptr, nullptr);
    // Two existing files are mixed with a missing one, a folder and a web link. Of these five
    // entries only the shot and the note may come back, in list order.
    const std::string uri_list = std::string(shot_uri) + "\r\nfile:///no/such/file\r\n" +
                                 folder_uri + "\r\nhttps://example.org/x\r\n" + note_uri + "\r\n";
    g_free(shot_uri);
    g_free(note_uri);
    g_free(folder_uri);

    struct Case {
        // Also used as the name of the case's output directory, so it has to be unique and a valid
        // file name.
        const char* what;
        const char* type;
        std::string bytes;
        ClipboardUpload::Kind kind;
    };
    // Two cases of the same clipboard type must not follow each other: offer() waits for the type
    // to appear, and the previous owner would already satisfy that. The copied files therefore
    // stand between the two UTF8_STRING cases.
    const Case cases[] = {
        {"a PNG image", "image/png", png, ClipboardUpload::Kind::Image},
        {"a JPEG image", "image/jpeg", image_bytes("jpeg", 31, 17), ClipboardUpload::Kind::Image},
        {"text", "UTF8_STRING", text, ClipboardUpload::Kind::Text},
        {"copied files", "text/uri-list", uri_list, ClipboardUpload::Kind::Files},
        {"blank text", "UTF8_STRING", " \n\t", ClipboardUpload::Kind::Empty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fsys::path dir = out_.path() / c.what;
        fsys::create_directories(dir);
        offer(c.type, c.bytes);
        const ClipboardUpload got = read_clipboard_for_upload(dir.string());
        ASSERT_EQ(got.kind, c.kind) << got.message;
        switch (c.kind) {
        case ClipboardUpload::Kind::Image: {
            ASSERT_EQ(got.paths.size(), 1u);
            const fsys::path p = got.paths[0];
            EXPECT_EQ(p.parent_path(), dir);
            EXPECT_EQ(p.filename().string().rfind("clipboard_", 0), 0u) << p;
            EXPECT_EQ(p.extension(), ".png");
            // The JPEG case must end up as a PNG too, so only the eight signature bytes are
            // compared, not the whole file.
            EXPECT_EQ(read_file(p).substr(0, 8), png.substr(0, 8)) << "a PNG";
            EXPECT_EQ(image_size(p), std::make_pair(31, 17));
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            // The mask drops the file type bits and keeps the permissions, leaving read and write
            // for the owner alone.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "owner-only";
            break;
        }
        case ClipboardUpload::Kind::Text:
            ASSERT_EQ(got.paths.size(), 1u);
            EXPECT_EQ(fsys::path(got.paths[0]).extension(), ".txt");
            EXPECT_EQ(read_file(got.paths[0]), text);
            break;
        case ClipboardUpload::Kind::Files:
            EXPECT_EQ(got.paths, (std::vector<std::string>{shot.string(), note.string()}));
            EXPECT_TRUE(files_in(dir).empty()) << "nothing written for copied files";
            break;
        case ClipboardUpload::Kind::Empty:
            EXPECT_EQ(got.message, CLIPBOARD_EMPTY);
            EXPECT_TRUE(files_in(dir).empty());
            break;
        }
    }
}

TEST_F(ClipboardUploadTest, NothingToReadSaysWhy) {
    empty_clipboard();
    ClipboardUpload got = read_clipboard_for_upload(out_.path().string());
    EXPECT_EQ(got.kind, ClipboardUpload::Kind::Empty);
    EXPECT_EQ(got.message, CLIPBOARD_EMPTY);
    {
        // The block limits the changed DISPLAY to this one read and restores it before the test
        // goes on.
        ScopedEnv no_display("DISPLAY", "");
        got = read_clipboard_for_upload(out_.path().string());
        EXPECT_EQ(got.kind, ClipboardUpload::Kind::Empty);
        EXPECT_EQ(got.message, "Cannot read the clipboard: no display");
    }
    EXPECT_TRUE(files_in(out_.path()).empty());
}

// `morvak --print --clipboard`: the image on the clipboard is uploaded, its link printed, and the
// copy saved for the upload removed; an empty clipboard is an error that uploads nothing.
TEST_F(ClipboardUploadTest, PrintUploadsTheClipboard) {
    TempDir home, tmp;
    const fsys::path uploads = home.path() / "Uploads";
    write_settings(home.path(),
                   Json{{"backend", "local"}, {"local", {{"upload_dir", uploads.string()}}}});
    const auto env = environment_for_child(
        {"HOME", "XDG_CONFIG_HOME", "TMPDIR", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY"},
        {"HOME=" + home.path().string(), "TMPDIR=" + tmp.path().string(), "XDG_SESSION_TYPE=x11"});
    process::Options opt;
    opt.env = env;
    opt.capture_output = true;
    opt.timeout = 60s;

    const std::string png = image_bytes("png", 40, 30);
    offer("image/png", png);
    auto r = process::run({MORVAK_BINARY, "--print", "--clipboard"}, opt);
    ASSERT_TRUE(r.ok()) << r.output;
    ASSERT_TRUE(fsys::exists(uploads));
    const auto uploaded = files_in(uploads);
    ASSERT_EQ(uploaded.size(), 1u);
    // Byte equality shows that a PNG on the clipboard reaches the upload folder without being
    // encoded again.
    EXPECT_EQ(read_file(uploads / uploaded[0]), png);
    EXPECT_NE(r.output.find(uploaded[0]), std::string::npos) << r.output;
    // The directory name ends in the user's numeric id, for example "morvak-1000" for uid 1000.
    const fsys::path private_dir = tmp.path() / ("morvak-" + std::to_string(::getuid()));
    EXPECT_TRUE(files_in(private_dir).empty()) << "the clipboard's copy is removed";

    empty_clipboard();
    // The shell is there for "2>&1", which puts the error text into the captured output. The
    // binary's path arrives as $0 and needs no quoting, and exec makes the exit status the
    // program's own.
    r = process::run({"sh", "-c", "exec \"$0\" --print --clipboard 2>&1", MORVAK_BINARY}, opt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, std::string("morvak: ") + CLIPBOARD_EMPTY + "\n");
    // The one file is from the first run; the failed run added none.
    EXPECT_EQ(files_in(uploads).size(), 1u);
}
