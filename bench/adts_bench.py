#!/usr/bin/env python3
"""ADTS benchmark: how closely an AAC stream in ADTS frames keeps to real
time, and its memory for a 1 GiB file.

Pace: --seconds of music-like AAC (ffmpeg's aac encoder, 128k, 44.1 kHz
stereo, written as ADTS) split into --tracks files, streamed by torvane at each
block length to a loopback listener of its own that
timestamps every arrival, all side by side; `ffmpeg -re -i FILE -c copy -f
adts tcp://...` streams the first file beside them. The legacy login: ADTS on it
goes with a content-type line, its audio alone. Per run, as
bench/pacing_bench.py prints them: drift (the slope of the lead's upper
envelope, ppm; and of the median lead before each arrival, which a block
of one frame more does not move), the lead's least and greatest value (audio time received,
from the ADTS headers, minus wall time since the first byte), CPU per hour
of audio, peak RSS, and whether the bytes are the files' own.

Memory: a 1 GiB ADTS file (the same minute of AAC back to back, about 18
hours and 2.9 million frames), dropped from the page cache, streamed for
--memory-seconds: the whole process's peak RSS.

    python3 bench/adts_bench.py [--seconds 600] [--blocks 100,250,1000] [--tracks 3] [--memory-seconds 20]

Targets: |drift| <= 1 ppm, lead in [-5, block + one frame + 5] ms, peak RSS <= 4 MiB.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
from m4a_bench import adts_clock, ffmpeg, stream_and_report  # noqa: E402
from memory_bench import drop_from_cache  # noqa: E402
from pacing_bench import Run, lead_figures  # noqa: E402

MiB = 1 << 20
RATE = 44100
FRAME_MS = 1024 * 1000.0 / RATE
TARGET_KIB = 4096


def encode(path, seconds, start=0):
    """Music-like AAC as ADTS: a slow sweep beside breathing pink noise."""
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*(110+50*(t+%d))*t)|0.3*sin(2*PI*(220+20*t)*t):s=%d:d=%s"
           % (start, RATE, seconds), "-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.2:r=%d:d=%s" % (RATE, seconds),
           "-filter_complex", "amix=inputs=2", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "adts", path)
    return path


def pace(options, folder):
    print("Encoding %d s of AAC in %d tracks..." % (options.seconds, options.tracks), flush=True)
    files = [encode(os.path.join(folder, "track-%d.aac" % i), options.seconds / options.tracks, i)
             for i in range(options.tracks)]
    playlist = harness.write_playlist(os.path.join(folder, "adts.list"), files)
    runs = []
    for block in options.blocks:
        server = harness.RecordingServer()
        runs.append(Run("torvane ADTS 128k -b %d" % block,
                        [options.torvane, "127.0.0.1:%d" % server.port, "bench", playlist, "-b", str(block),
                         "--no-titles"], files, server, True, block, FRAME_MS))
    server = harness.RecordingServer(reply=None)
    runs.append(Run("ffmpeg -re ADTS (first track)", ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i",
                                                      files[0], "-c", "copy", "-f", "adts",
                                                      "tcp://127.0.0.1:%d" % server.port],
                    files[:1], server, False))
    stream_and_report(runs, options.seconds, "bytes unchanged")


def memory(options, folder):
    print("\nMaking a 1 GiB ADTS file...", flush=True)
    piece = harness.read_bytes(encode(os.path.join(folder, "piece.aac"), 60))
    path = os.path.join(folder, "1gib.aac")
    with open(path, "wb") as out:
        for _ in range((1024 * MiB) // len(piece) + 1):
            out.write(piece)
    drop_from_cache(path)
    print("Streaming it for %.0f s..." % options.memory_seconds, flush=True)
    server = harness.RecordingServer()
    playlist = harness.write_playlist(path + ".list", [path])
    run = Run("1 GiB ADTS", [options.torvane, "127.0.0.1:%d" % server.port, "bench", playlist, "--no-titles"],
              [path], server, True)
    time.sleep(options.memory_seconds)
    run.process.terminate()
    run.wait()
    low, high, _, _ = lead_figures(server.connections[0].audio_chunks(), 2.0, adts_clock)
    frames = (os.path.getsize(path) // len(piece)) * len(adts_clock(piece)[0])
    print("\nPeak resident memory of the whole process (VmHWM), blocks of 250 ms:")
    print("  %-12s %6.0f kB = %.2f MiB  %s  file %.0f MiB, about %d frames  lead %.1f to %.1f ms" % (
        "1 GiB ADTS", run.peak_rss_kib, run.peak_rss_kib / 1024.0,
        "met" if run.peak_rss_kib <= TARGET_KIB else "MISSED", os.path.getsize(path) / MiB, frames, low, high))
    os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--torvane", default=os.environ.get("TORVANE_BIN", "build/release/torvane"))
    parser.add_argument("--seconds", type=int, default=600, help="audio per pace run (default 600)")
    parser.add_argument("--blocks", default="100,250,1000", help="block lengths in ms (default 100,250,1000)")
    parser.add_argument("--tracks", type=int, default=3, help="tracks the audio is split into (default 3)")
    parser.add_argument("--memory-seconds", type=float, default=20, help="streaming time of the 1 GiB file")
    parser.add_argument("--no-memory", action="store_true", help="no 1 GiB file")
    options = parser.parse_args()
    options.blocks = [int(b) for b in options.blocks.split(",")]
    folder = tempfile.mkdtemp(prefix="torvane-adts-bench-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        pace(options, folder)
        if not options.no_memory:
            memory(options, folder)
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    main()
