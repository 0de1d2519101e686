// An upload row through a lost connection, in the running application's window: a relay in front
// of the test server drops every connection in the middle of the upload and refuses new ones for a
// few seconds. The row counts down to the next attempt, keeps the progress it had, then ends with
// its link.

#include "gui/app_helpers.h"
#include "gui/main_window_access.h"
#include "net/s3/s3_signer.h"
#include "store/history.h"
#include "support/gui_support.h"
#include "support/s3_tool.h"
#include "support/slow_relay.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// One text the row's bar showed, with the fraction it showed beside it.
struct Shown {
    std::string text;
    double fraction;
};

class OutageRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        paths = Paths::from_home(home.path());
        app = app_with_settings(paths, Json{{"general",
                                             {{"start_minimized", true},
                                              {"filename_mode", "original"},
                                              {"notification", false},
                                              {"copy_to_clipboard", false}}}});
        ASSERT_TRUE(app->register_application());
        app->do_activate();
        window = app->window();
        ASSERT_NE(window, nullptr);
    }

    // The bar and the link of the row named `name`; null when there is none.
    std::pair<Gtk::ProgressBar*, Gtk::Label*> row(const std::string& name) {
        for (Gtk::Widget* child : window_parts(*window).uploads_box.get_children()) {
            auto* box = dynamic_cast<Gtk::Box*>(child);
            auto parts = box ? box->get_children() : std::vector<Gtk::Widget*>{};
            auto* label = parts.size() >= 3 ? dynamic_cast<Gtk::Label*>(parts[0]) : nullptr;
            if (!label || label->get_text() != name) {
                continue;
            }
            Gtk::Label* link = nullptr;
            if (auto* link_box = dynamic_cast<Gtk::Box*>(parts[2])) {
                for (Gtk::Widget* part : link_box->get_children()) {
                    link = link ? link : dynamic_cast<Gtk::Label*>(part);
                }
            }
            return {dynamic_cast<Gtk::ProgressBar*>(parts[1]), link};
        }
        return {nullptr, nullptr};
    }

    TempHome home;
    TempDir files;
    FakeTools tools{{"notify-send", "xdg-open", "wl-copy"}};
    Paths paths;
    Glib::RefPtr<MorvakApp> app;
    MainWindow* window = nullptr;
    ServerPlaces places{"outage-row"};
};

} // namespace

TEST_F(OutageRowTest, RowCountsDownKeepsItsProgressAndEndsWithTheLink) {
    ScopedEnv budget("MORVAK_RETRY_SECONDS", "120");
    struct Case {
        std::string backend;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {{"s3", 32 * MiB}, {"sftp", 16 * MiB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend);
        const char* server_var = c.backend == "s3" ? "S3RVER_ENDPOINT" : "MORVAK_SSHD_PORT";
        const std::string server = env_or_empty(server_var);
        if (server.empty()) {
            std::cout << c.backend << " row skipped: " << server_var << " is not set\n";
            continue;
        }
        // At full loopback speed the bytes before the outage go in less time than the bar's
        // pace between two reports, so the bar must still show them once the line is lost. The
        // outage is long enough for waits of 1, 2 and 4 s, so that the row counts down more than
        // once.
        SlowRelay relay(std::stoi(server.substr(server.rfind(':') + 1)), 0,
                        Outage{c.size * 2 / 5, 5});
        const std::string name = "outage-" + c.backend + ".bin";
        std::string remote;
        if (c.backend == "s3") {
            const std::string prefix = *places.s3_prefix();
            app->config().set(
                {"s3"}, s3rver_section(prefix, "http://127.0.0.1:" + std::to_string(relay.port())));
            remote = prefix + name;
        } else {
            const std::string dir = places.sftp_dir()->string();
            app->config().set({"sftp"}, sshd_sftp_section(dir, relay.port()));
            remote = dir + "/" + name;
        }
        app->config().set({"backend"}, c.backend);
        std::string data(c.size, '\0');
        for (std::uint64_t i = 0; i < c.size; i += 4096) {
            data[i] = static_cast<char>(i / 4096 * 13);
        }
        write_file(files / name, data);

        window->upload_file((files / name).string());
        auto [bar, link] = row(name);
        ASSERT_NE(bar, nullptr);
        ASSERT_NE(link, nullptr);
        std::vector<Shown> shown;
        auto watch = bar->property_text().signal_changed().connect([&, bar = bar] {
            shown.push_back({bar->get_text(), bar->get_fraction()});
        });
        ASSERT_TRUE(pump_until(
            [&, bar = bar] { return bar->get_text() == "Complete" || bar->get_text() == "Failed"; },
            120s));
        watch.disconnect();
        EXPECT_EQ(bar->get_text(), "Complete") << link->get_text();
        EXPECT_EQ(relay.stats().outages_ended, 1);

        const std::regex waiting(R"(Connection lost - retrying in ([1-9][0-9]*) s)");
        std::optional<double> before; // the fraction when the connection was lost
        bool counted_down = false;
        int previous = 0;
        for (const Shown& s : shown) {
            std::smatch m;
            if (!std::regex_match(s.text, m, waiting)) {
                previous = 0;
                continue;
            }
            const int seconds = std::stoi(m[1]);
            counted_down = counted_down || (previous > 0 && seconds == previous - 1);
            previous = seconds;
            if (!before) {
                before = s.fraction;
                // What had been sent stays on the bar: the outage came a good way in.
                EXPECT_GT(s.fraction, 0.2) << s.text;
            }
            EXPECT_EQ(s.fraction, *before) << s.text << ": the bar moved while waiting";
        }
        ASSERT_TRUE(before) << "the row never said that it was retrying";
        EXPECT_TRUE(counted_down) << "the row did not count down to the next attempt";
        // Back to the percentage once it tries again, from no less than it had.
        const auto last_wait = std::find_if(shown.rbegin(), shown.rend(), [&](const Shown& s) {
            return std::regex_match(s.text, waiting);
        });
        ASSERT_NE(last_wait, shown.rbegin());
        const Shown& after = *std::prev(last_wait);
        EXPECT_TRUE(std::regex_match(after.text, std::regex(R"([0-9]+%)"))) << after.text;
        EXPECT_GE(after.fraction, *before) << after.text;

        // Recorded once, with the link the row shows.
        const auto entries = app->history().get_all();
        const auto recorded = std::count_if(entries.begin(), entries.end(), [&](const Json& e) {
            return e["filename"] == name && e["url"] == std::string(link->get_text());
        });
        EXPECT_EQ(recorded, 1) << link->get_text();
        if (c.backend == "s3") {
            EXPECT_EQ(run_s3_tool({"head", env_or_empty("S3RVER_BUCKET"), remote})["sha256"],
                      s3::sha256_hex(data));
        } else {
            EXPECT_TRUE(read_file(remote) == data) << "the file on the server differs";
        }
    }
}
