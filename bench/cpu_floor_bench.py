#!/usr/bin/env python3
"""CPU beside the floor: torvane, a bare sleep-and-send loop of our own
(bench/sleep_send_floor.cpp: the same bytes in the same block schedule, one
send and one sleep to an absolute deadline per block, nothing else; its
block interval is the mean of torvane's blocks, worked out from the file's
frames by torvane's rule: a block once a block's length of audio is in hand,
then a sleep until all but 3 ms of it has played) and
`ffmpeg -re -c copy`, streaming the same file side by side in the same run,
each to a loopback sink of its own. Standard input and output are not
terminals (as under a service manager): no status line, no keys. Prints CPU
seconds per hour of audio for each (the scheduler's nanosecond count over the
measured span, start-up excluded) and torvane's ratio to the floor.

    python3 bench/cpu_floor_bench.py [--seconds 300] [--block-ms 250]
        [--torvane build/release/torvane] [--floor build/release/bench/sleep_send_floor]
        [--beside OTHER_TORVANE]

--beside streams a second build of the program in the same run, to a sink of
its own, so that two builds are compared under the same load: its figures
and its ratio to the same floor are printed as well.

Target: torvane at most 1.10 x the floor.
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
from pacing_bench import encode  # noqa: E402

WARM_UP_S = 5.0
TARGET_RATIO = 1.10


class Sink:
    """Accepts one connection, answers a source login if one comes, counts bytes."""

    def __init__(self, answer):
        self.listener = socket.socket()
        self.listener.bind((harness.LOOPBACK, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.received = 0
        threading.Thread(target=self._serve, daemon=True).start()
        harness.on_cleanup(self.listener.close)

    def _serve(self):
        try:
            self._receive()
        except OSError:  # closed at the end of the run
            pass

    def _receive(self):
        connection, _ = self.listener.accept()
        harness.on_cleanup(connection.close)
        login = b""
        while self.answer and b"\n\n" not in login.replace(b"\r", b""):
            chunk = connection.recv(4096)
            if not chunk:
                return
            login += chunk
            if login.count(b"\n") == 1:
                connection.sendall(harness.ICECAST_OK_REPLY)
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return
            self.received += len(chunk)


def cpu_seconds(pid):
    """(CPU seconds, times the process was run: its wake-ups)."""
    with open("/proc/%d/schedstat" % pid) as f:
        fields = f.read().split()
    return int(fields[0]) / 1e9, int(fields[2])


WAKE_MARGIN_MS = 3


def mean_block_ms(data, block_ms):
    """The mean playing time of torvane's blocks over data."""
    lead, blocks, total = 0.0, 0, 0.0
    for _, _, ms in harness.mp3_frames(data):
        lead += ms
        total += ms
        if lead >= block_ms:
            blocks += 1
            lead = WAKE_MARGIN_MS
    return total / blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=300, help="measured span (default 300)")
    parser.add_argument("--block-ms", type=int, default=250)
    parser.add_argument("--torvane", default=os.path.join(ROOT, "build", "release", "torvane"))
    parser.add_argument("--floor", default=os.path.join(ROOT, "build", "release", "bench", "sleep_send_floor"))
    parser.add_argument("--beside", help="another torvane to measure in the same run")
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="torvane-floor-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        length = options.seconds + WARM_UP_S + 20
        print("Encoding %.0f s of CBR 128k..." % length, flush=True)
        path = encode(os.path.join(folder, "cbr.mp3"), length, ("-b", "128"))
        data = harness.read_bytes(path)
        bytes_per_second = len(data) / (harness.playing_ms(data) / 1000.0)
        floor_block_ms = mean_block_ms(data, options.block_ms)
        playlist = harness.write_playlist(os.path.join(folder, "list"), [path])
        runs = {}
        programs = {"torvane": options.torvane}
        if options.beside:
            programs["beside"] = options.beside
        for name, program in programs.items():
            sink = Sink(answer=True)
            runs[name] = (subprocess.Popen(
                [program, "%s:%d" % (harness.LOOPBACK, sink.port), "bench", playlist,
                 "-b", str(options.block_ms)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL), sink)
        sink = Sink(answer=False)
        runs["floor"] = (subprocess.Popen(
            [options.floor, harness.LOOPBACK, str(sink.port), path, "%.3f" % floor_block_ms,
             "%.6f" % bytes_per_second], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL), sink)
        sink = Sink(answer=False)
        runs["ffmpeg -re"] = (subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", path, "-c", "copy", "-f", "mp3",
             "tcp://%s:%d" % (harness.LOOPBACK, sink.port)], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL), sink)
        for process, _ in runs.values():
            harness.on_cleanup(process.kill)
        time.sleep(WARM_UP_S)
        first = {name: (*cpu_seconds(p.pid), s.received) for name, (p, s) in runs.items()}
        t0 = time.monotonic()
        print("Measuring %.0f s side by side..." % options.seconds, flush=True)
        time.sleep(options.seconds)
        last = {name: (*cpu_seconds(p.pid), s.received) for name, (p, s) in runs.items()}
        span = time.monotonic() - t0
    finally:
        harness.run_cleanups()

    print("\nCPU per hour of audio, -b %d (the floor's blocks %.2f ms), %.0f s measured:"
          % (options.block_ms, floor_block_ms, span))
    per_hour, per_wake = {}, {}
    for name in runs:
        cpu = last[name][0] - first[name][0]
        wakes = last[name][1] - first[name][1]
        audio_s = (last[name][2] - first[name][2]) / bytes_per_second
        per_hour[name] = cpu * 3600 / audio_s
        per_wake[name] = cpu / wakes * 1e6 if wakes else float("nan")
        print("  %-12s %7.3f s  %6d wake-ups, %6.1f us each  (%.1f s of audio sent in the span)"
              % (name, per_hour[name], wakes, per_wake[name], audio_s))
    ratio = per_hour["torvane"] / per_hour["floor"]
    print("  torvane / floor: %.3f per audio hour (target <= %.2f: %s), %.3f per wake-up"
          % (ratio, TARGET_RATIO, "met" if ratio <= TARGET_RATIO else "MISSED",
             per_wake["torvane"] / per_wake["floor"]))
    if "beside" in per_hour:
        print("  beside / floor: %.3f per audio hour (%s), %.3f per wake-up; beside / torvane: %.3f"
              % (per_hour["beside"] / per_hour["floor"], options.beside,
                 per_wake["beside"] / per_wake["floor"], per_hour["beside"] / per_hour["torvane"]))
    print("  ffmpeg -re / torvane: %.1f" % (per_hour["ffmpeg -re"] / per_hour["torvane"]))


if __name__ == "__main__":
    main()
