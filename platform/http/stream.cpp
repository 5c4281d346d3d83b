// ByteStream: each read or write goes to the stream that carries the connection's bytes now.

#include "platform/http/conn.h"

namespace platform::http::internal {

ByteStream::executor_type ByteStream::get_executor() { return c_.tcp().get_executor(); }

void ByteStream::readSome(asio::mutable_buffer buffer, Handler handler) {
  if (c_.inner) return c_.inner->async_read_some(buffer, std::move(handler));
  if (c_.tls) return c_.tls->async_read_some(buffer, std::move(handler));
  c_.plain->async_read_some(buffer, std::move(handler));
}

void ByteStream::writeSome(Handler handler) {
  if (c_.inner) return c_.inner->async_write_some(writing_, std::move(handler));
  if (c_.tls) return c_.tls->async_write_some(writing_, std::move(handler));
  c_.plain->async_write_some(writing_, std::move(handler));
}

}  // namespace platform::http::internal
