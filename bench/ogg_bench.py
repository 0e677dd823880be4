#!/usr/bin/env python3
"""Ogg benchmark: drift and lead of Ogg Vorbis, Opus and FLAC streams at each
block length, beside ffmpeg -re -c copy streaming the same first file, and the
peak resident memory streaming a 1 GiB file of each kind.

The files are ffmpeg's (libvorbis, libopus, flac in Ogg, its default pages of
up to one second), the run's audio split into tracks, so that each track
begins a new link. The listener answers the source login and timestamps every
arrival; the audio time received is read from the granule positions of the
pages that arrived (each link from its own start: Opus from its pre-skip).
Figures as in pacing_bench.py, but the drift's windows hold 20 of the longest
pages as well as 20 blocks; the lead's bound is the block, the longest page
and 5 ms. With pages of up to a second a block holds one whole page more or
less from block to block, and the upper envelope moves with it; the drift of
the lows (the slope of the least lead just before an arrival in each window)
does not depend on the pages' length.

    python3 bench/ogg_bench.py --torvane build/release/torvane [--seconds 600]
        [--blocks 100,250,1000] [--kinds vorbis,opus,flac] [--tracks 3] [--memory-seconds 20]
    cmake --build build/release --target ogg_bench      (the same, about 13 minutes)
"""

import argparse
import bisect
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from memory_bench import drop_from_cache  # noqa: E402
from pacing_bench import WINDOW_BLOCKS, Run, lead_figures, print_table  # noqa: E402

MiB = 1 << 20

# name: (label, ffmpeg's encoder options, sample rate)
KINDS = {
    "vorbis": ("Ogg Vorbis q4", ["-c:a", "libvorbis", "-q:a", "4"], 44100),
    "opus": ("Ogg Opus 96k", ["-c:a", "libopus", "-b:a", "96k"], 48000),
    "flac": ("Ogg FLAC 44.1k", ["-c:a", "flac", "-f", "ogg"], 44100),
}


def encode(path, seconds, options, rate):
    """Music-like: a sweep on one side, breathing noise on the other, as pacing_bench's."""
    sox = subprocess.Popen(
        ["sox", "-V1", "-n", "-r", str(rate), "-c", "2", "-b", "16", "-t", "wav", "-", "synth", str(seconds),
         "sine", "110-3520", "pinknoise", "tremolo", "0.3", "90", "vol", "0.4"], stdout=subprocess.PIPE)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "wav", "-i", "-", *options, path], stdin=sox.stdout,
                   check=True)
    sox.stdout.close()
    sox.wait()
    return path


def pages(stream):
    """(offset, length, header type, granule, body) of each whole page of stream, in order."""
    at = 0
    while True:
        at = stream.find(b"OggS", at)
        if at < 0 or at + 27 > len(stream):
            return
        segments = stream[at + 26]
        if at + 27 + segments > len(stream):
            return
        body = sum(stream[at + 27:at + 27 + segments])
        length = 27 + segments + body
        if at + length > len(stream):
            return
        granule = struct.unpack_from("<q", stream, at + 6)[0]
        yield at, length, stream[at + 5], granule, stream[at + 27 + segments:at + length]
        at += length


def ogg_clock(stream):
    """(page end offsets, audio ms up to each end): each link's time by granule position."""
    ends, clock, total = [], [], 0.0
    rate, last = 0, 0
    for at, length, kind, granule, body in pages(stream):
        if kind & 2:  # a link's first page: its rate and where its time starts
            last = 0
            if body.startswith(b"\x01vorbis"):
                rate = struct.unpack_from("<I", body, 12)[0]
            elif body.startswith(b"OpusHead"):
                rate, last = 48000, struct.unpack_from("<H", body, 10)[0]
            elif body.startswith(b"\x7fFLAC"):
                info = body[17 + 10:17 + 13]
                rate = (info[0] << 12) | (info[1] << 4) | (info[2] >> 4)
        if granule >= 0 and granule > last and rate:
            total += (granule - last) * 1000.0 / rate
            last = granule
        ends.append(at + length)
        clock.append(total)
    return ends, clock


def lows_drift(chunks, window_s):
    """The slope, in ppm, of the lower envelope of the lead just before each
    arrival (the least in each whole window): how close the listener comes to
    running dry, which the pace keeps at its wake-up margin whatever the pages'
    length, so that its slope is the drift alone."""
    ends, clock = ogg_clock(b"".join(c for _, c in chunks))
    t0, received, windows = chunks[0][0], 0, {}
    for at, chunk in chunks:
        if received:
            k = bisect.bisect_right(ends, received)
            lead = (clock[k - 1] if k else 0.0) - (at - t0) * 1000.0
            index = int((at - t0) // window_s)
            windows[index] = min(windows.get(index, float("inf")), lead)
        received += len(chunk)
    last_whole = int((chunks[-1][0] - t0) // window_s) - 1
    points = [((i + 0.5) * window_s, lead) for i, lead in sorted(windows.items()) if i <= last_whole]
    if len(points) < 2:
        return float("nan")
    mean_t = sum(t for t, _ in points) / len(points)
    mean_l = sum(l for _, l in points) / len(points)
    return 1000.0 * sum((t - mean_t) * (l - mean_l) for t, l in points) / sum((t - mean_t) ** 2 for t, _ in points)


def longest_page_ms(path):
    _, clock = ogg_clock(harness.read_bytes(path))
    return max(b - a for a, b in zip([0.0] + clock, clock))


class OggRun(Run):
    def figures(self):
        connection = self.server.connections[0]
        harness.wait_until(lambda: connection.closed.is_set(), 5)
        chunks = connection.audio_chunks() if self.uses_login else list(connection.chunks)
        sent = b"".join(c for _, c in chunks)
        audio_s = ogg_clock(sent)[1][-1] / 1000.0
        # The envelope's windows hold 20 blocks and 20 of the longest pages: a block
        # holds whole pages, one more or less as the excess carries, which moves
        # the greatest lead by up to a page.
        window_s = max(2.0, WINDOW_BLOCKS * self.buffer_ms / 1000.0, WINDOW_BLOCKS * self.frame_ms / 1000.0)
        low, high, drift, windows = lead_figures(chunks, window_s, ogg_clock)
        cpu = self.rusage.ru_utime + self.rusage.ru_stime
        return {"status": self.process.returncode, "audio s": audio_s, "lows drift ppm": lows_drift(chunks, window_s),
                "bytes unchanged": sent == b"".join(harness.read_bytes(f) for f in self.files),
                "drift ppm": drift, "lead min ms": low, "lead max ms": high,
                "CPU s / audio h": cpu * 3600.0 / audio_s, "peak RSS MiB": self.peak_rss_kib / 1024.0}


def memory_run(torvane, path, seconds):
    """Peak VmHWM (kB) streaming path for seconds, from an empty page cache,
    and the seconds of audio sent."""
    drop_from_cache(path)
    server = harness.RecordingServer()
    playlist = harness.write_playlist(path + ".list", [path])
    run = Run(path, [torvane, "127.0.0.1:%d" % server.port, "bench", playlist], [path], server, True)
    harness.on_cleanup(run.process.kill)
    time.sleep(seconds)
    run.process.kill()
    run.wait()
    sent = b"".join(c for _, c in server.connections[0].audio_chunks()) if server.connections else b""
    return run.peak_rss_kib, ogg_clock(sent)[1][-1] / 1000.0 if sent else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--torvane", default=os.environ.get("TORVANE_BIN", "build/release/torvane"))
    parser.add_argument("--seconds", type=int, default=600, help="audio per run (default 600)")
    parser.add_argument("--blocks", default="100,250,1000")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--tracks", type=int, default=3)
    parser.add_argument("--memory-seconds", type=float, default=20, help="0: no memory runs")
    options = parser.parse_args()
    blocks = [int(b) for b in options.blocks.split(",")]
    kinds = options.kinds.split(",")
    folder = tempfile.mkdtemp(prefix="torvane-ogg-bench-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        print("Encoding %d s of audio of each kind in %d tracks..." % (options.seconds, options.tracks), flush=True)
        files, runs = {}, []
        for kind in kinds:
            label, encoder, rate = KINDS[kind]
            files[kind] = [encode("%s/%s-%d.ogg" % (folder, kind, i), options.seconds / options.tracks, encoder, rate)
                           for i in range(options.tracks)]
            page_ms = max(longest_page_ms(f) for f in files[kind])
            playlist = harness.write_playlist("%s/%s.list" % (folder, kind), files[kind])
            for block in blocks:
                server = harness.RecordingServer()
                runs.append(OggRun("torvane %s -b %d" % (label, block),
                                   [options.torvane, "127.0.0.1:%d" % server.port, "bench", playlist, "-b", str(block)],
                                   files[kind], server, True, block, page_ms))
            server = harness.RecordingServer(reply=None)
            runs.append(OggRun("ffmpeg " + label, ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i",
                                                    files[kind][0], "-c", "copy", "-f", "ogg",
                                                    "tcp://127.0.0.1:%d" % server.port],
                               files[kind][:1], server, False, 250, page_ms))
        print("Streaming %d runs side by side for about %d s..." % (len(runs), options.seconds), flush=True)
        started = time.monotonic()
        for run in runs:
            run.wait()
        print("done in %.0f s\n" % (time.monotonic() - started))
        rows = [("exit", "status", "%d"), ("audio (s)", "audio s", "%.1f"), ("unchanged", "bytes unchanged", "%s"),
                ("drift (ppm)", "drift ppm", "%+.3f"), ("lows' (ppm)", "lows drift ppm", "%+.3f"),
                ("lead min (ms)", "lead min ms", "%.1f"),
                ("lead max (ms)", "lead max ms", "%.1f"), ("CPU s/audio h", "CPU s / audio h", "%.3f"),
                ("RSS (MiB)", "peak RSS MiB", "%.2f")]
        results = [(run, run.figures()) for run in runs]
        print_table(results, rows, 30, 14)
        print("\nTargets for torvane: |drift| <= 1 ppm, lead in [-5, block + longest page + 5] ms:")
        for run, f in results:
            if run.name.startswith("torvane"):
                high = run.buffer_ms + run.frame_ms + 5
                print("  %-30s drift: %s   lead in [-5, %.0f] ms: %s   bytes unchanged: %s" % (
                    run.name, "met" if abs(f["drift ppm"]) <= 1 else "MISSED", high,
                    "met" if f["lead min ms"] >= -5 and f["lead max ms"] <= high else "MISSED",
                    "met" if f["bytes unchanged"] else "MISSED"))

        if options.memory_seconds > 0:
            print("\nPeak resident memory (VmHWM) streaming a 1 GiB file of each kind for %.0f s:"
                  % options.memory_seconds, flush=True)
            for kind in kinds:
                big = "%s/%s-1gib.ogg" % (folder, kind)
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", files[kind][0], "-c",
                                "copy", "-f", "ogg", "-fs", str(1024 * MiB), big], check=True)
                peak, audio = memory_run(options.torvane, big, options.memory_seconds)
                print("  %-16s %6d kB = %.2f MiB  %s  (%.1f s of audio sent, file %d bytes)" % (
                    KINDS[kind][0], peak, peak / 1024.0, "met" if peak <= 4096 else "MISSED", audio,
                    os.path.getsize(big)))
                os.unlink(big)
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    main()
