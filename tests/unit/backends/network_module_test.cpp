#include "backends/network_module.h"

#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace morvak;
using namespace morvak::test;

TEST(NetworkModule, ModuleThatCannotBeUsedIsAClearError) {
    TempDir tmp;
    write_file(tmp / "text.so", "not a shared object\n");
    const std::string needs = std::to_string(net::MODULE_ABI);
    const std::string newer = std::to_string(net::MODULE_ABI + 1);
    struct Case {
        std::string path;
        std::string detail; // part of the text after the common prefix
    };
    const Case cases[] = {
        {(tmp / "absent.so").string(), "absent.so: cannot open shared object file"},
        {(tmp / "text.so").string(), "text.so: "},
        {MORVAK_TEST_MODULE_WITHOUT_ENTRY, "undefined symbol: morvak_net_module"},
        {MORVAK_TEST_MODULE_NEWER, "built for another version of Morvak (interface " + newer +
                                       ", this program needs " + needs + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            net::load_module(c.path);
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("The network module could not be loaded: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.detail), std::string::npos) << text;
        }
    }
}

// The module the build puts beside the program, opened as the program opens it (these tests
// themselves link the network code, so module() is not that file).
TEST(NetworkModule, BuiltModuleMakesEveryServerBackend) {
    const net::Module& m = net::load_module(MORVAK_BUILD_DIR "/morvak-net.so");
    EXPECT_NE(&m, &net::module());
    EXPECT_EQ(m.abi, net::MODULE_ABI);
    const std::pair<const char*, const char*> names[] = {
        {"sftp", "SFTP"}, {"s3", "Amazon S3"}, {"digitalocean", "DigitalOcean Spaces"}};
    for (const auto& [id, name] : names) {
        auto backend = m.make_backend(id, Json::object());
        ASSERT_TRUE(backend) << id;
        EXPECT_EQ(backend->get_name(), name);
    }
    EXPECT_EQ(m.make_backend("local", Json::object()), nullptr);
    // The program catches what the module throws by its type, as it does the linked code's.
    EXPECT_THROW(m.make_backend("sftp", Json{{"port", "twenty-two"}}), Error);
    EXPECT_THROW(m.make_backend("s3", Json::object())->upload("/nonexistent", "x", nullptr), Error);
}
