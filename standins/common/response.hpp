#pragma once
// An answer of a stand-in server: status, headers and body, plus the ways a stand-in
// misbehaves on purpose: answering late, never answering, and breaking the connection.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "standins/common/request.hpp"

namespace ostrelle::standins {

struct Response {
    unsigned status = 200;
    Fields headers;  // a name may repeat (several Set-Cookie)
    std::string body;
    // Held this long before anything is written.
    std::chrono::milliseconds delay{0};
    // Nothing is ever written; the connection stays open until the client closes it
    // or the server stops.
    bool never_answer = false;
    // When set, the connection is closed after the head and this many bytes of the body
    // (the head still announces the whole body).
    std::optional<std::size_t> body_cut_at;
    // The connection is closed at once, without a byte of an answer.
    bool close_unanswered = false;
    // Interim answers (100 Continue, 103 Early Hints) written, in order, before the
    // answer itself.
    std::vector<unsigned> interim;
    // When set, the body follows the head in pieces of piece_bytes, each after pause,
    // so a client waits many times for one answer.
    struct Dribble {
        std::size_t piece_bytes = 1;
        std::chrono::milliseconds pause{0};
    };
    std::optional<Dribble> dribble;
    // Bytes sent in the same write right behind the answer, as by a server that
    // miscounts its body.
    std::string bytes_after;
    // Bytes sent on their own a moment (100 ms) after the answer, while the connection
    // waits for the next request (HttpServer::wait_for_unasked_writes tells when they
    // went).
    std::string unasked_after;

    static Response text(std::string body, unsigned status = 200);
    static Response html(std::string body, unsigned status = 200);
    static Response json(const boost::json::value& body, unsigned status = 200);
    // 302 by default; clients see the Location and decide whether to follow.
    static Response redirect(std::string location, unsigned status = 302);
    static Response hang();
    static Response closed_unanswered();

    Response& with_header(std::string name, std::string value);
    Response& with_delay(std::chrono::milliseconds value);
    Response& cut_body_at(std::size_t bytes);
    Response& with_interim(unsigned status);
    Response& dribbled(std::size_t piece_bytes, std::chrono::milliseconds pause);
    Response& with_bytes_after(std::string bytes);
    Response& with_unasked_after(std::string bytes);
    // Appends a Set-Cookie header: name=value; Path=/ plus the given attributes,
    // e.g. "Max-Age=2592000; HttpOnly".
    Response& with_cookie(std::string_view name, std::string_view value, std::string_view attributes = {});
};

}  // namespace ostrelle::standins
