#include "backends/network_module.h"

// Linked into programs that carry the network code themselves (the tests, the benchmarks): they
// use it in place of the module, so they run without one and test the code they were built with.
namespace {

[[maybe_unused]] const bool registered = [] {
    morvak::net::use_linked(*morvak_net_module());
    return true;
}();

} // namespace
