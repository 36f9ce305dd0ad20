// The compiled parts of Asio (with its TLS layer) and Beast, built once for every
// program of ours; the headers leave them out under *_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
