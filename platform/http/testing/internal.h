#pragma once

// What server.cpp and proxy.cpp share of a connection: its socket and, for TLS, the stream over it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/http/testing/testing.h"

namespace platform::http::httptest {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

struct ServerConn::Io {
  boost::asio::io_context& ioc;
  boost::asio::ip::tcp::socket& socket;
  TlsStream* tls;  // null for plain HTTP (or a server that never answers the handshake)
  const TcpPeer& peer;  // the listener that accepted it
};

}  // namespace platform::http::httptest
