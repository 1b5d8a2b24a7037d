#!/usr/bin/env python3
"""The virtual modem's resident memory with many lines and a call up on each:
korvex-vmodem with N lines, each held open by a program that answers on the
first ring (ATS0=1), and N telnet callers connected. Prints VmRSS and VmHWM,
and how much of it is the libraries' shared pages and how much the modem's own.
Usage: vmodem_memory.py --vmodem PATH [--lines N]"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vmodem", required=True)
    parser.add_argument("--lines", type=int, default=64)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vmodem-memory-") as top:
        links = [os.path.join(top, f"COM{i + 1}") for i in range(args.lines)]
        modem = subprocess.Popen([args.vmodem, "--listen", "127.0.0.1:0", "--per-address", "0", "--rate", "0/60",
                                  *links], stderr=subprocess.PIPE, text=True)
        try:
            port = None
            while port is None:
                line = modem.stderr.readline()
                if not line:
                    sys.exit("vmodem_memory: the modem ended: " + str(modem.wait()))
                found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
                if found:
                    port = int(found.group(1))
            held = []
            for link in links:
                fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                os.write(fd, b"ATE0S0=1\r")
                held.append(fd)
            time.sleep(0.5)
            callers = []
            for _ in links:
                caller = socket.create_connection(("127.0.0.1", port))
                caller.setblocking(False)
                callers.append(caller)
            time.sleep(1.0)
            connects = 0
            for fd in held:
                try:
                    connects += os.read(fd, 4096).count(b"CONNECT")
                except BlockingIOError:
                    pass
            status = open(f"/proc/{modem.pid}/status").read()
            rss = re.search(r"VmRSS:\s+(\d+) kB", status).group(1)
            hwm = re.search(r"VmHWM:\s+(\d+) kB", status).group(1)
            print(f"{args.lines} lines, {connects} calls up: VmRSS {int(rss) / 1024:.2f} MB, "
                  f"VmHWM {int(hwm) / 1024:.2f} MB")
            # Most of VmRSS is the shared libraries' pages, shared with every
            # other process that maps them: what the modem alone holds is its
            # anonymous memory and its own share of the rest (Pss).
            anon = re.search(r"RssAnon:\s+(\d+) kB", status).group(1)
            files = re.search(r"RssFile:\s+(\d+) kB", status).group(1)
            line = f"  of which anonymous {int(anon) / 1024:.2f} MB, file-backed (libraries) {int(files) / 1024:.2f} MB"
            try:
                rollup = open(f"/proc/{modem.pid}/smaps_rollup").read()
                pss = re.search(r"^Pss:\s+(\d+) kB", rollup, re.M).group(1)
                private = sum(int(v) for v in re.findall(r"^Private_(?:Clean|Dirty):\s+(\d+) kB", rollup, re.M))
                line += f"; Pss {int(pss) / 1024:.2f} MB, private {private / 1024:.2f} MB"
            except (OSError, AttributeError):
                pass
            print(line)
            for caller in callers:
                caller.close()
            for fd in held:
                os.close(fd)
        finally:
            modem.terminate()
            modem.wait()


if __name__ == "__main__":
    main()
