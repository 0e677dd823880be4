#!/usr/bin/env python3
"""Pacing benchmark: how closely the stream keeps to real time, and what it costs.

Streams a few minutes of CBR and of VBR audio to a loopback listener of its
own (it answers the source login and timestamps every arrival), once with
torvane and once with `ffmpeg -re -i FILE -c copy -f mp3 tcp://...` for
comparison, all four side by side in the same run, and prints per run:

  drift      least-squares slope of the upper envelope of the lead (the
             largest lead in each 2 s window) over time, in ppm
  lead       audio time received (from the frame headers of what arrived)
             minus wall time since the first byte: its least and greatest
             value, just before and just after each arrival, in ms
  CPU        user + system seconds per hour of audio, start-up included
             (on loopback the kernel charges the sender for the receiving
             side's TCP work too)
  RSS        the process's peak resident set size (VmHWM)

  python3 bench/pacing_bench.py --torvane build/release/torvane [--seconds 180] [--buffer-ms 250]
  cmake --build build/release --target pacing_bench      (the same, 180 s)
"""

import argparse
import bisect
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import harness  # noqa: E402  (the tests' MP3 frame decoding and recording server)

WINDOW_S = 2.0


def encode(path, seconds, lame_args):
    """Music-like enough for VBR to vary: a sweep on one side, breathing noise on the other."""
    sox = subprocess.Popen(
        ["sox", "-V1", "-n", "-r", "44100", "-c", "2", "-b", "16", "-t", "wav", "-", "synth", str(seconds),
         "sine", "110-3520", "pinknoise", "tremolo", "0.3", "90", "vol", "0.4"], stdout=subprocess.PIPE)
    subprocess.run(["lame", "--quiet", *lame_args, "-", path], stdin=sox.stdout, check=True)
    sox.stdout.close()
    sox.wait()
    return path


def audio_clock(stream):
    """(frame end offsets, audio ms up to each end) of the frames in stream."""
    ends, total, clock = [], 0.0, []
    for offset, length, ms in harness.mp3_frames(stream):
        ends.append(offset + length)
        total += ms
        clock.append(total)
    return ends, clock


def lead_figures(chunks):
    """Lead over time from (arrival time, bytes) pairs: (min, max, drift ppm, samples)."""
    stream = b"".join(c for _, c in chunks)
    ends, clock = audio_clock(stream)

    def audio_ms(received):
        k = bisect.bisect_right(ends, received)
        return clock[k - 1] if k else 0.0

    t0 = chunks[0][0]
    received, low, high = 0, float("inf"), float("-inf")
    after = []  # (seconds since the first byte, lead just after the arrival)
    for at, chunk in chunks:
        wall = (at - t0) * 1000.0
        if received:
            low = min(low, audio_ms(received) - wall)
        received += len(chunk)
        lead = audio_ms(received) - wall
        high = max(high, lead)
        after.append((at - t0, lead))

    # The upper envelope: the greatest lead in each whole window.
    windows = {}
    for t, lead in after:
        index = int(t // WINDOW_S)
        windows[index] = max(windows.get(index, float("-inf")), lead)
    last_whole = int(after[-1][0] // WINDOW_S) - 1
    points = [((i + 0.5) * WINDOW_S, lead) for i, lead in sorted(windows.items()) if i <= last_whole]
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_l = sum(l for _, l in points) / n
    slope = (sum((t - mean_t) * (l - mean_l) for t, l in points) /
             sum((t - mean_t) ** 2 for t, _ in points))  # ms of lead per s
    return low, high, slope * 1000.0, n  # ms per s is 1000 ppm


class Run:
    def __init__(self, name, command, file, server, uses_login):
        self.name, self.file, self.server, self.uses_login = name, file, server, uses_login
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.rusage = None
        self.peak_rss_kib = 0
        threading.Thread(target=self._watch_memory, daemon=True).start()

    def _watch_memory(self):
        # The kernel's high-water mark of the program's own memory. (ru_maxrss
        # would also count this script's memory from before the exec.)
        path = "/proc/%d/status" % self.process.pid
        while self.rusage is None:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_rss_kib = max(self.peak_rss_kib, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.2)

    def wait(self):
        _, status, self.rusage = os.wait4(self.process.pid, 0)
        self.process.returncode = os.waitstatus_to_exitcode(status)

    def figures(self):
        connection = self.server.connections[0]
        harness.wait_until(lambda: connection.closed.is_set(), 5)
        chunks = connection.audio_chunks() if self.uses_login else list(connection.chunks)
        sent = b"".join(c for _, c in chunks)
        audio_s = harness.playing_ms(sent) / 1000.0
        low, high, drift, windows = lead_figures(chunks)
        cpu = self.rusage.ru_utime + self.rusage.ru_stime
        return {
            "status": self.process.returncode,
            "audio s": audio_s,
            "bytes unchanged": sent == harness.read_bytes(self.file),
            "drift ppm": drift,
            "lead min ms": low,
            "lead max ms": high,
            "CPU s / audio h": cpu * 3600.0 / audio_s,
            "user s / audio h": self.rusage.ru_utime * 3600.0 / audio_s,
            "system s / audio h": self.rusage.ru_stime * 3600.0 / audio_s,
            "peak RSS MiB": self.peak_rss_kib / 1024.0,
            "file MiB": os.path.getsize(self.file) / 2 ** 20,
            "windows": windows,
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--torvane", default=os.environ.get("TORVANE_BIN", "build/release/torvane"))
    parser.add_argument("--seconds", type=int, default=180, help="length of each file (default 180)")
    parser.add_argument("--buffer-ms", type=int, default=250)
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="torvane-bench-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        print("Encoding %d s of CBR and VBR audio..." % options.seconds, flush=True)
        files = {"CBR 128k": encode(folder + "/cbr.mp3", options.seconds, ("-b", "128")),
                 "VBR -V 4": encode(folder + "/vbr.mp3", options.seconds, ("-V", "4"))}
        runs = []
        for kind, path in files.items():
            playlist = harness.write_playlist(path + ".list", [path])
            server = harness.RecordingServer()
            runs.append(Run("torvane " + kind, [options.torvane, "127.0.0.1:%d" % server.port, "bench",
                                                playlist, "-b", str(options.buffer_ms)], path, server, True))
            server = harness.RecordingServer(reply=None)
            runs.append(Run("ffmpeg " + kind, [
                "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", path, "-c", "copy",
                "-f", "mp3", "-id3v2_version", "0", "-write_xing", "0",
                "tcp://127.0.0.1:%d" % server.port], path, server, False))
        print("Streaming, side by side, for about %d s..." % options.seconds, flush=True)
        started = time.monotonic()
        for run in runs:
            run.wait()
        print("done in %.0f s\n" % (time.monotonic() - started))
        report(runs, options.buffer_ms)
    finally:
        harness.run_cleanups()


def report(runs, buffer_ms):
    results = [(run, run.figures()) for run in runs]
    rows = [("exit status", "status", "%d"), ("audio (s)", "audio s", "%.1f"),
            ("bytes unchanged", "bytes unchanged", "%s"), ("drift (ppm)", "drift ppm", "%+.2f"),
            ("lead min (ms)", "lead min ms", "%.1f"), ("lead max (ms)", "lead max ms", "%.1f"),
            ("CPU s / audio hour", "CPU s / audio h", "%.3f"),
            ("  user", "user s / audio h", "%.3f"), ("  system", "system s / audio h", "%.3f"), ("peak RSS (MiB)", "peak RSS MiB", "%.2f"),
            ("file (MiB)", "file MiB", "%.2f")]
    width = 20
    print("%-20s" % "" + "".join("%*s" % (width, run.name) for run, _ in results))
    for label, key, form in rows:
        print("%-20s" % label + "".join("%*s" % (width, form % figures[key]) for _, figures in results))

    frame_ms = 1152 * 1000.0 / 44100
    print("\nTargets for torvane (buffer %d ms, one frame %.1f ms):" % (buffer_ms, frame_ms))
    for run, f in results:
        if not run.name.startswith("torvane"):
            continue
        largest = max(os.path.getsize(r.file) for r, _ in results) / 2 ** 20
        checks = [("|drift| <= 5 ppm", abs(f["drift ppm"]) <= 5),
                  ("lead in [-5, %.0f] ms" % (buffer_ms + frame_ms + 5),
                   f["lead min ms"] >= -5 and f["lead max ms"] <= buffer_ms + frame_ms + 5),
                  ("CPU <= 1 s / audio hour", f["CPU s / audio h"] <= 1),
                  ("RSS <= largest file + 4 MiB", f["peak RSS MiB"] <= largest + 4)]
        print("  %-18s %s" % (run.name, "   ".join("%s: %s" % (name, "met" if ok else "MISSED")
                                                  for name, ok in checks)))


if __name__ == "__main__":
    main()
