#!/usr/bin/env bash
# korvex-stats on a log of a million lines.
exec "$(dirname "$0")/../../scripts/bench-stats" "$1"
