#include "desktop/clipboard.h"
#include "platform/process.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

using namespace morvak;
using namespace morvak::test;

namespace {

std::string gtk_clipboard_text() {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(cb);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// What the clipboard's owner serves, once one serves `expected`: xclip hands the selection to a
// child of its own, which on a busy machine may take it only after the copy has returned.
std::string xclip_text_once_it_is(const std::string& expected) {
    process::Options opt;
    opt.capture_output = true;
    std::string last;
    wait_until(
        [&] {
            const auto r = process::run({"xclip", "-o", "-selection", "clipboard"}, opt);
            last = r.output;
            // With no owner yet xclip fails, which an empty text must not be taken for.
            return r.ok() && last == expected;
        },
        std::chrono::seconds(10));
    return last;
}

} // namespace

// Which stand-ins are installed and how wl-copy ends, against which program receives the text.
TEST(Clipboard, MethodsAreTriedInOrder) {
    MORVAK_REQUIRE_DISPLAY();
    struct Case {
        std::string name;
        std::vector<std::string> installed;
        std::string wl_exit;
        std::string display;
        std::string expected_tool; // "" for GTK's own clipboard
        std::vector<std::string> expected_args;
    };
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const std::vector<Case> cases = {
        {"wl-copy works", {"wl-copy", "xclip", "xsel"}, "0", display, "wl-copy", {}},
        {"wl-copy fails, xclip next",
         {"wl-copy", "xclip", "xsel"},
         "1",
         display,
         "xclip",
         {"-selection", "clipboard"}},
        {"no xclip, xsel", {"xsel"}, "1", display, "xsel", {"--clipboard", "--input"}},
        {"empty DISPLAY skips X tools", {"xclip", "xsel"}, "1", "", "", {}},
        {"nothing installed", {}, "1", display, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the stand-ins are on PATH, so the real tools cannot answer instead.
        FakeTools tools(c.installed);
        ScopedEnv path("PATH", tools.bin().string());
        ScopedEnv wl("MORVAK_FAKE_WL_COPY_EXIT", c.wl_exit);
        ScopedEnv disp("DISPLAY", c.display);
        const std::string text = "caf\u00e9 \u2014 \u5199\u771f " + c.name;
        EXPECT_TRUE(copy_to_clipboard(text));
        for (const std::string tool : {"wl-copy", "xclip", "xsel"}) {
            auto calls = tools.calls(tool);
            if (tool == c.expected_tool) {
                ASSERT_EQ(calls.size(), 1u) << tool;
                EXPECT_EQ(calls[0], c.expected_args);
                EXPECT_EQ(tools.input(tool, 1), text) << "UTF-8 bytes, no newline added";
            } else if (tool != "wl-copy" || c.expected_tool == "wl-copy" ||
                       std::find(c.installed.begin(), c.installed.end(), "wl-copy") ==
                           c.installed.end()) {
                EXPECT_TRUE(calls.empty()) << tool << " must not run";
            }
        }
        if (c.expected_tool.empty()) {
            EXPECT_EQ(gtk_clipboard_text(), text);
        }
    }
}

TEST(Clipboard, RealXclipHoldsTheExactText) {
    MORVAK_REQUIRE_DISPLAY();
    if (!process::find_program("xclip")) {
        GTEST_SKIP() << "xclip is not installed";
    }
    FakeTools tools({"wl-copy"});
    ScopedEnv wl("MORVAK_FAKE_WL_COPY_EXIT", "1");
    for (const std::string& text : {std::string("https://h/\u5199\u771f.png"), std::string("")}) {
        EXPECT_TRUE(copy_to_clipboard(text));
        EXPECT_EQ(xclip_text_once_it_is(text), text);
    }
}
