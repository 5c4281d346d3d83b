/*
 * Builds immutable error values whose text is composed once, at creation, and shared between
 * copies; a null impl_ is "no error". Wrap links an error to its cause, and SysCode follows those
 * links.
 */
#include "platform/errors/errors.h"

#include <fmt/format.h>

#include "platform/errors/texts.h"
#include "platform/text/strings.h"

namespace platform {

struct Error::Impl {
  std::string message;
  Error cause;
  int sysCode = 0;
};

Error Error::New(std::string message, int sysCode) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), Error{}, sysCode});
  return e;
}

Error Error::Wrap(Error cause, std::string context) {
  if (!cause) return Error{};
  Error e;
  std::string message = std::move(context);
  message += texts::kCauseSeparator;
  // The cause's text is copied before the cause itself is moved into the new error below.
  message += cause.Message();
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(cause), 0});
  return e;
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string reason = SysCodeText(errnum);
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += texts::kCauseSeparator;
  message += reason;
  return New(std::move(message), errnum);
}

const std::string& Error::Message() const {
  // Static because a reference is returned, which must outlive the call.
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

const Error& Error::Cause() const {
  static const Error none;
  return impl_ ? impl_->cause : none;
}

int Error::SysCode() const {
  // Walks from the outermost error inwards. Wrap stores 0, so a wrapper around an error with code
  // 2 yields 2.
  for (const Error* e = this; *e; e = &e->Cause()) {
    if (e->impl_->sysCode != 0) return e->impl_->sysCode;
  }
  return 0;
}

std::string SystemText(std::string message) {
  if (!message.empty()) message[0] = text::ToLower(message[0]);
  return message;
}

}  // namespace platform

fmt::format_context::iterator fmt::formatter<platform::Error>::format(
    const platform::Error& e, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
}
