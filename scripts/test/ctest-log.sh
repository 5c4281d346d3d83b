#!/usr/bin/env bash
# Reads what ctest wrote of its last run (<build>/Testing/Temporary/LastTest.log), so that the
# test command's summary can name tests rather than count them.
#
#   scripts/test/ctest-log.sh skipped BUILD_DIR  one line a skipped test: "NAME: reason", the
#                                                reason being GoogleTest's skip message
#   scripts/test/ctest-log.sh failed BUILD_DIR   one line a failed test: "NAME SECONDS
#                                                OUTPUT_BYTES"
set -euo pipefail

if (($# != 2)) || [[ $1 != skipped && $1 != failed ]]; then
  echo "usage: ctest-log.sh skipped|failed BUILD_DIR" >&2
  exit 2
fi
log=$2/Testing/Temporary/LastTest.log
[[ -f $log ]] || exit 0

awk -v want="$1" '
  function flush() {
    if (name == "") return
    if (want == "failed" && status == "failed") print name, seconds, bytes
    if (want == "skipped" && status == "skipped") {
      reason = skipText != "" ? skipText : firstLine
      print name ": " (reason != "" ? reason : "(no message)")
    }
    name = ""
  }
  /^[0-9]+\/[0-9]+ Test: / {
    flush()
    name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    status = ""; seconds = 0; bytes = 0; inOutput = 0; inSkip = 0
    skipText = ""; firstLine = ""
    next
  }
  name == "" { next }
  /^Output:$/ { getline; inOutput = 1; next }  # the dashes below it
  inOutput && /^<end of output>$/ { inOutput = 0; next }
  inOutput {
    bytes += length($0) + 1
    if (firstLine == "" && $0 != "") firstLine = $0
    # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] Suite.Name".
    if ($0 ~ /: Skipped$/) { inSkip = 1; next }
    if ($0 ~ /^\[  SKIPPED \]/) { inSkip = 0; next }
    if (inSkip && $0 != "") skipText = skipText (skipText == "" ? "" : " ") $0
    next
  }
  /^Test time = / { seconds = $4; next }
  /^Test Failed/ { status = "failed"; next }
  /^Test Passed/ { status = "passed"; next }
  /Skip regular expression found|^Test Skipped|Skip return code/ { status = "skipped"; next }
  END { flush() }
' "$log"
