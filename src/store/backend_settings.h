#pragma once

// The settings of each backend, the Dropbox mirror and the general section, declared once: the
// keys of a section with their defaults in a new settings file, the fields Preferences shows for
// them, and the typed values the program reads. The backends in the network module take these
// typed values, so Preferences and the registry know every key without opening the module.

#include "platform/json_file.h"
#include "store/paths.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvak {

// ---- The declarations -----------------------------------------------------------------------

// How Preferences shows one key. Labels carry their mnemonic ("_Host:").
struct Field {
    enum class Kind {
        Text,
        Secret,  // typed text is hidden
        Port,    // read back as a whole number; empty is the key's fallback
        Folder,  // with a Browse button that opens a folder chooser
        Choice,  // one of `choices`
        Check,   // a check box; the label is its text
        Seconds, // a whole number from 0 to `max` (seconds, or minutes)
    };
    // How a stored value becomes an entry's text (numbers as digits, null as empty).
    enum class Shown {
        AsText,
        OrFallback,  // empty or absent shows the key's fallback
        UnlessFalsy, // false, 0, "" and null show empty
    };
    // When a check box is ticked.
    enum class Ticked { WhenTruthy, UnlessFalse };
    struct Choice {
        std::string_view id;
        std::string_view label;
    };

    Kind kind = Kind::Text;
    std::string_view label;
    std::string_view placeholder = {};
    Shown shown = Shown::AsText;
    Ticked ticked = Ticked::UnlessFalse;
    // A stored text that names no row is kept as it was; one that is empty, absent or not text
    // selects the row of the key's fallback.
    std::vector<Choice> choices = {};
    std::string_view chooser_title = {}; // Folder
    int max = 0;                         // Seconds
    // The row on a page whose order is not the file's (General); -1 on the others.
    int row = -1;
};

// One key of a section.
struct KeyDecl {
    std::string_view name;
    // The value in a new settings file; null: read when present, never written there.
    Json stored = nullptr;
    // A folder found from the home, in place of `stored`.
    std::string (*stored_from)(const Paths&) = nullptr;
    // What an absent or mistyped value reads as, where the program has always read something
    // other than the stored default (the types below say why); null: the stored default.
    Json missing = nullptr;
    std::optional<Field> field = std::nullopt; // absent: not shown in Preferences

    Json stored_default(const Paths& paths) const;
    // `missing`, else the stored default for the current home.
    Json fallback() const;
};

// One section of the settings tree.
struct SectionDecl {
    std::string_view id;                // its key in the tree; a backend's id as well
    std::string_view title;             // its page in Preferences
    std::string_view backend_name = {}; // in the choice of backend; empty: not a choice there
    bool testable = false;              // its page offers a connection test
    std::vector<KeyDecl> keys;          // in the file's order

    // The section of a new settings file.
    Json defaults(const Paths& paths) const;
    // Throws std::out_of_range for a key the section does not declare.
    const KeyDecl& key(std::string_view name) const;
    // The keys Preferences shows, in the page's order.
    std::vector<const KeyDecl*> fields() const;
};

// Every section, in the settings file's order.
const std::vector<SectionDecl>& settings_sections();
// Throws std::out_of_range for an unknown id.
const SectionDecl& settings_section(std::string_view id);
// The top-level key naming the active backend; its field offers every backend one can choose.
const KeyDecl& backend_key();
// The ids that key may name, in the order Preferences offers them.
const std::vector<std::string>& backend_ids();

// The settings' section `id`; one that is absent, null or not a map is an empty map.
Json section_of(const Json& settings, std::string_view id);

// The backend id the settings name, as written ("" when it is not text), for the history.
std::string chosen_backend(const Json& settings);
// The backend uploads go to: the id the settings name when it is a backend's, else the local
// folder.
std::string active_backend(const Json& settings);

// ---- The typed sections -----------------------------------------------------------------------
// Each parse reads a section as stored: a value that is absent, null or of another type takes the
// key's fallback. Only the values named below are checked; a parse that throws throws
// morvak::Error with the text the user sees.

struct LocalSettings {
    static constexpr std::string_view ID = "local";
    std::string upload_dir;
    std::string base_url;

    static LocalSettings parse(const Json& section);
};

struct SftpSettings {
    static constexpr std::string_view ID = "sftp";
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    std::string key_file;
    std::string remote_path;
    std::string base_url;

    // Throws for a port that is not a whole number from 1 to 65535 (text that is one is taken).
    static SftpSettings parse(const Json& section);
};

struct S3Settings {
    static constexpr std::string_view ID = "s3";
    std::string bucket;
    std::string region;
    std::string access_key;
    std::string secret_key;
    std::string endpoint_url;
    std::string prefix;
    std::string base_url;
    // Each link is opened once without credentials, to warn when recipients would be refused.
    bool check_public_link = true;

    static S3Settings parse(const Json& section);
};

struct SpacesSettings {
    static constexpr std::string_view ID = "digitalocean";
    static constexpr std::chrono::seconds DAY{86400};
    std::string space_name;
    std::string region;
    std::string access_key;
    std::string secret_key;
    std::string prefix;
    // custom_base_url when the key is there, even empty; else the older key base_url.
    std::string base_url;
    bool cdn_enabled = false;
    std::string acl;
    // link_expiry_days, a key new files leave out, as whole days held to 1..7: absent, null,
    // empty or zero give 7, fractions are cut toward zero.
    std::chrono::seconds link_expiry{0};

    // Throws for a link_expiry_days that is not a whole number.
    static SpacesSettings parse(const Json& section);
};

struct DropboxSettings {
    static constexpr std::string_view ID = "dropbox";
    // A new file names the folder in the home it was written in; a folder_path that is absent or
    // not text names it in the home of whoever runs the program, as the Dropbox client does.
    static constexpr std::string_view MISSING_FOLDER = "~/Dropbox";

    bool enabled = false;
    // As written, "~" not yet expanded; from the older key dropbox_folder when folder_path is
    // absent or null.
    std::string folder_path;
    std::string subfolder;

    static DropboxSettings parse(const Json& section);
};

struct GeneralSettings {
    static constexpr std::string_view ID = "general";
    // A switch that is absent or not true or false (a hand edit) is off, though new files turn
    // some on: nothing happens after an upload that the settings do not plainly ask for.
    static constexpr bool MISSING_SWITCH = false;
    // An absent, empty or mistyped mode keeps the files' own names, the upload engine's own
    // default; random names are what new files ask for.
    static constexpr std::string_view MISSING_FILENAME_MODE = "original";

    // The longest delay before a screenshot, in seconds; a larger one is cut to it.
    static constexpr int MAX_SCREENSHOT_DELAY = 3600;
    // How long an upload keeps trying through a lost connection, in minutes; a day at most.
    static constexpr int DEFAULT_RETRY_MINUTES = 5;
    static constexpr int MAX_RETRY_MINUTES = 24 * 60;

    bool copy_to_clipboard = false;
    bool open_in_browser = false;
    bool notification = false;
    bool start_minimized = false;
    bool show_drop_target = false;
    // A capture opens in the editor, and is uploaded from there, instead of at once.
    bool edit_after_capture = false;
    std::string filename_mode;
    // Whole seconds from 0 to MAX_SCREENSHOT_DELAY; anything that is no number is none.
    int screenshot_delay = 0;
    // A plain word of letters and digits (it names the file's extension, so anything else could
    // reach into the path), else "png".
    std::string screenshot_format;
    // Whole minutes from 0 (fail at once) to MAX_RETRY_MINUTES; anything that is no number is
    // the default.
    int retry_minutes = DEFAULT_RETRY_MINUTES;

    static GeneralSettings parse(const Json& section);
};

// The regional endpoint of the Spaces service, or the test override MORVAK_SPACES_ENDPOINT.
std::string spaces_endpoint_for_region(const std::string& region);

// What a connection test of a Preferences page runs on: the backend id and the section, made from
// the page's fields. The Spaces page is tested as an S3 store at the regional endpoint.
std::pair<std::string, Json> connection_test_target(std::string_view section_id,
                                                    const Json& fields);

} // namespace morvak
