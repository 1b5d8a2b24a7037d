#!/usr/bin/env bash
# A wrapper for KORVEX: start it, act on its exit code, start it again.
# Adapt the commands to your BBS, fax receiver and timed jobs.
cd "$(dirname "$0")" || exit 1
while true; do
  korvex
  code=$?
  case $code in
    0)   echo "KORVEX terminated."; exit 0 ;;
    10)  echo "Local logon";  ./local-logon.sh ;;
    # BBSEXE.BAT is one DOS line, BB speed CPport: without its CR the last
    # word (the port) reaches the BBS as written.
    20)  echo "BBS call";     bash -c "$(tr -d '\r' < BBSEXE.BAT)" ;;
    30)  echo "Fax call";     ./receive-fax.sh ;;
    50)  echo "Nightly maintenance"; ./nightly.sh ;;
    255) echo "Interrupted."; exit 255 ;;
    *)   echo "Event with exit code $code" ;;
  esac
done
