#include "store/backend_settings.h"

#include "platform/error.h"
#include "platform/text.h"
#include "store/config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace morvak {

namespace {

using Kind = Field::Kind;
using Shown = Field::Shown;
using Ticked = Field::Ticked;

Field entry(std::string_view label, std::string_view placeholder = {},
            Shown shown = Shown::AsText) {
    return Field{.kind = Kind::Text, .label = label, .placeholder = placeholder, .shown = shown};
}

Field secret(std::string_view label, Shown shown = Shown::AsText) {
    return Field{.kind = Kind::Secret, .label = label, .shown = shown};
}

Field folder(std::string_view label, std::string_view chooser_title, Shown shown) {
    return Field{
        .kind = Kind::Folder, .label = label, .shown = shown, .chooser_title = chooser_title};
}

Field choice(std::string_view label, std::vector<Field::Choice> choices, int row = -1) {
    return Field{.kind = Kind::Choice, .label = label, .choices = std::move(choices), .row = row};
}

Field check(std::string_view label, Ticked ticked, int row = -1) {
    return Field{.kind = Kind::Check, .label = label, .ticked = ticked, .row = row};
}

// Reads one section's keys as declared: a value that is absent, null or of another type reads as
// the key's fallback.
class Reader {
public:
    Reader(const SectionDecl& decl, const Json& section) : decl_(decl), section_(section) {}

    // Present and not null.
    const Json* value(std::string_view key) const {
        decl_.key(key); // only declared keys are read
        return get_path(section_, {key});
    }
    // Present, whatever its value.
    bool has(std::string_view key) const {
        decl_.key(key);
        return section_.is_object() && section_.contains(std::string(key));
    }
    std::string text(std::string_view key) const {
        const Json* v = value(key);
        return v && v->is_string() ? v->get<std::string>()
                                   : decl_.key(key).fallback().get<std::string>();
    }
    bool flag(std::string_view key) const {
        const Json* v = value(key);
        return v && v->is_boolean() ? v->get<bool>() : decl_.key(key).fallback().get<bool>();
    }

private:
    const SectionDecl& decl_;
    const Json& section_;
};

// ---- Local folder ----

std::string home_upload_dir(const Paths& paths) {
    return paths.upload_dir_default.string();
}

SectionDecl local_section() {
    return {.id = LocalSettings::ID,
            .title = "Local",
            .backend_name = "Local Directory",
            .keys = {
                {.name = "upload_dir",
                 .stored_from = home_upload_dir,
                 .field = folder("Upload _Directory:", "Choose Upload Directory", Shown::AsText)},
                {.name = "base_url",
                 .stored = "",
                 .field = entry("Base _URL:", "https://example.com/drops")},
            }};
}

} // namespace

LocalSettings LocalSettings::parse(const Json& section) {
    const Reader in(settings_section(ID), section);
    return {.upload_dir = in.text("upload_dir"), .base_url = in.text("base_url")};
}

namespace {

// ---- SFTP ----

SectionDecl sftp_section() {
    const auto text = [](std::string_view label, std::string_view placeholder = {}) {
        return entry(label, placeholder, Shown::UnlessFalsy);
    };
    return {
        .id = SftpSettings::ID,
        .title = "SFTP",
        .backend_name = "SFTP",
        .testable = true,
        .keys = {
            {.name = "host", .stored = "", .field = text("_Host:", "example.com")},
            {.name = "port",
             .stored = 22,
             .field = Field{.kind = Kind::Port,
                            .label = "_Port:",
                            .placeholder = "22",
                            .shown = Shown::UnlessFalsy}},
            {.name = "username", .stored = "", .field = text("_Username:")},
            {.name = "password", .stored = "", .field = secret("Pass_word:", Shown::UnlessFalsy)},
            {.name = "key_file", .stored = "", .field = text("_Key File:", "~/.ssh/id_rsa")},
            {.name = "remote_path",
             .stored = "/var/www/html/drops",
             .field = text("_Remote Path:", "/var/www/html/drops")},
            {.name = "base_url",
             .stored = "",
             .field = text("_Base URL:", "https://example.com/drops")},
        }};
}

// A whole number from a JSON number or from text that is one ("2222"), as the settings may hold
// either.
int read_port(const Json* v, int fallback) {
    if (!v) {
        return fallback;
    }
    long long port = 0;
    bool whole = false;
    if (v->is_number_integer()) {
        port = v->get<long long>();
        whole = true;
    } else if (v->is_number_float()) {
        const double d = v->get<double>();
        whole = std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9;
        port = whole ? static_cast<long long>(d) : 0;
    } else if (v->is_string()) {
        const std::string s = v->get<std::string>();
        size_t begin = s.find_first_not_of(" \t");
        size_t end = s.find_last_not_of(" \t");
        if (begin != std::string::npos) {
            const std::string digits = s.substr(begin, end - begin + 1);
            size_t i = digits[0] == '+' || digits[0] == '-' ? 1 : 0;
            whole = i < digits.size() && digits.size() - i <= 9 &&
                    digits.find_first_not_of("0123456789", i) == std::string::npos;
            port = whole ? std::stoll(digits) : 0;
        }
    }
    if (!whole) {
        throw Error("Invalid SFTP port: " + v->dump() + " is not a whole number");
    }
    if (port < 1 || port > 65535) {
        throw Error("Invalid SFTP port: " + std::to_string(port) + " is not between 1 and 65535");
    }
    return static_cast<int>(port);
}

} // namespace

SftpSettings SftpSettings::parse(const Json& section) {
    const SectionDecl& decl = settings_section(ID);
    const Reader in(decl, section);
    return {.host = in.text("host"),
            .port = read_port(in.value("port"), decl.key("port").fallback().get<int>()),
            .username = in.text("username"),
            .password = in.text("password"),
            .key_file = in.text("key_file"),
            .remote_path = in.text("remote_path"),
            .base_url = in.text("base_url")};
}

namespace {

// ---- S3 ----

SectionDecl s3_section() {
    const auto text = [](std::string_view label, std::string_view placeholder = {}) {
        return entry(label, placeholder, Shown::UnlessFalsy);
    };
    return {.id = S3Settings::ID,
            .title = "S3",
            .backend_name = "Amazon S3",
            .testable = true,
            .keys = {
                {.name = "bucket", .stored = "", .field = text("_Bucket:", "my-bucket")},
                {.name = "region", .stored = "us-east-1", .field = text("Re_gion:", "us-east-1")},
                {.name = "access_key", .stored = "", .field = text("_Access Key:")},
                {.name = "secret_key",
                 .stored = "",
                 .field = secret("Secret _Key:", Shown::UnlessFalsy)},
                {.name = "endpoint_url",
                 .stored = "",
                 .field = text("_Endpoint URL:", "https://s3.example.com (for MinIO, etc.)")},
                {.name = "prefix", .stored = "drops/", .field = text("Path _Prefix:", "drops/")},
                {.name = "base_url",
                 .stored = "",
                 .field = text("Base _URL:", "https://cdn.example.com/drops")},
                // Not in a new file: one written before the check existed reads the same.
                {.name = "check_public_link",
                 .missing = true,
                 .field = check("Warn when a link is not public", Ticked::UnlessFalse)},
            }};
}

} // namespace

S3Settings S3Settings::parse(const Json& section) {
    const Reader in(settings_section(ID), section);
    return {.bucket = in.text("bucket"),
            .region = in.text("region"),
            .access_key = in.text("access_key"),
            .secret_key = in.text("secret_key"),
            .endpoint_url = in.text("endpoint_url"),
            .prefix = in.text("prefix"),
            .base_url = in.text("base_url"),
            .check_public_link = in.flag("check_public_link")};
}

namespace {

// ---- DigitalOcean Spaces ----

SectionDecl spaces_section() {
    const auto text = [](std::string_view label, std::string_view placeholder = {}) {
        return entry(label, placeholder, Shown::OrFallback);
    };
    std::vector<Field::Choice> regions;
    for (std::string_view region : {"nyc3", "sfo3", "ams3", "sgp1", "fra1", "lon1", "blr1"}) {
        regions.push_back({region, region});
    }
    return {
        .id = SpacesSettings::ID,
        .title = "DigitalOcean",
        .backend_name = "DigitalOcean Spaces",
        .testable = true,
        .keys = {
            {.name = "space_name", .stored = "", .field = text("Space _Name:")},
            {.name = "region", .stored = "nyc3", .field = choice("Re_gion:", regions)},
            {.name = "access_key", .stored = "", .field = text("_Access Key:")},
            {.name = "secret_key",
             .stored = "",
             .field = secret("Secret _Key:", Shown::OrFallback)},
            {.name = "prefix", .stored = "morvak/", .field = text("Path _Prefix:")},
            {.name = "custom_base_url",
             .stored = "",
             .field = text("Custom Base _URL:", "Leave blank for default")},
            {.name = "cdn_enabled",
             .stored = true,
             .field = check("CDN Enabled", Ticked::UnlessFalse)},
            {.name = "acl",
             .stored = "public-read",
             .field = choice("AC_L:", {{"public-read", "public-read"}, {"private", "private"}})},
            // What older files call custom_base_url.
            {.name = "base_url", .missing = ""},
            {.name = "link_expiry_days"},
        }};
}

std::chrono::seconds read_link_expiry(const Json* v) {
    long long days = 0;
    auto invalid = [&] {
        return Error("link_expiry_days is not a whole number: " + (v ? v->dump() : ""));
    };
    if (!v) {
        days = 0;
    } else if (v->is_number_integer()) {
        // Values beyond any sensible range are only clamped below, never overflowed.
        days =
            v->is_number_unsigned()
                ? static_cast<long long>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 1000000))
                : std::clamp<long long>(v->get<long long>(), -1000000, 1000000);
    } else if (v->is_number_float()) {
        double d = v->get<double>();
        if (!std::isfinite(d)) {
            throw invalid();
        }
        days = static_cast<long long>(std::clamp(std::trunc(d), -1e6, 1e6));
    } else if (v->is_string()) {
        const std::string s = text::trim(v->get<std::string>());
        if (!s.empty()) {
            size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
            if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) {
                throw invalid();
            }
            const bool negative = s[0] == '-';
            std::string digits = s.substr(i);
            days = digits.size() > 7 ? 1000000 : std::stoll(digits);
            days = negative ? -days : days;
        }
    } else {
        throw invalid();
    }
    if (days == 0) {
        days = 7;
    }
    return std::clamp<long long>(days, 1, 7) * SpacesSettings::DAY;
}

} // namespace

SpacesSettings SpacesSettings::parse(const Json& section) {
    const Reader in(settings_section(ID), section);
    return {.space_name = in.text("space_name"),
            .region = in.text("region"),
            .access_key = in.text("access_key"),
            .secret_key = in.text("secret_key"),
            .prefix = in.text("prefix"),
            .base_url =
                in.has("custom_base_url") ? in.text("custom_base_url") : in.text("base_url"),
            .cdn_enabled = in.flag("cdn_enabled"),
            .acl = in.text("acl"),
            .link_expiry = read_link_expiry(in.value("link_expiry_days"))};
}

std::string spaces_endpoint_for_region(const std::string& region) {
    if (const char* e = std::getenv("MORVAK_SPACES_ENDPOINT"); e && *e) {
        return e;
    }
    return "https://" + region + ".digitaloceanspaces.com";
}

std::pair<std::string, Json> connection_test_target(std::string_view section_id,
                                                    const Json& fields) {
    if (section_id != SpacesSettings::ID) {
        return {std::string(section_id), fields};
    }
    const auto field = [&](const char* key) {
        return fields.is_object() && fields.contains(key) ? fields[key] : Json();
    };
    const Json region_value = field("region");
    const std::string region = region_value.is_string() ? region_value.get<std::string>() : "";
    return {std::string(S3Settings::ID), Json{
                                             {"bucket", field("space_name")},
                                             {"region", region},
                                             {"access_key", field("access_key")},
                                             {"secret_key", field("secret_key")},
                                             {"endpoint_url", spaces_endpoint_for_region(region)},
                                             {"prefix", field("prefix")},
                                             {"base_url", field("custom_base_url")},
                                         }};
}

namespace {

// ---- Dropbox mirror ----

std::string home_dropbox(const Paths& paths) {
    return (paths.upload_dir_default.parent_path() / "Dropbox").string();
}

SectionDecl dropbox_section() {
    return {
        .id = DropboxSettings::ID,
        .title = "Dropbox",
        .keys = {
            {.name = "enabled",
             .stored = false,
             .field = check("Enable Dropbox Sync", Ticked::WhenTruthy)},
            {.name = "folder_path",
             .stored_from = home_dropbox,
             .missing = DropboxSettings::MISSING_FOLDER,
             .field = folder("Dropbox _Folder Path:", "Choose Dropbox Folder", Shown::OrFallback)},
            {.name = "subfolder",
             .stored = "Morvak",
             .field = entry("Subfolder _Name:", {}, Shown::OrFallback)},
            // What older files call folder_path.
            {.name = "dropbox_folder"},
        }};
}

} // namespace

DropboxSettings DropboxSettings::parse(const Json& section) {
    const Reader in(settings_section(ID), section);
    const Json* folder = in.value("folder_path");
    if (!folder) {
        folder = in.value("dropbox_folder");
    }
    return {.enabled = in.flag("enabled"),
            .folder_path = folder && folder->is_string() ? folder->get<std::string>()
                                                         : std::string(MISSING_FOLDER),
            .subfolder = in.text("subfolder")};
}

namespace {

// ---- General ----

SectionDecl general_section() {
    const auto switch_key = [](std::string_view name, bool stored, std::optional<Field> field) {
        return KeyDecl{.name = name,
                       .stored = stored,
                       .missing = GeneralSettings::MISSING_SWITCH,
                       .field = std::move(field)};
    };
    // Row 0 of the page is the choice of backend.
    return {
        .id = GeneralSettings::ID,
        .title = "General",
        .keys = {
            switch_key("copy_to_clipboard", true,
                       check("Copy link to clipboard after upload", Ticked::UnlessFalse, 4)),
            switch_key("open_in_browser", false,
                       check("Open link in browser after upload", Ticked::WhenTruthy, 5)),
            switch_key("notification", true,
                       check("Show desktop notification on upload", Ticked::UnlessFalse, 6)),
            {.name = "shorten_url", .stored = false},
            {.name = "filename_mode",
             .stored = "uuid",
             .missing = GeneralSettings::MISSING_FILENAME_MODE,
             .field = choice(
                 "_Filename Mode:",
                 {{"original", "Original"}, {"uuid", "Random UUID"}, {"timestamp", "Timestamp"}},
                 1)},
            {.name = "screenshot_format",
             .stored = "png",
             .field = choice("Screenshot F_ormat:", {{"png", "PNG"}, {"jpg", "JPEG"}}, 2)},
            {.name = "screenshot_delay",
             .stored = 0,
             .field = Field{.kind = Kind::Seconds,
                            .label = "Screenshot _Delay (sec):",
                            .max = 30,
                            .row = 3}},
            {.name = "retry_minutes",
             .stored = GeneralSettings::DEFAULT_RETRY_MINUTES,
             .field = Field{.kind = Kind::Seconds,
                            .label = "_Keep retrying for (minutes):",
                            .max = GeneralSettings::MAX_RETRY_MINUTES,
                            .row = 9}},
            switch_key("start_minimized", true,
                       check("Start minimized to tray", Ticked::WhenTruthy, 7)),
            {.name = "upload_on_drop", .stored = true},
            switch_key("show_drop_target", true,
                       check("Show drop target on desktop", Ticked::UnlessFalse, 8)),
            // Not in a new file: one written before the editor existed reads the same.
            {.name = "edit_after_capture",
             .missing = GeneralSettings::MISSING_SWITCH,
             .field = check("Edit screenshots before upload", Ticked::WhenTruthy, 10)},
        }};
}

} // namespace

GeneralSettings GeneralSettings::parse(const Json& section) {
    const Reader in(settings_section(ID), section);
    std::string mode = in.text("filename_mode");
    if (mode.empty()) {
        mode = MISSING_FILENAME_MODE;
    }
    int delay = 0;
    if (const Json* v = in.value("screenshot_delay"); v && v->is_number()) {
        const double d = v->get<double>();
        delay = d <= 0 ? 0 : d >= MAX_SCREENSHOT_DELAY ? MAX_SCREENSHOT_DELAY : static_cast<int>(d);
    }
    int retry_minutes = DEFAULT_RETRY_MINUTES;
    if (const Json* v = in.value("retry_minutes"); v && v->is_number()) {
        const double m = v->get<double>();
        retry_minutes = m <= 0                   ? 0
                        : m >= MAX_RETRY_MINUTES ? MAX_RETRY_MINUTES
                                                 : static_cast<int>(m);
    }
    std::string format = in.text("screenshot_format");
    if (format.empty() || format.size() > 8 ||
        !std::all_of(format.begin(), format.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
        format = "png";
    }
    return {.copy_to_clipboard = in.flag("copy_to_clipboard"),
            .open_in_browser = in.flag("open_in_browser"),
            .notification = in.flag("notification"),
            .start_minimized = in.flag("start_minimized"),
            .show_drop_target = in.flag("show_drop_target"),
            .edit_after_capture = in.flag("edit_after_capture"),
            .filename_mode = std::move(mode),
            .screenshot_delay = delay,
            .screenshot_format = std::move(format),
            .retry_minutes = retry_minutes};
}

// ---- The whole tree ----

Json KeyDecl::stored_default(const Paths& paths) const {
    return stored_from ? Json(stored_from(paths)) : stored;
}

Json KeyDecl::fallback() const {
    return missing.is_null() ? stored_default(Paths::current()) : missing;
}

Json SectionDecl::defaults(const Paths& paths) const {
    Json section = Json::object();
    for (const KeyDecl& k : keys) {
        Json value = k.stored_default(paths);
        if (!value.is_null()) {
            section[std::string(k.name)] = std::move(value);
        }
    }
    return section;
}

const KeyDecl& SectionDecl::key(std::string_view name) const {
    for (const KeyDecl& k : keys) {
        if (k.name == name) {
            return k;
        }
    }
    throw std::out_of_range("no key " + std::string(name) + " in section " + std::string(id));
}

std::vector<const KeyDecl*> SectionDecl::fields() const {
    std::vector<const KeyDecl*> shown;
    for (const KeyDecl& k : keys) {
        if (k.field) {
            shown.push_back(&k);
        }
    }
    std::stable_sort(shown.begin(), shown.end(), [](const KeyDecl* a, const KeyDecl* b) {
        return a->field->row < b->field->row;
    });
    return shown;
}

const std::vector<SectionDecl>& settings_sections() {
    // Never destroyed: upload threads parse settings until the process ends.
    static const auto* sections = new std::vector<SectionDecl>{
        local_section(),  sftp_section(),    s3_section(),
        spaces_section(), dropbox_section(), general_section(),
    };
    return *sections;
}

const SectionDecl& settings_section(std::string_view id) {
    for (const SectionDecl& s : settings_sections()) {
        if (s.id == id) {
            return s;
        }
    }
    throw std::out_of_range("no settings section " + std::string(id));
}

const KeyDecl& backend_key() {
    static const auto* key = [] {
        std::vector<Field::Choice> backends;
        for (const SectionDecl& s : settings_sections()) {
            if (!s.backend_name.empty()) {
                backends.push_back({s.id, s.backend_name});
            }
        }
        return new KeyDecl{.name = "backend",
                           .stored = LocalSettings::ID,
                           .field = choice("Upload _Backend:", std::move(backends), 0)};
    }();
    return *key;
}

const std::vector<std::string>& backend_ids() {
    static const auto* ids = [] {
        auto* out = new std::vector<std::string>;
        for (const Field::Choice& c : backend_key().field->choices) {
            out->emplace_back(c.id);
        }
        return out;
    }();
    return *ids;
}

Json section_of(const Json& settings, std::string_view id) {
    if (settings.is_object()) {
        auto it = settings.find(std::string(id));
        if (it != settings.end() && it->is_object()) {
            return *it;
        }
    }
    return Json::object();
}

std::string chosen_backend(const Json& settings) {
    return get_string(settings, {backend_key().name});
}

std::string active_backend(const Json& settings) {
    const std::string id = chosen_backend(settings);
    const auto& ids = backend_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end() ? id : std::string(LocalSettings::ID);
}

} // namespace morvak
