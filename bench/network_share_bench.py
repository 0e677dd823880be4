#!/usr/bin/env python3
"""Music on a share that stalls: the lead a listener of a real icecast2 sees
while the FUSE file system of tests/stalling_share.py holds every read for
0.5 to 20 s, at 128 and 320 kbit/s, in direct I/O (an uncached share) and
cached (page cache and 128 kB of kernel read-ahead, as NFS) modes, with the
default read-ahead of 10 s; the time to build the lead up again after a
stall that outlasted it; and the peak memory (VmHWM) by --read-ahead.

    python3 bench/network_share_bench.py --torvane build/release/torvane [--parallel 4]

The listener joins once the source is up and gets Icecast's burst (64 KiB);
its lead is the playing time received minus the time since it joined. The
stall begins once the read-ahead has filled. "Lost" is the lead before the
stall minus the least lead after it (no gap while it stays below the lead
before); the rebuild time is that loss over the rate at which the lead grew
again in the 20 s after the stall (5 % of real time when catching up).
"""

import argparse
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402
import stalling_share  # noqa: E402

STALLS = (0.5, 2, 5, 10, 20)
BITRATES = (128, 320)
MODES = ("direct", "cached")
READ_AHEADS = (2, 10, 30, 60)
OBSERVE_AFTER_S = 20


def lead_at(listener, at, bytes_per_second):
    received = sum(len(c) for when, c in list(listener.chunks) if when <= at)
    return received / bytes_per_second - (at - listener.started_at)


def vm_hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(kbps, mode, stall, read_ahead, results, key):
    folder = harness.temp_dir()
    music = os.path.join(folder, "music")
    os.makedirs(music)
    seconds = read_ahead + stall + OBSERVE_AFTER_S + 40
    harness.make_mp3(os.path.join(music, "long.mp3"), seconds, ("-b", str(kbps)))
    share = stalling_share.Share(music, os.path.join(folder, "mnt"), cached=(mode == "cached"),
                                 on_cleanup=harness.on_cleanup)
    icecast = harness.Icecast(folder, burst_size=65536).start()
    program, _ = icecast.stream("/radio", [share.path("long.mp3")], "--read-ahead", str(read_ahead))
    bytes_per_second = kbps * 1000 / 8
    time.sleep(1)
    listener = icecast.listener(timeout=60)
    time.sleep(read_ahead + 4)
    start = time.monotonic()
    before = lead_at(listener, start, bytes_per_second)
    share.stall(stall)
    # The least lead until a few seconds past the stall and the buffer's refill.
    least = before
    end_of_stall = start + stall
    while time.monotonic() < end_of_stall + 3:
        time.sleep(0.1)
        least = min(least, lead_at(listener, time.monotonic(), bytes_per_second))
    settled = time.monotonic()
    lead_settled = lead_at(listener, settled, bytes_per_second)
    time.sleep(OBSERVE_AFTER_S)
    finished = time.monotonic()
    lead_end = lead_at(listener, finished, bytes_per_second)
    rate = (lead_end - lead_settled) / (finished - settled)
    lost = max(0.0, before - least)
    results[key] = dict(before=before, lost=lost, gap=max(0.0, -least), rate=rate,
                        rebuild=(lost / rate if lost > 0.3 and rate > 0.005 else None),
                        hwm=vm_hwm_kib(program.pid), fell="Fell behind" in program.output.text())
    program.kill()


def run_all(jobs, parallel):
    results = {}
    pending = list(jobs)
    running = []
    while pending or running:
        while pending and len(running) < parallel:
            job = pending.pop(0)
            thread = threading.Thread(target=guarded, args=(job, results))
            thread.start()
            running.append(thread)
        running = [t for t in running if t.is_alive()]
        time.sleep(0.2)
    return results


def guarded(job, results):
    try:
        one_run(*job, results, job)
    except Exception as e:  # one failed run must not end the others
        results[job] = dict(error=str(e))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torvane", required=True)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--only", choices=("stalls", "memory"), help="one of the two tables")
    args = parser.parse_args()
    os.environ["TORVANE_BIN"] = os.path.abspath(args.torvane)
    why = stalling_share.usable()
    if why:
        sys.exit("cannot mount the share here: " + why)
    try:
        jobs = [] if args.only == "memory" else [
            (kbps, mode, stall, 10) for mode in MODES for kbps in BITRATES for stall in STALLS]
        if args.only != "stalls":
            jobs += [(320, "direct", 0.5, ahead) for ahead in READ_AHEADS if ahead != 10 or args.only]
        results = run_all(jobs, args.parallel)
    finally:
        harness.run_cleanups()

    print("| mode | kbit/s | stall (s) | lead before (s) | lead lost (s) | gap heard (s) | Fell behind | "
          "lead regained (s/s) | rebuilt in (s) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for mode in MODES if args.only != "memory" else ():
        for kbps in BITRATES:
            for stall in STALLS:
                r = results.get((kbps, mode, stall, 10), {})
                if "error" in r or not r:
                    print("| %s | %d | %g | error: %s |" % (mode, kbps, stall, r.get("error", "none")))
                    continue
                rebuild = "%.0f" % r["rebuild"] if r["rebuild"] else "-"
                print("| %s | %d | %g | %.2f | %.2f | %.2f | %s | %.3f | %s |" % (
                    mode, kbps, stall, r["before"], r["lost"], r["gap"], "yes" if r["fell"] else "no",
                    r["rate"], rebuild))
    print()
    print("| --read-ahead (s) | peak memory, VmHWM (KiB), 320 kbit/s |")
    print("|---|---|")
    for ahead in READ_AHEADS if args.only != "stalls" else ():
        r = results.get((320, "direct", 0.5, ahead), {})
        print("| %d | %s |" % (ahead, r.get("hwm", "error: %s" % r.get("error"))))


if __name__ == "__main__":
    main()
