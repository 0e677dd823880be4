#!/usr/bin/env python3
"""What the control socket costs: three stations side by side, each
streaming the same file to a loopback sink of its own, one without
--control, one with an idle control socket, one asked for `status` once a
second (a new connection each time, as `torvane --ask` makes). Prints CPU
seconds per hour of audio for each (every thread of the process, from the
scheduler's nanosecond counts over the measured span, start-up excluded),
and the control socket's cost beside the station without one.

    python3 bench/controls_bench.py [--seconds 120] [--torvane build/release/torvane]

Target: an idle socket costs nothing measurable; a status a second well
under a CPU second per audio hour.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
from cpu_floor_bench import Sink  # noqa: E402
from pacing_bench import encode  # noqa: E402

WARM_UP_S = 5.0


def private_kb(pid):
    """Private memory (clean and dirty) of the process, from smaps_rollup."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def ask_status_each_second(path, stop, answers):
    while not stop.is_set():
        started = time.monotonic()
        try:
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.settimeout(5)
            client.connect(path)
            client.sendall(b"status\n")
            data = b""
            while not data.endswith(b"\n"):
                piece = client.recv(65536)
                if not piece:
                    break
                data += piece
            client.close()
            answers.append(time.monotonic() - started)
        except OSError:
            pass
        stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=120, help="measured span (default 120)")
    parser.add_argument("--torvane", default=os.path.join(ROOT, "build", "release", "torvane"))
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="torvane-controls-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        length = options.seconds + WARM_UP_S + 20
        print("Encoding %.0f s of CBR 128k..." % length, flush=True)
        path = encode(os.path.join(folder, "cbr.mp3"), length, ("-b", "128"))
        playlist = harness.write_playlist(os.path.join(folder, "list"), [path])
        runs = {}
        for name, control in (("no control socket", None), ("idle control socket", "idle.sock"),
                              ("status once a second", "asked.sock")):
            sink = Sink(answer=True)
            extra = ["--control", os.path.join(folder, control)] if control else []
            runs[name] = subprocess.Popen(
                [options.torvane, "%s:%d" % (harness.LOOPBACK, sink.port), "bench", playlist, *extra],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            harness.on_cleanup(runs[name].kill)
        time.sleep(WARM_UP_S)
        stop = threading.Event()
        answers = []
        asker = threading.Thread(target=ask_status_each_second,
                                 args=(os.path.join(folder, "asked.sock"), stop, answers))
        before = {name: harness.threads_cpu_seconds(p.pid) for name, p in runs.items()}
        started = time.monotonic()
        asker.start()
        time.sleep(options.seconds)
        after = {name: harness.threads_cpu_seconds(p.pid) for name, p in runs.items()}
        memory = {name: private_kb(p.pid) for name, p in runs.items()}
        span = time.monotonic() - started
        stop.set()
        asker.join(5)
        for name, process in runs.items():
            if process.poll() is not None:
                print("%s ended early (status %s)" % (name, process.returncode))
                return 1
        per_hour = {name: (after[name] - before[name]) * 3600.0 / span for name in runs}
        print("CPU seconds per audio hour over %.0f s (every thread), and private memory at the end:" % span)
        for name, value in per_hour.items():
            print("  %-22s %7.3f   %5d kB" % (name, value, memory[name]))
        base = per_hour["no control socket"]
        print("  idle socket's cost     %+7.3f" % (per_hour["idle control socket"] - base))
        print("  a status a second      %+7.3f (%d answered, slowest %.1f ms)" %
              (per_hour["status once a second"] - base, len(answers), 1000 * max(answers or [0])))
        return 0
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    sys.exit(main())
