/*
 * Checks how a link is handed to a mail program: xdg-email first, then xdg-open with a mailto:
 * URI, then the desktop's own handler. Fake tools in a ToolDir record their arguments and exit
 * with a status taken from the environment, so a test can make any step fail. A hand-off returns
 * its first outcome at once and reports later ones through a callback, which is why the tests pump
 * the main loop before looking at the recorded calls. The same paths are driven through the main
 * window, which answers in its status text, and through the tray, which answers with notify-send.
 */
#include "desktop/mail.h"
#include "desktop/notify.h"
#include "gui/main_window_access.h"
#include "gui/window_fixture.h"
#include "support/fake_tools.h"

namespace morvak {
namespace {

using test::pump_calls_until;
using test::pump_until;
using test::ScopedEnv;
using test::ToolDir;
using Args = std::vector<std::string>;

class Mail : public test::WindowTest {};

TEST_F(Mail, XdgEmailGetsThePlainSubjectAndBody) {
    ToolDir tools;
    tools.fake("xdg-email");
    tools.fake("xdg-open");
    // Both tools are present, so the single recorded call also proves that xdg-email is preferred.
    // Its arguments carry the raw UTF-8 text with real line feeds, since no URI is involved.
    test::window_parts(*win).email_link("caf\xC3\xA9 a.txt", "L/s/k1");
    EXPECT_EQ(win->status_text(), "Opening mail client\u2026");
    ASSERT_TRUE(pump_calls_until(tools, 1));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "xdg-email");
    EXPECT_EQ(calls[0].args, (Args{"--subject", "Shared file: caf\xC3\xA9 a.txt", "--body",
                                   "Here is the file \"caf\xC3\xA9 a.txt\":\n\nL/s/k1\n"}));
}

TEST_F(Mail, XdgOpenGetsTheMailUriByteForByte) {
    ToolDir tools;
    tools.fake("xdg-open");
    // With no xdg-email to run, the text travels inside a URI and is percent-encoded: space
    // becomes %20, colon %3A, double quote %22 and line feed %0A.
    test::window_parts(*win).email_link("a b.txt", "L/s/k1");
    EXPECT_EQ(win->status_text(), "Opening mail client\u2026");
    ASSERT_TRUE(pump_calls_until(tools, 1));
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "xdg-open");
    EXPECT_EQ(calls[0].args,
              Args{"mailto:?subject=Shared%20file%3A%20a%20b.txt&body=Here%20is%20the%20file%20%"
                   "22a%20b.txt%22%3A%0A%0AL/s/k1%0A"});
}

TEST_F(Mail, DesktopHandlerIsTheLastWay) {
    ToolDir tools;
    std::vector<std::string> opened;
    // No tool is faked, so the callback is asked before hand_off_mail returns and its answer
    // decides the result directly: true gives Opened, false gives Failed.
    auto result = hand_off_mail("\xC3\xA9", "", [&](const std::string& uri) {
        opened.push_back(uri);
        return true;
    });
    EXPECT_EQ(result, MailHandoff::Opened);
    // The two UTF-8 bytes of the letter are encoded one by one as %C3%A9. The empty link leaves
    // the body's three line feeds side by side, hence %0A%0A%0A.
    EXPECT_EQ(opened,
              Args{"mailto:?subject=Shared%20file%3A%20%C3%A9&body=Here%20is%20the%20file%20%22%"
                   "C3%A9%22%3A%0A%0A%0A"});
    EXPECT_EQ(hand_off_mail("x", "y", [](const std::string&) { return false; }),
              MailHandoff::Failed);
}

TEST_F(Mail, ToolThatFindsNoMailProgramIsFollowedByTheNextWay) {
    ToolDir tools;
    tools.fake("xdg-email");
    tools.fake("xdg-open");
    // The fake tool exits with this status. The variable's name is the tool's name in capitals
    // with underscores for dashes.
    ScopedEnv no_mail_program("FAKE_XDG_EMAIL_STATUS", "3");
    test::window_parts(*win).email_link("a b.txt", "L/s/k1");
    EXPECT_EQ(win->status_text(), "Opening mail client\u2026");
    ASSERT_TRUE(pump_until([&] { return tools.calls().size() == 2; }));
    EXPECT_EQ(tools.names_called(), (Args{"xdg-email", "xdg-open"}));
    EXPECT_EQ(tools.calls()[1].args,
              Args{"mailto:?subject=Shared%20file%3A%20a%20b.txt&body=Here%20is%20the%20file%20%"
                   "22a%20b.txt%22%3A%0A%0AL/s/k1%0A"});
    // Only xdg-email is told to fail, yet the status text changes although xdg-open was run after
    // it: the first tool's failure is shown to the user.
    EXPECT_TRUE(
        pump_until([&] { return win->status_text() == "No mail program could be opened"; }));
}

TEST_F(Mail, EveryWayIsWatchedInTurn) {
    using H = MailHandoff;
    struct Case {
        std::string name;
        const char* email_status; // null: xdg-email is not installed
        const char* open_status;  // null: xdg-open is not installed
        bool handler_takes_it;
        // Outcomes that reach the callback after the first return value, in order. In "both fail,
        // handler" the call returns Started, statuses 3 and 4 each give ToolFailed, and the
        // handler then gives Opened.
        std::vector<H> later;
        Args called;
    };
    const std::vector<Case> cases = {
        {"email fails, open starts", "3", "0", true, {H::ToolFailed}, {"xdg-email", "xdg-open"}},
        {"both fail, handler",
         "3",
         "4",
         true,
         {H::ToolFailed, H::ToolFailed, H::Opened},
         {"xdg-email", "xdg-open"}},
        {"all fail",
         "3",
         "4",
         false,
         {H::ToolFailed, H::ToolFailed, H::Failed},
         {"xdg-email", "xdg-open"}},
        {"email fails, no open", "1", nullptr, false, {H::ToolFailed, H::Failed}, {"xdg-email"}},
        {"open fails alone", nullptr, "3", true, {H::ToolFailed, H::Opened}, {"xdg-open"}},
        {"email works", "0", "0", true, {}, {"xdg-email"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolDir tools;
        ScopedEnv email_status("FAKE_XDG_EMAIL_STATUS", c.email_status ? c.email_status : "");
        ScopedEnv open_status("FAKE_XDG_OPEN_STATUS", c.open_status ? c.open_status : "");
        if (c.email_status) {
            tools.fake("xdg-email");
        }
        if (c.open_status) {
            tools.fake("xdg-open");
        }
        // Held by the hand-off too: a report that comes late must not reach a finished case.
        auto later = std::make_shared<std::vector<H>>();
        auto opened = std::make_shared<int>(0);
        const H first = hand_off_mail(
            "n", "L",
            [opened, takes = c.handler_takes_it](const std::string&) {
                ++*opened;
                return takes;
            },
            [later](H outcome) { later->push_back(outcome); });
        EXPECT_EQ(first, H::Started);
        // Every tool of the case has run, and every report it leads to has come.
        ASSERT_TRUE(pump_until([&] {
            return tools.calls().size() >= c.called.size() && later->size() >= c.later.size();
        }));
        if (c.later.empty()) {
            test::pump_for(std::chrono::milliseconds(500)); // a wrong report would come by now
        }
        EXPECT_EQ(*later, c.later);
        EXPECT_EQ(tools.names_called(), c.called);
        // Opened and Failed are given by the desktop handler, so a last report of either means it
        // was asked exactly once. With no reports, or ToolFailed as the last one, a tool was still
        // in charge and the handler stays unasked.
        const bool handler_asked = !c.later.empty() && c.later.back() != H::ToolFailed;
        EXPECT_EQ(*opened, handler_asked ? 1 : 0);
    }
}

TEST_F(Mail, NoWayLeftIsReportedInTheWindowAndFromTheTray) {
    ToolDir tools;
    tools.fake("notify-send");
    // A real handler would start a mail program on the machine running the tests. The lookup
    // returns a reference that the caller owns, so it is released before skipping.
    if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme("mailto")) {
        g_object_unref(handler);
        GTEST_SKIP() << "this machine has a handler for mailto: URIs";
    }
    test::window_parts(*win).email_link("a.txt", "L");
    EXPECT_EQ(win->status_text(), "Could not open a mail client");
    // The window reports in its own status text and sends no notification, unlike the tray below.
    EXPECT_TRUE(tools.calls().empty());

    email_link_from_tray("a.txt", "L");
    ASSERT_TRUE(pump_calls_until(tools, 1));
    EXPECT_EQ(tools.calls()[0].name, "notify-send");
    EXPECT_EQ(tools.calls()[0].args,
              (Args{"-i", "morvak", "--", "Morvak", "Could not open a mail client"}));
}

TEST_F(Mail, TraySaysNothingWhenAToolStarted) {
    ToolDir tools;
    tools.fake("xdg-open");
    tools.fake("notify-send");
    email_link_from_tray("a.txt", "L");
    ASSERT_TRUE(pump_calls_until(tools, 1));
    // A missing call can only be shown by waiting: an unwanted notification gets this long to
    // appear.
    test::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tools.names_called(), Args{"xdg-open"});
}

TEST_F(Mail, NotifyWithoutNotifySendIsIgnored) {
    ToolDir tools;
    send_notification("Morvak", "text"); // must neither throw nor wait
    tools.fake("notify-send");
    // Texts from outside (a server's file name) may begin with a dash: they stay text, and a
    // line feed in them is shown rather than obeyed.
    send_notification("-Title", "--body\nline");
    // One call in total: the first notification was sent before notify-send was faked and left no
    // record.
    ASSERT_TRUE(pump_calls_until(tools, 1));
    EXPECT_EQ(tools.calls()[0].args, (Args{"-i", "morvak", "--", "-Title", "--body\\nline"}));
}

} // namespace
} // namespace morvak
