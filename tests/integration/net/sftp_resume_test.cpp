// An SFTP upload that goes on with the temporary file an earlier process left (as the journal
// hands it over), on the test sshd, with the bytes counted through a relay: it writes on from the
// file's size; a temporary file that is gone, or longer than the local file, starts afresh.
#include "net/ssh/sftp_backend.h"
#include "support/slow_relay.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <limits>

using namespace morvak;
using namespace morvak::test;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
// Key exchange, authentication and requests beside the file's bytes.
constexpr std::uint64_t OVERHEAD = 256 * 1024;

class TempRecord : public ResumeRecord {
public:
    explicit TempRecord(std::string temp) : temp_(std::move(temp)) {}
    std::optional<PartialUpload> earlier() const override {
        return PartialUpload{{}, 0, {}, temp_};
    }
    void note(const PartialUpload& partial) override { noted.push_back(partial.temp); }
    void forget() override { forgotten = true; }
    std::vector<std::string> noted;
    bool forgotten = false;

private:
    std::string temp_;
};

} // namespace

TEST(SftpResume, GoesOnFromTheTemporaryFileAnEarlierProcessLeft) {
    if (env_or_empty("MORVAK_SSHD_PORT").empty()) {
        GTEST_SKIP() << "needs the sshd test service (MORVAK_SSHD_*)";
    }
    ServerPlaces places("sftp-resume");
    TempDir local;
    const auto b = crypto::random_bytes(12 * MiB);
    const std::string data(b.begin(), b.end());
    const auto path = local.path() / "file.bin";
    write_file(path, data);
    struct Case {
        const char* what;
        std::optional<std::uint64_t> left; // bytes of the temporary file; absent: none there
        std::string left_bytes;            // what it holds, when not the file's start
        bool goes_on;
    };
    const std::vector<Case> cases = {
        {"a third written", 4 * MiB, {}, true},
        {"gone", std::nullopt, {}, false},
        {"longer than the file", {}, data + "tail", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = places.sftp_dir();
        ASSERT_TRUE(dir);
        std::filesystem::create_directories(*dir);
        std::filesystem::permissions(*dir, std::filesystem::perms::all);
        const std::string temp = dir->string() + "/.file.bin.abc123";
        if (c.left || !c.left_bytes.empty()) {
            write_file(temp, c.left ? data.substr(0, *c.left) : c.left_bytes);
            // The server's account writes on with it.
            std::filesystem::permissions(temp, std::filesystem::perms::all);
        }
        SlowRelay relay(std::stoi(env_or_empty("MORVAK_SSHD_PORT")), 0,
                        Outage{std::numeric_limits<std::uint64_t>::max() / 2, 0});
        SFTPBackend backend(SftpSettings::parse(sshd_sftp_section(dir->string(), relay.port())));
        TempRecord record(temp);
        backend.resume_through(&record);
        backend.upload(path.string(), "file.bin", {});
        const std::uint64_t sent = relay.stats().sent;
        EXPECT_EQ(read_file(*dir / "file.bin"), data);
        EXPECT_EQ(names_in(*dir), std::vector<std::string>{"file.bin"}) << "a partial stayed";
        EXPECT_TRUE(record.forgotten);
        const std::uint64_t missing = c.goes_on ? data.size() - *c.left : data.size();
        EXPECT_GE(sent, missing);
        EXPECT_LE(sent, missing + missing / 50 + OVERHEAD);
        // A fresh start names its own temporary file in the record.
        EXPECT_EQ(!record.noted.empty() && record.noted[0] != temp, !c.goes_on);
    }
}
