#!/usr/bin/env python3
"""M4A benchmark: how closely an M4A stream (AAC in MP4, sent as ADTS) keeps
to real time, and its memory for a 1 GiB file.

Pace: one M4A of --seconds of music-like AAC (ffmpeg's aac encoder, 128k,
44.1 kHz stereo), with moov after the media data and with moov first
(-movflags +faststart), streamed by torvane at each block length to a
loopback listener of its own that timestamps every arrival, all side by
side; `ffmpeg -re -i FILE -c copy -f adts tcp://...` streams the moov-last
file beside them. Per run, as bench/pacing_bench.py prints them: drift (the
slope of the lead's upper envelope, ppm), the lead's least and greatest
value (audio time received, from the ADTS headers, minus wall time since
the first byte), CPU per hour of audio, peak RSS, and whether the bytes are
ffmpeg's own ADTS remux of the file.

Memory: 1 GiB M4A files (the same AAC looped, about 18 hours and 2.9
million access units), moov last and moov first, dropped from the page
cache, streamed for --memory-seconds each: the whole process's peak RSS.

    python3 bench/m4a_bench.py [--seconds 600] [--blocks 100,250,1000] [--memory-seconds 20]

Targets: |drift| <= 1 ppm, lead in [-5, block + one frame + 5] ms, peak RSS <= 4 MiB.
"""

import argparse
import bisect
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
from memory_bench import drop_from_cache, replicate  # noqa: E402
from pacing_bench import WINDOW_BLOCKS, Run, lead_figures, print_table, print_targets  # noqa: E402
from pacing_bench import encode as encode_mp3  # noqa: E402

MiB = 1 << 20
RATE = 44100
FRAME_MS = 1024 * 1000.0 / RATE
TARGET_KIB = 4096
ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def encode(path, seconds):
    """Music-like AAC: a slow sweep beside breathing pink noise."""
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*(110+50*t)*t)|0.3*sin(2*PI*(220+20*t)*t):s=%d:d=%s"
           % (RATE, seconds), "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.2:r=%d:d=%s" % (RATE, seconds),
           "-filter_complex", "amix=inputs=2", "-ac", "2", "-c:a", "aac", "-b:a", "128k", path)
    return path


def faststart(source, path):
    ffmpeg("-i", source, "-c", "copy", "-movflags", "+faststart", path)
    return path


def adts_clock(stream):
    """(frame end offsets, audio ms up to each end) of the ADTS frames in stream."""
    ends, clock, total, pos = [], [], 0.0, 0
    while pos + 7 <= len(stream) and stream[pos] == 0xFF and stream[pos + 1] & 0xF6 == 0xF0:
        length = ((stream[pos + 3] & 3) << 11) | (stream[pos + 4] << 3) | (stream[pos + 5] >> 5)
        rate = ADTS_RATES[(stream[pos + 2] >> 2) & 15]
        blocks = (stream[pos + 6] & 3) + 1
        if length < 7 or pos + length > len(stream):
            break
        pos += length
        total += blocks * 1024 * 1000.0 / rate
        ends.append(pos)
        clock.append(total)
    return ends, clock


def adts_of(path):
    out = path + ".adts"
    ffmpeg("-i", path, "-c", "copy", "-f", "adts", out)
    return harness.read_bytes(out)


def median_drift(chunks, window_s):
    """The slope, in ppm, of the median lead just before each arrival in each
    window: the lead a block starts from, which does not depend on how many
    frames the block holds, and which a late wake-up moves only in that one
    window's tail."""
    stream = b"".join(c for _, c in chunks)
    ends, clock = adts_clock(stream)
    t0, received, windows = chunks[0][0], 0, {}
    for at, chunk in chunks:
        if received:
            k = bisect.bisect_right(ends, received)
            lead = (clock[k - 1] if k else 0.0) - (at - t0) * 1000.0
            windows.setdefault(int((at - t0) // window_s), []).append(lead)
        received += len(chunk)
    last = max(windows) - 1
    points = [((i + 0.5) * window_s, sorted(v)[len(v) // 2]) for i, v in sorted(windows.items()) if i <= last]
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_l = sum(l for _, l in points) / n
    return 1000.0 * (sum((t - mean_t) * (l - mean_l) for t, l in points) /
                     sum((t - mean_t) ** 2 for t, _ in points))


def figures(run, expected=None):
    """The run's figures; expected: the bytes it should send (its files' own by default)."""
    connection = run.server.connections[0]
    harness.wait_until(lambda: connection.closed.is_set(), 5)
    chunks = connection.audio_chunks() if run.uses_login else list(connection.chunks)
    sent = b"".join(c for _, c in chunks)
    ends, clock = adts_clock(sent)
    audio_s = (clock[-1] if clock else 0) / 1000.0
    window = max(2.0, WINDOW_BLOCKS * run.buffer_ms / 1000.0)
    low, high, drift, windows = lead_figures(chunks, window, adts_clock)
    steady = median_drift(chunks, window)
    cpu = run.rusage.ru_utime + run.rusage.ru_stime
    if expected is None:
        expected = b"".join(harness.read_bytes(f) for f in run.files)
    return {"status": run.process.returncode, "audio s": audio_s, "bytes unchanged": sent == expected,
            "drift ppm": drift, "median drift ppm": steady, "lead min ms": low, "lead max ms": high,
            "CPU s / audio h": cpu * 3600.0 / max(audio_s, 1e-9), "peak RSS MiB": run.peak_rss_kib / 1024.0,
            "windows": windows}


def pace(options, folder):
    print("Encoding %d s of AAC..." % options.seconds, flush=True)
    last = encode(os.path.join(folder, "last.m4a"), options.seconds)
    first = faststart(last, os.path.join(folder, "first.m4a"))
    expected = adts_of(last)
    runs = []
    for label, path in (("moov last", last), ("moov first", first)):
        playlist = harness.write_playlist(os.path.join(folder, label.replace(" ", "_") + ".list"), [path])
        for block in options.blocks:
            server = harness.RecordingServer()
            runs.append(Run("torvane M4A %s -b %d" % (label, block),
                            [options.torvane, "127.0.0.1:%d" % server.port, "bench", playlist, "-b", str(block),
                             "--no-titles"], [path], server, True, block, FRAME_MS))
    server = harness.RecordingServer(reply=None)
    runs.append(Run("ffmpeg -re M4A moov last", ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", last,
                                                 "-c", "copy", "-f", "adts", "tcp://127.0.0.1:%d" % server.port],
                    [last], server, False))
    stream_and_report(runs, options.seconds, "ADTS as ffmpeg's", expected)


def stream_and_report(runs, seconds, unchanged_label, expected=None):
    """Waits for the runs, side by side, and prints their figures (see figures())."""
    print("Streaming %d runs side by side for about %d s..." % (len(runs), seconds), flush=True)
    started = time.monotonic()
    for run in runs:
        run.wait()
    print("done in %.0f s\n" % (time.monotonic() - started))
    rows = [("exit status", "status", "%d"), ("audio (s)", "audio s", "%.1f"),
            (unchanged_label, "bytes unchanged", "%s"), ("drift (ppm)", "drift ppm", "%+.2f"),
            ("median drift", "median drift ppm", "%+.2f"), ("lead min (ms)", "lead min ms", "%.1f"),
            ("lead max (ms)", "lead max ms", "%.1f"),
            ("CPU s / audio h", "CPU s / audio h", "%.3f"), ("peak RSS (MiB)", "peak RSS MiB", "%.2f")]
    results = [(run, figures(run, expected)) for run in runs]
    print_table(results, rows, 30, 17)
    print_targets(results, 30)


def memory(options, folder):
    print("\nMaking 1 GiB M4A files (moov last, moov first)...", flush=True)
    piece = encode(os.path.join(folder, "piece.m4a"), 60)
    loops = (1024 * MiB) // os.path.getsize(piece) + 1
    last = os.path.join(folder, "1gib_last.m4a")
    ffmpeg("-stream_loop", str(loops), "-i", piece, "-c", "copy", last)
    first = faststart(last, os.path.join(folder, "1gib_first.m4a"))
    mp3 = replicate(encode_mp3(os.path.join(folder, "ten.mp3"), 10, ("-b", "128")),
                    os.path.join(folder, "1gib.mp3"), 1024 * MiB)
    for path in (last, first, mp3):
        drop_from_cache(path)
    print("Streaming each for %.0f s, one after the other..." % options.memory_seconds, flush=True)
    print("\nPeak resident memory of the whole process (VmHWM), blocks of 250 ms:")
    for label, path in (("1 GiB, moov last", last), ("1 GiB, moov first", first), ("1 GiB MP3, beside", mp3)):
        server = harness.RecordingServer()
        playlist = harness.write_playlist(path + ".list", [path])
        run = Run(label, [options.torvane, "127.0.0.1:%d" % server.port, "bench", playlist, "--no-titles"],
                  [path], server, True)
        time.sleep(options.memory_seconds)
        run.process.terminate()
        run.wait()
        chunks = server.connections[0].audio_chunks()
        mp4 = path.endswith(".m4a")
        low, high, _, _ = lead_figures(chunks, 2.0, adts_clock if mp4 else None)
        print("  %-20s %6.0f kB = %.2f MiB  %s  file %.0f MiB%s  lead %.1f to %.1f ms" % (
            label, run.peak_rss_kib, run.peak_rss_kib / 1024.0, "met" if run.peak_rss_kib <= TARGET_KIB else "MISSED",
            os.path.getsize(path) / MiB, ", %d access units" % access_units(path) if mp4 else "", low, high))
        os.remove(path)


def access_units(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=nb_frames",
                           "-of", "csv=p=0", path], capture_output=True, text=True)
    return int(done.stdout.strip() or 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--torvane", default=os.environ.get("TORVANE_BIN", "build/release/torvane"))
    parser.add_argument("--seconds", type=int, default=600, help="audio per pace run (default 600)")
    parser.add_argument("--blocks", default="100,250,1000", help="block lengths in ms (default 100,250,1000)")
    parser.add_argument("--memory-seconds", type=float, default=20, help="streaming time per 1 GiB file")
    parser.add_argument("--no-memory", action="store_true", help="no 1 GiB files")
    options = parser.parse_args()
    options.blocks = [int(b) for b in options.blocks.split(",")]
    folder = tempfile.mkdtemp(prefix="torvane-m4a-bench-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        pace(options, folder)
        if not options.no_memory:
            memory(options, folder)
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    main()
