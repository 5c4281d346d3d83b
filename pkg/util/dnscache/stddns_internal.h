#pragma once

// A standard lookup's state, shared by its c-ares channel and the sockets that c-ares opens for
// it. Private to the module: only its own files include it, as with internal.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/context/context.h"
#include "platform/net/net.h"
#include "platform/net/socket.h"

// After the socket headers: on Windows ares.h needs winsock2.h first.
#include <ares.h>

namespace dnscache::stddns {

struct AddrinfoDeleter {
  void operator()(ares_addrinfo* ai) const { ares_freeaddrinfo(ai); }
};
using AddrinfoPtr = std::unique_ptr<ares_addrinfo, AddrinfoDeleter>;

struct Endpoint {
  platform::net::IP ip;
  uint16_t port = 0;
  std::string String() const { return platform::net::EndpointString(ip, port); }
};

inline std::optional<Endpoint> endpointOf(const sockaddr* sa, socklen_t len) {
  auto found = platform::net::FromSockaddr(sa, static_cast<size_t>(len));
  if (!found) return std::nullopt;
  return Endpoint{found->first, found->second};
}

// A socket c-ares opened, owned by Asio on the lookup's io_context; c-ares knows it by its
// handle. `id` tells it apart from a later socket that the system gives the same handle.
struct LookupSocket {
  uint64_t id = 0;
  int family = AF_INET;
  std::unique_ptr<platform::net::UdpSocket> udp;  // one of the two
  std::unique_ptr<platform::net::TcpSocket> tcp;
  std::optional<Endpoint> meant;  // a connection to a configured server: whom c-ares meant
  bool waitingRead = false, waitingWrite = false;  // an async_wait is outstanding

  void Cancel() {
    boost::system::error_code ignored;
    if (udp) udp->cancel(ignored);
    if (tcp) tcp->cancel(ignored);
  }
};

// One lookup's state, shared with c-ares's callbacks. They all run on the looking-up thread,
// inside ares_getaddrinfo, ares_process_fd, ares_cancel or ares_destroy.
struct Lookup {
  const platform::Context* ctx = nullptr;
  // Before the sockets: they are closed before the io_context that serves them goes.
  boost::asio::io_context ioc{1};
  std::vector<Endpoint> servers;                  // the channel's configured servers
  std::map<ares_socket_t, LookupSocket> sockets;  // every socket c-ares has open
  uint64_t lastId = 0;
  std::set<std::string> direct;  // servers that TCP reaches without the first server
  bool done = false;
  int status = ARES_SUCCESS;
  AddrinfoPtr result;

  bool IsServer(const Endpoint& e) const {
    for (const Endpoint& s : servers) {
      if (s.ip == e.ip && s.port == e.port) return true;
    }
    return false;
  }
};

// The hooks through which c-ares opens, connects, reads, writes and closes a lookup's sockets;
// their user data is the Lookup.
const ares_socket_functions* socketFunctions();

}  // namespace dnscache::stddns
