#include "platform/io/io.h"

namespace platform {

MultiWriter::MultiWriter(std::vector<std::shared_ptr<Writer>> writers)
    : writers_(std::move(writers)) {}

WriteResult MultiWriter::Write(std::string_view p) {
  for (const auto& w : writers_) {
    WriteResult r = w->Write(p);
    if (r.err) return r;
    if (r.n != static_cast<int64_t>(p.size())) return {r.n, Error::New("short write")};
  }
  return {static_cast<int64_t>(p.size()), {}};
}

}  // namespace platform
