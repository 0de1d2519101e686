#pragma once

// Independent reads and writes on a local S3 server through tests/tools/s3_objects.py (boto3,
// straight to the server), for checking what our client did.

#include "platform/json_file.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvak::test {

// Runs the helper with `args` on the server whose variables begin with `store` (S3RVER_...,
// CEPH_...) and returns its JSON answer; a failed run fails the test and gives null.
inline Json run_s3_tool(const std::string& store, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(MORVAK_TEST_SOURCE_DIR) + "/tools/s3_objects.py",
                                  "--store", store};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options o;
    o.capture_output = true;
    o.timeout = std::chrono::seconds(120);
    auto r = process::run(argv, o);
    if (!r.ok()) {
        ADD_FAILURE() << "s3_objects.py " << args.at(0) << " failed: " << r.error;
        return Json();
    }
    return Json::parse(r.output);
}

inline Json run_s3_tool(const std::vector<std::string>& args) {
    return run_s3_tool("S3RVER", args);
}

} // namespace morvak::test
