// Feeds raw bytes to the HTTP DNS reply parser as the body of a 200 reply. Besides not crashing
// (or throwing), the parser must:
// - keep at most 32 items and 1 KiB of item text, whatever the reply lists;
// - keep the leading items of a text reply, in order: joined with ";" they start the body;
// - fail only with the lookup's own texts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "pkg/util/dnscache/internal.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "httpdns_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string body(reinterpret_cast<const char*>(bytes), size);
  try {
    auto items = dnscache::parseHttpDnsBody(body);
    if (!items.ok()) {
      std::string_view msg = items.error().Message();
      require(msg.starts_with("http dns get abnormal response: ") ||
                  msg.starts_with("http dns get empty list, maybe host not registered: ") ||
                  msg.starts_with("unmarshal http dns body failed: "),
              "errors are the lookup's own texts");
      return 0;
    }
    require(!items->empty(), "a list that is kept is never empty");
    require(items->size() <= 32, "at most 32 items");
    size_t text = 0;
    for (const std::string& item : *items) text += item.size();
    require(text <= 1024, "at most 1 KiB of item text");
    if (body.empty() || body.front() != '{') {
      std::string joined;
      for (size_t i = 0; i < items->size(); ++i) joined += (i ? ";" : "") + (*items)[i];
      require(std::string_view(body).starts_with(joined), "text items are the body's leading ones");
      require(joined.size() == body.size() || body[joined.size()] == ';',
              "text items end at a \";\"");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "httpdns_fuzz: exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
