#!/usr/bin/env python3
"""Many stations on one machine: N torvanes, each with its own playlist and
mount, titles on, streaming at once.

    python3 bench/stations_bench.py [--stations N] [--seconds S] [--ffmpeg N]
                                    [--icecast] [--storm] [path/to/torvane]

(a) Against a recording server of our own: one process per core behind one
    port (SO_REUSEPORT), each stamping every arrival with the kernel's
    receive time (SO_TIMESTAMPNS), so that a busy measuring process never
    makes a stream look late. It answers the HTTP source login and the title
    updates and walks each stream's MPEG frames to know how much audio it
    holds. Printed per station: CPU per audio hour, PSS and private memory,
    the lowest lead of every stream after the warm-up (how far ahead of a
    listener who started at its first byte the stream stayed; below 0 the
    listener ran dry), and the lateness of each block against the time it
    was due (3 ms before the audio sent so far has played): p50, p99, max.
    --ffmpeg N runs the same for N copies of ffmpeg -re -c copy beside it.
(b) --icecast: the same stations against one real icecast2 set up for N
    sources; CPU and memory printed. --storm then restarts icecast2 under
    them and prints the spread of the returns, the time until every mount
    is back, the failed logins on the way and whether any stream lost a track.

The program defaults to build/release/torvane.
"""

import argparse
import array
import base64
import multiprocessing
import os
import pwd
import re
import selectors
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402  (MP3 maker, icecast2, port locks)

PASSWORD = "stations-bench"
WAKE_MARGIN_MS = 3.0  # the program sends each block this long before the audio runs out
BLOCK_GAP_S = 0.02    # receives closer than this belong to one block
_TIMESPEC = struct.Struct("qq")
# Linux's SO_TIMESTAMPNS, where this Python does not name it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

# ---------------------------------------------------------------------------
# MPEG frames as they arrive: how much audio a stream holds so far.

_KBPS_V1_L3 = (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
_KBPS_V2_L3 = (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)
_RATES = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000), 0: (11025, 12000, 8000)}


class FrameClock:
    """Walks Layer III frames (and skips ID3v2 tags) in bytes fed piecewise;
    seconds is the playing time of the whole frames seen so far."""

    def __init__(self):
        self.pending = bytearray()
        self.skip = 0
        self.seconds = 0.0

    def feed(self, data):
        if self.skip:
            cut = min(self.skip, len(data))
            self.skip -= cut
            data = data[cut:]
        self.pending += data
        buf, pos, n = self.pending, 0, len(self.pending)
        while n - pos >= 10:
            if buf[pos] == 0xFF and buf[pos + 1] & 0xE0 == 0xE0:
                version = (buf[pos + 1] >> 3) & 3
                layer = (buf[pos + 1] >> 1) & 3
                index, rate_index = buf[pos + 2] >> 4, (buf[pos + 2] >> 2) & 3
                if version != 1 and layer == 1 and 0 < index < 15 and rate_index < 3:
                    rate = _RATES[version][rate_index]
                    kbps = (_KBPS_V1_L3 if version == 3 else _KBPS_V2_L3)[index]
                    samples = 1152 if version == 3 else 576
                    length = samples // 8 * kbps * 1000 // rate + ((buf[pos + 2] >> 1) & 1)
                    if n - pos < length:
                        break
                    self.seconds += samples / rate
                    pos += length
                    continue
            if buf[pos:pos + 3] == b"ID3":
                size = 0
                for b in buf[pos + 6:pos + 10]:
                    size = size << 7 | (b & 0x7F)
                size += 10 + (10 if buf[pos + 5] & 0x10 else 0)
                if n - pos < size:
                    self.skip = size - (n - pos)
                    pos = n
                    break
                pos += size
                continue
            pos += 1
        del buf[:pos]


# ---------------------------------------------------------------------------
# The recording server: one process per core behind one port.

OK_PUT = b"HTTP/1.1 200 OK\r\nServer: stations-bench\r\n\r\n"
_TITLE_BODY = b"<?xml version=\"1.0\"?>\n<iceresponse><message>Metadata update successful</message><return>1</return></iceresponse>\n"
OK_GET = (b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(_TITLE_BODY)) + _TITLE_BODY


class Stream:
    __slots__ = ("mount", "head", "audio", "clock", "t0", "last", "low", "low_at", "below", "late", "bytes")

    def __init__(self):
        self.mount, self.head, self.audio = None, bytearray(), False
        self.clock, self.t0, self.last = FrameClock(), None, None
        self.low, self.low_at, self.below, self.late, self.bytes = float("inf"), None, 0, array.array("f"), 0


def _arrival(ancillary):
    for level, kind, value in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = _TIMESPEC.unpack(value[:_TIMESPEC.size])
            return seconds + nanoseconds / 1e9
    return time.time()


def _serve(port, warm_up_s, ready, results, stop):
    """One measuring process: accepts its share of the connections, answers
    logins and title updates, and keeps each stream's lead."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    listener.bind((harness.LOOPBACK, port))
    listener.listen(4096)
    listener.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, None)
    ready.set()
    streams, titles = {}, 0
    space = socket.CMSG_SPACE(_TIMESPEC.size)
    while not stop.is_set():
        for key, _ in selector.select(0.2):
            if key.data is None:
                try:
                    sock, _ = listener.accept()
                except OSError:
                    continue
                sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                sock.setblocking(False)
                selector.register(sock, selectors.EVENT_READ, Stream())
                continue
            sock, stream = key.fileobj, key.data
            try:
                data, ancillary, _, _ = sock.recvmsg(262144, space)
            except BlockingIOError:
                continue
            except OSError:
                data, ancillary = b"", []
            if not data:
                selector.unregister(sock)
                sock.close()
                if stream.mount:
                    streams.setdefault(stream.mount, []).append(stream)
                continue
            at = _arrival(ancillary)
            if not stream.audio:
                stream.head += data
                end = stream.head.find(b"\r\n\r\n")
                if end < 0:
                    continue
                request = bytes(stream.head[:end]).decode("latin-1")
                rest = bytes(stream.head[end + 4:])
                if request.startswith("GET "):
                    titles += 1
                    try:
                        sock.sendall(OK_GET)
                    except OSError:
                        pass
                    selector.unregister(sock)
                    sock.close()
                    continue
                stream.mount = request.split(" ", 2)[1]
                stream.audio = True
                try:
                    sock.sendall(OK_PUT)
                except OSError:
                    pass
                data = rest
                if not data:
                    continue
            if stream.t0 is None:
                stream.t0 = at
            elif at - stream.t0 > warm_up_s:
                lead_ms = (stream.clock.seconds - (at - stream.t0)) * 1000.0
                if lead_ms < stream.low:
                    stream.low, stream.low_at = lead_ms, at
                if lead_ms < -5:
                    stream.below += 1
                if stream.last is not None and at - stream.last > BLOCK_GAP_S:
                    stream.late.append(WAKE_MARGIN_MS - lead_ms)
            stream.last = at
            stream.bytes += len(data)
            stream.clock.feed(data)
    for key in list(selector.get_map().values()):
        if key.data is not None and key.data.mount:
            streams.setdefault(key.data.mount, []).append(key.data)
    summary = {}
    late = array.array("f")
    for mount, entries in streams.items():
        best = max(entries, key=lambda s: s.bytes)  # a mount's longest connection
        summary[mount] = dict(low=best.low, low_at=best.low_at, below=best.below, audio_s=best.clock.seconds,
                              connections=len(entries))
        late.extend(best.late)
    results.put((summary, late.tobytes(), titles))


class RecordingServers:
    def __init__(self, processes, warm_up_s):
        self.port = harness.free_port_pair()
        self.stop = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.workers = []
        for _ in range(processes):
            ready = multiprocessing.Event()
            worker = multiprocessing.Process(target=_serve, daemon=True,
                                             args=(self.port, warm_up_s, ready, self.results, self.stop))
            worker.start()
            ready.wait(10)
            self.workers.append(worker)

    def finish(self):
        """(per-mount figures, lateness samples in ms, title updates answered)."""
        self.stop.set()
        summary, late, titles = {}, array.array("f"), 0
        for _ in self.workers:
            try:
                part, late_bytes, count = self.results.get(timeout=60)
            except Exception:
                raise RuntimeError("a measuring process did not report")
            for mount, entry in part.items():
                if mount not in summary or entry["audio_s"] > summary[mount]["audio_s"]:
                    summary[mount] = entry
            late.frombytes(late_bytes)
            titles += count
        for worker in self.workers:
            worker.join(10)
        return summary, late, titles


# ---------------------------------------------------------------------------
# The stations and what they cost.

def make_tracks(folder, count, seconds):
    """Real MP3 files, lame at 128 kbit/s, each with an ID3v2 title."""
    tracks = []
    for i in range(count):
        path = harness.make_mp3(os.path.join(folder, "track%d.mp3" % i), seconds)
        subprocess.run(["eyeD3", "--quiet", "--no-color", "-a", "Bench Artist", "-t", "Song %d" % i, path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tracks.append(path)
    return tracks


def task_cpu(pid):
    """CPU seconds of every thread of pid, from the scheduler's nanosecond counts."""
    try:
        return harness.threads_cpu_seconds(pid)
    except OSError:  # the process is gone
        return None


def memory(pid):
    """(PSS kB, private kB) of pid."""
    fields = harness.smaps_rollup(pid)
    if not fields:
        return None, None
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


class Fleet:
    """N processes started as fast as a host starts its services."""

    def __init__(self, folder, commands, label):
        self.label, self.logs, self.processes = label, [], []
        for i, command in enumerate(commands):
            log_path = os.path.join(folder, "%s%04d.log" % (label, i))
            with open(log_path, "wb") as log:
                process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=subprocess.STDOUT, start_new_session=True)
            self.processes.append(process)
            self.logs.append(log_path)
        harness.on_cleanup(self.stop)

    def alive(self):
        return sum(1 for p in self.processes if p.poll() is None)

    def cpu(self):
        return [task_cpu(p.pid) for p in self.processes]

    def memory(self):
        return [memory(p.pid) for p in self.processes]

    def texts(self):
        out = []
        for path in self.logs:
            with open(path, "rb") as f:
                out.append(f.read().decode("latin-1"))
        return out

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 10
        for p in self.processes:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def own_copies(folder, tracks, station):
    """The station's own copies of the tracks, each a file of its own on the
    disk, so that thousands of stations read thousands of files."""
    copies = []
    for track in tracks:
        copy = os.path.join(folder, "own%04d-%s" % (station, os.path.basename(track)))
        shutil.copyfile(track, copy)
        copies.append(copy)
    return copies


def drop_page_cache():
    """Writes dirty pages out and empties the page cache (root only), so the
    stations start on files that are not in memory."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def torvane_commands(torvane, folder, tracks, n, target, prefix, block_ms, own_files=False):
    commands = []
    for i in range(n):
        mine = own_copies(folder, tracks, i) if own_files else tracks
        own = mine[i % len(mine):] + mine[:i % len(mine)]
        playlist = harness.write_playlist(os.path.join(folder, "%s%04d.txt" % (prefix, i)), own)
        commands.append([torvane, "%s/%s%04d" % (target, prefix, i), PASSWORD, playlist, "-l",
                         "-b", str(block_ms), "--name", "Station %d" % i])
    return commands


def ffmpeg_commands(tracks, n, target, prefix):
    return [["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
             "-i", tracks[i % len(tracks)], "-c", "copy", "-content_type", "audio/mpeg", "-f", "mp3",
             "icecast://source:%s@%s/%s%04d" % (PASSWORD, target, prefix, i)] for i in range(n)]


def report_ended(fleet):
    """Says how many stations ended by themselves, and why the first did."""
    ended = [i for i, p in enumerate(fleet.processes) if p.poll() is not None]
    if ended:
        with open(fleet.logs[ended[0]], "rb") as f:
            last = f.read().decode("latin-1").strip().splitlines()[-3:]
        print("  stations that ended: %d (status %d); the first one's last lines: %s"
              % (len(ended), fleet.processes[ended[0]].returncode, " | ".join(last)))


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def costs(fleet, seconds, warm_up_s):
    """Per process: CPU seconds per audio hour over `seconds` after the warm-up, PSS, private."""
    time.sleep(warm_up_s)
    cpu0 = fleet.cpu()
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1 = fleet.cpu()
    elapsed = time.monotonic() - t0
    mem = fleet.memory()
    per_hour = [(b - a) / elapsed * 3600 for a, b in zip(cpu0, cpu1) if a is not None and b is not None]
    pss = [m[0] for m in mem if m[0] is not None]
    private = [m[1] for m in mem if m[1] is not None]
    return per_hour, pss, private


def print_costs(label, n, per_hour, pss, private):
    def mm(values, unit, fmt="%.2f"):
        if not values:
            return "n/a"
        return ("median " + fmt + " %s, max " + fmt + " %s") % (statistics.median(values), unit, max(values), unit)
    print("%s, %d processes:" % (label, n))
    print("  CPU per audio hour: %s" % mm(per_hour, "s"))
    if per_hour:
        # The tail: whether a high maximum is a few stations or many.
        print("                      p90 %.2f s, p99 %.2f s; %d stations above 1.5 s"
              % (percentile(per_hour, 90), percentile(per_hour, 99), sum(1 for v in per_hour if v > 1.5)))
    print("  PSS:                %s" % mm(pss, "kB", "%.0f"))
    print("  private:            %s" % mm(private, "kB", "%.0f"))
    if pss:
        print("  PSS of all:         %.1f MB" % (sum(pss) / 1024.0))


def print_leads(label, summary, late, expected, warm_up_s):
    lows = [entry["low"] for entry in summary.values() if entry["low"] != float("inf")]
    below = sum(1 for entry in summary.values() if entry["below"])
    print("  streams measured:   %d of %d (after a %.0f s warm-up)" % (len(lows), expected, warm_up_s))
    if lows:
        print("  lowest lead:        %.1f ms (median of the streams' lowest %.1f ms); %d streams below -5 ms"
              % (min(lows), statistics.median(lows), below))
    values = list(late)
    if values:
        print("  wake-up lateness:   p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d blocks)"
              % (percentile(values, 50), percentile(values, 99), max(values), len(values)))
    # Streams that fell low at one instant share a cause outside them (the
    # machine stalled); low leads at scattered times belong to the streams.
    lows_at = sorted(entry["low_at"] for entry in summary.values()
                     if entry["low_at"] is not None and entry["low"] < -5)
    if lows_at:
        cluster = max(sum(1 for t in lows_at if first <= t < first + 0.1) for first in lows_at)
        print("  of those below -5 ms, %d fell low within one 100 ms instant" % cluster)
    return lows, below


def recording_run(options, folder, tracks, label, make_commands, n):
    servers = RecordingServers(options.servers, options.warm_up)
    target = "%s:%d" % (harness.LOOPBACK, servers.port)
    commands = make_commands(target, n)
    if options.cold and not drop_page_cache():
        print("  (the page cache could not be dropped: not root)")
    fleet = Fleet(folder, commands, label)
    per_hour, pss, private = costs(fleet, options.seconds, options.warm_up)
    alive = fleet.alive()
    fleet.stop()
    summary, late, titles = servers.finish()
    print_costs(label + " to the recording server", n, per_hour, pss, private)
    print("  still running:      %d of %d; title updates answered: %d" % (alive, n, titles))
    lows, below = print_leads(label, summary, late, n, options.warm_up)
    return dict(alive=alive, streams=len(lows), below=below, titles=titles,
                cpu=per_hour, pss=pss, texts=fleet.texts())


# ---------------------------------------------------------------------------
# A real icecast2 for N sources, and its restart under them.

class ManySourcesIcecast(harness.Icecast):
    """icecast2 as the harness runs it, but keeping this process's limit of
    open files: runuser goes through PAM, which sets it back to 1024, and
    icecast2 then drops every source past about a thousand."""

    def _command(self):
        command = ["icecast2", "-c", self.config]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=icecast2", "--regid=%d" % pwd.getpwnam("icecast2").pw_gid, "--init-groups", "--"] + command
        return command


def icecast_for(folder, n):
    icecast = ManySourcesIcecast(folder, password=PASSWORD, burst_size=65536, http_only=True,
                              clients=n + 100, sources=n + 10)
    icecast.start(timeout=30)
    return icecast


def listed_mounts(icecast):
    request = urllib.request.Request(
        "http://%s:%d/admin/listmounts" % (harness.LOOPBACK, icecast.port),
        headers={"Authorization": "Basic " + base64.b64encode(("admin:" + icecast.admin_password).encode()).decode()})
    try:
        with urllib.request.urlopen(request, timeout=20) as r:
            body = r.read().decode("utf-8", errors="replace")
    except OSError as error:
        print("  (listmounts: %s)" % error)
        return None
    return set(re.findall(r'<source mount="([^"]+)"', body))


PLAYING = re.compile(r"^(\d+) - Playing file: ", re.M)


def lost_tracks(text, tracks_in_list):
    """Tracks skipped over in one station's log: each Playing line should be
    the one after the previous, round the list."""
    numbers = [int(m.group(1)) for m in PLAYING.finditer(text)]
    lost = 0
    for before, after in zip(numbers, numbers[1:]):
        lost += (after - before - 1) % tracks_in_list
    return lost


FAILED = re.compile(r"^(Server unreachable|Could not connect|Server refused|Error in read|Login failed).*$", re.M)


def icecast_run(options, folder, tracks, n):
    icecast = icecast_for(folder, n)
    target = "%s:%d" % (harness.LOOPBACK, icecast.port)
    fleet = Fleet(folder, torvane_commands(options.torvane, folder, tracks, n, target, "i", options.block),
                  "icecast")
    everyone = {"/i%04d" % i for i in range(n)}
    harness.wait_until(lambda: (listed_mounts(icecast) or set()) >= everyone, 60, interval=0.5)
    per_hour, pss, private = costs(fleet, options.seconds, options.warm_up)
    report_ended(fleet)
    print_costs("torvane to icecast2", n, per_hour, pss, private)
    print("  mounts listed:      %d of %d" % (len(listed_mounts(icecast) or ()), n))
    if not options.storm:
        return
    before = [len(FAILED.findall(t)) for t in fleet.texts()]
    stopped = time.monotonic()
    icecast.restart(pause=options.outage)
    started = time.monotonic()
    back = {}
    deadline = started + 120
    while time.monotonic() < deadline and len(back) < n:
        listed = listed_mounts(icecast) or set()
        now = time.monotonic() - started
        for mount in listed & everyone:
            back.setdefault(mount, now)
        time.sleep(0.2)
    # A track in play when the server went away starts again (or the next
    # one does, as after a kick); let every station reach a track boundary.
    time.sleep(options.track_seconds + 2)
    texts = fleet.texts()
    after = [len(FAILED.findall(t)) for t in texts]
    lost = sum(lost_tracks(t, len(tracks)) for t in texts)
    returns = sorted(back.values())
    print("icecast2 restarted under %d sources (down %.1f s):" % (n, started - stopped))
    if returns:
        print("  returns after the start: first %.1f s, median %.1f s, last %.1f s (spread %.1f s)"
              % (returns[0], statistics.median(returns), returns[-1], returns[-1] - returns[0]))
    print("  mounts back:        %d of %d%s" % (len(back), n, "" if len(back) == n else " (within 120 s)"))
    print("  failed logins:      %d on the way" % (sum(after) - sum(before)))
    print("  tracks lost:        %d" % lost)
    print("  still running:      %d of %d" % (fleet.alive(), n))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--stations", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=40, help="measured streaming time")
    parser.add_argument("--warm-up", type=float, default=10, help="seconds not measured after the start")
    parser.add_argument("--block", type=int, default=250, help="-b of every station")
    parser.add_argument("--servers", type=int, default=os.cpu_count() or 4,
                        help="measuring processes (default: one per core)")
    parser.add_argument("--ffmpeg", type=int, default=0, help="also run N ffmpeg -re -c copy")
    parser.add_argument("--icecast", action="store_true", help="also run against a real icecast2")
    parser.add_argument("--storm", action="store_true", help="restart icecast2 under the stations")
    parser.add_argument("--outage", type=float, default=3, help="seconds icecast2 stays down")
    parser.add_argument("--track-seconds", type=float, default=30)
    parser.add_argument("--own-files", action="store_true",
                        help="every station reads copies of its own (N x 4 files on the disk)")
    parser.add_argument("--cold", action="store_true",
                        help="drop the page cache before the stations start (root)")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a station stopped, sent nothing or sent no title")
    parser.add_argument("torvane", nargs="?", default=os.path.join(ROOT, "build", "release", "torvane"))
    options = parser.parse_args()
    options.torvane = os.path.abspath(options.torvane)
    if not os.access(options.torvane, os.X_OK):
        sys.exit("no program at %s: build it first, or name it" % options.torvane)

    folder = harness.temp_dir("torvane-stations-")
    status = 0
    try:
        tracks = make_tracks(folder, 4, options.track_seconds)
        print("machine: %d cores, %s; %d stations, -b %d, %.0f s measured after %.0f s"
              % (os.cpu_count(), os.uname().release, options.stations, options.block,
                 options.seconds, options.warm_up))
        result = recording_run(
            options, folder, tracks, "torvane",
            lambda target, n: torvane_commands(options.torvane, folder, tracks, n, target, "s", options.block,
                                               options.own_files),
            options.stations)
        if options.check and (result["alive"] < options.stations or result["streams"] < options.stations
                              or result["titles"] < options.stations):
            print("check failed: every station must run, stream and send its title")
            status = 1
        if options.ffmpeg and shutil.which("ffmpeg"):
            recording_run(options, folder, tracks, "ffmpeg -re -c copy",
                          lambda target, n: ffmpeg_commands(tracks, n, target, "f"), options.ffmpeg)
        if options.icecast:
            icecast_run(options, folder, tracks, options.stations)
    finally:
        harness.run_cleanups()
    return status


if __name__ == "__main__":
    sys.exit(main())
