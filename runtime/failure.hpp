#pragma once
// Telling what kind a caught failure is, one way everywhere: the failure is kept as an
// exception_ptr (a task's outcome, a handler's input) and asked about its type.
#include <exception>

namespace ostrelle {

// The failure as a Kind (or a class derived from it), or nullptr when it is none. The
// object lives as long as the exception_ptr does.
template <class Kind>
const Kind* failure_as(const std::exception_ptr& failure) {
    if (!failure) return nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const Kind& kind) {
        return &kind;
    } catch (...) {
        return nullptr;
    }
}

// Whether the failure is one of the Kinds (or derived from one).
template <class... Kinds>
bool failure_is(const std::exception_ptr& failure) {
    return (... || (failure_as<Kinds>(failure) != nullptr));
}

}  // namespace ostrelle
