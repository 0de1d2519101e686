#pragma once

#include "platform/json_file.h"
#include "store/paths.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvak {

// One past upload: filename, url, backend, timestamp, size (in this order in the file).
Json make_history_entry(const std::string& filename, const std::string& url,
                        const std::string& backend, const std::string& timestamp,
                        std::uintmax_t size);

// The local time in the form history entries record ("%Y-%m-%d %H:%M:%S").
std::string history_timestamp(std::time_t when);

// What the user is told once a history file that could not be read has been kept aside.
std::string kept_broken_history_text(const std::filesystem::path& kept);

class UploadHistory {
public:
    static constexpr size_t MAX_ENTRIES = 500;

    explicit UploadHistory(Paths paths = Paths::current());

    void load();
    void save() const; // throws morvak::Error

    // Each change re-reads the file under its lock (history.json.lock) first, so that entries
    // another process added meanwhile are kept, and the list here is the merged one after.

    // Puts the entry first, keeps at most 500, saves. The entry stays in memory if the save fails.
    void add(Json entry);
    // As add() for each entry in turn (the last ends up first), in one change of the file.
    void add_all(std::vector<Json> entries);
    std::vector<Json> get_all() const;
    void clear();
    void remove(long index);

    // Bumped by every change, so a view can tell that the list it shows is stale.
    unsigned long generation() const { return generation_; }

    // A history file that could not be read is not written over: the first change moves it
    // aside as history.json.broken-YYYYMMDD-HHMMSS (owner-only) and starts a new one. Returns
    // that copy's path once, after the change that made it, so the user is told once.
    std::optional<std::filesystem::path> take_kept_broken_file();

private:
    // Runs `edit` on the entries as the file holds them now; saves when it returns true.
    void change(const std::function<bool()>& edit);

    // Moves an unreadable history file aside before it is written over.
    void keep_broken_file();
    void write_text(const std::string& text) const; // throws morvak::Error

    Paths paths_;
    Json entries_ = Json::array();
    unsigned long generation_ = 0;
    std::optional<std::filesystem::path> kept_broken_;
    // The file's bytes as this process last read or wrote them, while `entries_` is exactly their
    // content; a change that finds them unchanged need not parse the file again.
    std::optional<std::string> known_text_;
};

} // namespace morvak
