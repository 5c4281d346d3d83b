// One exchange on a connection: the request written with Beast's serializer, the response
// head and body read with Beast's parser within the request's limits (the body into a
// LimitedBody, decoded from gzip as it arrives).

#include <functional>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/conn.h"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

namespace {

bool isGzip(beast::string_view encoding) {
  return beast::iequals(encoding, "gzip");
}

// What the transport keeps of a response body: the bytes, decoded from gzip as they arrive
// when the head says so, never more than `limit` of them (0: no limit). Nothing is reserved
// from the declared length, which the peer alone decides.
struct BodyStore {
  std::string data;
  size_t limit = 0;
  bool truncated = false;  // the body went on past the limit; reading stopped there
  std::unique_ptr<internal::GzipDecoder> gzip;
  Error gzipErr;  // why decoding failed: the body's error
};

// A Beast body type for BodyStore.
struct LimitedBody {
  using value_type = BodyStore;

  class reader {
   public:
    // Made with the parser, before the head is read; the head is looked at in init.
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& h, value_type& b)
        : encoding_([&h] { return std::string(h[bhttp::field::content_encoding]); }), body_(b) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      ec = {};
      if (isGzip(encoding_())) body_.gzip = std::make_unique<internal::GzipDecoder>(body_.limit);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        std::string_view piece(static_cast<const char*>((*it).data()), (*it).size());
        taken += piece.size();
        if (body_.gzip) {
          body_.gzipErr = body_.gzip->Write(piece, body_.data);
          if (body_.gzipErr) {
            ec = bhttp::error::bad_transfer_encoding;  // the text is in gzipErr
            return taken;
          }
          if (body_.gzip->Full()) return stop(ec, taken);
          continue;
        }
        if (body_.limit > 0 && body_.data.size() + piece.size() > body_.limit) {
          body_.data.append(piece.substr(0, body_.limit - body_.data.size()));
          return stop(ec, taken);
        }
        body_.data.append(piece);
      }
      return taken;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      if (!body_.gzip) return;
      body_.gzipErr = body_.gzip->Finish();
      if (body_.gzipErr) ec = bhttp::error::bad_transfer_encoding;
    }

   private:
    size_t stop(beast::error_code& ec, size_t taken) {
      body_.truncated = true;
      ec = bhttp::error::body_limit;
      return taken;
    }
    std::function<std::string()> encoding_;
    value_type& body_;
  };
};

bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

using RequestMessage = bhttp::request<bhttp::span_body<const char>>;
using ResponseParser = bhttp::response_parser<LimitedBody>;

// The request as it goes out: Host, User-Agent, Content-Length when there is a body (0 for an
// empty POST, PUT or PATCH), Accept-Encoding (not for HEAD) and, to an http proxy in absolute
// form, Proxy-Authorization; nothing else.
RequestMessage requestMessage(const Request& req, const ParsedURL& t,
                              const std::optional<ParsedURL>& proxy) {
  const bool absolute =
      proxy && t.scheme == "http" && (proxy->scheme == "http" || proxy->scheme == "https");
  RequestMessage msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(absolute ? t.Origin() + t.requestTarget : t.requestTarget);
  msg.insert(bhttp::field::host, t.hostHeader);
  msg.insert(bhttp::field::user_agent, DefaultUserAgent());
  if (!req.body.empty()) {
    msg.insert(bhttp::field::content_length, std::to_string(req.body.size()));
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    msg.insert(bhttp::field::content_length, "0");
  }
  if (req.method != "HEAD") msg.insert(bhttp::field::accept_encoding, "gzip");
  if (absolute && proxy->hasUserinfo) {
    msg.insert(bhttp::field::proxy_authorization, BasicAuth(proxy->user, proxy->password));
  }
  msg.body() = boost::beast::span<const char>(req.body.data(), req.body.size());
  return msg;
}

// Reads the rest of the body into the parser's BodyStore. No error when it ended or reached the
// store's limit; otherwise the error of the read.
Error readBody(Connection& c, ByteStream& stream, ResponseParser& parser,
               const Deadline& deadline) {
  Arm(c.tcp(), deadline);
  IoResult r = RunOp(*c.ioc, [&](auto h) { bhttp::async_read(stream, c.buffer, parser, h); });
  beast::error_code ec = r.ec;
  if (ec == ssl::error::stream_truncated && !parser.is_done()) {
    // A server may end a close-delimited body by closing without TLS close_notify: that is
    // the body's end, unless a declared length is still missing.
    ec = {};
    parser.put_eof(ec);
  }
  const BodyStore& store = parser.get().body();
  if (store.truncated) return Error();
  if (store.gzipErr) return store.gzipErr;
  if (ec) return IoError(Step::kReadBody, ec, c.remote);
  return Error();
}

// What the steps of one exchange share: the connection, its stream, the request and the parser
// of the response that is being read.
struct ExchangeSteps {
  Connection& c;
  const Request& req;
  ByteStream stream;
  std::optional<ResponseParser> parser;
};

// Writes the request. False when that failed: x then holds the error, and may be retried when
// the connection turned out closed and sending again cannot repeat what the server has seen.
bool writeRequest(ExchangeSteps& s, const RequestMessage& msg, Exchange& x) {
  Arm(s.c.tcp(), s.req.ctx.Deadline());
  IoResult w = RunOp(*s.c.ioc, [&](auto h) { bhttp::async_write(s.stream, msg, h); });
  if (RequestTrace* trace = s.req.trace) {
    w.ec ? trace->Fail(Phase::kSend) : trace->End(Phase::kSend);
  }
  if (!w.ec) return true;
  x.retry = (IsEof(w.ec) || IsReset(w.ec)) && (w.bytes == 0 || replayable(s.req.method));
  x.response = IoError(Step::kWriteRequest, w.ec, s.c.remote);
  return false;
}

// Reads one response head into a new parser. A traced request's wait ends with the reply's
// first byte (`waited`): a read of its own, whose bytes the head's parser then takes from the
// buffer.
IoResult readHead(ExchangeSteps& s, size_t maxBodySize, bool& waited) {
  s.parser.emplace();
  s.parser->get().body().limit = maxBodySize;
  s.parser->body_limit(boost::none);
  s.parser->header_limit(1 << 20);
  if (s.req.method == "HEAD") s.parser->skip(true);
  Arm(s.c.tcp(), s.req.ctx.Deadline());
  IoResult r;
  if (s.req.trace && !waited && s.c.buffer.size() == 0) {
    constexpr size_t kFirstRead = 16 * 1024;
    r = RunOp(*s.c.ioc,
              [&](auto h) { s.stream.async_read_some(s.c.buffer.prepare(kFirstRead), h); });
    s.c.buffer.commit(r.bytes);
    if (!r.ec) {
      waited = true;
      s.req.trace->End(Phase::kWait);
    }
  }
  if (!r.ec) {
    r = RunOp(*s.c.ioc,
              [&](auto h) { bhttp::async_read_header(s.stream, s.c.buffer, *s.parser, h); });
  }
  return r;
}

// Reads the head of the final response, past interim answers. False when that failed: x then
// holds the error, and may be retried when nothing came and the request may be sent twice.
bool readFinalHead(ExchangeSteps& s, size_t maxBodySize, Exchange& x) {
  RequestTrace* trace = s.req.trace;
  bool waited = false;  // the first byte of the reply has come (traced requests only)
  for (;;) {
    IoResult r = readHead(s, maxBodySize, waited);
    if (r.ec) {
      if (trace) trace->Fail(waited ? Phase::kRead : Phase::kWait);
      const bool nothing = !s.parser->got_some() && s.c.buffer.size() == 0;
      // The request went out whole, so only a method that may be sent twice is retried.
      x.retry = nothing && (IsEof(r.ec) || IsReset(r.ec)) && replayable(s.req.method);
      x.response = IoError(Step::kReadHeader, r.ec, s.c.remote);
      return false;
    }
    const int status = s.parser->get().result_int();
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  if (trace && !waited) trace->End(Phase::kWait);
  return true;
}

// The response from the parsed head and the body's outcome; x.reusable says whether the
// connection may carry another exchange.
void takeResponse(ExchangeSteps& s, const Error& bodyError, Exchange& x) {
  auto& got = s.parser->get();
  BodyStore& store = got.body();
  Response resp;
  resp.status = got.result_int();
  resp.reason = std::string(got.reason());
  for (const auto& field : got) {
    resp.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (auto n = s.parser->content_length()) resp.contentLength = static_cast<int64_t>(*n);
  if (bodyError) {
    resp.body = bodyError;
  } else {
    auto encoding = resp.headers.Get("Content-Encoding");
    if (s.req.method != "HEAD" && encoding && isGzip(*encoding)) {
      resp.headers.Remove("Content-Encoding");
      resp.headers.Remove("Content-Length");
      resp.contentLength = -1;
    }
    resp.body = std::move(store.data);
    resp.bodyTruncated = store.truncated;
    // The rest of a cut body is still on its way: the connection cannot carry another exchange.
    x.reusable =
        !store.truncated && s.parser->keep_alive() && s.c.buffer.size() == 0 && resp.status != 101;
  }
  x.response = std::move(resp);
}

}  // namespace

Exchange RunExchange(Connection& c, const Request& req, const ParsedURL& t,
                     const std::optional<ParsedURL>& proxy, size_t maxBodySize) {
  ExchangeSteps s{c, req, ByteStream(c), std::nullopt};
  Exchange x;
  RequestMessage msg = requestMessage(req, t, proxy);
  if (!writeRequest(s, msg, x) || !readFinalHead(s, maxBodySize, x)) return x;
  Error bodyError;
  if (!s.parser->is_done()) {
    bodyError = readBody(c, s.stream, *s.parser, req.ctx.Deadline());
  }
  if (req.trace) bodyError ? req.trace->Fail(Phase::kRead) : req.trace->End(Phase::kRead);
  takeResponse(s, bodyError, x);
  return x;
}

}  // namespace platform::http::internal
