#!/usr/bin/env python3
"""What the program costs while it streams: CPU time per hour of audio, at
two block lengths, and peak memory with a 40 MB file (read whole) against
a 1 s one. Streams in real time to a recording server on 127.0.0.1.

    python3 bench/resources_bench.py [--seconds N] [path/to/torvane]

The program defaults to build/release/torvane (scripts/test builds it).
"""

import argparse
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402  (the end-to-end tests' MP3 maker, server and runner)

BITRATE = 128000
LARGE_FILE = 40 * 1024 * 1024
WARM_UP_S = 2.0  # start-up, the login and the file read are not streaming


def proc_facts(pid):
    """(CPU seconds, peak resident kB) of a running process. The scheduler's
    nanosecond count is used where there is one: clock ticks are too coarse
    for a process this idle."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            cpu = int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/status" % pid) as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    return cpu, peak


def stream(torvane, track, seconds, block_ms, results, key):
    """Streams track for `seconds`; records CPU per audio hour and peak memory."""
    folder = harness.temp_dir("torvane-bench-")
    playlist = harness.write_playlist(os.path.join(folder, "playlist.txt"), [track])
    server = harness.RecordingServer()
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "bench", playlist,
                                   "-l", "-b", block_ms])
    started = time.monotonic()
    if not server.wait_for_audio(1, 60):
        raise RuntimeError("no audio arrived: " + program.output.text()[-1000:])
    first_block_s = time.monotonic() - started
    time.sleep(WARM_UP_S)
    cpu0, _ = proc_facts(program.pid)
    bytes0 = len(server.connections[-1].audio())
    time.sleep(seconds)
    cpu1, peak = proc_facts(program.pid)
    bytes1 = len(server.connections[-1].audio())
    audio_s = (bytes1 - bytes0) * 8.0 / BITRATE
    results[key] = dict(cpu_per_hour=(cpu1 - cpu0) / audio_s * 3600, audio_s=audio_s,
                        peak_kb=peak, first_block_s=first_block_s)


def make_large_file(folder, small):
    """A long MP3 of about 40 MB: copies of a real one, frames back to back."""
    data = harness.read_bytes(small)
    path = os.path.join(folder, "large.mp3")
    with open(path, "wb") as out:
        for _ in range(LARGE_FILE // len(data) + 1):
            out.write(data)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=20, help="streaming time measured per run")
    parser.add_argument("torvane", nargs="?", default=os.path.join(ROOT, "build", "release", "torvane"))
    options = parser.parse_args()
    if not os.access(options.torvane, os.X_OK):
        sys.exit("no program at %s: build it first, or name it" % options.torvane)
    os.environ["TORVANE_BIN"] = options.torvane

    try:
        folder = harness.temp_dir("torvane-bench-")
        small = harness.make_mp3(os.path.join(folder, "small.mp3"), 1)
        ten_seconds = harness.make_mp3(os.path.join(folder, "ten.mp3"), 10)
        large = make_large_file(folder, ten_seconds)
        runs = {"large, 250 ms": (large, 250), "large, 100 ms": (large, 100), "small, 250 ms": (small, 250)}
        results = {}
        threads = [threading.Thread(target=stream, args=(options.torvane, track, options.seconds, block, results, key))
                   for key, (track, block) in runs.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if len(results) != len(runs):
            sys.exit("a run failed")
    finally:
        harness._run_cleanups()

    size_mb = os.path.getsize(large) / 1e6 if os.path.exists(large) else LARGE_FILE / 1e6
    print("torvane resources, streaming MPEG-1 Layer III at %d kbit/s in real time" % (BITRATE // 1000))
    for key in ("large, 250 ms", "large, 100 ms"):
        r = results[key]
        print("  CPU per hour of audio, blocks of %s: %.2f s (%.0f s of audio measured)"
              % (key.split(", ")[1], r["cpu_per_hour"], r["audio_s"]))
    print("  peak resident memory, %.0f MB file: %.1f MB" % (size_mb, results["large, 250 ms"]["peak_kb"] / 1024))
    print("  peak resident memory, 1 s file: %.1f MB" % (results["small, 250 ms"]["peak_kb"] / 1024))
    print("  start to first block, %.0f MB file: %.2f s" % (size_mb, results["large, 250 ms"]["first_block_s"]))


if __name__ == "__main__":
    main()
