// Packs files into a bundle with the program's own ZIP writer, for bench/bundle_vs_zip.sh.
//   bench_bundle OUT_DIR FILE...   prints the archive's path
#include "upload/bundle.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_bundle OUT_DIR FILE FILE...\n");
        return 2;
    }
    try {
        const std::vector<std::string> paths(argv + 2, argv + argc);
        std::printf("%s\n", morvak::build_upload_bundle(paths, std::string(argv[1])).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_bundle: %s\n", e.what());
        return 1;
    }
}
