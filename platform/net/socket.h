#pragma once

// The few socket calls that Asio does not make for the platform code: the socket library's
// start, close-on-exec for sockets Asio opens, the last error that c-ares's socket hooks report,
// the pool's zero-wait liveness check and the resolver's error texts. Everything that differs
// between POSIX sockets and Winsock is behind these declarations; os_posix.cpp and
// os_windows.cpp hold the two forms. The socket API headers come with this one, so callers use
// the common BSD names (sockaddr_in, htons, getsockopt, ...) without including them themselves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "platform/errors/errors.h"
#include "platform/net/dial.h"

namespace platform::net {

#ifdef _WIN32
static_assert(std::is_same_v<Socket, SOCKET>);
#endif

// Makes the socket library usable; called by every function here that makes a socket. Winsock
// is started once per process and never stopped; elsewhere this does nothing.
void StartSockets();

// Setting the calling thread's last socket error (errno, or WSASetLastError), for socket hooks
// whose caller reads it; the code of a connect that timed out.
void SetLastSocketError(int code);
int TimedOutCode();

// Keeps s from being inherited by child processes (close-on-exec), for sockets that Asio opens
// (it leaves them inheritable). The error carries the system's code.
Error SetNotInherited(Socket s);

// poll(2) over sockets (WSAPoll on Windows): how many have events. An empty set just waits.
Result<int> PollSockets(pollfd* fds, size_t count, int waitMs);

// The text of a getaddrinfo failure code.
std::string LookupErrorText(int code);

}  // namespace platform::net
