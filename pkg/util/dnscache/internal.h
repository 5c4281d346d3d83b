#pragma once

// The module's internal operations, shared by its source files and its tests.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace dnscache {

// Built-in defaults, fixed when the program is built (CMake cache variables).
extern const std::string_view kDefaultHttpDnsUrlFormat;
extern const std::string_view kDefaultFirstDnsServer;

// The setting when it holds at least one byte, otherwise the default.
std::string getSettingWithDefault(std::string setting, std::string_view defaultValue);

// Current values of the settings (see the setters in dnscache.h).
std::string httpDnsUrlFormat();
std::string firstDnsServer();
bool mustByHttpDns();

// The cached list for host; empty when there is none.
std::vector<std::string> loadEntry(const std::string& host);
// Stores the list under host, with no expiry.
void storeEntry(const std::string& host, std::vector<std::string> list);
// Tells the stored callback, if any, of a resolution's outcome.
void onResolve(const std::string& host, const std::vector<std::string>& list,
               const platform::Error& err);

// A new transport with the base settings: those of NewHttpTransport, but dialling with the
// platform's default dialer (host names resolved by the system, not through the cache).
std::shared_ptr<platform::http::Transport> directHttpTransport();

// The client of the HTTP DNS lookup, made at module start; its time-out is set to
// kHttpDnsTimeout by every lookup. Returns a copy taken under the client's lock after setting the
// time-out, so that lookups outside a resolution never race on the shared field.
platform::http::Client httpDnsClientWithTimeout(platform::Duration timeout);

// The HTTP DNS URL: the format with host put in place of its "%s" ("%%" gives "%").
std::string httpDnsUrl(std::string_view format, std::string_view host);

// The address list of an HTTP DNS reply body with status 200: text items separated by ";"
// (the first an IPv4 address in form) or a JSON object with the list under "ips". At most 32
// items and 1 KiB of item text are kept, the leading ones. Errors are the lookup's own texts
// ("http dns get abnormal response: ...", "unmarshal http dns body failed: ...").
platform::Result<std::vector<std::string>> parseHttpDnsBody(const std::string& body);

// The resolver configuration file that standard lookups read; empty: the system's. Tests
// point it at a file of their own so that the configured server is one they run.
void setResolvConfPath(std::string path);
std::string resolvConfPath();

// The attempts a standard lookup makes for each query and server, from the text of a resolver
// configuration file: the last `attempts:N` of its `options` lines, N taken as 1 to 5 (the
// range of the system's resolver), and otherwise kDefaultResolverAttempts.
inline constexpr int kDefaultResolverAttempts = 2;
int resolverAttempts(std::string_view conf);

// Servers that standard lookups take in place of the configured ones, as c-ares's list
// ("127.0.0.2:53,..."); empty: the configuration's. For tests where c-ares reads no resolver
// configuration file (Windows, whose servers come from the network adapters).
void setResolverServers(std::string servers);
std::string resolverServers();

}  // namespace dnscache
