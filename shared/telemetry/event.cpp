// Event payload pieces: exceptions, levels, tags.
#include "shared/telemetry/event.hpp"

#include <cxxabi.h>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "runtime/text.hpp"

namespace ostrelle::shared::sentry {

namespace {

// Turns a caught failure into the exception entries of an event payload, maps log levels to their
// payload names and converts tag keys and values to bounded text. Both exception functions gather
// the failure and its nested causes through collect_causes, outermost first; short_type_name takes
// the front of that list and exception_values writes it in reverse. Type names come from run-time
// type information, are demangled, split into scope and name, and freed of library wrappers.
// Nothing is kept between calls.
constexpr std::size_t TAG_LIMIT = 200;

std::string demangle(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, so the pointer must be released by free and
    // not by delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    // A name that cannot be demangled is returned in its mangled form, so the caller still gets
    // some text.
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Splits "a::b::C<x::Y>" into the scope "a::b" and the name "C<x::Y>", looking only
// at "::" outside template arguments.
std::pair<std::string, std::string> split_scope(const std::string& full) {
    // For "a::b::C<x::Y>" the last "::" at depth 0 starts at index 4, so the scope is characters 0
    // to 3 and the name starts at 6; the "::" inside the brackets is seen at depth 1 and skipped.
    int depth = 0;
    std::size_t last = std::string::npos;
    // Comparing i + 1 with the size keeps full[i + 1] in range and avoids the wrap-around of
    // size() - 1 on an empty string.
    for (std::size_t i = 0; i + 1 < full.size(); ++i) {
        if (full[i] == '<') ++depth;
        if (full[i] == '>') --depth;
        if (depth == 0 && full[i] == ':' && full[i + 1] == ':') last = i;
    }
    if (last == std::string::npos) return {"", full};
    return {full.substr(0, last), full.substr(last + 2)};
}

// The type that was meant when a library wraps the thrown one: Boost's wrapexcept<E>
// and the standard library's _Nested_exception<E> (std::throw_with_nested).
std::optional<std::string> wrapped_type(const std::string& scope, const std::string& name) {
    for (const auto& [wrapper_scope, wrapper] : {std::pair<std::string_view, std::string_view>{"boost", "wrapexcept<"},
                                                 {"std", "_Nested_exception<"}}) {
        // For "wrapexcept<ostrelle::TimeoutError>" the prefix has 11 characters and the whole 34,
        // so 34 - 11 - 1 = 22 characters remain: "ostrelle::TimeoutError".
        if (scope == wrapper_scope && name.starts_with(wrapper) && name.ends_with(">"))
            return name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return std::nullopt;
}

std::pair<std::string, std::string> scope_and_name(const std::type_info& type) {
    // Unwrapping repeats because one wrapper can hold another. Each pass leaves a strictly shorter
    // name, so the loop ends.
    auto parts = split_scope(demangle(type));
    while (auto inner = wrapped_type(parts.first, parts.second)) parts = split_scope(*inner);
    return parts;
}

// One link of the failure chain; module is the type's scope and stays empty for a type in the
// global namespace.
struct Cause {
    std::string module;
    std::string type;
    std::string value;
};

// Appends the failure, then recurses into what it nests. The pointer must not be null, since
// rethrowing a null exception_ptr is undefined; both callers test it first.
void collect_causes(const std::exception_ptr& error, std::vector<Cause>& causes) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The handler catches by reference, so typeid gives the thrown type and not
        // std::exception.
        auto [scope, name] = scope_and_name(typeid(e));
        causes.push_back({scope, name, e.what()});
        try {
            // Returns normally when e nests nothing, which ends the recursion.
            std::rethrow_if_nested(e);
        } catch (...) {
            collect_causes(std::current_exception(), causes);
        }
    } catch (...) {
        // Without a std::exception there is neither a type nor a text to read, so a fixed entry
        // closes the chain.
        causes.push_back({"", "unknown", "a failure that is not a std::exception"});
    }
}

}  // namespace

std::string short_type_name(const std::exception_ptr& error) {
    std::vector<Cause> causes;
    if (error) collect_causes(error, causes);
    return causes.empty() ? std::string() : causes.front().type;
}

boost::json::array exception_values(const std::exception_ptr& error, std::string_view mechanism) {
    std::vector<Cause> causes;
    if (error) collect_causes(error, causes);
    boost::json::array values;
    // A failure B that nests A is collected as B, A and written as A, B.
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
        boost::json::object value{{"type", it->type}, {"value", it->value}};
        if (!it->module.empty()) value["module"] = it->module;
        values.push_back(std::move(value));
    }
    // After the reversal the back is the outermost failure; back() on an empty array is not
    // allowed, hence the test.
    if (!values.empty())
        values.back().as_object()["mechanism"] = boost::json::object{{"type", mechanism}, {"handled", true}};
    return values;
}

std::string_view sentry_level(log::Level level) {
    // The tests must run from the highest level down, because a critical level would also pass
    // each later one.
    if (level >= log::Level::critical) return "fatal";
    if (level >= log::Level::error) return "error";
    if (level >= log::Level::warning) return "warning";
    if (level >= log::Level::info) return "info";
    return "debug";
}

std::string tag_text(const boost::json::value& value) {
    std::string text;
    switch (value.kind()) {
        // Strings are copied directly, since serialize would put them in quotes.
        case boost::json::kind::string: text = value.get_string(); break;
        case boost::json::kind::int64: text = fmt::format("{}", value.get_int64()); break;
        case boost::json::kind::uint64: text = fmt::format("{}", value.get_uint64()); break;
        case boost::json::kind::double_: text = fmt::format("{}", value.get_double()); break;
        case boost::json::kind::bool_: text = value.get_bool() ? "true" : "false"; break;
        // Null, arrays and objects become their JSON text, so a null value gives "null".
        default: text = boost::json::serialize(value); break;
    }
    return text::cut(text, TAG_LIMIT);
}

std::string tag_key(std::string_view key) { return text::cut(key, TAG_LIMIT); }

}  // namespace ostrelle::shared::sentry
