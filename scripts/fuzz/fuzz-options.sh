#!/usr/bin/env bash
# A fuzz target's own settings, from the file <corpus folder>.options beside its seed corpus
# (none: no settings), one a line; blank lines and "#" comments are ignored.
#
#   scripts/fuzz/fuzz-options.sh flags CORPUS       the libFuzzer flags ("-max_len=65536"), one
#                                                   a line
#   scripts/fuzz/fuzz-options.sh smoke-runs CORPUS  the fuzz stage's run count ("smoke-runs=N"),
#                                                   or nothing
set -euo pipefail
what=$1
file=${2%/}.options
[[ -f $file ]] || exit 0
while read -r line; do
  case $what:$line in
    flags:-*) echo "$line" ;;
    smoke-runs:smoke-runs=*) echo "${line#smoke-runs=}" ;;
  esac
done <"$file"
