#!/usr/bin/env python3
"""What TLS costs: CPU time per hour of audio for the HTTP source login over
TLS beside the same over plain TCP, in the same run, side by side, to one
real icecast2 with a TLS listen socket (certificates made by openssl for the
run) and a plain one, and the private memory each station wrote. Streams in
real time.

    python3 bench/tls_bench.py [--seconds N] [path/to/torvane]

The program defaults to build/release/torvane. Target: TLS at most 1.5 x plain.
"""

import argparse
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402  (MP3 maker, runner)
import tls_stream  # noqa: E402  (certificates, icecast2 with a TLS listen socket)

WARM_UP_S = 3.0  # start-up, the login and the handshake are not streaming
TRACK_S = 60     # each track's start sends a title update: over TLS, a handshake of its own


def process_facts(pid):
    """(CPU seconds of all the process's threads, the stream's and the title
    worker's, from the scheduler's nanosecond counts; peak resident kB)."""
    cpu = harness.threads_cpu_seconds(pid)
    with open("/proc/%d/status" % pid) as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    return cpu, peak


def written_kb(pid):
    """The process's pages of its own that it wrote (Private_Dirty): what each
    further station costs, the pages of the program and its libraries being
    shared by all the stations on the host."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Private_Dirty:"))
TARGET_RATIO = 1.5


def stream(args, seconds, results, key, mount, icecast):
    program = harness.run_torvane(args)
    started = time.monotonic()
    listed = harness.wait_until(lambda: tls_stream.source_at(
        "http://127.0.0.1:%d" % icecast.second_port, mount), 30)
    if not listed:
        results[key] = "not listed: " + program.output.text()[-800:]
        return
    results[key + " login"] = time.monotonic() - started
    time.sleep(WARM_UP_S)
    cpu0, _ = process_facts(program.pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, peak = process_facts(program.pid)
    written = written_kb(program.pid)
    # The program keeps to real time (see doc/performance.md): the wall time
    # streamed is the audio time sent.
    audio_s = time.monotonic() - t0
    results[key] = dict(cpu_per_hour=(cpu1 - cpu0) / audio_s * 3600, audio_s=audio_s, peak_kb=peak,
                        written_kb=written)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=30, help="streaming time measured per run")
    parser.add_argument("torvane", nargs="?", default=os.path.join(ROOT, "build", "release", "torvane"))
    options = parser.parse_args()
    if not os.access(options.torvane, os.X_OK):
        sys.exit("no program at %s: build it first, or name it" % options.torvane)
    os.environ["TORVANE_BIN"] = options.torvane

    results = {}
    try:
        folder = harness.temp_dir("torvane-bench-")
        certificates = tls_stream.Certificates(folder)
        icecast = tls_stream.ConfiguredIcecast(folder, tls_certificate=certificates.both("good")).start()
        track = harness.make_mp3(os.path.join(folder, "track.mp3"), TRACK_S)
        playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
        runs = {}
        for block in (250, 100):
            runs["plain, %d ms" % block] = (
                ["http://127.0.0.1:%d/plain%d" % (icecast.second_port, block), icecast.password,
                 playlist, "-l", "-b", block], "/plain%d" % block)
            runs["TLS, %d ms" % block] = (
                ["https://localhost:%d/tls%d" % (icecast.port, block), icecast.password, playlist,
                 "-l", "-b", block, "--ca-file", certificates.path("ca")], "/tls%d" % block)
        # The stream alone, without the title updates and their handshakes.
        runs["plain, 250 ms, no titles"] = (
            ["http://127.0.0.1:%d/plainquiet" % icecast.second_port, icecast.password, playlist,
             "-l", "--no-titles"], "/plainquiet")
        runs["TLS, 250 ms, no titles"] = (
            ["https://localhost:%d/tlsquiet" % icecast.port, icecast.password, playlist, "-l",
             "--no-titles", "--ca-file", certificates.path("ca")], "/tlsquiet")
        threads = [threading.Thread(target=stream, args=(args, options.seconds, results, key, mount, icecast))
                   for key, (args, mount) in runs.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        harness.run_cleanups()
    failed = [key for key in runs if not isinstance(results.get(key), dict)]
    if failed:
        sys.exit("runs failed: " + "; ".join("%s: %s" % (key, results.get(key)) for key in failed))

    print("torvane over TLS beside plain TCP, MPEG-1 Layer III at 128 kbit/s in real time, "
          "to icecast2 on loopback, all runs side by side; %d s tracks, each with its title update"
          % TRACK_S)
    for block in (250, 100):
        plain = results["plain, %d ms" % block]
        tls = results["TLS, %d ms" % block]
        ratio = tls["cpu_per_hour"] / plain["cpu_per_hour"]
        print("  blocks of %d ms: CPU per hour of audio %.2f s plain, %.2f s TLS: %.2f x (target <= %.1f x: %s)"
              % (block, plain["cpu_per_hour"], tls["cpu_per_hour"], ratio, TARGET_RATIO,
                 "met" if ratio <= TARGET_RATIO else "MISSED"))
        print("    peak resident memory %.1f MB plain, %.1f MB TLS; start to listed %.2f s plain, %.2f s TLS"
              % (plain["peak_kb"] / 1024, tls["peak_kb"] / 1024, results["plain, %d ms login" % block],
                 results["TLS, %d ms login" % block]))
        print("    private memory written (what each further station costs) %d kB plain, %d kB TLS"
              % (plain["written_kb"], tls["written_kb"]))
    plain = results["plain, 250 ms, no titles"]
    tls = results["TLS, 250 ms, no titles"]
    print("  the stream alone (--no-titles), blocks of 250 ms: %.2f s plain, %.2f s TLS: %.2f x"
          % (plain["cpu_per_hour"], tls["cpu_per_hour"], tls["cpu_per_hour"] / plain["cpu_per_hour"]))
    print("    private memory written %d kB plain, %d kB TLS" % (plain["written_kb"], tls["written_kb"]))
    print("  (%.0f s of audio measured per run)" % results["plain, 250 ms"]["audio_s"])


if __name__ == "__main__":
    main()
