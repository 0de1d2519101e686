// The pool of idle connections, on a clock of the test's own, and the keys of SFTP logins.
#include "net/idle_pool.h"
#include "net/ssh/sftp_pool.h"

#include <gtest/gtest.h>

#include <set>

namespace morvak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands for a connection; notes its close in `closed`.
struct Conn {
    Conn(int id, std::set<int>& closed) : id(id), closed(closed) {}
    ~Conn() { closed.insert(id); }
    int id;
    std::set<int>& closed;
};

class IdlePool : public ::testing::Test {
protected:
    net::IdlePool<Conn> make_pool(std::size_t per_key = 8) {
        net::IdlePool<Conn>::Options o;
        o.idle_limit = 60s;
        o.per_key = per_key;
        o.reaper = false;
        o.now = [this] {
            return now;
        };
        return net::IdlePool<Conn>(o);
    }
    std::unique_ptr<Conn> conn(int id) { return std::make_unique<Conn>(id, closed); }

    Clock::time_point now = Clock::time_point() + 1000h;
    std::set<int> closed;
};

TEST_F(IdlePool, LendsEachConnectionToOneTakerAndTheLastReturnedFirst) {
    auto pool = make_pool();
    EXPECT_EQ(pool.take("a"), nullptr);
    pool.give_back("a", conn(1));
    pool.give_back("a", conn(2));
    auto first = pool.take("a");
    auto second = pool.take("a");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, 2);
    EXPECT_EQ(second->id, 1);
    EXPECT_EQ(pool.take("a"), nullptr) << "both are lent out";
    EXPECT_TRUE(closed.empty());
}

TEST_F(IdlePool, KeysAreKeptApart) {
    auto pool = make_pool();
    pool.give_back("host-a", conn(1));
    EXPECT_EQ(pool.take("host-b"), nullptr);
    EXPECT_EQ(pool.take("host-a")->id, 1);
}

TEST_F(IdlePool, IdleConnectionsCloseOnceTheirTimeIsUp) {
    auto pool = make_pool();
    pool.give_back("a", conn(1));
    now += 59s;
    pool.give_back("a", conn(2));
    pool.close_expired();
    EXPECT_TRUE(closed.empty()) << "59 s idle is not yet too long";
    now += 1s;
    pool.close_expired();
    EXPECT_EQ(closed, std::set<int>{1});
    // A take never hands out one whose time is up.
    now += 60s;
    EXPECT_EQ(pool.take("a"), nullptr);
    EXPECT_EQ(closed, (std::set<int>{1, 2}));
}

TEST_F(IdlePool, ReturnedConnectionStartsItsIdleTimeAnew) {
    auto pool = make_pool();
    pool.give_back("a", conn(1));
    now += 50s;
    pool.give_back("a", pool.take("a"));
    now += 50s;
    pool.close_expired();
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(pool.idle_count("a"), 1u);
}

TEST_F(IdlePool, ReturnsBeyondTheLimitPerKeyAndCloseAllClose) {
    auto pool = make_pool(2);
    pool.give_back("a", conn(1));
    pool.give_back("a", conn(2));
    pool.give_back("a", conn(3));
    pool.give_back("b", conn(4));
    EXPECT_EQ(closed, std::set<int>{3});
    EXPECT_EQ(pool.idle_count("a"), 2u);
    auto lent = pool.take("b");
    pool.close_all();
    EXPECT_EQ(closed, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_EQ(lent->id, 4) << "one lent out is not touched";
}

TEST_F(IdlePool, ReaperClosesIdleConnectionsByItself) {
    // The process's own pools work so; this one lives as long as the process.
    static auto* pool = new net::IdlePool<Conn>({.idle_limit = 50ms, .per_key = 8});
    static std::set<int> reaped; // only the reaper's thread writes it, until it is empty again
    pool->give_back("a", std::make_unique<Conn>(1, reaped));
    for (int i = 0; i < 400 && pool->idle_count() > 0; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(pool->idle_count(), 0u);
}

TEST_F(IdlePool, LoginKeysTellEveryPartOfTheLoginApart) {
    ssh::LoginId base;
    base.host = "files.example";
    base.port = 22;
    base.user = "ann";
    base.key_file = "/home/ann/.ssh/deploy";
    base.password = "hunter2-secret";
    base.ssh_dir = "/home/ann/.ssh";
    const std::string key = ssh::login_key(base);
    EXPECT_EQ(ssh::login_key(base), key);

    struct Case {
        const char* name;
        void (*change)(ssh::LoginId&);
    };
    const Case cases[] = {
        {"host",
         [](ssh::LoginId& l) {
             l.host = "other.example";
         }},
        {"port",
         [](ssh::LoginId& l) {
             l.port = 2222;
         }},
        {"user",
         [](ssh::LoginId& l) {
             l.user = "bob";
         }},
        {"key file",
         [](ssh::LoginId& l) {
             l.key_file = "";
         }},
        {"password",
         [](ssh::LoginId& l) {
             l.password = "hunter3-secret";
         }},
        {"no password",
         [](ssh::LoginId& l) {
             l.password = "";
         }},
        {"ssh folder",
         [](ssh::LoginId& l) {
             l.ssh_dir = "/tmp/other/.ssh";
         }},
        {"stall time",
         [](ssh::LoginId& l) {
             l.stall_timeout = 2s;
         }},
        // Fields that run into each other must not make the same key.
        {"user taken into host",
         [](ssh::LoginId& l) {
             l.host = "files.example3:ann";
             l.user = "";
         }},
    };
    std::set<std::string> keys{key};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ssh::LoginId changed = base;
        c.change(changed);
        EXPECT_TRUE(keys.insert(ssh::login_key(changed)).second) << "same key as another login";
    }
    EXPECT_EQ(key.find("hunter2"), std::string::npos) << "the password is in the key: " << key;
}

} // namespace
} // namespace morvak
