#!/usr/bin/env python3
"""Memory whatever the file's size: torvane's peak resident memory (VmHWM,
the whole process) streaming files of 1 MB, 100 MB and 1 GiB of real frames,
and a 1 GiB file that passes through the window whole in a few seconds (a
250 MiB ID3v2 tag sent with the first block, 10 s of audio, then 774 MiB of
trailing bytes sent as the tail). Each file is dropped from the page cache
first, so it is read from the disk while it streams; the lead at the
listener shows whether a read ever held up a block. The fixed cost of the
process is broken down from /proc/PID/smaps: the program's own memory and
each shared library's resident pages.

    python3 bench/memory_bench.py [--seconds 20] [--torvane build/release/torvane]

Target: peak RSS <= 4 MiB for every file.
"""

import argparse
import collections
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
from pacing_bench import encode, lead_figures  # noqa: E402

MiB = 1 << 20
TARGET_KIB = 4096
BLOCK_MS = 250
FRAME_MS = 1152000.0 / 44100


def replicate(source, path, size):
    """Copies of source's frames back to back, to at least size bytes."""
    data = harness.read_bytes(source)
    with open(path, "wb") as out:
        for _ in range(size // len(data) + 1):
            out.write(data)
    return path


def junk_file(source, path):
    """A 250 MiB ID3v2 tag, the audio of source, and zeros to 1 GiB."""
    audio = harness.read_bytes(source)
    body = 250 * MiB
    header = b"ID3\x04\x00\x00" + bytes((body >> s) & 0x7F for s in (21, 14, 7, 0))
    with open(path, "wb") as out:
        out.write(header)
        noise = os.urandom(MiB)
        for _ in range(body // MiB):
            out.write(noise)
        out.write(audio)
        out.truncate(1024 * MiB)
    return path


def drop_from_cache(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


class CountingSink:
    """Answers the login and counts what follows, keeping nothing."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind((harness.LOOPBACK, 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = 0
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()
        harness.on_cleanup(self.listener.close)

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
            login = connection.recv(4096)
            connection.sendall(harness.ICECAST_OK_REPLY)
            while b"\n\n" not in login:  # the header lines, then the audio
                login += connection.recv(4096)
            self.received = len(login) - login.index(b"\n\n") - 2
            buffer = bytearray(4 * MiB)
            while True:
                n = connection.recv_into(buffer)
                if n == 0:
                    break
                self.received += n
            connection.close()
        except OSError:
            pass
        self.done.set()


def status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return fields


def smaps_breakdown(pid):
    """Resident kB per mapping name: each library, the program, [heap], [anon], [stack]."""
    resident = collections.Counter()
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and not parts[0].endswith(":"):
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anonymous]"
            elif parts[0] == "Rss:":
                resident[name] += int(parts[1])
    return resident


def stream(torvane, path, seconds, results, key, until_end=False):
    folder = os.path.dirname(path)
    playlist = harness.write_playlist(os.path.join(folder, key + ".list"), [path])
    server = CountingSink() if until_end else harness.RecordingServer()
    program = subprocess.Popen([torvane, "%s:%d" % (harness.LOOPBACK, server.port), "bench", playlist,
                                "-b", str(BLOCK_MS)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    harness.on_cleanup(program.kill)
    peak, threads, breakdown = 0, 0, None
    deadline = time.monotonic() + (120 if until_end else seconds)
    while time.monotonic() < deadline and program.poll() is None:
        try:
            fields = status_fields(program.pid)
            if int(fields["VmHWM"]) > peak:
                peak = int(fields["VmHWM"])
                breakdown = smaps_breakdown(program.pid)
            threads = max(threads, int(fields["Threads"]))
        except (OSError, KeyError, ValueError):
            break
        time.sleep(0.1)
    try:
        fields = status_fields(program.pid)
        peak = max(peak, int(fields["VmHWM"]))
    except (OSError, KeyError, ValueError):
        pass
    program.kill()
    program.wait()
    result = dict(peak_kib=peak, threads=threads, breakdown=breakdown or {}, size=os.path.getsize(path))
    if until_end:
        server.done.wait(10)
        result["sent"] = server.received
    else:
        chunks = server.connections[0].audio_chunks()
        result["sent"] = sum(len(c) for _, c in chunks)
        result["lead"] = lead_figures(chunks)[:2]
    results[key] = result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=20, help="streaming time per audio file")
    parser.add_argument("--torvane", default=os.path.join(ROOT, "build", "release", "torvane"))
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="torvane-memory-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    try:
        print("Making the files...", flush=True)
        ten = encode(os.path.join(folder, "ten.mp3"), 10, ("-b", "128"))
        files = {"1 MB": replicate(ten, os.path.join(folder, "1mb.mp3"), 1000000),
                 "100 MB": replicate(ten, os.path.join(folder, "100mb.mp3"), 100000000),
                 "1 GiB": replicate(ten, os.path.join(folder, "1gib.mp3"), 1024 * MiB),
                 "1 GiB, read whole": junk_file(ten, os.path.join(folder, "junk.mp3"))}
        for path in files.values():
            drop_from_cache(path)
        print("Streaming side by side, %.0f s each (the last to its end)..." % options.seconds, flush=True)
        results = {}
        threads = [threading.Thread(target=stream, args=(options.torvane, path, options.seconds, results, key,
                                                         key.endswith("whole")))
                   for key, path in files.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        harness.run_cleanups()

    print("\nPeak resident memory of the whole process (VmHWM), blocks of %d ms:" % BLOCK_MS)
    for key in files:
        r = results[key]
        lead = ("lead %.1f to %.1f ms" % r["lead"]) if "lead" in r else ""
        print("  %-18s %6.0f kB = %.2f MiB  %s  threads %d  sent %d of %d bytes  %s" % (
            key, r["peak_kib"], r["peak_kib"] / 1024.0, "met" if r["peak_kib"] <= TARGET_KIB else "MISSED",
            r["threads"], r["sent"], r["size"], lead))
    breakdown = results["1 GiB"]["breakdown"]
    own = sum(v for k, v in breakdown.items() if k.startswith("[") or k == os.path.basename(options.torvane))
    print("\nWhere the 1 GiB run's peak lies (kB resident, /proc/PID/smaps):")
    print("  the program's own memory and image: %d" % own)
    for name, kib in sorted(breakdown.items(), key=lambda item: -item[1]):
        print("    %-28s %6d" % (name, kib))
    print("Frame ms %.2f: the lead's bound is [-5, %.0f] ms." % (FRAME_MS, BLOCK_MS + FRAME_MS + 5))


if __name__ == "__main__":
    main()
