#pragma once

// The failure stages a probe's outcome is sorted into.

#include <cstdint>
#include <string_view>

#include "tools/report/records/records.h"

namespace report {

enum class Stage : uint8_t {
  None,  // success
  HttpDns,
  StdDns,
  ConnectRefused,
  ConnectTimeout,
  ConnectOther,
  Proxy,
  TlsHandshakeTimeout,
  Certificate,
  TlsOther,
  Send,
  ResponseTimeout,
  Response,
  BodyRead,
  Redirects,
  HttpStatus,
  RequestConstruction,
  Other,
};
inline constexpr int kStages = static_cast<int>(Stage::Other) + 1;

// "connect refused", "name resolution (standard DNS)", ...
std::string_view StageName(Stage s);
// A short key for machines and CSS classes: "connect-refused", "std-dns", ...
std::string_view StageKey(Stage s);

// The stage of a client or resolver error text as logged after "send request failed (09902): "
// (`<Method> "<url>": <cause>`, or the cause alone).
Stage ClassifySendError(std::string_view error);

// The outcome that an outcome record states.
struct Outcome {
  bool ok = false;
  Stage stage = Stage::None;
  int httpCode = 0;
  std::string_view error;  // the error text, or "http code <n>"-less body for 09903: empty
};
// Only for records of the outcome kinds (Success, HttpCode, InitFailed, SendFailed,
// ReceiveFailed).
Outcome ClassifyOutcome(Kind kind, std::string_view message);

}  // namespace report
