#!/usr/bin/env python3
"""A station on this machine: the program feeds one icecast2 master, two
icecast2 relays pull its mount, and a few hundred curl listeners are spread
over the relays. Prints what each part costs and what the listeners got.
Loopback only; the listeners are bounded in count and time.

    python3 bench/relays_bench.py [--listeners N] [--seconds S] [path/to/torvane]

The program defaults to build/release/torvane (scripts/test builds it).
"""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402
import relays  # noqa: E402  (the relay tests' master and relay configurations)

BYTES_PER_SECOND = 16000  # 128 kbit/s
MAX_LISTENERS = 1000


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def icecast_pid(server):
    """The icecast2 process itself (runuser may stand between)."""
    with open(server.folder + "/icecast.pid") as f:
        return int(f.read().split()[0])


def tcp_connections_of(pid):
    return sum(1 for fd in os.listdir("/proc/%d/fd" % pid)
               if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("torvane", nargs="?", default=os.path.join(ROOT, "build", "release", "torvane"))
    parser.add_argument("--listeners", type=int, default=300)
    parser.add_argument("--seconds", type=int, default=30)
    args = parser.parse_args()
    count = max(2, min(args.listeners, MAX_LISTENERS))
    seconds = max(5, min(args.seconds, 300))
    os.environ["TORVANE_BIN"] = os.path.abspath(args.torvane)
    try:
        run(count, seconds)
    finally:
        harness.run_cleanups()


def run(count, seconds):
    folder = harness.temp_dir("torvane-relays-bench-")
    files = [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), 20) for i in range(3)]
    per_relay = (count + 1) // 2
    master, copies, program = relays.station(folder, files, relay_burst=65536, clients=per_relay + 20)
    pids = {"torvane": program.pid, "master": icecast_pid(master)}
    for i, relay in enumerate(copies):
        pids["relay%d" % i] = icecast_pid(relay)

    listeners = []
    started = time.monotonic()
    for n in range(count):
        relay = copies[n % 2]
        path = os.path.join(folder, "l%d" % n)
        process = subprocess.Popen(["curl", "-s", "--max-time", str(seconds + 10), "-o", path, relay.url],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.on_cleanup(lambda p=process: p.poll() is None and (p.kill(), p.wait()))
        listeners.append((process, path))
    connected_s = time.monotonic() - started
    time.sleep(3)  # every listener has its burst; the steady state follows
    before = {name: harness.threads_cpu_seconds(pid) for name, pid in pids.items()}
    sizes_before = [os.path.getsize(path) if os.path.exists(path) else 0 for _, path in listeners]
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    after = {name: harness.threads_cpu_seconds(pid) for name, pid in pids.items()}
    sizes_after = [os.path.getsize(path) if os.path.exists(path) else 0 for _, path in listeners]
    memory = {name: resident_kb(pid) for name, pid in pids.items()}
    relay_listeners = [(relay._try(relay.source) or {}).get("listeners") for relay in copies]
    master_listeners = (master._try(master.source) or {}).get("listeners")
    program_sockets = tcp_connections_of(program.pid)
    for process, _ in listeners:
        process.kill()

    rates = sorted((b - a) / elapsed for a, b in zip(sizes_before, sizes_after))
    slow = sum(1 for r in rates if r < 0.95 * BYTES_PER_SECOND)
    print("%d curl listeners, %d per relay, connected in %.1f s; measured over %.0f s" %
          (count, per_relay, connected_s, elapsed))
    print("listeners as Icecast counts them: master %s (the relays), relays %s" %
          (master_listeners, " and ".join(str(n) for n in relay_listeners)))
    print("listener rates B/s: min %.0f, median %.0f, max %.0f (the stream plays %d); below 95 %%: %d" %
          (rates[0], rates[len(rates) // 2], rates[-1], BYTES_PER_SECOND, slow))
    for name in pids:
        print("%-8s CPU %5.2f %% of a core, resident %6d kB" %
              (name, 100 * (after[name] - before[name]) / elapsed, memory[name]))
    print("the program holds %d sockets (its one connection to the master)" % program_sockets)
    print("out of the relays: %.1f MB/s to listeners; into the master: one %d B/s stream" %
          (sum(rates) / 1e6, BYTES_PER_SECOND))


if __name__ == "__main__":
    main()
