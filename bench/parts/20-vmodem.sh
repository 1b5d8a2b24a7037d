#!/usr/bin/env bash
# The virtual modem beside socat: idle cost, throughput, keystroke round trip.
exec "$(dirname "$0")/../../scripts/bench-vmodem" "$1"
