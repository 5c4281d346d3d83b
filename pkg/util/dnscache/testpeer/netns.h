#pragma once

// Tests that bind port 53 or public-looking addresses run only inside the private network
// namespace that scripts/test/in-netns.sh makes (ctest runs the module's tests through it).

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace dnscache::testpeer {

inline bool InPrivateNetns() {
  const char* v = std::getenv("DRAVLIK_NETNS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace dnscache::testpeer

#define DNSCACHE_REQUIRE_NETNS()                                                                \
  do {                                                                                          \
    if (!::dnscache::testpeer::InPrivateNetns())                                                \
      GTEST_SKIP() << "needs a private network namespace: run as root through "                 \
                      "scripts/test/in-netns.sh (ctest does), which binds the test servers on " \
                      "port 53 and public addresses without any packet leaving the machine";    \
  } while (0)
