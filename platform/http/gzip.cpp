// The client's gzip decoding on platform/gzip, with the texts the client has always given.

#include "platform/gzip/gzip.h"
#include "platform/http/internal.h"

namespace platform::http::internal {

// The transport passes the same limit with every piece, and `out` holds only the decoded body:
// the Inflater, made with the first piece, counts its own output against that limit.
struct GzipDecoder::State {
  std::unique_ptr<gzip::Inflater> inflater;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {}

GzipDecoder::~GzipDecoder() = default;

namespace {

Error clientError(const gzip::Inflater& inflater) {
  switch (inflater.Failed()) {
    case gzip::Failure::kInit:
      return Error::New("gzip: cannot initialise");
    case gzip::Failure::kCut:
      return Error::New("gzip: unexpected EOF");
    default:
      return Error::New(std::string("gzip: ") + (inflater.Reason().empty()
                                                     ? std::string("invalid data")
                                                     : std::string(inflater.Reason())));
  }
}

}  // namespace

bool GzipDecoder::Write(std::string_view data, std::string& out, size_t limit) {
  if (err_) return false;
  if (!state_->inflater) {
    state_->inflater = std::make_unique<gzip::Inflater>(gzip::InflateOptions{.limit = limit});
  }
  gzip::Inflater& inflater = *state_->inflater;
  if (inflater.Failed() == gzip::Failure::kLimit) return false;
  if (Error err = inflater.Write(data, out)) {
    if (inflater.Failed() == gzip::Failure::kLimit) return true;
    err_ = clientError(inflater);
  }
  return false;
}

void GzipDecoder::Finish() {
  if (err_ || !state_->inflater) return;
  if (state_->inflater->Failed() == gzip::Failure::kLimit) return;
  if (state_->inflater->Finish()) err_ = clientError(*state_->inflater);
}

Result<std::string> Gunzip(std::string_view data) {
  GzipDecoder decoder;
  std::string out;
  decoder.Write(data, out, 0);
  decoder.Finish();
  if (decoder.Err()) return decoder.Err();
  return out;
}

}  // namespace platform::http::internal
