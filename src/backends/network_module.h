#pragma once

#include "backends/base.h"

#include <memory>
#include <string>

// The backends that talk to servers (S3, Spaces, SFTP) and the libraries under them (libcurl,
// OpenSSL, libssh) live in a module of their own, opened the first time one of them is needed,
// so that a program that has not talked to a server maps none of them.
namespace morvak::net {

// Raised whenever the table below changes shape; a module built for another number is refused.
inline constexpr int MODULE_ABI = 3;

// What the module offers, as plain functions.
struct Module {
    int abi;
    // The backend of that id ("sftp", "s3", "digitalocean") on its settings section, or null for
    // an id the module does not hold.
    std::unique_ptr<UploadBackend> (*make_backend)(const std::string& id, const Json& section);
    // Closes the connections kept open between uploads (those of uploads under way stay).
    void (*close_idle_connections)();
};

// The file name of the module, found beside the binary in a build tree and under the installed
// library folder otherwise.
inline constexpr const char* MODULE_FILE = "morvak-net.so";

// The module, opened on the first call from any thread; a program that links the network code
// itself gets that instead. Throws morvak::Error "The network module could not be loaded: ..."
// when it is missing or was built for another version.
const Module& module();

// Opens the module at `path` (and keeps it open); throws as module() does. For a test of a
// given file; everything else calls module().
const Module& load_module(const std::string& path);

// At quit: closes the connections the module keeps open between uploads. Opens nothing: a
// program that never used the module has none.
void close_idle_connections();

// Makes module() answer with `linked` and never open a file. Called before any use by a program
// that links the network code.
void use_linked(const Module& linked);

} // namespace morvak::net

// The one symbol the module exports.
extern "C" const morvak::net::Module* morvak_net_module();
