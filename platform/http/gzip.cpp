// The client's gzip decoding on platform/gzip, with the texts the client has always given.

#include "platform/gzip/gzip.h"
#include "platform/http/internal.h"
#include "platform/http/texts.h"

namespace platform::http::internal {

struct GzipDecoder::State {
  Result<gzip::Inflater> inflater;
  Error err;  // the first failure, in the client's words
};

GzipDecoder::GzipDecoder(size_t limit)
    : state_(std::make_unique<State>(State{gzip::Inflater::New({.limit = limit}), {}})) {
  if (!state_->inflater.ok()) state_->err = Error::New("gzip: cannot initialise");
}

GzipDecoder::~GzipDecoder() = default;

Error GzipDecoder::Write(std::string_view data, std::string& out) {
  State& s = *state_;
  if (s.err) return s.err;
  if (Error err = s.inflater->Write(data, out)) {
    // The client names only what is wrong, without zlib's step.
    const Error& what = err.Cause();
    s.err = Error::New(std::string(texts::kGzip) +
                       (what ? what.Message() : std::string("invalid data")));
  }
  return s.err;
}

Error GzipDecoder::Finish() {
  State& s = *state_;
  if (!s.err) s.err = s.inflater->Finish();  // "gzip: unexpected EOF", as the client words it
  return s.err;
}

bool GzipDecoder::Full() const { return state_->inflater.ok() && state_->inflater->Full(); }

Result<std::string> Gunzip(std::string_view data) {
  GzipDecoder decoder(0);
  std::string out;
  Error err = decoder.Write(data, out);
  if (!err) err = decoder.Finish();
  if (err) return err;
  return out;
}

}  // namespace platform::http::internal
