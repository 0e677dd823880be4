#!/usr/bin/env python3
"""Pacing benchmark: how closely the stream keeps to real time, and what it costs.

Streams each kind of file (CBR 128k at 44.1 kHz, VBR -V 4, MPEG-2 64k at
22.05 kHz, CBR 128k at 48 kHz) at each block length to a loopback listener of
its own (it answers the source login and timestamps every arrival), all side
by side in the same run; the audio of each run is split into several tracks,
so track changes are in the figures. For comparison `ffmpeg -re -i FILE -c
copy -f mp3 tcp://...` streams the CBR and VBR files once. Prints per run:

  drift      least-squares slope of the upper envelope of the lead (the
             largest lead in each window of 20 blocks, 2 s at least)
             over time, in ppm
  lead       audio time received (from the frame headers of what arrived)
             minus wall time since the first byte: its least and greatest
             value, just before and just after each arrival, in ms
  CPU        user + system seconds per hour of audio, start-up included
             (on loopback the kernel charges the sender for the receiving
             side's TCP work too)
  RSS        the process's peak resident set size (VmHWM)

  python3 bench/pacing_bench.py --torvane build/release/torvane [--seconds 180]
      [--blocks 100,250,1000] [--kinds cbr,vbr,mpeg2,48k] [--tracks 3] [--no-ffmpeg]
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

# The envelope's window holds this many blocks (2 s at least): where a block
# ends within a frame varies from block to block by up to a frame, and the
# greatest lead over a few blocks would carry that into the slope (about
# 1 ppm over 600 s at -b 1000 with 2 s windows).
WINDOW_BLOCKS = 20


# name: (label, lame's arguments, sample rate, samples per frame)
KINDS = {
    "cbr": ("CBR 128k", ("-b", "128"), 44100, 1152),
    "vbr": ("VBR -V 4", ("-V", "4"), 44100, 1152),
    "mpeg2": ("MPEG-2 64k 22k", ("-b", "64", "--resample", "22.05"), 22050, 576),
    "48k": ("CBR 128k 48k", ("-b", "128", "--resample", "48"), 48000, 1152),
}


def encode(path, seconds, lame_args, rate=44100):
    """Music-like enough for VBR to vary: a sweep on one side, breathing noise on the other."""
    sox = subprocess.Popen(
        ["sox", "-V1", "-n", "-r", str(rate), "-c", "2", "-b", "16", "-t", "wav", "-", "synth", str(seconds),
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


def lead_figures(chunks, window_s=2.0, clock_of=None):
    """Lead over time from (arrival time, bytes) pairs: (min, max, drift ppm, samples).
    clock_of gives a stream's (unit end offsets, audio ms up to each end);
    MPEG frames' by default."""
    stream = b"".join(c for _, c in chunks)
    ends, clock = (clock_of or audio_clock)(stream)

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
        index = int(t // window_s)
        windows[index] = max(windows.get(index, float("-inf")), lead)
    last_whole = int(after[-1][0] // window_s) - 1
    points = [((i + 0.5) * window_s, lead) for i, lead in sorted(windows.items()) if i <= last_whole]
    n = len(points)
    if n < 2:
        return low, high, float("nan"), n
    mean_t = sum(t for t, _ in points) / n
    mean_l = sum(l for _, l in points) / n
    slope = (sum((t - mean_t) * (l - mean_l) for t, l in points) /
             sum((t - mean_t) ** 2 for t, _ in points))  # ms of lead per s
    return low, high, slope * 1000.0, n  # ms per s is 1000 ppm


class Run:
    def __init__(self, name, command, files, server, uses_login, buffer_ms=250, frame_ms=1152000.0 / 44100):
        self.name, self.files, self.server, self.uses_login = name, files, server, uses_login
        self.buffer_ms, self.frame_ms = buffer_ms, frame_ms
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
        low, high, drift, windows = lead_figures(chunks, max(2.0, WINDOW_BLOCKS * self.buffer_ms / 1000.0))
        cpu = self.rusage.ru_utime + self.rusage.ru_stime
        return {
            "status": self.process.returncode,
            "audio s": audio_s,
            "bytes unchanged": sent == b"".join(harness.read_bytes(f) for f in self.files),
            "drift ppm": drift,
            "lead min ms": low,
            "lead max ms": high,
            "CPU s / audio h": cpu * 3600.0 / audio_s,
            "user s / audio h": self.rusage.ru_utime * 3600.0 / audio_s,
            "system s / audio h": self.rusage.ru_stime * 3600.0 / audio_s,
            "peak RSS MiB": self.peak_rss_kib / 1024.0,
            "file MiB": max(os.path.getsize(f) for f in self.files) / 2 ** 20,
            "windows": windows,
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--torvane", default=os.environ.get("TORVANE_BIN", "build/release/torvane"))
    parser.add_argument("--seconds", type=int, default=180, help="audio per run (default 180)")
    parser.add_argument("--blocks", default="250", help="block lengths in ms, comma-separated (default 250)")
    parser.add_argument("--kinds", default="cbr,vbr", help="of %s (default cbr,vbr)" % ",".join(KINDS))
    parser.add_argument("--tracks", type=int, default=1, help="tracks each run's audio is split into")
    parser.add_argument("--no-ffmpeg", action="store_true", help="no ffmpeg -re runs beside")
    options = parser.parse_args()
    blocks = [int(b) for b in options.blocks.split(",")]
    kinds = options.kinds.split(",")

    folder = tempfile.mkdtemp(prefix="torvane-bench-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        print("Encoding %d s of audio of each kind in %d tracks..." % (options.seconds, options.tracks), flush=True)
        files = {}
        for kind in kinds:
            label, lame_args, rate, _ = KINDS[kind]
            files[kind] = [encode("%s/%s-%d.mp3" % (folder, kind, i), options.seconds / options.tracks,
                                  lame_args, rate) for i in range(options.tracks)]
        runs = []
        for kind in kinds:
            label, _, rate, samples = KINDS[kind]
            frame_ms = samples * 1000.0 / rate
            playlist = harness.write_playlist("%s/%s.list" % (folder, kind), files[kind])
            for block in blocks:
                server = harness.RecordingServer()
                runs.append(Run("torvane %s -b %d" % (label, block),
                                [options.torvane, "127.0.0.1:%d" % server.port, "bench", playlist,
                                 "-b", str(block)], files[kind], server, True, block, frame_ms))
            if not options.no_ffmpeg and kind in ("cbr", "vbr"):
                # ffmpeg streams one file: the first track (all of the audio with --tracks 1).
                server = harness.RecordingServer(reply=None)
                runs.append(Run("ffmpeg " + label, [
                    "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", files[kind][0], "-c", "copy",
                    "-f", "mp3", "-id3v2_version", "0", "-write_xing", "0",
                    "tcp://127.0.0.1:%d" % server.port], files[kind][:1], server, False))
        print("Streaming %d runs side by side for about %d s..." % (len(runs), options.seconds), flush=True)
        started = time.monotonic()
        for run in runs:
            run.wait()
        print("done in %.0f s\n" % (time.monotonic() - started))
        report(runs)
    finally:
        harness.run_cleanups()


def report(runs):
    results = [(run, run.figures()) for run in runs]
    rows = [("exit status", "status", "%d"), ("audio (s)", "audio s", "%.1f"),
            ("bytes unchanged", "bytes unchanged", "%s"), ("drift (ppm)", "drift ppm", "%+.2f"),
            ("lead min (ms)", "lead min ms", "%.1f"), ("lead max (ms)", "lead max ms", "%.1f"),
            ("CPU s / audio h", "CPU s / audio h", "%.3f"),
            ("  user", "user s / audio h", "%.3f"), ("  system", "system s / audio h", "%.3f"),
            ("peak RSS (MiB)", "peak RSS MiB", "%.2f"), ("largest file (MiB)", "file MiB", "%.2f")]
    print_table(results, rows, 32, 14)
    print_targets(results, 32, also=("bytes unchanged",))


def print_table(results, rows, name_width, column_width):
    """A line of figures per (run, figures) of results; rows: (label, key, format) per column."""
    print("%-*s" % (name_width, "") + "".join("%*s" % (column_width, label) for label, _, _ in rows))
    for run, figures in results:
        print("%-*s" % (name_width, run.name)
              + "".join("%*s" % (column_width, form % figures[key]) for _, key, form in rows))


def print_targets(results, name_width, also=()):
    """Whether each torvane run met the drift and lead targets; also: keys of
    yes/no figures that are targets too."""
    print("\nTargets for torvane: |drift| <= 1 ppm, lead in [-5, block + one frame + 5] ms:")
    for run, f in results:
        if not run.name.startswith("torvane"):
            continue
        high = run.buffer_ms + run.frame_ms + 5
        checks = [("|drift| <= 1 ppm", abs(f["drift ppm"]) <= 1),
                  ("lead in [-5, %.0f] ms" % high, f["lead min ms"] >= -5 and f["lead max ms"] <= high)]
        checks += [(key, f[key]) for key in also]
        print("  %-*s %s" % (name_width, run.name, "   ".join("%s: %s" % (name, "met" if ok else "MISSED")
                                                             for name, ok in checks)))


if __name__ == "__main__":
    main()
