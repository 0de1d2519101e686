// A multipart upload that goes on with what an earlier run left (as the journal hands it over),
// on each S3 server: kept parts are checked against the local bytes, an upload the server no
// longer knows starts again, and the bytes sent are counted through a relay.
#include "net/s3/s3_backend.h"
#include "net/s3/s3_client.h"
#include "platform/crypto.h"
#include "support/object_stores.h"
#include "support/slow_relay.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

using namespace morvak;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t OVERHEAD = 64 * 1024;

std::string random_text(std::size_t n) {
    const auto b = crypto::random_bytes(n);
    return std::string(b.begin(), b.end());
}

// What the journal does, in memory.
class MemoryRecord : public ResumeRecord {
public:
    explicit MemoryRecord(std::optional<PartialUpload> before) : before_(std::move(before)) {}
    std::optional<PartialUpload> earlier() const override { return before_; }
    void note(const PartialUpload& partial) override {
        std::lock_guard lock(mutex_);
        last_ = partial;
        forgotten_ = false;
    }
    void forget() override {
        std::lock_guard lock(mutex_);
        forgotten_ = true;
    }
    bool forgotten() const { return forgotten_; }
    std::optional<PartialUpload> last() const { return last_; }

private:
    std::optional<PartialUpload> before_;
    std::mutex mutex_;
    std::optional<PartialUpload> last_;
    bool forgotten_ = false;
};

class S3Resume : public test::ObjectStoreFixture,
                 public ::testing::TestWithParam<test::ObjectStore> {
protected:
    void SetUp() override {
        std::string why;
        if (!open(GetParam(), why)) {
            GTEST_SKIP() << why;
        }
        const int port = std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1));
        relay_ = std::make_unique<test::SlowRelay>(
            port, 0, test::Outage{std::numeric_limits<std::uint64_t>::max() / 2, 0});
        section_ = s3_section();
        section_["endpoint_url"] = "http://127.0.0.1:" + std::to_string(relay_->port());
    }

    s3::Client client() const {
        s3::ClientConfig config;
        config.region = var("REGION");
        config.credentials = {var("ACCESS_KEY"), var("SECRET_KEY")};
        config.endpoint = section_["endpoint_url"];
        config.addressing = s3::Addressing::Path;
        return s3::Client(config);
    }

    // Uploads `path` as `name` through the backend with `record`; the bytes it sent.
    std::uint64_t upload(const std::string& path, const std::string& name, MemoryRecord& record) {
        S3Backend backend(S3Settings::parse(section_));
        backend.resume_through(&record);
        const std::uint64_t before = relay_->stats().sent;
        backend.upload(path, name, {});
        return relay_->stats().sent - before;
    }

    test::TempDir dir_;
    std::unique_ptr<test::SlowRelay> relay_;
    Json section_;
};

} // namespace

TEST_P(S3Resume, KeptPartsAreCheckedAgainstTheLocalBytes) {
    // Three parts: 8, 8 and 4 MiB.
    const std::string data = random_text(20 * MiB);
    const auto path = dir_ / "in.bin";
    test::write_file(path, data);
    const std::string key = prefix_ + "in.bin";
    const std::uint64_t part = s3::Client::part_size_for(data.size());
    ASSERT_EQ(part, 8 * MiB);

    // An earlier run that stored part 1 as it is, and part 2 with other bytes of its size (a
    // file changed within the same second and size, or a store that lost them).
    auto c = client();
    const std::string id = c.create_multipart_upload(bucket_, key, {});
    const std::string first =
        c.upload_part(bucket_, key, id, 1, s3::Body::bytes(data.substr(0, part)));
    const std::string second =
        c.upload_part(bucket_, key, id, 2, s3::Body::bytes(random_text(part)));
    MemoryRecord record(PartialUpload{id, part, {{1, first}, {2, second}}, {}});

    const std::uint64_t sent = upload(path.string(), "in.bin", record);
    std::cout << "[ figures  ] " << GetParam().name << ": " << sent << " bytes sent of "
              << data.size() << std::endl;
    EXPECT_EQ(inspect({"head", bucket_, key})["sha256"], s3::sha256_hex(data));
    // Parts 2 and 3 again, part 1 not.
    EXPECT_GE(sent, data.size() - part);
    EXPECT_LE(sent, data.size() - part + OVERHEAD);
    EXPECT_TRUE(record.forgotten());
    ASSERT_TRUE(record.last());
    EXPECT_EQ(record.last()->upload_id, id);
    EXPECT_EQ(record.last()->parts.size(), 3u);
    EXPECT_TRUE(inspect({"multipart_uploads", bucket_, prefix_}).empty());
}

TEST_P(S3Resume, UploadTheServerNoLongerKnowsStartsAgain) {
    const std::string data = random_text(17 * MiB);
    const auto path = dir_ / "gone.bin";
    test::write_file(path, data);
    const std::string key = prefix_ + "gone.bin";
    auto c = client();
    const std::string id = c.create_multipart_upload(bucket_, key, {});
    const std::string first =
        c.upload_part(bucket_, key, id, 1, s3::Body::bytes(data.substr(0, 8 * MiB)));
    c.abort_multipart_upload(bucket_, key, id);
    MemoryRecord record(PartialUpload{id, 8 * MiB, {{1, first}}, {}});

    const std::uint64_t sent = upload(path.string(), "gone.bin", record);
    EXPECT_EQ(inspect({"head", bucket_, key})["sha256"], s3::sha256_hex(data));
    EXPECT_GE(sent, data.size());
    ASSERT_TRUE(record.last());
    EXPECT_NE(record.last()->upload_id, id) << "went on with an upload that is gone";
    EXPECT_TRUE(record.forgotten());
}

// Killed after its Complete went through: the object is there, and nothing is sent again, nor a
// second copy made under another name.
TEST_P(S3Resume, UploadCompletedBeforeTheEndIsNotSentAgain) {
    const std::string data = random_text(17 * MiB);
    const auto path = dir_ / "done.bin";
    test::write_file(path, data);
    const std::string key = prefix_ + "done.bin";
    auto c = client();
    const std::string id = c.create_multipart_upload(bucket_, key, {});
    std::vector<std::pair<int, std::string>> parts;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t offset = static_cast<std::uint64_t>(i) * 8 * MiB;
        parts.emplace_back(i + 1, c.upload_part(bucket_, key, id, i + 1,
                                                s3::Body::bytes(data.substr(offset, 8 * MiB))));
    }
    c.complete_multipart_upload(bucket_, key, id, parts);
    MemoryRecord record(PartialUpload{id, 8 * MiB, parts, {}});

    S3Backend backend(S3Settings::parse(section_));
    backend.resume_through(&record);
    const std::uint64_t before = relay_->stats().sent;
    // Under a name the program made up: the object found there is this upload's own.
    EXPECT_NO_THROW(backend.upload_new(path.string(), "done.bin", {}));
    EXPECT_LE(relay_->stats().sent - before, OVERHEAD);
    EXPECT_EQ(inspect({"head", bucket_, key})["sha256"], s3::sha256_hex(data));
    EXPECT_TRUE(record.forgotten());
    EXPECT_EQ(inspect({"keys", bucket_, prefix_}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, S3Resume, ::testing::ValuesIn(test::object_stores()),
                         test::ObjectStoreName());
