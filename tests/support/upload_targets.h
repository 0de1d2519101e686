#pragma once

// The backends the upload tests run against (the local folder, the test sshd, the local S3
// server), each with ways to look at and change what it holds that do not go through our code.

#include "net/s3/s3_signer.h"
#include "platform/json_file.h"
#include "support/s3_tool.h"
#include "support/test_settings.h"
#include "support/test_support.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvak::test {

struct UploadTarget {
    std::string id;
    Json settings; // "backend" and its section, as load_settings takes them
    // What the target holds under a remote name: the bytes, or for S3 the SHA-256 (hex) that the
    // server reports of them; as_read() gives the same form of given bytes.
    std::function<std::string(const std::string& name)> read;
    // Stores `data` under a remote name as another program would.
    std::function<void(const std::string& name, const std::string& data)> plant;
    // Everything it holds for the test: file names (hidden temporary files among them), keys,
    // unfinished multipart uploads.
    std::function<std::vector<std::string>()> leftovers;
    bool reads_hash = false;

    std::string as_read(const std::string& data) const {
        return reads_hash ? s3::sha256_hex(data) : data;
    }
};

// The local folder `dir` (created by the first upload or plant).
inline UploadTarget local_target(const std::filesystem::path& dir) {
    return {"local", Json{{"backend", "local"}, {"local", {{"upload_dir", dir.string()}}}},
            [dir](const std::string& name) { return read_file(dir / name); },
            [dir](const std::string& name, const std::string& data) {
                std::filesystem::create_directories(dir);
                write_file(dir / name, data);
            },
            [dir] {
                return names_in(dir);
            }};
}

// A new folder of `places` on the test sshd; none while the server does not run.
inline std::optional<UploadTarget> sftp_target(ServerPlaces& places) {
    const auto sftp_dir = places.sftp_dir();
    if (!sftp_dir) {
        return std::nullopt;
    }
    const std::filesystem::path dir = *sftp_dir;
    return UploadTarget{"sftp",
                        Json{{"backend", "sftp"}, {"sftp", sshd_sftp_section(dir.string())}},
                        [dir](const std::string& name) { return read_file(dir / name); },
                        [dir](const std::string& name, const std::string& data) {
                            // The test account uploads into it after us.
                            std::filesystem::create_directories(dir);
                            std::filesystem::permissions(dir, std::filesystem::perms::all);
                            write_file(dir / name, data);
                        },
                        [dir] {
                            return names_in(dir);
                        }};
}

// A new key prefix of `places` in the local S3 server's bucket; none while the server does not
// run. Another s3rver on the same bucket and keys may stand in: its variables' prefix `store`
// (see run_s3_tool) and the endpoint uploads go to.
inline std::optional<UploadTarget> s3_target(ServerPlaces& places,
                                             const std::string& store = "S3RVER",
                                             const std::string& endpoint = {}) {
    const auto s3_prefix = places.s3_prefix();
    if (!s3_prefix) {
        return std::nullopt;
    }
    const std::string bucket = env_or_empty("S3RVER_BUCKET");
    const std::string prefix = *s3_prefix;
    return UploadTarget{
        "s3",
        Json{{"backend", "s3"}, {"s3", s3rver_section(prefix, endpoint)}},
        [store, bucket, prefix](const std::string& name) {
            return run_s3_tool(store, {"head", bucket, prefix + name})["sha256"].get<std::string>();
        },
        [store, bucket, prefix](const std::string& name, const std::string& data) {
            run_s3_tool(store, {"put", bucket, prefix + name, data});
        },
        [store, bucket, prefix] {
            std::vector<std::string> found;
            for (const Json& k : run_s3_tool(store, {"keys", bucket, prefix})) {
                found.push_back("object " + k.get<std::string>());
            }
            for (const Json& k : run_s3_tool(store, {"multipart_uploads", bucket, prefix})) {
                found.push_back("unfinished upload " + k.get<std::string>());
            }
            return found;
        },
        /*reads_hash=*/true};
}

// The local folder `local_dir`, then the test sshd and the local S3 server where they run.
inline std::vector<UploadTarget> upload_targets(const std::filesystem::path& local_dir,
                                                ServerPlaces& places) {
    std::vector<UploadTarget> out{local_target(local_dir)};
    if (auto t = sftp_target(places)) {
        out.push_back(std::move(*t));
    }
    if (auto t = s3_target(places)) {
        out.push_back(std::move(*t));
    }
    return out;
}

} // namespace morvak::test
