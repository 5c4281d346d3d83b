#pragma once

// The operating system's sockets, for the platform code that works on them directly (the dialer,
// the HTTP transport, the DNS client's socket hooks, the test servers). Everything that differs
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
#include <sys/uio.h>
#endif

#include "platform/errors/errors.h"
#include "platform/net/net.h"

#ifdef _WIN32
// Winsock has no iovec. This is the layout that c-ares's Windows build gives the struct it
// passes to a send-vector hook.
struct iovec {
  void* iov_base;
  size_t iov_len;
};
#endif

namespace platform::net {

#ifdef _WIN32
static_assert(std::is_same_v<Socket, SOCKET>);
#endif

// Makes the socket library usable; called by every function here that makes a socket. Winsock
// is started once per process and never stopped; elsewhere this does nothing.
void StartSockets();

// A new socket that is non-blocking and not inherited by child processes (on Windows also
// usable for overlapped I/O, as Boost.Asio needs). The error carries the system's code.
Result<Socket> OpenSocket(int family, int type, int protocol);

// Closes s; errors are dropped.
void CloseSocket(Socket s);

// The error code of the calling thread's last failed socket call (errno, or WSAGetLastError),
// and setting it (for socket hooks whose caller reads it).
int LastSocketError();
void SetLastSocketError(int code);

// Error codes that socket calls report: an interrupted call, a connect that timed out.
bool IsInterrupted(int code);
int TimedOutCode();

// Switches s between blocking and non-blocking mode.
bool SetNonBlocking(Socket s, bool on);

// Turns off Nagle's algorithm on a TCP socket.
void SetNoDelay(Socket s);

// The address family (AF_INET, AF_INET6) of a socket, bound or not; -1 with LastSocketError on
// failure. (getsockname fails on Windows for a socket that is not bound yet.)
int SocketFamily(Socket s);

#ifdef _WIN32
// Connects the non-blocking socket s to sa in place, waiting at most waitMs (-1: no limit).
// 1 when connected, 0 when the wait ended first, -1 with *failure set to the system's code.
// Windows only: Boost.Asio cannot give a socket back on Windows (its release needs
// FileReplaceCompletionInformation, which Wine does not have), so sockets that leave the
// dialer connect without it there.
int ConnectSocketInPlace(Socket s, const sockaddr* sa, int len, int waitMs, int* failure);
#endif

// poll(2) over sockets (WSAPoll on Windows); -1 with LastSocketError on failure. An empty set
// just waits.
int PollSockets(pollfd* fds, size_t count, int waitMs);

// Accepts a connection on a listening socket; the new socket is blocking and not inherited.
Socket AcceptSocket(Socket listener);

// send and recv on a connected socket; a closed peer never raises a signal. -1 on failure.
long SendSocket(Socket s, const void* data, size_t size);
long RecvSocket(Socket s, void* buf, size_t size);
long RecvFromSocket(Socket s, void* buf, size_t size, int flags, sockaddr* from,
                    socklen_t* fromLen);
// Sends the buffers as one datagram or stream write. -1 on failure.
long SendVectorSocket(Socket s, const iovec* iov, int count);

// The text of a getaddrinfo failure code.
std::string LookupErrorText(int code);

// Shuts both directions of s down, waking any thread blocked on it.
void ShutdownSocket(Socket s);

}  // namespace platform::net
