#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace morvak::fs {

// Local time in "%Y%m%d_%H%M%S" form, the stamp in the names of screenshots, recordings and
// bundles.
std::string compact_timestamp(std::time_t when);

// Creates `stem` + `ext` in `dir`, or, when that name is taken, `stem`_2 + `ext`, _3, ... The
// file is created exclusively and never through a link, so a product that may still be uploading
// is never replaced. Returns the path of the new empty file. Throws morvak::Error.
std::filesystem::path create_unique_file(const std::filesystem::path& dir, const std::string& stem,
                                         const std::string& ext, mode_t mode = 0666);

// A file name claimed for a program that writes the file itself and refuses to replace an
// existing one (scrot adds a suffix of its own then). The claim is an exclusive marker file beside
// the name, dropped with this object; the program's file itself is left alone.
class NameClaim {
public:
    NameClaim() = default;
    NameClaim(const NameClaim&) = delete;
    NameClaim& operator=(const NameClaim&) = delete;
    NameClaim(NameClaim&& other) noexcept;
    NameClaim& operator=(NameClaim&& other) noexcept;
    ~NameClaim();

    const std::filesystem::path& path() const { return path_; }

private:
    friend NameClaim claim_unique_name(const std::filesystem::path&, const std::string&,
                                       const std::string&);
    void release();

    std::filesystem::path path_;
    std::filesystem::path marker_;
};

// Claims `stem` + `ext` in `dir`, or the first free one of `stem`_2 + `ext`, _3, ...: a name that
// no file has and no other claim holds. Throws morvak::Error.
NameClaim claim_unique_name(const std::filesystem::path& dir, const std::string& stem,
                            const std::string& ext);

} // namespace morvak::fs
