#include "store/backend_settings.h"

#include "platform/error.h"
#include "store/config.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace morvak {
namespace {

// One typed value: where it is stored, a value to store, and what it reads as when the value is
// absent or of another type.
struct Row {
    std::string section;
    std::string key;
    Json stored;
    Json missing;
    std::function<Json(const Json& section)> read;
};

template <typename Settings, typename Member>
std::function<Json(const Json&)> member(Member Settings::*m) {
    return [m](const Json& section) {
        return Json(Settings::parse(section).*m);
    };
}

std::vector<Row> rows() {
    const std::string upload_dir = Paths::current().upload_dir_default.string();
    return {
        {"local", "upload_dir", "/srv/drops", upload_dir, member(&LocalSettings::upload_dir)},
        {"local", "base_url", "https://h/d", "", member(&LocalSettings::base_url)},
        {"sftp", "host", "files.example", "", member(&SftpSettings::host)},
        {"sftp", "username", "drop", "", member(&SftpSettings::username)},
        {"sftp", "password", "pw", "", member(&SftpSettings::password)},
        {"sftp", "key_file", "~/.ssh/k", "", member(&SftpSettings::key_file)},
        {"sftp", "remote_path", "/srv", "/var/www/html/drops", member(&SftpSettings::remote_path)},
        {"sftp", "base_url", "https://h", "", member(&SftpSettings::base_url)},
        {"s3", "bucket", "bk", "", member(&S3Settings::bucket)},
        {"s3", "region", "eu-west-1", "us-east-1", member(&S3Settings::region)},
        {"s3", "access_key", "AK", "", member(&S3Settings::access_key)},
        {"s3", "secret_key", "SK", "", member(&S3Settings::secret_key)},
        {"s3", "endpoint_url", "http://e", "", member(&S3Settings::endpoint_url)},
        {"s3", "prefix", "p/", "drops/", member(&S3Settings::prefix)},
        {"s3", "base_url", "https://c", "", member(&S3Settings::base_url)},
        {"digitalocean", "space_name", "sp", "", member(&SpacesSettings::space_name)},
        {"digitalocean", "region", "sgp1", "nyc3", member(&SpacesSettings::region)},
        {"digitalocean", "access_key", "DA", "", member(&SpacesSettings::access_key)},
        {"digitalocean", "secret_key", "DS", "", member(&SpacesSettings::secret_key)},
        {"digitalocean", "prefix", "pre/", "morvak/", member(&SpacesSettings::prefix)},
        {"digitalocean", "custom_base_url", "https://s", "", member(&SpacesSettings::base_url)},
        {"digitalocean", "cdn_enabled", false, true, member(&SpacesSettings::cdn_enabled)},
        {"digitalocean", "acl", "private", "public-read", member(&SpacesSettings::acl)},
        {"dropbox", "enabled", true, false, member(&DropboxSettings::enabled)},
        {"dropbox", "folder_path", "/b", "~/Dropbox", member(&DropboxSettings::folder_path)},
        {"dropbox", "subfolder", "sub", "Morvak", member(&DropboxSettings::subfolder)},
        {"general", "copy_to_clipboard", true, false, member(&GeneralSettings::copy_to_clipboard)},
        {"general", "open_in_browser", true, false, member(&GeneralSettings::open_in_browser)},
        {"general", "notification", true, false, member(&GeneralSettings::notification)},
        {"general", "start_minimized", true, false, member(&GeneralSettings::start_minimized)},
        {"general", "show_drop_target", true, false, member(&GeneralSettings::show_drop_target)},
        {"general", "edit_after_capture", true, false,
         member(&GeneralSettings::edit_after_capture)},
        {"general", "filename_mode", "timestamp", "original",
         member(&GeneralSettings::filename_mode)},
    };
}

TEST(BackendSettings, EachKeyIsReadOrFallsBackWhenAbsentOrMistyped) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.section + "." + r.key);
        const Json mistyped = r.stored.is_string() ? Json(5) : Json("yes");
        EXPECT_EQ(r.read(Json{{r.key, r.stored}}), r.stored);
        EXPECT_EQ(r.read(Json::object()), r.missing) << "absent";
        EXPECT_EQ(r.read(Json{{r.key, nullptr}}), r.missing) << "null";
        EXPECT_EQ(r.read(Json{{r.key, mistyped}}), r.missing) << mistyped.dump();
        EXPECT_EQ(r.read(Json::array()), r.missing) << "a section that is not a map";
        // Preferences fills an empty field from the declared fallback, where it fills one: it
        // must be what the program reads.
        EXPECT_EQ(settings_section(r.section).key(r.key).fallback(), r.missing);
    }
}

// The program has always read these keys differently from what a new file stores: the readers
// say why, beside their types.
TEST(BackendSettings, KeptFallbacksDifferFromTheStoredDefaults) {
    test::TempHome home;
    const Paths paths = Paths::from_home(home.path());
    const Json defaults = DEFAULTS(paths);
    const struct {
        std::string section, key;
        Json stored, missing;
    } kept[] = {
        {"dropbox", "folder_path", (home.path() / "Dropbox").string(), "~/Dropbox"},
        {"general", "filename_mode", "uuid", "original"},
        {"general", "copy_to_clipboard", true, false},
        {"general", "notification", true, false},
        {"general", "start_minimized", true, false},
        {"general", "show_drop_target", true, false},
    };
    for (const auto& k : kept) {
        SCOPED_TRACE(k.section + "." + k.key);
        EXPECT_EQ(defaults[k.section][k.key], k.stored);
        bool found = false;
        for (const Row& r : rows()) {
            if (r.section == k.section && r.key == k.key) {
                found = true;
                EXPECT_EQ(r.read(Json::object()), k.missing);
            }
        }
        EXPECT_TRUE(found);
    }
    // An empty mode is no mode.
    EXPECT_EQ(GeneralSettings::parse(Json{{"filename_mode", ""}}).filename_mode, "original");
}

TEST(BackendSettings, OlderKeysAreReadWhenTheNewOnesAreAbsent) {
    const struct {
        const char* what;
        Json section;
        std::string base_url;
    } spaces[] = {
        {"custom_base_url", Json{{"custom_base_url", "https://new"}, {"base_url", "https://old"}},
         "https://new"},
        {"present but empty wins", Json{{"custom_base_url", ""}, {"base_url", "https://old"}}, ""},
        {"present but null wins", Json{{"custom_base_url", nullptr}, {"base_url", "https://old"}},
         ""},
        {"older key alone", Json{{"base_url", "https://old"}}, "https://old"},
        {"older key mistyped", Json{{"base_url", 5}}, ""},
    };
    for (const auto& c : spaces) {
        EXPECT_EQ(SpacesSettings::parse(c.section).base_url, c.base_url) << c.what;
    }

    const struct {
        const char* what;
        Json section;
        std::string folder;
    } dropbox[] = {
        {"older key when folder_path is absent", Json{{"dropbox_folder", "/old"}}, "/old"},
        {"folder_path wins", Json{{"folder_path", "/new"}, {"dropbox_folder", "/old"}}, "/new"},
        {"null folder_path reads as absent",
         Json{{"folder_path", nullptr}, {"dropbox_folder", "/o"}}, "/o"},
        {"mistyped folder_path is not passed over",
         Json{{"folder_path", 5}, {"dropbox_folder", "/o"}}, "~/Dropbox"},
        {"older key mistyped", Json{{"dropbox_folder", true}}, "~/Dropbox"},
    };
    for (const auto& c : dropbox) {
        EXPECT_EQ(DropboxSettings::parse(c.section).folder_path, c.folder) << c.what;
    }
}

TEST(BackendSettings, SftpPortMustBeAWholeNumber) {
    struct Case {
        Json value;
        int port; // 0: the parse must fail
    };
    const std::vector<Case> cases = {
        {2222, 2222}, {"2222", 2222},     {" 22 ", 22}, {22.0, 22}, {nullptr, 22}, {"abc", 0},
        {"22abc", 0}, {22.5, 0},          {"", 0},      {true, 0},  {0, 0},        {70000, 0},
        {-22, 0},     {Json::array(), 0},
    };
    EXPECT_EQ(SftpSettings::parse(Json::object()).port, 22);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const Json section{{"host", "h"}, {"port", c.value}};
        if (c.port) {
            EXPECT_EQ(SftpSettings::parse(section).port, c.port);
        } else {
            try {
                SftpSettings::parse(section);
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find("port"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(BackendSettings, NumbersAndFormatOfTheGeneralSectionStayWithinWhatTheyCanUse) {
    struct Case {
        Json delay;
        int seconds;
    };
    for (const Case& c : std::vector<Case>{{3, 3},
                                           {2.9, 2},
                                           {-4, 0},
                                           {0, 0},
                                           {99999, GeneralSettings::MAX_SCREENSHOT_DELAY},
                                           {"5", 0},
                                           {nullptr, 0},
                                           {true, 0}}) {
        EXPECT_EQ(GeneralSettings::parse(Json{{"screenshot_delay", c.delay}}).screenshot_delay,
                  c.seconds)
            << c.delay.dump();
    }
    struct Minutes {
        Json value;
        int minutes;
    };
    for (const Minutes& m : std::vector<Minutes>{{12, 12},
                                                 {0, 0},
                                                 {1.7, 1},
                                                 {-3, 0},
                                                 {1e9, GeneralSettings::MAX_RETRY_MINUTES},
                                                 {"10", GeneralSettings::DEFAULT_RETRY_MINUTES},
                                                 {nullptr, GeneralSettings::DEFAULT_RETRY_MINUTES},
                                                 {false, GeneralSettings::DEFAULT_RETRY_MINUTES}}) {
        EXPECT_EQ(GeneralSettings::parse(Json{{"retry_minutes", m.value}}).retry_minutes, m.minutes)
            << m.value.dump();
    }
    EXPECT_EQ(GeneralSettings::parse(Json::object()).retry_minutes, 5);
    // The format names the file's extension: only a short plain word is taken.
    struct Format {
        Json value;
        std::string used;
    };
    for (const Format& f : std::vector<Format>{{"jpg", "jpg"},
                                               {"webp2", "webp2"},
                                               {"", "png"},
                                               {"../x", "png"},
                                               {"p g", "png"},
                                               {"verylongext", "png"},
                                               {7, "png"},
                                               {nullptr, "png"}}) {
        EXPECT_EQ(GeneralSettings::parse(Json{{"screenshot_format", f.value}}).screenshot_format,
                  f.used)
            << f.value.dump();
    }
}

TEST(BackendSettings, SpacesLinkLifetimeIsOneToSevenWholeDays) {
    using std::chrono::seconds;
    const seconds day = SpacesSettings::DAY;
    struct Case {
        Json value;
        seconds lifetime;
    };
    const Case cases[] = {
        {nullptr, 7 * day},
        {0, 7 * day},
        {"", 7 * day},
        {3, 3 * day},
        {30, 7 * day},
        {-2, day},
        {2.9, 2 * day},
        {"4", 4 * day},
        {" 5 ", 5 * day},
        {"-9", day},
        {"99999999999", 7 * day},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpacesSettings::parse(Json{{"link_expiry_days", c.value}}).link_expiry,
                  c.lifetime)
            << c.value.dump();
    }
    EXPECT_EQ(SpacesSettings::parse(Json::object()).link_expiry, 7 * day);
    for (const Json& bad : {Json("soon"), Json("2.5"), Json::array(), Json(true)}) {
        EXPECT_THROW(SpacesSettings::parse(Json{{"link_expiry_days", bad}}), Error) << bad.dump();
    }
}

TEST(BackendSettings, ActiveBackendIsAKnownIdOrTheLocalFolder) {
    const struct {
        Json settings;
        std::string chosen, active;
    } cases[] = {
        {Json{{"backend", "sftp"}}, "sftp", "sftp"},
        {Json{{"backend", "digitalocean"}}, "digitalocean", "digitalocean"},
        {Json{{"backend", "S3"}}, "S3", "local"},
        {Json{{"backend", "dropbox"}}, "dropbox", "local"},
        {Json{{"backend", 3}}, "", "local"},
        {Json::object(), "", "local"},
        {Json::array(), "", "local"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chosen_backend(c.settings), c.chosen) << c.settings.dump();
        EXPECT_EQ(active_backend(c.settings), c.active) << c.settings.dump();
    }
    EXPECT_EQ(backend_ids(), (std::vector<std::string>{"local", "sftp", "s3", "digitalocean"}));
}

TEST(BackendSettings, SpacesPageIsTestedAsAnS3StoreAtItsRegion) {
    test::ScopedEnv regional("MORVAK_SPACES_ENDPOINT", std::nullopt);
    const Json sftp{{"host", "h"}, {"port", 22}};
    EXPECT_EQ(connection_test_target("sftp", sftp), std::make_pair(std::string("sftp"), sftp));

    const Json spaces{{"space_name", "sp"},   {"region", "ams3"}, {"access_key", "A"},
                      {"secret_key", "S"},    {"prefix", "p/"},   {"custom_base_url", "https://s"},
                      {"cdn_enabled", false}, {"acl", "private"}};
    const auto [id, section] = connection_test_target("digitalocean", spaces);
    EXPECT_EQ(id, "s3");
    EXPECT_EQ(section.dump(), Json({{"bucket", "sp"},
                                    {"region", "ams3"},
                                    {"access_key", "A"},
                                    {"secret_key", "S"},
                                    {"endpoint_url", "https://ams3.digitaloceanspaces.com"},
                                    {"prefix", "p/"},
                                    {"base_url", "https://s"}})
                                  .dump());
    // A region kept from the file that is not text names no region.
    Json odd = spaces;
    odd["region"] = 5;
    EXPECT_EQ(connection_test_target("digitalocean", odd).second["endpoint_url"],
              "https://.digitaloceanspaces.com");
}

} // namespace
} // namespace morvak
