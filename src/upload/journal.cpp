#include "upload/journal.h"

#include "backends/registry.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "store/backend_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace morvak {

namespace {

constexpr const char* ENTRY_SUFFIX = ".json";
constexpr const char* LOCK_SUFFIX = ".lock";

std::filesystem::path entry_file(const std::filesystem::path& dir, const std::string& id) {
    return dir / (id + ENTRY_SUFFIX);
}

std::filesystem::path lock_file(const std::filesystem::path& dir, const std::string& id) {
    return dir / (id + LOCK_SUFFIX);
}

// Ids are made here (hex); anything else in the folder is not an entry.
bool is_entry_id(const std::string& id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return crypto::hex_digit_value(c) >= 0;
    });
}

void make_private_dir(const std::filesystem::path& dir) {
    fs::make_dirs(dir);
    // Owner-only, as the files in it, whatever the umask made of it.
    ::chmod(dir.c_str(), 0700);
}

// The lock of entry `id`, taken without waiting; -1 when another process holds it. A lock file
// removed meanwhile by the holder (with its entry) is not a lock on anything: it fails too.
int lock_entry(const std::filesystem::path& dir, const std::string& id) {
    const auto path = lock_file(dir, id);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The id of a lock file or of a save's temporary copy ("." ID ".json." six characters).
std::optional<std::string> leftover_id(const std::string& name) {
    std::string id;
    if (name.size() > std::strlen(LOCK_SUFFIX) && name.ends_with(LOCK_SUFFIX)) {
        id = name.substr(0, name.size() - std::strlen(LOCK_SUFFIX));
    } else if (name.size() > 1 && name[0] == '.') {
        const auto end = name.rfind(std::string(ENTRY_SUFFIX) + ".");
        if (end == std::string::npos || name.size() - end != std::strlen(ENTRY_SUFFIX) + 7) {
            return std::nullopt;
        }
        id = name.substr(1, end - 1);
    }
    if (!is_entry_id(id)) {
        return std::nullopt;
    }
    return id;
}

// Removes the lock and copies of `id` once nobody holds it, if it has no entry, or the copies of
// a save cut short beside an entry nobody holds. Only files older than a minute: a lock younger
// than that may be an upload's that has just begun and not yet written its entry.
void remove_leftovers(const std::filesystem::path& dir, const std::string& id) {
    constexpr std::time_t MINUTE = 60;
    struct stat st {};
    if (::lstat(lock_file(dir, id).c_str(), &st) == 0 &&
        st.st_mtime > std::time(nullptr) - MINUTE) {
        return;
    }
    const int fd = lock_entry(dir, id);
    if (fd < 0) {
        return;
    }
    fs::remove_stale_temp_files({entry_file(dir, id)}, std::chrono::seconds(MINUTE));
    std::error_code ec;
    if (!std::filesystem::exists(entry_file(dir, id), ec) && !ec) {
        // While still held, as JournalClaim::remove() does.
        std::filesystem::remove(lock_file(dir, id), ec);
    }
    ::close(fd);
}

// Paths are bytes; JSON text is UTF-8. A name that is not UTF-8 is kept as hex.
void put_path(Json& j, const std::string& path) {
    if (text::make_valid_utf8(path) == path) {
        j["file"] = path;
    } else {
        j["file_hex"] =
            crypto::to_hex(reinterpret_cast<const unsigned char*>(path.data()), path.size());
    }
}

std::string get_path(const Json& j) {
    if (j.contains("file") && j["file"].is_string()) {
        return j["file"].get<std::string>();
    }
    const auto bytes = crypto::from_hex(j.at("file_hex").get<std::string>());
    return std::string(bytes.begin(), bytes.end());
}

Json to_json(const JournalEntry& e) {
    Json j;
    j["id"] = e.id;
    put_path(j, e.local_path);
    j["size"] = e.size;
    j["mtime_ns"] = e.mtime_ns;
    j["backend"] = e.destination.backend;
    j["destination"] = e.destination.where;
    j["shown_destination"] = e.destination.shown;
    j["remote_name"] = e.remote_name;
    if (!e.partial.upload_id.empty()) {
        j["s3_upload_id"] = e.partial.upload_id;
        j["part_size"] = e.partial.part_size;
        Json parts = Json::array();
        for (const auto& [number, etag] : e.partial.parts) {
            parts.push_back(Json{{"number", number}, {"etag", etag}});
        }
        j["parts"] = parts;
    }
    if (!e.partial.temp.empty()) {
        j["sftp_temp"] = e.partial.temp;
    }
    j["abandoned"] = e.abandoned;
    j["started"] = static_cast<long long>(e.started);
    return j;
}

std::optional<JournalEntry> from_json(const Json& j) {
    try {
        JournalEntry e;
        e.id = j.at("id").get<std::string>();
        e.local_path = get_path(j);
        e.size = j.at("size").get<std::uint64_t>();
        e.mtime_ns = j.at("mtime_ns").get<std::int64_t>();
        e.destination.backend = j.at("backend").get<std::string>();
        e.destination.where = j.at("destination");
        e.destination.shown = j.value("shown_destination", std::string());
        e.remote_name = j.at("remote_name").get<std::string>();
        e.partial.upload_id = j.value("s3_upload_id", std::string());
        e.partial.part_size = j.value("part_size", std::uint64_t{0});
        if (j.contains("parts")) {
            for (const Json& p : j.at("parts")) {
                e.partial.parts.emplace_back(p.at("number").get<int>(),
                                             p.at("etag").get<std::string>());
            }
        }
        e.partial.temp = j.value("sftp_temp", std::string());
        e.abandoned = j.value("abandoned", false);
        e.started = static_cast<std::time_t>(j.value("started", 0LL));
        if (!is_entry_id(e.id) || e.remote_name.empty() || e.partial.empty()) {
            return std::nullopt;
        }
        return e;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<JournalEntry> read_entry(const std::filesystem::path& dir, const std::string& id) {
    const auto j = jsonfile::read(entry_file(dir, id));
    if (!j) {
        return std::nullopt;
    }
    auto e = from_json(*j);
    if (!e || e->id != id) {
        return std::nullopt;
    }
    return e;
}

// Whether the folder's last change was long enough ago that one made after it cannot carry the
// same modification time: times have the file system's granularity, a clock tick or two seconds.
bool changed_long_before_now(const struct stat& folder) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A time ahead of ours (another clock, one set back) says nothing either.
    return now.tv_sec - folder.st_mtim.tv_sec > 2;
}

std::string without_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

} // namespace

std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<Destination> destination_of(const Json& settings) {
    const std::string id = active_backend(settings);
    const Json section = section_of(settings, id);
    Destination d;
    d.backend = id;
    if (id == SftpSettings::ID) {
        const auto s = SftpSettings::parse(section);
        const std::string folder = without_trailing_slashes(s.remote_path);
        d.where = Json{
            {"host", s.host}, {"port", s.port}, {"username", s.username}, {"remote_path", folder}};
        d.shown = "sftp://" + s.username + "@" + s.host +
                  (s.port != 22 ? ":" + std::to_string(s.port) : std::string()) + folder + "/";
        return d;
    }
    if (id == S3Settings::ID) {
        const auto s = S3Settings::parse(section);
        d.where = Json{{"endpoint_url", without_trailing_slashes(s.endpoint_url)},
                       {"region", s.region},
                       {"bucket", s.bucket},
                       {"prefix", s.prefix}};
        d.shown = "s3://" + s.bucket + "/" + s.prefix;
        return d;
    }
    if (id == SpacesSettings::ID) {
        const auto s = SpacesSettings::parse(section);
        d.where = Json{{"endpoint_url", spaces_endpoint_for_region(s.region)},
                       {"space_name", s.space_name},
                       {"prefix", s.prefix}};
        d.shown = "s3://" + s.space_name + "/" + s.prefix;
        return d;
    }
    return std::nullopt;
}

JournalClaim::JournalClaim(std::filesystem::path dir, JournalEntry e, int lock_fd, bool inherited)
    : entry(std::move(e)), dir_(std::move(dir)), lock_fd_(lock_fd), inherited_(inherited) {}

JournalClaim::~JournalClaim() {
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
    }
}

void JournalClaim::save() {
    if (removed_) {
        return;
    }
    jsonfile::write_atomic(entry_file(dir_, entry.id), jsonfile::dump(to_json(entry)), true);
}

void JournalClaim::remove() {
    if (removed_) {
        return;
    }
    removed_ = true;
    std::error_code ec;
    std::filesystem::remove(entry_file(dir_, entry.id), ec);
    // A save of the entry cut short by a kill left its copy; only the holder writes the entry.
    // An entry begun here was never saved by a process that is gone.
    if (inherited_) {
        fs::remove_temp_files_of(entry_file(dir_, entry.id));
    }
    // The lock last, while still held: whoever opened it meanwhile finds it unlinked and backs off.
    std::filesystem::remove(lock_file(dir_, entry.id), ec);
}

UploadJournal::UploadJournal(std::filesystem::path dir) : dir_(std::move(dir)) {}

JournalLook UploadJournal::look() const {
    JournalLook out;
    if (::stat(dir_.c_str(), &out.folder) != 0) {
        // Nothing to read, and nothing more to find while that stays so.
        out.comparable = true;
        return out;
    }
    out.present = true;
    out.comparable = changed_long_before_now(out.folder);
    std::error_code ec;
    // What a kill before or during a save of an entry left: a lock without its entry, or the
    // save's copy.
    std::set<std::string> locks;
    std::set<std::string> entries;
    std::set<std::string> leftovers;
    for (const auto& item : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = item.path().filename().string();
        if (const auto id = leftover_id(name)) {
            (name.ends_with(LOCK_SUFFIX) ? locks : leftovers).insert(*id);
            continue;
        }
        if (item.path().extension() != ENTRY_SUFFIX) {
            continue;
        }
        const std::string id = name.substr(0, name.size() - std::string(ENTRY_SUFFIX).size());
        if (!is_entry_id(id)) {
            continue;
        }
        entries.insert(id);
        const int fd = lock_entry(dir_, id);
        if (fd < 0) {
            out.comparable = false;
            continue;
        }
        auto entry = read_entry(dir_, id);
        ::close(fd);
        if (entry) {
            out.unclaimed.push_back(std::move(*entry));
        }
    }
    std::set_difference(locks.begin(), locks.end(), entries.begin(), entries.end(),
                        std::inserter(leftovers, leftovers.end()));
    for (const std::string& id : leftovers) {
        remove_leftovers(dir_, id);
    }
    if (ec) {
        out.comparable = false;
    }
    std::sort(out.unclaimed.begin(), out.unclaimed.end(),
              [](const JournalEntry& a, const JournalEntry& b) {
                  return a.started != b.started ? a.started < b.started : a.id < b.id;
              });
    return out;
}

bool UploadJournal::unchanged_since(const JournalLook& earlier) const {
    if (!earlier.comparable) {
        return false;
    }
    struct stat now {};
    if (::stat(dir_.c_str(), &now) != 0) {
        return !earlier.present;
    }
    // An entry comes, goes or is rewritten by a rename or an unlink in the folder, which sets
    // its modification time.
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return earlier.present && now.st_dev == earlier.folder.st_dev &&
           now.st_ino == earlier.folder.st_ino && same_time(now.st_mtim, earlier.folder.st_mtim) &&
           same_time(now.st_ctim, earlier.folder.st_ctim);
}

std::unique_ptr<JournalClaim> UploadJournal::claim(const std::string& id) const {
    if (!is_entry_id(id)) {
        return nullptr;
    }
    const int fd = lock_entry(dir_, id);
    if (fd < 0) {
        return nullptr;
    }
    auto entry = read_entry(dir_, id);
    if (!entry) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<JournalClaim>(new JournalClaim(dir_, std::move(*entry), fd, true));
}

std::unique_ptr<JournalClaim> UploadJournal::begin(JournalEntry entry) const {
    make_private_dir(dir_);
    entry.id = crypto::uuid4_hex();
    const int fd = lock_entry(dir_, entry.id);
    if (fd < 0) {
        throw Error("Cannot keep a record of the upload in '" + dir_.string() + "'");
    }
    return std::unique_ptr<JournalClaim>(new JournalClaim(dir_, std::move(entry), fd, false));
}

JournalRecord::JournalRecord(UploadJournal journal, JournalEntry fresh,
                             std::unique_ptr<JournalClaim> earlier)
    : journal_(std::move(journal)), fresh_(std::move(fresh)), claim_(std::move(earlier)),
      resumable_(claim_ != nullptr), written_(claim_ != nullptr) {}

JournalRecord::~JournalRecord() = default;

void JournalRecord::set_remote_name(const std::string& name) {
    std::lock_guard lock(mutex_);
    fresh_.remote_name = name;
    if (claim_ && claim_->entry.remote_name != name) {
        // Another name: what is left under the old one is not this upload's start.
        resumable_ = false;
    }
}

std::optional<PartialUpload> JournalRecord::earlier() const {
    std::lock_guard lock(mutex_);
    if (!claim_ || !resumable_) {
        return std::nullopt;
    }
    PartialUpload partial = claim_->entry.partial;
    partial.started = static_cast<std::int64_t>(claim_->entry.started);
    return partial;
}

void JournalRecord::note(const PartialUpload& partial) {
    std::lock_guard lock(mutex_);
    try {
        if (!claim_) {
            claim_ = journal_.begin(fresh_);
        }
        claim_->entry.remote_name = fresh_.remote_name;
        claim_->entry.partial = partial;
        claim_->save();
        written_ = true;
        if (held_) {
            *held_ = true;
        }
    } catch (const std::exception&) {
        // Without its record the upload still runs; it only cannot go on after a crash.
    }
}

void JournalRecord::forget() {
    std::lock_guard lock(mutex_);
    if (claim_) {
        claim_->remove();
        claim_.reset();
    }
    resumable_ = false;
    written_ = false;
    if (held_) {
        *held_ = false;
    }
}

void JournalRecord::keep_partial_when(std::function<bool()> stopping, std::atomic<bool>* held) {
    std::lock_guard lock(mutex_);
    stopping_ = std::move(stopping);
    held_ = held;
    if (held_) {
        *held_ = claim_ && written_;
    }
}

bool JournalRecord::keeps_partial_locked() const {
    return claim_ && written_ && stopping_ && stopping_();
}

bool JournalRecord::keeps_partial_on_cancel() const {
    std::lock_guard lock(mutex_);
    return keeps_partial_locked();
}

void JournalRecord::abandon() {
    std::lock_guard lock(mutex_);
    if (!claim_) {
        return;
    }
    if (keeps_partial_locked()) {
        // Offered at the next start as after a crash; the lock goes with the claim.
        claim_.reset();
        return;
    }
    try {
        claim_->entry.abandoned = true;
        claim_->save();
    } catch (const std::exception&) {
        // The entry stays as it was: offered at the next start all the same.
    }
    claim_.reset();
}

std::unique_ptr<JournalClaim> take_resumable(const UploadJournal& journal, const JournalLook& look,
                                             UploadBackend& backend, const Destination& destination,
                                             const std::string& local_path, std::uint64_t size,
                                             std::int64_t mtime_ns) {
    std::unique_ptr<JournalClaim> chosen;
    for (const JournalEntry& e : look.unclaimed) {
        if (e.local_path != local_path || !(e.destination == destination)) {
            continue;
        }
        auto claim = journal.claim(e.id);
        if (!claim) {
            continue;
        }
        if (!chosen && !claim->entry.abandoned && claim->entry.same_file_state(size, mtime_ns)) {
            chosen = std::move(claim);
            continue;
        }
        // The file changed since (or this is a second entry for it): its bytes on the server are
        // of no use, and would stay there unseen.
        try {
            backend.discard_partial(claim->entry.remote_name, claim->entry.partial);
            claim->remove();
        } catch (const std::exception&) {
            try {
                claim->entry.abandoned = true;
                claim->save();
            } catch (const std::exception&) {
            }
        }
    }
    return chosen;
}

void remove_abandoned(const UploadJournal& journal, UploadBackend& backend,
                      const Destination& destination, const JournalLook* earlier) {
    const bool again = !earlier || !journal.unchanged_since(*earlier);
    for (const JournalEntry& e : again ? journal.unclaimed() : earlier->unclaimed) {
        if (!e.abandoned || !(e.destination == destination)) {
            continue;
        }
        if (auto claim = journal.claim(e.id)) {
            try {
                backend.discard_partial(claim->entry.remote_name, claim->entry.partial);
                claim->remove();
            } catch (const std::exception&) {
                // Kept for the next chance.
            }
        }
    }
}

bool discard_entry(const UploadJournal& journal, const Json& settings, const std::string& id) {
    auto claim = journal.claim(id);
    if (!claim) {
        return false;
    }
    std::optional<Destination> now;
    try {
        now = destination_of(settings);
    } catch (const std::exception&) {
    }
    if (now && *now == claim->entry.destination) {
        auto backend = get_backend(settings);
        backend->discard_partial(claim->entry.remote_name, claim->entry.partial);
    }
    claim->remove();
    return true;
}

} // namespace morvak
