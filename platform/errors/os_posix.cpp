#include <cstring>

#include "platform/errors/errors.h"

namespace platform {

std::string SysCodeText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return SystemText(strerror_r(code, buf, sizeof buf));
}

}  // namespace platform
