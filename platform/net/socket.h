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

// Switches s between blocking and non-blocking mode. The error carries the system's code.
Error SetNonBlocking(Socket s, bool on);

// Turns off Nagle's algorithm on a TCP socket.
Error SetNoDelay(Socket s);

// Keeps s from being inherited by child processes (close-on-exec), for sockets that Asio opens
// (it leaves them inheritable).
Error SetNotInherited(Socket s);

#ifdef _WIN32
// A second handle of the same socket, overlapped and not inherited; the connection lasts until
// both are closed. Windows only: Boost.Asio cannot give a socket up there (its release needs
// FileReplaceCompletionInformation, which Wine does not have).
Result<Socket> DuplicateSocket(Socket s);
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

// The text of a getaddrinfo failure code.
std::string LookupErrorText(int code);

// Shuts both directions of s down, waking any thread blocked on it.
void ShutdownSocket(Socket s);

}  // namespace platform::net
