#!/usr/bin/env python3
"""One station, several outputs: what an extra output costs beside a second
process, whether a failing output holds up the others, and whether a track
starts on every output at once. Loopback only; every process and server is
stopped at the end, pass or fail.

    python3 bench/outputs_bench.py [--seconds 60] [--copies 5] [--icecast] [--scenario-seconds 36]
                                  [path/to/torvane]

1. CPU seconds per station-hour, private memory (smaps_rollup Private_*),
   PSS and RSS of one station with 1, 2 and 3 passthrough outputs, beside
   two processes of one output each. Targets: an extra output costs less
   memory than a second process, and no more than 1.1x its CPU. With
   --icecast, measured once more with every output to a mount of one icecast2.
2. The lead each output's server sees (audio received by an arrival minus
   the time since the connection's first byte), min and max in ms, against
   [-5, block + frame + 5], while the output "backup" has its server up,
   killed (icecast2, SIGKILL), slow (a reader that takes a byte a second),
   restarting (icecast2 stopped, then started again), restarting (a
   recording server that drops its connections and refuses for a while)
   and hung (a recording server that takes connections and never answers).
3. The spread between the arrivals of each track's first byte at the
   outputs' servers (the target: within one block).

The third output is an AAC conversion (format = aac, bitrate = 48, convert
at the top of the file) when the program sends AAC for it, and a third
passthrough output otherwise; the first lines say which. The program
defaults to build/release/torvane.
"""

import argparse
import bisect
import os
import re
import signal
import socket
import statistics
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
from pacing_bench import audio_clock  # noqa: E402  (MPEG frame ends and their playing time)

BLOCK_MS = 250
FRAME_MS = 1152000.0 / 44100  # a frame of 44.1 kHz MPEG-1 Layer III
LEAD_LOW, LEAD_HIGH = -5.0, BLOCK_MS + FRAME_MS + 5
TRACK_SECONDS = 5
TRACKS = 4
DISTURB_AT_S = 8    # into a scenario, when the backup's server is disturbed
RESTART_PAUSE_S = 4  # how long a restarting server stays away
NEEDLE = 4096        # bytes of a track's start looked for in a recording

OK_PUT = b"HTTP/1.1 200 OK\r\nServer: outputs-bench\r\n\r\n"
_TITLE_BODY = (b"<?xml version=\"1.0\"?>\n<iceresponse><message>Metadata update successful</message>"
               b"<return>1</return></iceresponse>\n")
OK_GET = (b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(_TITLE_BODY)
          + _TITLE_BODY)


# ---------------------------------------------------------------------------
# A recording server for the HTTP source login, with the kernel's arrival times


class Stream:
    """One source connection: its request head and its audio as (arrival, bytes)."""

    def __init__(self, sock):
        self.sock = sock
        self.head = b""
        self.chunks = []
        self.closed = threading.Event()

    def audio(self):
        return b"".join(c for _, c in self.chunks)

    def content_type(self):
        for line in self.head.decode("latin-1").split("\r\n"):
            if line.lower().startswith("content-type:"):
                return line.split(":", 1)[1].strip()
        return ""


class Recorder:
    """Answers the HTTP source login and the title updates on 127.0.0.1 and
    records each source connection. byte_a_second: after the login it takes
    one byte a second, with a small receive buffer (a slow server)."""

    def __init__(self, byte_a_second=False):
        self.byte_a_second = byte_a_second
        self.silent = False  # accept and read, but never answer a login (a hung server)
        self.streams = []
        self.titles = []  # (arrival, song)
        self.port = None
        self._listener = None
        self._stopping = False
        self._listen()
        harness.on_cleanup(self.close)

    def _listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.byte_a_second:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.bind((harness.LOOPBACK, self.port or 0))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        self._listener = listener
        threading.Thread(target=self._accept_loop, args=(listener,), daemon=True).start()

    def target(self, mount):
        return "%s:%d%s" % (harness.LOOPBACK, self.port, mount)

    def _accept_loop(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            if self._stopping:
                sock.close()
                return
            harness.stamp_arrivals(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        stream = Stream(sock)
        head = bytearray()
        first_at = None
        try:
            while b"\r\n\r\n" not in head:
                data, at = harness.receive_stamped(sock, 65536 if not self.byte_a_second else 1)
                if not data:
                    return
                first_at = first_at or at
                head += data
            if self.silent:
                while not self._stopping and sock.recv(65536):
                    pass
                return
            end = head.index(b"\r\n\r\n") + 4
            stream.head, rest = bytes(head[:end]), bytes(head[end:])
            if stream.head.startswith(b"GET "):
                query = urllib.parse.urlparse(stream.head.split(b" ")[1].decode("latin-1")).query
                self.titles.append((first_at, urllib.parse.parse_qs(query).get("song", [""])[0]))
                sock.sendall(OK_GET)
                return
            sock.sendall(OK_PUT)
            self.streams.append(stream)
            if rest:
                stream.chunks.append((first_at, rest))
            while not self._stopping:
                if self.byte_a_second:
                    time.sleep(1)
                data, at = harness.receive_stamped(sock, 1 if self.byte_a_second else 65536)
                if not data:
                    break
                stream.chunks.append((at, data))
        except OSError:
            pass
        finally:
            sock.close()
            stream.closed.set()

    def drop_all(self):
        """Closes every source connection and the port: logins are refused until listen_again()."""
        listener, self._listener = self._listener, None
        if listener:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        for stream in self.streams:
            try:
                stream.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def listen_again(self):
        if self._listener is None:
            self._listen()

    def close(self):
        self._stopping = True
        self.drop_all()
        for stream in self.streams:
            stream.closed.wait(2)


# ---------------------------------------------------------------------------
# Streams and their clocks


_ADTS_RATES = (96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350)


def adts_clock(stream):
    """(frame end offsets, audio ms up to each end) of the ADTS frames of stream."""
    ends, clock, total = [], [], 0.0
    for offset, length, samples in harness.adts_frames(stream):
        index = stream[offset + 2] >> 2 & 0xF
        total += samples * 1000.0 / _ADTS_RATES[min(index, len(_ADTS_RATES) - 1)]
        ends.append(offset + length)
        clock.append(total)
    return ends, clock


def is_adts(audio):
    frames = harness.adts_frames(audio)
    return len(frames) >= 10 and frames[-1][0] + frames[-1][1] >= len(audio) - 8192


def leads(chunks, clock_of, since=None):
    """(min, max) lead in ms of the arrivals at or after `since` (all when
    None): the audio received just before and just after each arrival minus
    the time since the connection's first byte. (nan, nan) when none."""
    if not chunks:
        return float("nan"), float("nan")
    ends, clock = clock_of(b"".join(c for _, c in chunks))

    def audio_ms(received):
        k = bisect.bisect_right(ends, received)
        return clock[k - 1] if k else 0.0

    t0 = chunks[0][0]
    received, low, high = 0, float("inf"), float("-inf")
    for at, chunk in chunks:
        wall = (at - t0) * 1000.0
        inside = since is None or at >= since
        if received and inside:
            low = min(low, audio_ms(received) - wall)
        received += len(chunk)
        if inside:
            high = max(high, audio_ms(received) - wall)
    if low == float("inf"):
        return float("nan"), float("nan")
    return low, high


def arrival_of(chunks, offset):
    """When the byte at offset of the chunks' bytes arrived."""
    seen = 0
    for at, chunk in chunks:
        seen += len(chunk)
        if seen > offset:
            return at
    return None


def track_starts(chunks, needles):
    """(track index, arrival) of every start of a track found in the chunks."""
    stream = b"".join(c for _, c in chunks)
    found = []
    for index, needle in enumerate(needles):
        at = stream.find(needle)
        while at >= 0:
            found.append((index, arrival_of(chunks, at)))
            at = stream.find(needle, at + 1)
    return sorted(found, key=lambda item: item[1])


# ---------------------------------------------------------------------------
# Stations


class Output:
    """One [output NAME] section: where it goes and, for a recorder, what it heard."""

    def __init__(self, name, target, password, recorder=None, lines=()):
        self.name, self.target, self.password, self.recorder, self.lines = name, target, password, recorder, lines

    def clock_of(self):
        return adts_clock if "format = aac" in self.lines else audio_clock

    def longest(self):
        streams = self.recorder.streams if self.recorder else []
        return max(streams, key=lambda s: len(s.chunks), default=None)


def write_config(folder, label, playlist, outputs, top=()):
    lines = ["playlist = %s" % playlist, "loop", "block = %d" % BLOCK_MS, *top]
    for output in outputs:
        password = os.path.join(folder, "%s-%s.password" % (label, output.name))
        with open(password, "w") as out:
            out.write(output.password + "\n")
        os.chmod(password, 0o600)
        lines += ["", "[output %s]" % output.name, "server = %s" % output.target,
                  "password-file = %s" % password, *output.lines]
    path = os.path.join(folder, label + ".conf")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    return path


def station(folder, label, playlist, outputs, top=()):
    return harness.run_torvane(["--config", write_config(folder, label, playlist, outputs, top)])


def recorded(name, lines=(), byte_a_second=False):
    recorder = Recorder(byte_a_second=byte_a_second)
    return Output(name, recorder.target("/" + name), "bench", recorder, lines)


def memory(pid):
    """smaps_rollup's fields in kB (Rss, Pss, Private_Clean, Private_Dirty...)."""
    fields = harness.smaps_rollup(pid)  # empty once the process has ended: its row says so
    fields["Private"] = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    fields.setdefault("Rss", 0)
    return fields


def children_cpu_seconds(pid):
    """CPU of the process's children that ended (its conversions), from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------
# What the third output is


AAC_LINES = ("format = aac", "bitrate = 48")


def convert_lines(folder):
    """The top of a file whose outputs convert: the cache in the benchmark's own folder."""
    return ("convert", "cache = %s" % os.path.join(folder, "cache"))


def third_output_kind(folder, playlist):
    """("aac", why) when the program streams AAC to an output of format =
    aac, else ("passthrough", why)."""
    main, mobile = recorded("main"), recorded("mobile", AAC_LINES)
    program = station(folder, "probe", playlist, [main, mobile], top=convert_lines(folder))
    harness.wait_until(lambda: program.poll() is not None or
                       (mobile.longest() and len(mobile.longest().audio()) > 16000), 20)
    text = program.output.text()
    if program.poll() is not None:
        last = [line for line in text.splitlines() if line.strip()][-1:] or ["(nothing)"]
        return "passthrough", "the program refuses an AAC output (it ended %d: %s)" % (program.returncode, last[0])
    stream = mobile.longest()
    program.terminate()
    program.wait(10)
    if stream is None:
        return "passthrough", "the AAC output sent nothing in 20 s"
    audio = stream.audio()
    if is_adts(audio):
        return "aac", "the program sends ADTS frames (%s) to an output of format = aac" % stream.content_type()
    kind = "MPEG frames" if harness.mp3_frames(audio[:8192]) else "bytes that are not ADTS"
    return "passthrough", ("the program takes format = aac but sends %s under Content-Type: %s"
                           % (kind, stream.content_type()))


# ---------------------------------------------------------------------------
# 1. What an extra output costs


def costs(folder, playlist, seconds, aac, copies, icecast=False):
    """Runs `copies` of each station side by side; returns {label: [(cpu s
    per hour, memory, outputs, still running) per copy]} and the time
    measured. icecast: every output to a mount of its own on one icecast2
    (no leads then), else each to a recording server."""
    server = None
    if icecast:
        count = copies * 10
        server = harness.Icecast(harness.temp_dir("torvane-outputs-ice-"), http_only=True, sources=count,
                                 clients=count + 20).start()
    mounts = [0]

    def out(name, lines=()):
        if server is None:
            return recorded(name, lines)
        mounts[0] += 1
        return Output(name, server.http_target("/%s%d" % (name, mounts[0])), server.password, lines=lines)

    shapes = {
        "1 output": lambda: [out("main")],
        "2 outputs": lambda: [out("main"), out("backup")],
        "3 outputs": lambda: [out("main"), out("backup"), out("third")],
        "process A (1 output)": lambda: [out("main")],
        "process B (1 output)": lambda: [out("main")],
    }
    tops = {label: () for label in shapes}
    if aac:
        shapes["2 passthrough + AAC"] = lambda: [out("main"), out("backup"), out("mobile", AAC_LINES)]
        tops["2 passthrough + AAC"] = convert_lines(folder)
    runs = []  # (label, outputs, program)
    for copy in range(copies):
        for label, shape in shapes.items():
            outputs = shape()
            runs.append((label, outputs, station(folder, "cost%d-%d" % (copy, len(runs)), playlist, outputs,
                                                 tops[label])))

    def cpu():
        return [harness.threads_cpu_seconds(p.pid) + children_cpu_seconds(p.pid) for _, _, p in runs]

    time.sleep(5)  # logged in, the first blocks out
    before = cpu()
    t0 = time.monotonic()
    time.sleep(seconds)
    after = cpu()
    elapsed = time.monotonic() - t0
    result = {label: [] for label in shapes}
    for (label, outputs, program), a, b in zip(runs, before, after):
        result[label].append(((b - a) / elapsed * 3600, memory(program.pid), outputs, program.poll() is None))
    for _, _, program in runs:
        program.terminate()
    for _, _, program in runs:
        program.wait(10)
    return result, elapsed


def row_leads(copies_of):
    """The lowest and highest lead of every output of every copy of a row."""
    all_leads = [leads(o.longest().chunks, o.clock_of()) for c in copies_of for o in c[2] if o.longest()]
    return (min((l for l, _ in all_leads), default=float("nan")),
            max((h for _, h in all_leads), default=float("nan")))


def mean(values):
    return sum(values) / len(values)


def print_costs(result, elapsed, servers="a recording server", number="1."):
    copies = len(result["1 output"])
    print("\n" + number + " One station's cost by its outputs, beside a second process (each output to %s; "
          "%d copies of each, side by side, measured over %.0f s; the mean of the copies, CPU's "
          "lowest and highest beside it)" % (servers, copies, elapsed))
    print("%-24s %10s %15s %11s %8s %8s  %s" % ("", "CPU s/hour", "(copies)", "private kB", "PSS kB", "RSS kB",
                                               "lead ms, every output"))
    row = {}
    for label, copies_of in result.items():
        cpus = [c[0] for c in copies_of]
        private = mean([c[1]["Private"] for c in copies_of])
        rss = mean([c[1].get("Rss", 0) for c in copies_of])
        pss = mean([c[1].get("Pss", 0) for c in copies_of])
        low, high = row_leads(copies_of)
        ended = sum(1 for c in copies_of if not c[3])
        row[label] = (mean(cpus), private, rss)
        print("%-24s %10.2f %15s %11.0f %8.0f %8.0f  %s%s" % (
            label, mean(cpus), "%.2f..%.2f" % (min(cpus), max(cpus)), private, pss, rss,
            ("%.1f..%.1f" % (low, high) + ("" if LEAD_LOW <= low and high <= LEAD_HIGH else " OUTSIDE"))
            if low == low else "(not seen at icecast2)",
            "  (%d ended!)" % ended if ended else ""))
    a, b = row["process A (1 output)"], row["process B (1 output)"]
    print("%-24s %10.2f %15s %11.0f %8s %8.0f" % ("A and B together", a[0] + b[0], "", a[1] + b[1], "", a[2] + b[2]))
    one, two, three = row["1 output"], row["2 outputs"], row["3 outputs"]
    second = tuple((x + y) / 2 for x, y in zip(a, b))
    extra = [("2nd output (2 - 1)", *(x - y for x, y in zip(two, one))),
             ("3rd output (3 - 2)", *(x - y for x, y in zip(three, two)))]
    if "2 passthrough + AAC" in row:
        extra.append(("AAC output (with ffmpeg)", *(x - y for x, y in zip(row["2 passthrough + AAC"], two))))
    extra.append(("a second process (A, B)", *second))
    print()
    print("%-24s %10s %15s %11s %8s %8s" % ("what each costs", "CPU s/hour", "", "private kB", "", "RSS kB"))
    for label, cpu, private, rss in extra:
        print("%-24s %10.2f %15s %11.0f %8s %8.0f" % (label, cpu, "", private, "", rss))
    for label, cpu, private, _ in extra[:2]:
        print("%s: memory %s (%.0f kB against %.0f kB); CPU %.2fx a second process's (at most 1.1x): %s" % (
            label, "met" if private < second[1] else "MISSED", private, second[1],
            cpu / second[0] if second[0] else float("nan"), "met" if cpu <= 1.1 * second[0] else "MISSED"))


# ---------------------------------------------------------------------------
# 2. and 3. An output whose server fails beside the others


def icecast_pid(server):
    """The icecast2 process itself (runuser may stand between)."""
    with open(os.path.join(server.folder, "icecast.pid")) as f:
        return int(f.read().split()[0])


def icecast_output(name):
    server = harness.Icecast(harness.temp_dir("torvane-outputs-ice-"), http_only=True).start()
    return Output(name, server.http_target("/" + name), server.password), server


class Scenario:
    """A station of three outputs (main, backup, and the third) whose backup
    goes to `backup`; disturb() happens DISTURB_AT_S into it."""

    def __init__(self, label, backup, disturb=None, server=None):
        self.label, self.backup, self.disturb_action, self.server = label, backup, disturb, server
        self.disturbed_at = None
        self.back_at = None

    def disturb(self):
        self.disturbed_at = time.monotonic()
        if self.disturb_action:
            self.back_at = self.disturb_action(self)


def kill(scenario):
    os.kill(icecast_pid(scenario.server), signal.SIGKILL)
    return None


def restart_icecast(scenario):
    scenario.server.stop()
    time.sleep(RESTART_PAUSE_S)
    scenario.server.start()
    return time.monotonic()


def restart_recorder(scenario):
    scenario.backup.recorder.drop_all()
    time.sleep(RESTART_PAUSE_S)
    scenario.backup.recorder.listen_again()
    return time.monotonic()


def hang_recorder(scenario):
    scenario.backup.recorder.silent = True
    scenario.backup.recorder.drop_all()
    scenario.backup.recorder.listen_again()
    return None


def scenarios():
    up = Scenario("up", recorded("backup"))
    killed_output, killed_server = icecast_output("backup")
    down = Scenario("down (icecast2 killed)", killed_output, kill, killed_server)
    slow = Scenario("slow (a byte a second)", recorded("backup", byte_a_second=True))
    restarted_output, restarted_server = icecast_output("backup")
    restarting = Scenario("restarting (icecast2)", restarted_output, restart_icecast, restarted_server)
    restarting_recorder = Scenario("restarting (recorder)", recorded("backup"), restart_recorder)
    hung = Scenario("hung (never answers)", recorded("backup"), hang_recorder)
    return [up, down, slow, restarting, restarting_recorder, hung]


def run_scenarios(folder, playlist, seconds, aac):
    runs = scenarios()
    for run in runs:
        third = recorded("mobile", AAC_LINES) if aac else recorded("third")
        run.outputs = [recorded("main"), run.backup, third]
        run.program = station(folder, "scenario-" + run.label.split()[0] + str(id(run)), playlist, run.outputs,
                              convert_lines(folder) if aac else ())
    started = time.monotonic()
    watching = [True]

    def watch():
        # When each of the backup's lines first appeared, after the scenario's start.
        while watching[0]:
            for run in runs:
                text = run.program.output.text()
                for needle, _ in BACKUP_LINES:
                    if needle in text and needle not in run.first_seen:
                        run.first_seen[needle] = time.monotonic() - started
                try:
                    run.peak_private = max(run.peak_private, memory(run.program.pid)["Private"])
                except OSError:
                    pass
            time.sleep(0.05)

    for run in runs:
        run.first_seen = {}
        run.peak_private = 0
    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    time.sleep(DISTURB_AT_S)
    threads = [threading.Thread(target=run.disturb) for run in runs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    time.sleep(max(0, seconds - (time.monotonic() - started)))
    watching[0] = False
    watcher.join(5)
    for run in runs:
        run.text = run.program.output.text()
        run.alive = run.program.poll() is None
    # Each station is asked to end on its own, so that one's ending is timed alone.
    for run in runs:
        asked = time.monotonic()
        run.program.terminate()
        try:
            run.program.wait(15)
        except harness.subprocess.TimeoutExpired:
            run.program.kill()
            run.program.wait()
        run.ended_after = time.monotonic() - asked
    return runs


BACKUP_LINES = (("[backup] Connection lost", "lost"), ("[backup] Fell behind the stream", "fell behind"),
                ("[backup] Server unreachable", "unreachable"), ("[backup] Login to ", "login failed"),
                ("[backup] Logged in again: joining the stream where it is", "joined again"))


def backup_notes(run):
    """What the backup's lines said, how often, and when first (s into the scenario)."""
    notes = []
    for needle, note in BACKUP_LINES:
        count = run.text.count(needle)
        if count:
            notes.append("%s x%d (first at %.1f s)" % (note, count, run.first_seen.get(needle, float("nan"))))
    waits = re.findall(r"^\[backup\] [^\n]*: next try in (\d+) s", run.text, re.M)
    if waits:
        notes.append("waits " + " ".join(waits) + " s")
    return ", ".join(notes) or "-"


def print_leads(runs, alone):
    print("\n2. The lead each output's server sees (ms; bound [%.0f, %.0f]), the backup's server disturbed %d s "
          "in, for %d s" % (LEAD_LOW, LEAD_HIGH, DISTURB_AT_S, SCENARIO_SECONDS[0] - DISTURB_AT_S))
    print("%-24s %-8s %6s %17s %17s  %s" % ("backup's server", "output", "conns", "whole connection",
                                             "while disturbed", ""))
    print("%-24s %-8s %6s %8.1f..%-7.1f %17s  (the stations of 1 output in 1.)" % ("alone", "main", "", alone[0],
                                                                              alone[1], ""))
    bad = 0
    for run in runs:
        for output in run.outputs:
            if output.recorder is None:
                print("%-24s %-8s %6s %17s %17s  %s" % (run.label, output.name, "-", "(icecast2)", "",
                                                        backup_notes(run)))
                continue
            streams = output.recorder.streams
            if output is run.backup and output.recorder.byte_a_second:
                taken = sum(len(c) for stream in streams for _, c in stream.chunks)
                print("%-24s %-8s %6d %17s %17s  %s" % (run.label, output.name, len(streams),
                                                        "(took %d B)" % taken, "", backup_notes(run)))
                continue
            longest = output.longest()
            whole = leads(longest.chunks, output.clock_of()) if longest else (float("nan"),) * 2
            during = leads(longest.chunks, output.clock_of(), run.disturbed_at) if longest else whole
            if output is run.backup and len(streams) > 1:
                # The connection after the return: its own lead from its own first byte.
                whole = leads(streams[-1].chunks, output.clock_of())
                during = whole
            healthy = output is not run.backup
            measured = [v for v in whole + during if v == v]  # nan: no arrival to measure
            within = bool(measured) and all(LEAD_LOW <= v <= LEAD_HIGH for v in measured)
            if healthy and not within:
                bad += 1
            note = backup_notes(run) if output is run.backup else ""
            if output is run.backup and len(streams) > 1:
                note += "; after its return"
            during_text = "%8.1f..%-7.1f" % during if during[0] == during[0] else "%-17s" % "   (none)"
            print("%-24s %-8s %6d %8.1f..%-7.1f %s %s %s" % (
                run.label, output.name, len(streams), whole[0], whole[1], during_text,
                "within" if within else "OUTSIDE", note))
        if not run.alive:
            print("%-24s the station ended!" % run.label)
    print("healthy outputs outside the bound: %d" % bad)
    print("the station's peak private memory: %s" % ", ".join("%s %d kB" % (run.label, run.peak_private)
                                                              for run in runs))
    print("the station's end after SIGTERM (status): %s" % ", ".join(
        "%s %.2f s (%d)" % (run.label, run.ended_after, run.program.returncode) for run in runs))


def print_starts(runs, needles):
    print("\n3. The same track's first byte at each output's server (ms after the earliest; target: within "
          "one block, %d ms)" % BLOCK_MS)
    print("%-24s %-18s %8s %8s %8s %8s" % ("backup's server", "outputs compared", "starts", "median", "max",
                                           ""))
    for run in runs:
        per_output = {}
        for output in run.outputs:
            if output.recorder is None or output.recorder.byte_a_second:
                continue
            if "format = aac" in output.lines:
                # AAC bytes are not the file's: the title update marks the track's start.
                per_output[output.name + "*"] = [
                    (next((i for i in range(len(needles)) if ("t%d" % i) in song), -1), at)
                    for at, song in output.recorder.titles]
                continue
            per_output[output.name] = [start for stream in output.recorder.streams
                                       for start in track_starts(stream.chunks, needles)]
        names = sorted(per_output)
        reference = per_output.get("main", [])
        spreads = []
        for index, at in reference:
            seen = [at]
            for name in names:
                if name == "main":
                    continue
                match = [t for i, t in per_output[name] if i == index and abs(t - at) < 2]
                if match:
                    seen.append(match[0])
            if len(seen) == len(names):
                spreads.append((max(seen) - min(seen)) * 1000)
        if spreads:
            print("%-24s %-18s %8d %8.1f %8.1f %8s" % (run.label, ",".join(names), len(spreads),
                                                       statistics.median(spreads), max(spreads),
                                                       "met" if max(spreads) <= BLOCK_MS else "MISSED"))
        else:
            print("%-24s %-18s %8d" % (run.label, ",".join(names), 0))
        if run.label.startswith("restarting (recorder)") and len(run.backup.recorder.streams) > 1:
            back = run.backup.recorder.streams[-1]
            main = run.outputs[0].longest()
            at = main.audio().find(back.audio()[:NEEDLE]) if back.chunks else -1
            if at >= 0:
                print("%-24s the backup's return begins %.1f s into the stream, %.1f ms after the same byte "
                      "reached main" % ("", at / 16000.0, (back.chunks[0][0] - arrival_of(main.chunks, at)) * 1000))
            else:
                print("%-24s the backup's return is not found in main's stream" % "")
    print("(* an AAC output: its title update's arrival stands for the track's first byte)")


SCENARIO_SECONDS = [36]


def machine_line():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    except OSError:
        pass
    return "machine: %d cores (%s), Linux %s, load average %s" % (
        os.cpu_count(), model, os.uname().release, " ".join("%.2f" % v for v in os.getloadavg()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("torvane", nargs="?", default=os.path.join(ROOT, "build", "release", "torvane"))
    parser.add_argument("--seconds", type=float, default=60, help="the costs' measured time")
    parser.add_argument("--copies", type=int, default=5, help="copies of each station whose cost is measured")
    parser.add_argument("--icecast", action="store_true",
                        help="measure the costs once more with every output to a mount on one icecast2")
    parser.add_argument("--scenario-seconds", type=float, default=36, help="each failure scenario's length")
    args = parser.parse_args()
    os.environ["TORVANE_BIN"] = os.path.abspath(args.torvane)
    SCENARIO_SECONDS[0] = max(DISTURB_AT_S + RESTART_PAUSE_S + 6, min(args.scenario_seconds, 300))
    seconds = max(10, min(args.seconds, 600))
    try:
        folder = harness.temp_dir("torvane-outputs-bench-")
        tracks = [harness.make_mp3(os.path.join(folder, "t%d.mp3" % i), TRACK_SECONDS) for i in range(TRACKS)]
        needles = [harness.audio_bytes(track)[:NEEDLE] for track in tracks]
        playlist = harness.write_playlist(os.path.join(folder, "list"), tracks)
        print(machine_line())
        print("%d tracks of %d s, lame 128 kbit/s, looped; blocks of %d ms" % (TRACKS, TRACK_SECONDS, BLOCK_MS))
        kind, why = third_output_kind(folder, playlist)
        print("the third output: %s (%s)" % ("an AAC conversion, 48 kbit/s" if kind == "aac" else "passthrough", why),
              flush=True)
        result, elapsed = costs(folder, playlist, seconds, kind == "aac", max(1, min(args.copies, 10)))
        print_costs(result, elapsed)
        sys.stdout.flush()
        if args.icecast:
            on_icecast, elapsed = costs(folder, playlist, seconds, kind == "aac", max(1, min(args.copies, 10)),
                                        icecast=True)
            print_costs(on_icecast, elapsed, "a mount of its own on one icecast2", "1b.")
            sys.stdout.flush()
        runs = run_scenarios(folder, playlist, SCENARIO_SECONDS[0], kind == "aac")
        print_leads(runs, row_leads(result["1 output"]))
        print_starts(runs, needles)
    finally:
        harness.run_cleanups()


if __name__ == "__main__":
    main()
