#pragma once

// Settings for the program under test: its settings file in a home, and the sections that reach
// the test servers that scripts/test starts (tests/services/sshd and tests/services/s3rver), as
// their .env files describe them.

#include "platform/json_file.h"
#include "support/test_support.h"

#include <filesystem>
#include <string>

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

} // namespace morvak::test
