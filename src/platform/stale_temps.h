#pragma once

#include <ctime>
#include <filesystem>
#include <string_view>

namespace morvak::fs {

// Whether `name` has the form that temp_name_for gives a file being copied into place (an
// upload into the local folder or the Dropbox folder):
// "." + a file name + "." + six letters and digits.
bool is_upload_temp_name(std::string_view name);

// Removes the copies that a killed or crashed upload left half written in `dir` (not below it):
// regular files, never symbolic links, named as is_upload_temp_name says, whose content and status
// both last changed before `cutoff`. The status time guards a copy that another process is about
// to rename: it has just set the temporary file's modification time to its source's, which may
// be old. Returns how many were removed; never throws.
std::size_t remove_stale_upload_temps(const std::filesystem::path& dir, std::time_t cutoff);

// Removes `file` when it is one of the program's own products in private_temp_dir(): a regular
// file, never a symbolic link, directly in that folder. Anything else stays, so a path that only
// looks like one never costs anyone a file. Returns whether it was removed; never throws.
bool remove_private_temp_file(const std::filesystem::path& file);

} // namespace morvak::fs
