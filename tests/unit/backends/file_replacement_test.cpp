// How the folder backends (the local folder and the Dropbox mirror) put a file in place, and the
// links every backend builds from a remote name.

#include "backends/dropbox_sync.h"
#include "backends/local.h"
#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_backend.h"
#include "net/ssh/sftp_backend.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvak {
namespace {

using test::percent_decode;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace stdfs = std::filesystem;

// A 1 MiB tmpfs over a fresh folder, so that a copy runs out of space part-way.
class SmallDisk {
public:
    SmallDisk() {
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m") == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(dir_.path().c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const stdfs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// The two folder writers, each with and without progress reports (two different copies).
struct Writer {
    const char* what;
    std::function<std::unique_ptr<UploadBackend>(const stdfs::path& dir)> make;
    bool with_progress;
};

std::vector<Writer> writers() {
    const auto local = [](const stdfs::path& dir) -> std::unique_ptr<UploadBackend> {
        return std::make_unique<LocalBackend>(Json{{"upload_dir", dir.string()}});
    };
    const auto mirror = [](const stdfs::path& dir) -> std::unique_ptr<UploadBackend> {
        return std::make_unique<DropboxSyncBackend>(
            Json{{"folder_path", dir.string()}, {"subfolder", ""}});
    };
    return {{"local folder", local, false},
            {"local folder with progress", local, true},
            {"Dropbox mirror", mirror, false},
            {"Dropbox mirror with progress", mirror, true}};
}

std::string upload_with(const Writer& w, UploadBackend& backend, const stdfs::path& src,
                        const std::string& name) {
    ProgressCallback progress;
    if (w.with_progress) {
        progress = [](std::uint64_t, std::uint64_t) {
        };
    }
    return backend.upload(src.string(), name, progress);
}

TEST(FileReplacement, FullDiskLeavesNoPartialFileAndKeepsTheEarlierOne) {
    TempDir sources;
    const std::string big = crypto::random_string(2 * 1024 * 1024, "abcdef0123456789");
    const std::string earlier = std::string(200 * 1024, 'e');
    write_file(sources / "big.bin", big);
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.what);
        SmallDisk disk;
        if (!disk.mounted()) {
            GTEST_SKIP() << "cannot mount a small tmpfs to fill up (" << disk.error()
                         << "); needs root";
        }
        write_file(disk.path() / "report.bin", earlier);
        auto backend = w.make(disk.path());
        for (const std::string name : {"report.bin", "fresh.bin"}) {
            SCOPED_TRACE(name);
            try {
                upload_with(w, *backend, sources / "big.bin", name);
                ADD_FAILURE() << "a 2 MiB upload to a 1 MiB disk succeeded";
            } catch (const Error& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find(std::strerror(ENOSPC)), std::string::npos) << what;
                EXPECT_NE(what.find((disk.path() / name).string()), std::string::npos) << what;
            }
            EXPECT_EQ(names_in(disk.path()), std::set<std::string>{"report.bin"});
            EXPECT_EQ(read_file(disk.path() / "report.bin"), earlier);
        }
    }
}

TEST(FileReplacement, LinkAtTheDestinationIsReplacedNotFollowed) {
    const mode_t mask = ::umask(022);
    for (const auto& w : writers()) {
        SCOPED_TRACE(w.what);
        // A victim that exists, and one the link points at before it exists.
        for (const bool victim_exists : {true, false}) {
            SCOPED_TRACE(victim_exists ? "existing target" : "missing target");
            TempDir root;
            stdfs::create_directories(root / "up");
            if (victim_exists) {
                write_file(root / "victim.txt", "victim");
            }
            stdfs::create_symlink("../victim.txt", root / "up" / "report.txt");
            write_file(root / "src.txt", "uploaded");
            stdfs::permissions(root / "src.txt", stdfs::perms(0640));
            auto backend = w.make(root / "up");
            upload_with(w, *backend, root / "src.txt", "report.txt");

            EXPECT_FALSE(stdfs::is_symlink(root / "up" / "report.txt"));
            EXPECT_TRUE(stdfs::is_regular_file(root / "up" / "report.txt"));
            EXPECT_EQ(read_file(root / "up" / "report.txt"), "uploaded");
            if (victim_exists) {
                EXPECT_EQ(read_file(root / "victim.txt"), "victim");
            } else {
                EXPECT_FALSE(stdfs::exists(root / "victim.txt"));
            }
            EXPECT_EQ(names_in(root / "up"), std::set<std::string>{"report.txt"});

            // Permissions as a copy in place gave them: a plain copy carries the source's bits;
            // one with progress gives a new file a new file's bits (readable by a web server)
            // and keeps those of a regular file it replaces.
            EXPECT_EQ(test::file_mode(root / "up" / "report.txt"), w.with_progress ? 0644u : 0640u);
            stdfs::permissions(root / "up" / "report.txt", stdfs::perms(0604));
            upload_with(w, *backend, root / "src.txt", "report.txt");
            EXPECT_EQ(test::file_mode(root / "up" / "report.txt"), w.with_progress ? 0604u : 0640u);
        }
    }
    ::umask(mask);
}

// A source changed part-way through the copy (from the first progress report, so always
// mid-copy) fails with the one message every backend gives and leaves no file, not even a hidden
// one. Both folder backends copy with progress through fs::copy_chunked and without it through
// fs::copy_with_metadata, whose own report is the seam for the second.
TEST(FileReplacement, SourceChangedDuringTheCopyFailsAndLeavesNothing) {
    using Copy = std::function<void(const stdfs::path& src, const stdfs::path& dir,
                                    const ProgressCallback& progress)>;
    const auto through = [](const Writer& w) -> Copy {
        return [w](const stdfs::path& src, const stdfs::path& dir, const ProgressCallback& p) {
            w.make(dir)->upload(src.string(), "copy.bin", p);
        };
    };
    const std::pair<const char*, Copy> copies[] = {
        {"local folder with progress", through(writers()[1])},
        {"Dropbox mirror with progress", through(writers()[3])},
        {"plain copy of both",
         [](const stdfs::path& src, const stdfs::path& dir, const ProgressCallback& p) {
             fs::copy_with_metadata(src, dir / "copy.bin", true, p);
         }},
    };
    const std::string data = crypto::random_string(4 * 1024 * 1024, "abcdef0123456789");
    for (const auto& [what, copy] : copies) {
        for (const auto change :
             {test::Change::Truncated, test::Change::Grown, test::Change::Rewritten}) {
            SCOPED_TRACE(std::string(what) + ", " + test::change_name(change));
            TempDir sources, dest;
            const stdfs::path src = sources / "src.bin";
            test::write_aged_file(src, data);
            int reports = 0;
            try {
                copy(src, dest.path(), [&](std::uint64_t sent, std::uint64_t total) {
                    if (++reports == 1) {
                        EXPECT_LT(sent, total) << "the change comes mid-copy";
                        test::change_file(src, change);
                    }
                });
                ADD_FAILURE() << "a changed file was copied";
            } catch (const FileChanged& e) {
                EXPECT_STREQ(e.what(), "The file changed while it was being uploaded");
            }
            EXPECT_GE(reports, 1);
            EXPECT_EQ(names_in(dest.path()), std::set<std::string>{});
        }
    }
}

// ---- Links -----------------------------------------------------------------------------------

struct NameCase {
    std::string name;
    std::string encoded;
};

const std::vector<NameCase>& hostile_names() {
    static const std::vector<NameCase> names = {
        {"0cdabacb.png", "0cdabacb.png"},
        {"A-z_0.9~x", "A-z_0.9~x"},
        {"a b.txt", "a%20b.txt"},
        {"0cdabacb.%2e#x", "0cdabacb.%252e%23x"},
        {"y.png?x=1", "y.png%3Fx%3D1"},
        {"tab\there\x01.txt", "tab%09here%01.txt"},
        {"\xF0\x9F\x98\x80.png", "%F0%9F%98%80.png"},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "r%C3%A9sum%C3%A9.pdf"},
        {"50%.txt", "50%25.txt"},
    };
    return names;
}

TEST(Links, RemoteNamesArePercentEncodedInEveryLink) {
    struct Builder {
        const char* what;
        std::function<std::string(const std::string&)> link;
        std::string before; // the link is `before` + encoded name
    };
    const LocalBackend local_base(
        Json{{"upload_dir", "/srv/up"}, {"base_url", "https://files.example/up/"}});
    const LocalBackend local_file(Json{{"upload_dir", "/srv/up"}, {"base_url", ""}});
    const SFTPBackend sftp_base(Json{{"host", "h.example"},
                                     {"remote_path", "/var/www/drops"},
                                     {"base_url", "https://h.example/drops"}});
    const SFTPBackend sftp_plain(
        Json{{"host", "h.example"}, {"remote_path", "/var/www/drops"}, {"base_url", ""}});
    const S3Backend s3_base(Json{{"bucket", "b"}, {"base_url", "https://cdn.example/d"}});
    const S3Backend s3_endpoint(
        Json{{"bucket", "b"}, {"prefix", "in dir"}, {"endpoint_url", "http://127.0.0.1:9"}});
    const S3Backend s3_aws(Json{{"bucket", "b"}, {"region", "eu-west-1"}});
    const DigitalOceanBackend spaces(Json{{"space_name", "sp"}, {"custom_base_url", ""}},
                                     "https://nyc3.example.test");
    const DigitalOceanBackend spaces_base(
        Json{{"space_name", "sp"}, {"custom_base_url", "https://s.example"}},
        "https://nyc3.example.test");
    const std::vector<Builder> builders = {
        {"local, base URL", [&](auto& n) { return local_base.link_for(n); },
         "https://files.example/up/"},
        {"local, file", [&](auto& n) { return local_file.link_for(n); }, "file:///srv/up/"},
        {"sftp, base URL", [&](auto& n) { return sftp_base.link_for(n); },
         "https://h.example/drops/"},
        {"sftp, server path", [&](auto& n) { return sftp_plain.link_for(n); },
         "sftp://h.example/var/www/drops/"},
        {"s3, base URL", [&](auto& n) { return s3_base.link_for(n); }, "https://cdn.example/d/"},
        {"s3, endpoint", [&](auto& n) { return s3_endpoint.link_for(n); },
         "http://127.0.0.1:9/b/in%20dir/"},
        {"s3, AWS", [&](auto& n) { return s3_aws.link_for(n); },
         "https://b.s3.eu-west-1.amazonaws.com/drops/"},
        {"spaces", [&](auto& n) { return spaces.short_url(n); }, "https://sp.nyc3.example.test/s/"},
        {"spaces, base URL", [&](auto& n) { return spaces_base.short_url(n); },
         "https://s.example/s/"},
    };
    for (const auto& b : builders) {
        for (const auto& c : hostile_names()) {
            EXPECT_EQ(b.link(c.name), b.before + c.encoded) << b.what << ": " << c.encoded;
        }
    }
}

TEST(Links, LocalLinkDecodesToTheFileWritten) {
    TempDir dir;
    write_file(dir / "src.bin", "content");
    LocalBackend backend(Json{{"upload_dir", (dir / "up").string()}, {"base_url", ""}});
    for (const auto& c : hostile_names()) {
        const std::string link = backend.upload((dir / "src.bin").string(), c.name, nullptr);
        ASSERT_EQ(link.rfind("file://", 0), 0u) << link;
        const std::string path = link.substr(7);
        // The link is one whole address: nothing in it starts a query or a fragment.
        EXPECT_EQ(path.find_first_of("?# \x01"), std::string::npos) << link;
        EXPECT_EQ(percent_decode(path), (dir / "up" / c.name).string());
        EXPECT_EQ(read_file(percent_decode(path)), "content") << link;
    }
}

} // namespace
} // namespace morvak
