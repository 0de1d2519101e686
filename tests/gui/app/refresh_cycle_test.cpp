// The server refresh cycle against a slow scripted server: results land in the order they
// arrive, and the minute timer does not pile up refreshes behind a slow one.

#include "app/morvak_app.h"
#include "gui/app_helpers.h"
#include "gui/main_window_access.h"
#include "store/config.h"
#include "support/gui_support.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/tray_icon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace morvak;
using namespace morvak::test;
using namespace std::chrono_literals;

namespace {

// Answers every request with an S3 "AccessDenied" after a delay, counting connections. Refusals
// are not retried, so each listing is exactly one connection.
class SlowDenyingServer {
public:
    SlowDenyingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowDenyingServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& t : answers_) {
            t.join();
        }
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    std::atomic<int> delay_ms{1500};

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                return;
            }
            ++connections_;
            const int delay = delay_ms;
            std::lock_guard lock(m_);
            answers_.emplace_back([c, delay] {
                char buf[8192];
                (void)::recv(c, buf, sizeof buf, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>"
                                         "AccessDenied</Code><Message>slow and denied</Message>"
                                         "</Error>";
                const std::string reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: "
                                          "application/xml\r\nConnection: close\r\n"
                                          "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body;
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            });
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::vector<std::thread> answers_;
    std::thread thread_;
};

class RefreshCycle : public ::testing::Test {
protected:
    void SetUp() override {
        MORVAK_REQUIRE_DISPLAY();
        paths = Paths::from_home(home.path());
        Json settings{{"backend", "digitalocean"},
                      {"general", {{"start_minimized", true}, {"show_drop_target", false}}},
                      {"digitalocean",
                       {{"space_name", "slow"},
                        {"region", "us-east-1"},
                        {"access_key", "AK"},
                        {"secret_key", "SK"}}}};
        app = app_with_settings(paths, settings);
        ASSERT_TRUE(app->register_application());
        server.delay_ms = 0;
        app->do_activate();
        window = app->window();
        ASSERT_TRUE(pump_until([&] { return window->status_text() != "Ready"; }));
        EXPECT_EQ(window->status_text(), "Failed to load files from server");
        window->set_status("waiting");
        test::window_parts(*window).statusbar.property_label().signal_changed().connect(
            [this] { statuses.push_back(window->status_text()); });
    }

    SlowDenyingServer server;
    ScopedEnv endpoint{"MORVAK_SPACES_ENDPOINT", server.endpoint()};
    TempHome home;
    Paths paths;
    Glib::RefPtr<MorvakApp> app;
    MainWindow* window = nullptr;
    std::vector<std::string> statuses;
};

} // namespace

TEST_F(RefreshCycle, ResultsAreAppliedInTheOrderTheyArrive) {
    server.delay_ms = 1500;
    app->session().refresh(); // slow: the Spaces listing
    app->config().set({"backend"}, "local");
    app->session().refresh(); // fast: the local folder cannot list

    ASSERT_TRUE(pump_until([&] { return statuses.size() >= 2; }, 20s));
    EXPECT_EQ(statuses[0], "Ready") << "the later, faster refresh lands first";
    EXPECT_EQ(statuses[1], "Failed to load files from server");
    EXPECT_EQ(list_message(*window).rfind("Could not load files: ", 0), 0u)
        << list_message(*window);
    EXPECT_NE(list_message(*window).find("slow and denied"), std::string::npos)
        << "the last result to arrive decides what the list shows";
    EXPECT_TRUE(app->tray()->files().empty());
}

TEST_F(RefreshCycle, TimerStartsNoNewRefreshWhileItsLastOneRuns) {
    const int before = server.connections();
    server.delay_ms = 1000;
    EXPECT_TRUE(test::MorvakAppAccess::fire_refresh_timer(*app.operator->()))
        << "the timer keeps running";
    EXPECT_TRUE(test::MorvakAppAccess::fire_refresh_timer(*app.operator->()));
    EXPECT_TRUE(test::MorvakAppAccess::fire_refresh_timer(*app.operator->()));
    ASSERT_TRUE(pump_until([&] { return statuses.size() >= 1; }, 20s));
    pump_for(300ms);
    EXPECT_EQ(server.connections(), before + 1) << "one timer refresh at a time";

    // Once it has landed the timer may start the next; other refreshes are never held back.
    server.delay_ms = 0;
    test::MorvakAppAccess::fire_refresh_timer(*app.operator->());
    app->session().refresh();
    app->session().refresh();
    ASSERT_TRUE(pump_until([&] { return server.connections() == before + 4; }, 20s));
}
