#!/usr/bin/env bash
# The virtual modem's emulator face with Debian's DOSBox: the line's rate
# at the emulated UART's speed, and the keystroke's round trip.
exec /usr/bin/python3 "$(dirname "$0")/../emulator_bench.py" "$1"
