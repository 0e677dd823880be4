#!/usr/bin/env python3
"""Loudness in the frames: what a listener hears, and what it costs.

1. Level: the same music mastered 20 LU apart (MP3 from lame, Opus from
   ffmpeg), tagged by loudgain, streamed to a real icecast2 with and without
   --loudness; each track of a listener's capture measured by ffmpeg's
   ebur128 filter. Prints each track's loudness and its distance from the
   target, and the decoder's complaints (none expected).
2. Cost: the same tagged MP3 (gain -6 dB) streamed by two torvane processes
   over the legacy login (files whole, so a gained frame's neighbours too)
   side by side, one with --loudness and one without, each to a loopback sink
   of its own; CPU per hour of audio (the scheduler's count) and peak
   resident memory of each.

    python3 bench/loudness_bench.py [--seconds 120] [--torvane build/release/torvane]

Targets: MP3 within +-0.8 LU of the target, Opus within +-0.1 LU; CPU with
--loudness at most 1.05 x without; memory unchanged.
"""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
import loudness as cases  # noqa: E402
from cpu_floor_bench import Sink, cpu_seconds  # noqa: E402

TARGET = -18.0
LEVELS_DB = (-4, -14, -24)  # sox gains: about 20 LU from the first to the last


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def level_rows(folder, torvane):
    os.environ["TORVANE_BIN"] = torvane
    icecast = harness.Icecast(folder).start()
    rows = []
    for kind in ("mp3", "opus"):
        files = []
        for level in LEVELS_DB:
            wav = cases.make_music(folder, "%s%d" % (kind, -level), level, seconds=8,
                                   rate=48000 if kind == "opus" else 44100)
            path = wav[:-4] + "." + kind
            if kind == "mp3":
                subprocess.run(["lame", "--quiet", "-b", "192", wav, path], check=True)
            else:
                harness.ffmpeg("-i", wav, "-c:a", "libopus", "-b:a", "96k", path)
            subprocess.run(["loudgain", "-q", "-s", "i", path], check=True, capture_output=True)
            files.append(path)
        for options in ((), ("--loudness", str(TARGET))):
            _, heard = cases.stream_and_capture(icecast, folder, files, *options)
            if kind == "mp3":
                parts = cases.split_mp3(heard, [len(harness.audio_bytes(f)) for f in files])
            else:
                parts = cases.ogg_links(heard)
            for path, part in zip(files, parts):
                piece = path + ".heard"
                with open(piece, "wb") as out:
                    out.write(part)
                lufs, errors = cases.loudness_of(piece)
                rows.append((kind, "--loudness" if options else "as mastered", os.path.basename(path), lufs,
                             len(errors)))
    return rows


def cost(folder, torvane, seconds):
    wav = cases.make_music(folder, "cost", -4, seconds=seconds + 30)
    path = os.path.join(folder, "cost.mp3")
    subprocess.run(["lame", "--quiet", "-b", "128", wav, path], check=True)
    subprocess.run(["eyeD3", "-Q", "--no-color", "--user-text-frame", "REPLAYGAIN_TRACK_GAIN:-6.00 dB",
                    "--user-text-frame", "REPLAYGAIN_TRACK_PEAK:0.9", path], check=True, capture_output=True)
    data = harness.read_bytes(path)
    bytes_per_second = len(harness.audio_bytes(path)) / (harness.playing_ms(data) / 1000.0)
    playlist = harness.write_playlist(os.path.join(folder, "cost.list"), [path])
    runs = {}
    for name, options in (("without", []), ("--loudness", ["--loudness", str(TARGET)])):
        sink = Sink(answer=True)
        process = subprocess.Popen([torvane, "%s:%d" % (harness.LOOPBACK, sink.port), "bench", playlist,
                                    *options], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        harness.on_cleanup(process.kill)
        runs[name] = (process, sink)
    time.sleep(5)
    first = {name: (*cpu_seconds(p.pid), s.received) for name, (p, s) in runs.items()}
    time.sleep(seconds)
    last = {name: (*cpu_seconds(p.pid), s.received) for name, (p, s) in runs.items()}
    figures = {}
    for name, (process, _) in runs.items():
        cpu = last[name][0] - first[name][0]
        audio_s = (last[name][2] - first[name][2]) / bytes_per_second
        figures[name] = (cpu * 3600 / audio_s, peak_rss_kib(process.pid), audio_s)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=120, help="the cost run's measured span (120)")
    parser.add_argument("--torvane", default=os.path.join(ROOT, "build", "release", "torvane"))
    options = parser.parse_args()
    try:
        folder = harness.temp_dir("torvane-loudness-")
        print("Level: tracks mastered 20 LU apart, tagged by loudgain, target %.0f LUFS" % TARGET, flush=True)
        rows = level_rows(folder, options.torvane)
        print("  %-5s %-12s %-10s %9s %8s %s" % ("", "", "track", "LUFS", "off by", "decoder errors"))
        for kind, how, name, lufs, errors in rows:
            print("  %-5s %-12s %-10s %9.2f %+8.2f %d" % (kind, how, name, lufs, lufs - TARGET, errors))
        for kind, bound in (("mp3", 0.8), ("opus", 0.1)):
            gained = [lufs for k, how, _, lufs, _ in rows if k == kind and how == "--loudness"]
            plain = [lufs for k, how, _, lufs, _ in rows if k == kind and how != "--loudness"]
            worst = max(abs(x - TARGET) for x in gained)
            print("  %s: spread as mastered %.1f LU, with --loudness %.2f LU; worst %.2f LU off (target <= %.1f: %s)"
                  % (kind, max(plain) - min(plain), max(gained) - min(gained), worst, bound,
                     "met" if worst <= bound else "MISSED"))
        print("\nCost: one tagged MP3 (128 kbit/s, gain -6 dB), %.0f s side by side" % options.seconds, flush=True)
        figures = cost(folder, options.torvane, options.seconds)
    finally:
        harness.run_cleanups()
    for name, (per_hour, rss, audio_s) in figures.items():
        print("  %-11s %7.3f CPU s per audio hour, peak RSS %5d KiB (%.0f s of audio)" % (name, per_hour, rss, audio_s))
    ratio = figures["--loudness"][0] / figures["without"][0]
    print("  --loudness / without: %.3f (target <= 1.05: %s); peak RSS %+d KiB"
          % (ratio, "met" if ratio <= 1.05 else "MISSED", figures["--loudness"][1] - figures["without"][1]))


if __name__ == "__main__":
    main()
