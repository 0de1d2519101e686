#pragma once

// Settings for the program under test: its settings file in a home, and the sections that reach
// the test servers that scripts/test starts (tests/services/sshd and tests/services/s3rver), as
// their .env files describe them.

#include "platform/crypto.h"
#include "platform/json_file.h"
#include "store/config.h"
#include "support/test_support.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace morvak::test {

// Writes `settings` as the settings file of the home at `home`; missing keys take their defaults.
inline void write_settings(const std::filesystem::path& home, const Json& settings) {
    const auto dir = home / ".config" / "morvak";
    std::filesystem::create_directories(dir);
    write_file(dir / "config.json", settings.dump(2));
}

// The "sftp" section for the test sshd, uploading into `remote_path`; `port` is that of a relay in
// front of the server, 0 for the server itself.
inline Json sshd_sftp_section(const std::string& remote_path, int port = 0) {
    return Json{{"host", env_or_empty("MORVAK_SSHD_HOST")},
                {"port", port ? port : std::stoi(env_or_empty("MORVAK_SSHD_PORT"))},
                {"username", env_or_empty("MORVAK_SSHD_USER")},
                {"password", env_or_empty("MORVAK_SSHD_PASSWORD")},
                {"remote_path", remote_path}};
}

// The "s3" section for the test s3rver, storing under `prefix`; `endpoint` is that of a relay in
// front of the server, empty for the server itself.
inline Json s3rver_section(const std::string& prefix, const std::string& endpoint = {}) {
    return Json{{"bucket", env_or_empty("S3RVER_BUCKET")},
                {"region", env_or_empty("S3RVER_REGION")},
                {"access_key", env_or_empty("S3RVER_ACCESS_KEY")},
                {"secret_key", env_or_empty("S3RVER_SECRET_KEY")},
                {"endpoint_url", endpoint.empty() ? env_or_empty("S3RVER_ENDPOINT") : endpoint},
                {"prefix", prefix}};
}

// A test's own places on the test servers, named after `tag` and a random part, so that tests
// running at once never meet: each is offered only while its server runs (a line says which rows
// a test skips), and the SFTP folders go with this object.
class ServerPlaces {
public:
    explicit ServerPlaces(std::string tag) : tag_(std::move(tag)) {}
    ~ServerPlaces() {
        for (const auto& dir : sftp_dirs_) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
    ServerPlaces(const ServerPlaces&) = delete;
    ServerPlaces& operator=(const ServerPlaces&) = delete;

    // A new folder on the test sshd (not created), for sshd_sftp_section.
    std::optional<std::filesystem::path> sftp_dir() {
        if (env_or_empty("MORVAK_SSHD_PORT").empty()) {
            std::cout << "sftp rows skipped: MORVAK_SSHD_* is not set\n";
            return std::nullopt;
        }
        sftp_dirs_.push_back(std::filesystem::path(env_or_empty("MORVAK_SSHD_ROOT")) / unique());
        return sftp_dirs_.back();
    }
    // A new key prefix in the test bucket of the local S3 server.
    std::optional<std::string> s3_prefix() const {
        if (env_or_empty("S3RVER_ENDPOINT").empty()) {
            std::cout << "s3 rows skipped: S3RVER_* is not set\n";
            return std::nullopt;
        }
        return unique() + "/";
    }

private:
    std::string unique() const { return tag_ + "-" + crypto::uuid4_hex().substr(0, 12); }

    std::string tag_;
    std::vector<std::filesystem::path> sftp_dirs_;
};

// `settings` (top-level sections) held in a store, as the window holds them.
inline void load_settings(Config& config, const Json& settings) {
    for (const auto& [key, value] : settings.items()) {
        config.set({key}, value);
    }
}

} // namespace morvak::test
