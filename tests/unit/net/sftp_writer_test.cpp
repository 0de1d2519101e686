// The pipelined SFTP writer against a scripted server: replies out of order and in fragments,
// error statuses, stalls and broken replies.
#include "net/ssh/sftp_writer.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <thread>

namespace morvak::sftp {
namespace {

std::string u32(std::uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        s.push_back(static_cast<char>((v >> shift) & 0xff));
    }
    return s;
}
std::string u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
std::string str(const std::string& s) {
    return u32(static_cast<std::uint32_t>(s.size())) + s;
}
std::string packet(std::uint8_t type, const std::string& body) {
    return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}

struct Cursor {
    const std::string& s;
    size_t pos = 0;
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = (v << 8) | static_cast<unsigned char>(s.at(pos++));
        }
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string str() {
        auto n = u32();
        std::string out = s.substr(pos, n);
        pos += n;
        return out;
    }
};

// Plays an SFTP server. Write replies are held back until the client waits for one, then let
// go in reverse order of arrival, a few bytes at a time.
class ScriptedServer : public Stream {
public:
    // Extension data; when set, limits@openssh.com is offered with this max-write-length.
    std::optional<std::uint64_t> limits_max_write;
    std::optional<std::pair<std::uint32_t, std::string>> open_status; // refuse the OPEN
    std::optional<std::pair<std::uint32_t, std::string>> close_status;
    // Fails the write with this zero-based index.
    std::optional<size_t> failing_write;
    bool answer_writes = true;
    bool answer_unknown_id = false;
    bool huge_reply = false;
    size_t fragment = 5;

    std::string file;
    std::string opened_path;
    std::uint32_t open_flags = 0;
    size_t writes = 0;
    size_t max_in_flight = 0;
    size_t largest_write = 0;
    bool closed = false;

    void write_all(const void* data, std::size_t size, std::chrono::milliseconds,
                   const std::function<void()>*) override {
        in_.append(static_cast<const char*>(data), size);
        while (in_.size() >= 4) {
            Cursor len{in_};
            const std::uint32_t n = len.u32();
            if (in_.size() < 4 + n) {
                break;
            }
            const auto type = static_cast<std::uint8_t>(in_[4]);
            handle(type, in_.substr(5, n - 1));
            in_.erase(0, 4 + n);
        }
    }

    std::size_t read_some(void* data, std::size_t size,
                          std::chrono::milliseconds timeout) override {
        if (out_.empty() && !held_.empty() && answer_writes) {
            // Everything the client sent so far is answered, newest first.
            while (!held_.empty()) {
                const auto [id, index] = held_.back();
                held_.pop_back();
                if (failing_write && *failing_write == index) {
                    out_ +=
                        packet(101, u32(id) + u32(4) + str("No space left on device\n") + str(""));
                } else {
                    out_ += status(answer_unknown_id ? id + 1000 : id, 0, "");
                }
            }
        }
        if (out_.empty()) {
            std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
            return 0;
        }
        const size_t n = std::min({size, fragment, out_.size()});
        std::copy_n(out_.data(), n, static_cast<char*>(data));
        out_.erase(0, n);
        return n;
    }

private:
    static std::string status(std::uint32_t id, std::uint32_t code, const std::string& msg) {
        return packet(101, u32(id) + u32(code) + str(msg) + str("en"));
    }

    void handle(std::uint8_t type, const std::string& body) {
        Cursor c{body};
        switch (type) {
        case 1: { // INIT
            EXPECT_EQ(c.u32(), 3u);
            std::string ext = str("posix-rename@openssh.com") + str("1");
            if (limits_max_write) {
                ext += str("limits@openssh.com") + str("1");
            }
            out_ += huge_reply ? u32(1u << 30) : packet(2, u32(3) + ext);
            break;
        }
        case 200: { // EXTENDED
            const auto id = c.u32();
            EXPECT_EQ(c.str(), "limits@openssh.com");
            out_ += packet(201, u32(id) + u64(256 * 1024) + u64(256 * 1024) +
                                    u64(*limits_max_write) + u64(100));
            break;
        }
        case 3: { // OPEN
            const auto id = c.u32();
            opened_path = c.str();
            open_flags = c.u32();
            if (open_status) {
                out_ += status(id, open_status->first, open_status->second);
            } else {
                out_ += packet(102, u32(id) + str("handle-1"));
            }
            break;
        }
        case 6: { // WRITE
            const auto id = c.u32();
            EXPECT_EQ(c.str(), "handle-1");
            const auto offset = c.u64();
            const std::string data = c.str();
            if (file.size() < offset + data.size()) {
                file.resize(offset + data.size());
            }
            file.replace(offset, data.size(), data);
            largest_write = std::max(largest_write, data.size());
            held_.emplace_back(id, writes++);
            max_in_flight = std::max(max_in_flight, held_.size());
            break;
        }
        case 4: { // CLOSE
            const auto id = c.u32();
            EXPECT_EQ(c.str(), "handle-1");
            EXPECT_TRUE(held_.empty()) << "closed with writes unanswered";
            closed = true;
            out_ += close_status ? status(id, close_status->first, close_status->second)
                                 : status(id, 0, "");
            break;
        }
        default:
            ADD_FAILURE() << "unexpected request type " << int(type);
        }
    }

    std::string in_;
    std::string out_;
    std::deque<std::pair<std::uint32_t, size_t>> held_;
};

std::string pseudo_random_bytes(size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& ch : s) {
        ch = static_cast<char>(gen() & 0xff);
    }
    return s;
}

class WriterTest : public ::testing::Test {
protected:
    std::string local(const std::string& content) {
        auto p = dir_ / "local.bin";
        test::write_file(p, content);
        return p.string();
    }
    test::TempDir dir_;
    ScriptedServer server_;
    std::vector<std::uint64_t> acks_;
    AckCallback record() {
        return [this](std::uint64_t n) {
            acks_.push_back(n);
        };
    }
};

TEST_F(WriterTest, OutOfOrderFragmentedRepliesStillRebuildTheFile) {
    const std::string content = pseudo_random_bytes(3 * 1024 * 1024 + 17);
    PipelinedWriter writer(server_, "example:22");
    writer.start();
    EXPECT_EQ(writer.chunk_size(), 64u * 1024);
    EXPECT_EQ(writer.put(local(content), "/srv/drops/x.bin", record()), content.size());

    EXPECT_EQ(server_.opened_path, "/srv/drops/x.bin");
    EXPECT_EQ(server_.open_flags, 0x02u | 0x08u | 0x10u); // write, create, truncate
    EXPECT_TRUE(server_.file == content);
    EXPECT_TRUE(server_.closed);
    EXPECT_EQ(server_.max_in_flight, 32u);
    ASSERT_FALSE(acks_.empty());
    EXPECT_EQ(acks_.front(), 0u);
    EXPECT_EQ(acks_.back(), content.size());
    EXPECT_TRUE(std::is_sorted(acks_.begin(), acks_.end()));
}

TEST_F(WriterTest, ServerLimitsChooseTheWriteSize) {
    struct Case {
        std::optional<std::uint64_t> max_write;
        size_t chunk, window;
    };
    for (const Case& c : {Case{std::nullopt, 64 * 1024, 32}, Case{261120, 255 * 1024, 8},
                          Case{1 << 20, 255 * 1024, 8}, Case{32768, 32768, 32}}) {
        SCOPED_TRACE(c.max_write ? std::to_string(*c.max_write) : "no limits");
        ScriptedServer server;
        server.limits_max_write = c.max_write;
        server.fragment = 1 << 20;
        PipelinedWriter writer(server, "example:22");
        writer.start();
        EXPECT_EQ(writer.chunk_size(), c.chunk);
        EXPECT_EQ(writer.window(), c.window);
        const std::string content = pseudo_random_bytes(c.chunk * c.window * 2 + 1);
        writer.put(local(content), "/f", [](std::uint64_t) {});
        EXPECT_TRUE(server.file == content);
        EXPECT_EQ(server.largest_write, c.chunk);
        EXPECT_EQ(server.max_in_flight, c.window);
    }
}

TEST_F(WriterTest, EmptyFileIsOpenedAndClosed) {
    PipelinedWriter writer(server_, "example:22");
    writer.start();
    EXPECT_EQ(writer.put(local(""), "/empty", record()), 0u);
    EXPECT_EQ(server_.writes, 0u);
    EXPECT_TRUE(server_.closed);
    EXPECT_EQ(acks_, std::vector<std::uint64_t>{0});
}

TEST_F(WriterTest, FailuresBecomeClearErrors) {
    struct Case {
        const char* name;
        std::function<void(ScriptedServer&, WriterOptions&)> setup;
        const char* expect;
    };
    const std::vector<Case> cases = {
        {"open refused",
         [](ScriptedServer& s, WriterOptions&) {
             s.open_status = {{3, "Permission denied"}};
         },
         "Cannot create the remote file '/srv/f' on example:22: Permission denied"},
        {"write refused mid-file", [](ScriptedServer& s, WriterOptions&) { s.failing_write = 5; },
         "Cannot write the remote file '/srv/f' on example:22: The server reported a failure "
         "(No space left on device)"},
        {"close refused",
         [](ScriptedServer& s, WriterOptions&) {
             s.close_status = {{4, "Quota exceeded"}};
         },
         "Cannot complete the remote file '/srv/f'"},
        {"reply to a request never sent",
         [](ScriptedServer& s, WriterOptions&) { s.answer_unknown_id = true; },
         "answered a request that was never sent"},
        {"server stops answering",
         [](ScriptedServer& s, WriterOptions& o) {
             s.answer_writes = false;
             o.stall = std::chrono::milliseconds(100);
         },
         "did not answer"},
    };
    const std::string content = pseudo_random_bytes(1024 * 1024);
    const std::string path = local(content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        WriterOptions options;
        c.setup(server, options);
        PipelinedWriter writer(server, "example:22", options);
        writer.start();
        try {
            writer.put(path, "/srv/f", [](std::uint64_t) {});
            ADD_FAILURE() << "the transfer reported success";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
}

TEST_F(WriterTest, OversizedReplyIsRefused) {
    server_.huge_reply = true;
    PipelinedWriter writer(server_, "example:22");
    EXPECT_THROW(writer.start(), Error);
}

TEST_F(WriterTest, CancelFromTheAckCallbackStopsTheTransfer) {
    PipelinedWriter writer(server_, "example:22");
    writer.start();
    const std::string content = pseudo_random_bytes(4 * 1024 * 1024);
    EXPECT_THROW(writer.put(local(content), "/f",
                            [](std::uint64_t n) {
                                if (n > 0) {
                                    throw Cancelled();
                                }
                            }),
                 Cancelled);
    EXPECT_FALSE(server_.closed);
}

TEST_F(WriterTest, CancelWhileTheServerIsSilentDoesNotWaitForTheStallGuard) {
    server_.answer_writes = false;
    WriterOptions options;
    options.stall = std::chrono::seconds(30);
    int checks = 0;
    options.waiting = [&] {
        if (++checks == 2) {
            throw Cancelled();
        }
    };
    PipelinedWriter writer(server_, "example:22", options);
    writer.start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(writer.put(local(pseudo_random_bytes(1024 * 1024)), "/f", record()), Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(acks_, std::vector<std::uint64_t>{0}) << "no write was confirmed";
}

TEST_F(WriterTest, MissingLocalFileFailsBeforeTheServerIsAsked) {
    PipelinedWriter writer(server_, "example:22");
    writer.start();
    EXPECT_THROW(writer.put((dir_ / "absent").string(), "/f", record()), Error);
    EXPECT_TRUE(server_.opened_path.empty());
}

} // namespace
} // namespace morvak::sftp
