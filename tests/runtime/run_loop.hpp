#pragma once
// Runs one coroutine to its end on a fresh event loop and gives back its result or
// rethrows its failure, so tests read like straight-line code.
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/async.hpp"

namespace ostrelle::testing {

template <class Make>
auto run_loop(Make make) {
    using Result = typename decltype(make(std::declval<asio::io_context&>()))::value_type;
    asio::io_context io;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        asio::co_spawn(io, make(io), [&](std::exception_ptr e) { failure = e; });
        io.run();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<Result> result;
        asio::co_spawn(io, make(io), [&](std::exception_ptr e, Result value) {
            failure = e;
            if (!e) result = std::move(value);
        });
        io.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

}  // namespace ostrelle::testing
