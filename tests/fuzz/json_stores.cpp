// The settings, history and password files as a damaged disk or another program might leave
// them, loaded through the stores' own code.

#include "fuzz_check.h"
#include "platform/error.h"
#include "store/backend_settings.h"
#include "store/config.h"
#include "store/history.h"
#include "store/passwords.h"
#include "store/paths.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace morvak;

namespace {

const Paths& paths() {
    static const Paths* p = [] {
        // Every save is flushed to disk; in memory that costs nothing, which keeps the runs fast.
        std::error_code ec;
        const auto base = std::filesystem::is_directory("/dev/shm", ec)
                              ? std::filesystem::path("/dev/shm")
                              : std::filesystem::temp_directory_path();
        std::string dir = (base / "morvak-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data())) {
            std::abort();
        }
        static const std::string* home = new std::string(dir);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*home, ignored);
        });
        return new Paths(Paths::from_home(dir));
    }();
    return *p;
}

void write_bytes(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Paths& p = paths();
    std::filesystem::create_directories(p.config_dir);
    write_bytes(p.config_file, data, size);
    write_bytes(p.history_file, data, size);
    write_bytes(p.passwords_file, data, size);

    // Whatever was read, saving it and reading it back gives the same settings.
    Config config(p);
    FUZZ_CHECK(config.data().is_object());
    FUZZ_CHECK(config.data().contains("general"));
    // Each section reads as its typed settings, or fails with a message for the user.
    const auto reads = [&](auto parse, std::string_view id) {
        try {
            (void)parse(section_of(config.data(), id));
        } catch (const Error&) {
        }
    };
    reads(LocalSettings::parse, LocalSettings::ID);
    reads(SftpSettings::parse, SftpSettings::ID);
    reads(S3Settings::parse, S3Settings::ID);
    reads(SpacesSettings::parse, SpacesSettings::ID);
    reads(DropboxSettings::parse, DropboxSettings::ID);
    reads(GeneralSettings::parse, GeneralSettings::ID);
    (void)active_backend(config.data());
    config.save();
    FUZZ_CHECK(Config(p).data() == config.data());

    UploadHistory history(p);
    const auto entries = history.get_all();
    history.save();
    FUZZ_CHECK(UploadHistory(p).get_all() == entries);
    history.add(make_history_entry("a.txt", "https://example.com/a.txt", "local", "now", 1));
    FUZZ_CHECK(history.get_all().size() <= UploadHistory::MAX_ENTRIES);
    FUZZ_CHECK(history.get_all().front()["filename"] == "a.txt");

    PasswordStore passwords(p);
    (void)passwords.get("a.txt");
    passwords.set("morvak/a.txt", "secret");
    FUZZ_CHECK(PasswordStore(p).get("morvak/a.txt") == "secret");
    return 0;
}
