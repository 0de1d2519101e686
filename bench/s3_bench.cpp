// Drives our S3 client for the benchmarks in bench/s3_bench.sh; prints one "key=value" line.
//   s3_bench upload ENDPOINT BUCKET KEY FILE
//   s3_bench list ENDPOINT BUCKET PREFIX [LIMIT]       (the Spaces backend's list_files)
//   s3_bench list-sequential ENDPOINT BUCKET PREFIX    (the same, one HEAD after another)
// Credentials come from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY, the region from AWS_REGION.

#include "net/s3/digitalocean_backend.h"
#include "net/s3/s3_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace morvak;

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::string(field).size()));
        }
    }
    return -1;
}

s3::Client client(const std::string& endpoint) {
    s3::ClientConfig c;
    c.region = env_or("AWS_REGION", "us-east-1");
    c.endpoint = endpoint;
    c.credentials = {env_or("AWS_ACCESS_KEY_ID", ""), env_or("AWS_SECRET_ACCESS_KEY", "")};
    c.addressing = s3::Addressing::Path;
    return s3::Client(c);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: s3_bench upload|list|list-sequential ENDPOINT BUCKET ...\n");
        return 2;
    }
    const std::string cmd = argv[1], endpoint = argv[2], bucket = argv[3];
    try {
        if (cmd == "upload" && argc == 6) {
            auto c = client(endpoint);
            const long idle = status_kib("VmRSS:");
            auto t = std::chrono::steady_clock::now();
            c.upload_file(argv[5], bucket, argv[4], {});
            std::printf("wall=%.3f idle_rss_kib=%ld peak_rss_kib=%ld\n", seconds_since(t), idle,
                        status_kib("VmHWM:"));
            return 0;
        }
        if (cmd == "list") {
            Json section{{"space_name", bucket},
                         {"region", env_or("AWS_REGION", "us-east-1")},
                         {"access_key", env_or("AWS_ACCESS_KEY_ID", "")},
                         {"secret_key", env_or("AWS_SECRET_ACCESS_KEY", "")},
                         {"prefix", argv[4]}};
            DigitalOceanBackend backend(section, endpoint);
            auto t = std::chrono::steady_clock::now();
            auto files = backend.list_files(argc > 5 ? std::stoul(argv[5]) : 1000000);
            std::printf("wall=%.3f files=%zu\n", seconds_since(t), files->size());
            return 0;
        }
        if (cmd == "list-sequential") {
            auto c = client(endpoint);
            auto t = std::chrono::steady_clock::now();
            size_t n = 0;
            std::string token;
            do {
                auto page = c.list_objects_v2(bucket, argv[4], 1000, token);
                for (const auto& o : page.objects) {
                    try {
                        c.head_object(bucket, o.key);
                    } catch (const std::exception&) {
                    }
                    ++n;
                }
                token = page.truncated ? page.next_token : "";
            } while (!token.empty());
            std::printf("wall=%.3f files=%zu\n", seconds_since(t), n);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "s3_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "s3_bench: bad arguments\n");
    return 2;
}
