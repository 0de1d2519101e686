#pragma once

// The S3 servers that scripts/test starts, as a table for value-parameterised tests: s3rver
// (behind the proxy that checks signatures and injects faults) and Ceph's RADOS Gateway (which
// also enforces ACLs, bucket policies and the expiry of signed links). Each service writes
// NAME_ENDPOINT, NAME_DIRECT_ENDPOINT, NAME_ACCESS_KEY, NAME_SECRET_KEY, NAME_REGION,
// NAME_BUCKET and NAME_SPACE, and a store that enforces access also NAME_PUBLIC_BUCKET, whose
// policy lets anyone read its objects. A store whose variables are absent is skipped.

#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_backend.h"
#include "platform/crypto.h"
#include "platform/json_file.h"
#include "support/s3_tool.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace morvak::test {

struct ObjectStore {
    const char* name;     // for test names
    const char* env;      // prefix of its variables
    bool enforces_access; // refuses anonymous reads of private objects and expired links
};

inline const ObjectStore S3RVER{"s3rver", "S3RVER", false};
inline const ObjectStore CEPH{"ceph", "CEPH", true};

inline std::vector<ObjectStore> object_stores() {
    return {S3RVER, CEPH};
}

inline std::ostream& operator<<(std::ostream& os, const ObjectStore& s) {
    return os << s.name;
}

struct ObjectStoreName {
    std::string operator()(const ::testing::TestParamInfo<ObjectStore>& info) const {
        return info.param.name;
    }
};

// One store's settings for a test, under a prefix of the test's own.
class ObjectStoreFixture {
public:
    // False (and a skip message in `why`) when the store's service is not running.
    bool open(const ObjectStore& store, std::string& why) {
        store_ = store;
        endpoint_ = var("ENDPOINT");
        direct_endpoint_ = var("DIRECT_ENDPOINT");
        if (endpoint_.empty() || direct_endpoint_.empty()) {
            why = std::string(store.name) + " is not running: " + store.env +
                  "_ENDPOINT is unset (scripts/test starts tests/services/" + store.name + ")";
            return false;
        }
        bucket_ = var("BUCKET");
        space_ = var("SPACE");
        public_bucket_ = store.enforces_access ? var("PUBLIC_BUCKET") : bucket_;
        prefix_ = "t" + crypto::uuid4_hex().substr(0, 12) + "/";
        return true;
    }

    std::string var(const std::string& name) const {
        return env_or_empty((std::string(store_.env) + "_" + name).c_str());
    }

    Json s3_section(const std::string& secret) const {
        return Json{
            {"bucket", bucket_},    {"region", var("REGION")},   {"access_key", var("ACCESS_KEY")},
            {"secret_key", secret}, {"endpoint_url", endpoint_}, {"prefix", prefix_}};
    }
    Json s3_section() const { return s3_section(var("SECRET_KEY")); }

    Json spaces_section(const Json& extra = Json::object()) const {
        Json s{{"space_name", space_},
               {"region", var("REGION")},
               {"access_key", var("ACCESS_KEY")},
               {"secret_key", var("SECRET_KEY")},
               {"prefix", prefix_},
               {"custom_base_url", ""}};
        s.update(extra);
        return s;
    }

    DigitalOceanBackend spaces(const Json& extra = Json::object()) const {
        return DigitalOceanBackend(SpacesSettings::parse(spaces_section(extra)), endpoint_);
    }

    // An independent read or write with boto3, straight to the store.
    Json inspect(const std::vector<std::string>& args) const {
        return run_s3_tool(store_.env, args);
    }

    // host:port of the endpoint; a bucket's virtual host is the bucket's name, ".", and this.
    std::string endpoint_host() const { return endpoint_.substr(endpoint_.find("://") + 3); }

protected:
    ObjectStore store_{S3RVER};
    std::string endpoint_, direct_endpoint_, bucket_, space_, public_bucket_, prefix_;
};

} // namespace morvak::test
