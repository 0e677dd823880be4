#!/usr/bin/env python3
"""Outages of a real icecast2 under the program (HTTP login, -l): for each
length, the server is stopped under a 10-track playlist and started again;
printed are the tracks lost, the time from the server's return to audio at
a listener beside the wait then in force, and the program's CPU while the
server is down. Then many sources feed one icecast2, which is restarted:
printed is the spread of their returns (the jitter at work). Loopback only.

    python3 bench/outage_bench.py [--outages 5,30,120] [--sources 100] [--short] [path/to/torvane]

The program defaults to build/release/torvane (scripts/test builds it);
--short runs outages of 5 and 30 s only.
"""

import argparse
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402

NEXT_TRY = re.compile(r"(?:Server unreachable|Login refused): next try in (\d+) s")
PLAYING = re.compile(r"^\d+ - Playing file: (.*)$", re.M)
LOGGING_IN = "Logging in..."
TRACK_SECONDS = 6


def tracks_lost(text, files):
    """Tracks skipped between two announced ones (the same one again is a
    track replayed, never lost)."""
    played = PLAYING.findall(text)
    lost = 0
    for before, after in zip(played, played[1:]):
        step = (files.index(after) - files.index(before)) % len(files)
        lost += max(0, step - 1)
    return lost


class ManySources(harness.Icecast):
    """icecast2 that takes `sources` sources and as many clients beside."""

    def __init__(self, folder, sources):
        super().__init__(folder, http_only=True, clients=2 * sources + 20)
        self.sources_allowed = sources

    def _write_config(self):
        super()._write_config()
        with open(self.config) as f:
            text = f.read().replace("<sources>2</sources>", "<sources>%d</sources>" % self.sources_allowed)
        with open(self.config, "w") as f:
            f.write(text)


def one_outage(torvane, folder, seconds):
    server_folder = os.path.join(folder, "server-%d" % seconds)
    os.makedirs(server_folder)
    os.chmod(server_folder, 0o777)
    icecast = harness.Icecast(server_folder).start()
    files = [harness.make_mp3(os.path.join(server_folder, "%d.mp3" % i), TRACK_SECONDS) for i in range(10)]
    playlist = harness.write_playlist(os.path.join(server_folder, "list"), files)
    program = harness.run_torvane([icecast.http_target("/radio"), icecast.password, playlist, "-l"])
    harness.check(program.output.wait_for("2 - Playing file", 20), "no second track", program.output.text())
    time.sleep(1.5)
    icecast.stop()
    cpu_before = harness.threads_cpu_seconds(program.pid)
    time.sleep(seconds)
    cpu_down = harness.threads_cpu_seconds(program.pid) - cpu_before
    icecast.start()
    up = time.monotonic()
    waits = [int(n) for n in NEXT_TRY.findall(program.output.text())]
    in_force = waits[-1] if waits else 2
    harness.wait_until(lambda: icecast._try(icecast.source), in_force + 15, interval=0.05)
    listener = icecast.listener()
    harness.wait_until(lambda: listener.chunks, 10, interval=0.02)
    to_audio = listener.chunks[0][0] - up if listener.chunks else float("nan")
    # Two more tracks after the return, so that a lost one would show.
    logins = program.output.text().count(LOGGING_IN)
    harness.wait_until(lambda: len(harness.tracks_after(program.output, LOGGING_IN, logins)) >= 3,
                       3 * TRACK_SECONDS + 5)
    listener.stop()
    text = program.output.text()
    program.terminate()
    program.wait(5)
    icecast.stop()
    return {"lost": tracks_lost(text, files), "to_audio": to_audio, "in_force": in_force,
            "attempts": len(NEXT_TRY.findall(text)) + 1, "cpu_down": cpu_down,
            "fell_behind": "Fell behind" in text}


def many_sources(torvane, folder, count):
    server_folder = os.path.join(folder, "many")
    os.makedirs(server_folder)
    os.chmod(server_folder, 0o777)
    icecast = ManySources(server_folder, count).start()
    track = harness.make_mp3(os.path.join(server_folder, "track.mp3"), TRACK_SECONDS)
    playlist = harness.write_playlist(os.path.join(server_folder, "list"), [track])
    programs = [harness.run_torvane([icecast.http_target("/s%d" % i), icecast.password, playlist, "-l"])
                for i in range(count)]
    harness.check(harness.wait_until(lambda: all(p.output.text().count(LOGGING_IN) >= 1 for p in programs), 30),
                  "not every source logged in")
    time.sleep(2)
    icecast.stop()
    time.sleep(1)
    icecast.start()
    up = time.monotonic()
    returns = {}
    deadline = up + 60
    while len(returns) < count and time.monotonic() < deadline:
        for i, program in enumerate(programs):
            if i not in returns and program.output.text().count(LOGGING_IN) >= 2:
                returns[i] = time.monotonic() - up
        time.sleep(0.02)
    for program in programs:
        program.terminate()
    for program in programs:
        program.wait(5)
    icecast.stop()
    times = sorted(returns.values())
    busiest = max(sum(1 for t in times if start <= t < start + 0.1) for start in times) if times else 0
    return times, busiest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("torvane", nargs="?", default=os.path.join(ROOT, "build", "release", "torvane"))
    parser.add_argument("--outages", default="5,30,120")
    parser.add_argument("--sources", type=int, default=100)
    parser.add_argument("--short", action="store_true")
    args = parser.parse_args()
    os.environ["TORVANE_BIN"] = os.path.abspath(args.torvane)
    outages = [5, 30] if args.short else [int(s) for s in args.outages.split(",")]
    folder = harness.temp_dir("torvane-outage-bench-")
    try:
        print("outage  tracks lost  return to audio  wait in force  attempts  CPU while down")
        for seconds in outages:
            r = one_outage(args.torvane, folder, seconds)
            print("%4d s  %11d  %13.2f s  %11d s  %8d  %9.1f ms%s"
                  % (seconds, r["lost"], r["to_audio"], r["in_force"], r["attempts"], r["cpu_down"] * 1000,
                     "  (fell behind!)" if r["fell_behind"] else ""))
        times, busiest = many_sources(args.torvane, folder, args.sources)
        if times:
            def at(q):
                return times[min(len(times) - 1, int(q * len(times)))]
            print("%d sources after a restart of their icecast2: %d back; first %.2f s, 10 %% %.2f s, median "
                  "%.2f s, 90 %% %.2f s, last %.2f s after it; at most %d in any 100 ms"
                  % (args.sources, len(times), times[0], at(0.1), at(0.5), at(0.9), times[-1], busiest))
        else:
            print("%d sources: none came back" % args.sources)
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    main()
