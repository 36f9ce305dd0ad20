#pragma once
// Runs one coroutine to its end on a fresh event loop and gives back its result or
// rethrows its failure, so tests read like straight-line code.
#include <boost/asio/io_context.hpp>

#include "runtime/run_until_done.hpp"

namespace ostrelle::testing {

template <class Make>
auto run_loop(Make make) {
    asio::io_context io;
    return run_until_done(io, make(io));
}

}  // namespace ostrelle::testing
