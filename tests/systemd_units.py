"""The program as systemd runs it: both units checked by systemd-analyze,
the notes on $NOTIFY_SOCKET (readiness, status, watchdog), the metrics file,
and the program under the units' own seccomp filter and read-only file system.

    python3 tests/systemd_units.py <case>
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

import harness
from harness import check

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNITS = {name: os.path.join(SOURCE_ROOT, "doc", name) for name in ("torvane.service", "torvane@.service")}
DEBIAN_PYTHON = "/usr/bin/python3"
MOST_EXPOSURE = 2.0


def unit_values(path, key):
    with open(path) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


def need(*tools):
    for tool in tools:
        if not shutil.which(tool):
            raise harness.Skip("no %s here" % tool)


def tagged_mp3(path, seconds, artist, title):
    return harness.make_mp3(path, seconds, lame_args=("-b", "128", "--ta", artist, "--tt", title))


# ---------------------------------------------------------------------------
# The units as systemd reads them


def case_units_verify_and_score_at_most_2():
    need("systemd-analyze")
    # A root of the test's own, so that the paths the units run exist without
    # installing anything on this machine.
    root = harness.temp_dir()
    shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"), symlinks=True)
    for path, source in (("/usr/bin/torvane", harness.torvane_bin()), ("/bin/kill", shutil.which("kill")),
                         ("/bin/rm", shutil.which("rm"))):
        os.makedirs(os.path.join(root, os.path.dirname(path).lstrip("/")), exist_ok=True)
        shutil.copy(source, os.path.join(root, path.lstrip("/")))
    os.makedirs(os.path.join(root, "etc/systemd/system"))
    for name, path in UNITS.items():
        shutil.copy(path, os.path.join(root, "etc/systemd/system", name))
    for name, instance in (("torvane.service", "torvane.service"), ("torvane@.service", "torvane@jazz.service")):
        verify = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root, instance],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        check(verify.returncode == 0 and not verify.stdout.strip(), "%s: systemd-analyze verify complains" % name,
              verify.stdout.decode(errors="replace"))
        security = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                                   os.path.join(root, "etc/systemd/system", name if name == instance else name)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        text = security.stdout.decode(errors="replace")
        found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", text)
        check(found, "%s: no exposure level" % name, text[-2000:])
        check(float(found.group(1)) <= MOST_EXPOSURE, "%s: exposure %s" % (name, found.group(1)), text)
        path = UNITS[name]
        check(unit_values(path, "Type") == ["notify"], "%s: not Type=notify" % name)
        check(unit_values(path, "RestartPreventExitStatus") == ["254 255"], "%s: RestartPreventExitStatus" % name)
        check(unit_values(path, "LimitRTPRIO") == ["10"], "%s: no LimitRTPRIO" % name)
        check(unit_values(path, "WatchdogSec"), "%s: no watchdog" % name)
        for start in unit_values(path, "ExecStart"):
            check(not re.search(r"\b(sh|bash|sed)\b", start), "%s: ExecStart runs a shell or sed" % name, start)
    template = UNITS["torvane@.service"]
    check(unit_values(template, "LoadCredential") == ["password:/etc/torvane/%i.password"], "template credential")
    check(unit_values(template, "WorkingDirectory") == ["/etc/torvane"], "template working directory")
    check(unit_values(template, "ExecStopPost") == ["/bin/rm -f /var/lib/torvane/%i.prom"],
          "a stopped station's metrics stay")


def expand_specifiers(text, instance, credentials):
    """%i, %d and %% as systemd expands them in a unit's command."""
    table = {"i": instance, "I": instance, "d": credentials, "%": "%"}
    return re.sub(r"%(.)", lambda m: table[m.group(1)], text)


def case_template_command_for_an_instance():
    (start,) = unit_values(UNITS["torvane@.service"], "ExecStart")
    words = expand_specifiers(start, "jazz", "/run/credentials/torvane@jazz.service").split()
    check(words == ["/usr/bin/torvane", "--config", "/etc/torvane/jazz.conf",
                    "--password-file", "/run/credentials/torvane@jazz.service/password",
                    "--metrics-file", "/var/lib/torvane/jazz.prom", "--control", "/run/torvane/jazz.sock",
                    "--state-file", "/var/lib/torvane/jazz.state"],
          "the instance's command", words)
    check(unit_values(UNITS["torvane@.service"], "RuntimeDirectory") == ["torvane"] and
          unit_values(UNITS["torvane@.service"], "RuntimeDirectoryPreserve") == ["yes"],
          "one runtime folder for every station, kept while any runs")


def case_template_runs_a_station_from_its_config():
    """The template's command for torvane@jazz, as systemd expands it, with
    /etc/torvane and /var/lib/torvane in folders of the test's own, run from
    the unit's working folder and, where this machine allows, under the
    unit's seccomp filter and read-only paths."""
    folder = harness.temp_dir()
    os.chmod(folder, 0o755)
    etc, state, music = (os.path.join(folder, name) for name in ("etc", "state", "etc/music"))
    for path in (etc, state, music):
        os.makedirs(path)
    notes = NotifySocket(folder)
    tracks = [tagged_mp3(os.path.join(music, "t%d.mp3" % i), 1, "A", "T%d" % i) for i in range(2)]
    # A plain list's entries are relative to the working folder, which the unit sets to /etc/torvane.
    with open(os.path.join(etc, "jazz.list"), "w") as out:
        out.write("".join("music/%s\n" % os.path.basename(t) for t in tracks))
    credentials = os.path.join(folder, "credentials")
    os.mkdir(credentials, 0o700)
    with open(os.path.join(credentials, "password"), "w") as out:
        out.write("jazz-password\n")
    os.chmod(os.path.join(credentials, "password"), 0o400)
    server = harness.RecordingServer()
    (start,) = unit_values(UNITS["torvane@.service"], "ExecStart")
    (working,) = unit_values(UNITS["torvane@.service"], "WorkingDirectory")
    # The runtime folder is the state folder here: the one the sandbox leaves writable.
    relocated = {"/etc/torvane": etc, "/var/lib/torvane": state, "/run/torvane": state}

    def command_for(config_text):
        with open(os.path.join(etc, "jazz.conf"), "w") as out:
            out.write(config_text)
        words = expand_specifiers(start, "jazz", credentials).split()
        for old, new in relocated.items():
            words = [word.replace(old, new) for word in words]
        words[0] = harness.torvane_bin()
        try:
            sandbox_available()
        except harness.Skip:
            return words
        for path in (state, credentials, os.path.join(credentials, "password")):
            os.chown(path, harness_uid("nobody"), -1)
        return sandboxed(words, unit_filter(UNITS["torvane@.service"]), state)

    def run(config_text):
        program = subprocess.Popen(command_for(config_text), cwd=relocated[working],
                                   env=dict(os.environ, NOTIFY_SOCKET=notes.path),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        harness.on_cleanup(lambda: program.poll() is None and program.kill())
        output, _ = program.communicate(timeout=30)
        return program.returncode, output.decode(errors="replace")

    # A configuration the program refuses ends it with a status that stops the unit.
    status, text = run("server = 127.0.0.1:%d\nplaylist = jazz.list\nnmae = typo\n" % server.port)
    check(status == 255 and str(status) in unit_values(UNITS["torvane@.service"], "RestartPreventExitStatus")[0].split(),
          "a broken configuration: status %d" % status, text)
    check("jazz.conf:3:" in text, "the broken line is not named", text)

    status, text = run("server = 127.0.0.1:%d\nplaylist = jazz.list\nname = Night Jazz\n" % server.port)
    check(status == 0, "status %d" % status, text)
    heard = b"".join(c.audio() for c in server.connections)
    check(heard == b"".join(harness.read_bytes(t) for t in tracks), "not the station's tracks", text)
    check([c.password() for c in server.connections] == [b"jazz-password"], "not the credential's password")
    check(notes.wait_for("READY=1", 2), "no READY=1")
    with open(os.path.join(state, "jazz.prom")) as f:
        check('torvane_up{station="Night Jazz"} 0' in f.read(), "no metrics for the station")
    check(not os.path.exists(os.path.join(state, "jazz.sock")), "the control socket was left behind")
    # Where the station is in its playlist, kept without being asked.
    with open(os.path.join(state, "jazz.state")) as f:
        kept = f.read()
    check("entry=2\n" in kept and "file=music/t1.mp3\n" in kept, "no state kept for the station", kept)


def environment_file(text):
    """KEY=VALUE lines as systemd's EnvironmentFile= reads them: only lines
    that begin with # (or ;) are comments, a value runs to the line's end."""
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, value = line.split("=", 1)
        values[key.strip()] = value.strip()
    return values


def case_plain_unit_example_environment_copied_as_shown():
    unit = UNITS["torvane.service"]
    with open(unit) as f:
        head = f.read().split("[Unit]")[0]
    block = head.split("# /etc/torvane/torvane.env")[1].split("\n#\n")[0]
    example = "\n".join(line[len("#   "):] for line in block.splitlines() if line.startswith("#   "))
    values = environment_file(example)
    check(set(values) == {"TORVANE_SERVER", "TORVANE_PLAYLIST", "TORVANE_OPTIONS"}, "the example's names", example)
    check(not any("#" in value for value in values.values()), "a comment inside a value", values)

    # As copied, with this test's server and playlist in place of the example's.
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 1)
    server = harness.RecordingServer()
    values["TORVANE_SERVER"] = "127.0.0.1:%d" % server.port
    values["TORVANE_PLAYLIST"] = harness.write_playlist(os.path.join(folder, "list.m3u"), [track])
    credentials = os.path.join(folder, "credentials")
    os.mkdir(credentials)
    with open(os.path.join(credentials, "password"), "w") as out:
        out.write("pw\n")
    os.chmod(os.path.join(credentials, "password"), 0o600)
    (start,) = unit_values(unit, "ExecStart")
    words = []
    for word in expand_specifiers(start, "", credentials).split():
        if re.fullmatch(r"\$[A-Z_]+", word):
            words += values[word[1:]].split()
        else:
            words.append(re.sub(r"\$\{([A-Z_]+)\}", lambda m: values[m.group(1)], word))
    # This server takes the legacy login, where the example's --user (for
    # its host:port/mount) means nothing and is refused.
    if "--user" in words:
        at = words.index("--user")
        del words[at:at + 2]
    program = harness.run_torvane(words[1:])
    check(server.wait_for_audio(4000, 10), "the example's options do not stream", program.output.text())
    program.terminate()
    program.finish(10)


# ---------------------------------------------------------------------------
# Notes to the service manager


class NotifySocket:
    """A $NOTIFY_SOCKET of the test's own: every datagram with its arrival."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)
        harness.on_cleanup(self.sock.close)
        self.notes = []  # (time.monotonic(), text)

    def read(self, timeout):
        """Takes what arrives within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return
            data = self.sock.recv(4096)
            self.notes.append((time.monotonic(), data.decode("utf-8", "replace")))

    def wait_for(self, pattern, timeout, after=0):
        """Whether a note matching pattern arrives, among the notes from the after-th on."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(re.fullmatch(pattern, text) for _, text in self.notes[after:]):
                return True
            self.read(0.05)
        return False

    def times(self, text, since=0):
        return [at for at, note in self.notes if note == text and at >= since]

    def texts(self):
        return [note for _, note in self.notes]


def case_notify_ready_status_and_watchdog():
    folder = harness.temp_dir()
    notes = NotifySocket(folder)
    tracks = [tagged_mp3(os.path.join(folder, "t%d.mp3" % i), 3, "Artist %d" % i, "Title %d" % i) for i in range(3)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), tracks)
    server = harness.RecordingServer(drop_after=70000)  # kicked out in the second track
    environment = dict(os.environ, NOTIFY_SOCKET=notes.path, WATCHDOG_USEC="1000000")
    program = harness.run_torvane(["127.0.0.1:%d" % server.port, "pw", playlist, "-l"], env=environment)
    where = "127.0.0.1:%d" % server.port

    check(notes.wait_for("READY=1", 10), "no READY=1", notes.texts(), program.output.text())
    first = notes.texts()
    check(first.index("STATUS=Streaming to %s: 1 - Artist 0 - Title 0" % where) < first.index("READY=1"),
          "the first track's status comes before READY", first)
    check(server.connections[0].audio_length() > 0, "READY before any audio")
    notes.read(2.0)
    statuses = [t for t in notes.texts() if t.startswith("STATUS=")]
    check("STATUS=Streaming to %s: 1 - Artist 0 - Title 0" % where in statuses, "status", statuses)

    # Fed at least every half of the watchdog's period while it keeps pace.
    fed = notes.times("WATCHDOG=1")
    check(len(fed) >= 3, "the watchdog is not fed", notes.texts())
    gaps = [b - a for a, b in zip(fed, fed[1:])]
    check(max(gaps) <= 0.5 + 0.1, "watchdog gaps %s" % gaps)

    # A stopped streaming thread feeds it no more, and feeds it again once it goes on.
    os.kill(program.pid, signal.SIGSTOP)
    stopped_at = time.monotonic()
    notes.read(1.5)
    os.kill(program.pid, signal.SIGCONT)
    check(not notes.times("WATCHDOG=1", since=stopped_at + 0.05), "fed while stopped")
    continued_at = time.monotonic()
    notes.read(1.5)
    check(notes.times("WATCHDOG=1", since=continued_at), "not fed after SIGCONT")

    # The kick: the status says when the next try comes, then what streams again.
    check(notes.wait_for(r"STATUS=Connection lost: next try in 2 s", 20), "no outage status",
          [t for t in notes.texts() if t.startswith("STATUS")], program.output.text()[-2000:])
    kicked = notes.texts().index("STATUS=Connection lost: next try in 2 s")
    check(notes.wait_for(r"STATUS=Streaming to %s: \d - Artist \d - Title \d" % re.escape(where), 10, kicked),
          "no streaming status after the outage", notes.texts()[kicked:])
    check(notes.texts().count("READY=1") == 1, "READY more than once", notes.texts())


def case_watchdog_starves_while_a_send_stalls():
    """A server that stops reading holds the streaming thread in its send:
    the process runs on, but the watchdog is fed no more."""
    folder = harness.temp_dir()
    notes = NotifySocket(folder)
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 20, lame_args=("-b", "320"))
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    server = harness.RecordingServer(stop_reading_after=20000, receive_buffer=4096)
    environment = dict(os.environ, NOTIFY_SOCKET=notes.path, WATCHDOG_USEC="1000000")
    program = harness.run_torvane(["127.0.0.1:%d" % server.port, "pw", playlist], env=environment)
    check(notes.wait_for("READY=1", 10), "no READY=1", program.output.text())

    def starved():
        fed = notes.times("WATCHDOG=1")
        notes.read(0.1)
        return fed and time.monotonic() - fed[-1] > 1.5
    check(harness.wait_until(starved, 15), "the watchdog is still fed", len(notes.times("WATCHDOG=1")))
    check(program.poll() is None, "the program ended", program.output.text())
    with open("/proc/%d/stat" % program.pid) as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    check(state in "RSD", "the process is not running but %s" % state)


def feed_gaps(notes, since):
    """The gaps between the watchdog's feeds from since on, the first one
    counted from since."""
    fed = [since] + notes.times("WATCHDOG=1", since=since)
    return [b - a for a, b in zip(fed, fed[1:])]


def nothing_command(folder, first_answer_after):
    """A next-command that never names a file: its first run answers after
    first_answer_after seconds, its third run after 1.5 s, the others at once."""
    path = os.path.join(folder, "next")
    with open(path, "w") as out:
        out.write('#!/bin/sh\nn=$(cat runs 2>/dev/null || echo 0)\necho $((n + 1)) > runs\n'
                  'case $n in 0) sleep %s ;; 2) sleep 1.5 ;; esac\necho\n' % first_answer_after)
    os.chmod(path, 0o755)
    return path


def case_watchdog_fed_and_ready_while_a_next_command_has_nothing():
    """A next-command with nothing to play, slow to answer at start and once
    after: the watchdog (2 s here, 60 s in the units) is fed well inside every
    half period through the wait for the first answer, the waits of nothing
    to play, the wait for an answer and the close of the connection; READY
    comes once the program runs, though it never has audio to send; the
    status says what it waits for, never that it streams."""
    folder = harness.temp_dir()
    notes = NotifySocket(folder)
    command = nothing_command(folder, 3)
    server = harness.RecordingServer()
    environment = dict(os.environ, NOTIFY_SOCKET=notes.path, WATCHDOG_USEC="2000000")
    started = time.monotonic()
    program = harness.run_torvane(["127.0.0.1:%d" % server.port, "pw", "--next-command", command, "--no-titles"],
                                  env=environment)
    # Nothing for 2 s and 4 s more (each +- 20 %) passes the 5 s held in silence: the close comes.
    # The notes are read all along: each is timed as it arrives.
    closed = lambda: notes.read(0.05) or "the connection is closed until there is" in program.output.text()
    check(harness.wait_until(closed, 20, interval=0), "no close", program.output.text())
    # The third run's answer is slow: waited for, said and fed.
    check(notes.wait_for("STATUS=Waiting for the next command's answer", 10), "no wait for the slow answer",
          notes.texts())
    notes.read(2.0)
    check(program.poll() is None, "the program ended", program.output.text())
    texts = notes.texts()
    statuses = [t for t in texts if t.startswith("STATUS=")]
    check("READY=1" in texts, "no READY while there is nothing to play", texts)
    check(texts.index("READY=1") > texts.index("STATUS=Waiting for the next command's first answer"),
          "ready before the first login", texts)
    check("STATUS=Nothing to play now: asking again in 2 s" in statuses, "the status of the wait", statuses)
    check("STATUS=Waiting for the next command's answer" in statuses, "the status of a slow answer", statuses)
    check(not [t for t in statuses if "Streaming" in t], "the status says it streams", statuses)
    gaps = feed_gaps(notes, started)
    print("feeds: %d, longest gap %.2f s (half the period: 1 s)" % (len(gaps), max(gaps)))
    check(len(gaps) >= 10, "too few feeds", texts)
    check(max(gaps) <= 0.75, "a gap of %.2f s between feeds" % max(gaps), ["%.2f" % g for g in gaps])
    program.terminate()
    program.wait(5)


def case_watchdog_pid_as_systemd_sets_it():
    """systemd sets WATCHDOG_PID to the service's main process: the program's
    own pid, across its start again without the password argument, means it
    is fed; another pid means the watchdog is another process's."""
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    own_pid = ["/bin/sh", "-c", 'WATCHDOG_PID=$$ exec "$@"', "sh"]
    rows = [("its own pid, with the password argument", own_pid, ["pw", playlist], True),
            ("its own pid, with a password file", own_pid, ["-", playlist, "--password-file", None], True),
            ("another pid", ["/usr/bin/env", "WATCHDOG_PID=1"], ["pw", playlist], False)]
    password = os.path.join(folder, "password")
    with open(password, "w") as out:
        out.write("pw\n")
    os.chmod(password, 0o600)
    for name, prefix, args, fed in rows:
        notes = NotifySocket(harness.temp_dir())
        server = harness.RecordingServer()
        args = [password if a is None else a for a in args]
        program = harness.Torvane(["127.0.0.1:%d" % server.port, *args], prefix=prefix,
                                  env=dict(os.environ, NOTIFY_SOCKET=notes.path, WATCHDOG_USEC="1000000"))
        check(notes.wait_for("READY=1", 10), "%s: no READY" % name, program.output.text())
        notes.read(1.5)
        feeds = notes.times("WATCHDOG=1")
        if fed:
            check(len(feeds) >= 3, "%s: the watchdog is not fed" % name, notes.texts())
        else:
            check(not feeds, "%s: fed for another process" % name, notes.texts())
        program.terminate()
        program.wait(5)


def case_no_notify_socket_no_notes_and_abstract_names():
    """Without $NOTIFY_SOCKET the program sends nothing (the same run under
    strace shows no AF_UNIX datagram socket); an abstract name gets its notes."""
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    name = "torvane-test-%d" % os.getpid()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("\0" + name)
    harness.on_cleanup(sock.close)
    server = harness.RecordingServer()
    program = harness.run_torvane(["127.0.0.1:%d" % server.port, "pw", playlist],
                                  env=dict(os.environ, NOTIFY_SOCKET="@" + name))
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    sock.settimeout(0)
    got = []
    while True:
        try:
            got.append(sock.recv(4096).decode())
        except BlockingIOError:
            break
    check("READY=1" in got, "no READY=1 on the abstract socket", got)
    if shutil.which("strace"):
        environment = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC")}
        server = harness.RecordingServer()
        traced = subprocess.run(["strace", "-f", "-e", "trace=socket", harness.torvane_bin(),
                                 "127.0.0.1:%d" % server.port, "pw", playlist],
                                env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        check("AF_UNIX" not in traced.stderr.decode() or "SOCK_DGRAM" not in traced.stderr.decode(),
              "a datagram socket without $NOTIFY_SOCKET", traced.stderr.decode()[-2000:])


# ---------------------------------------------------------------------------
# The metrics file


def text_parser():
    """prometheus_client's text parser: from this interpreter, or Debian's
    package added to its path."""
    try:
        from prometheus_client.parser import text_string_to_metric_families
        return text_string_to_metric_families
    except ImportError:
        pass
    dist = "/usr/lib/python3/dist-packages"
    if os.path.isdir(os.path.join(dist, "prometheus_client")):
        sys.path.append(dist)
        try:
            from prometheus_client.parser import text_string_to_metric_families
            return text_string_to_metric_families
        except ImportError:
            pass
    raise harness.Skip("no prometheus_client here (Debian's python3-prometheus-client)")


WANTED_METRICS = {
    "torvane_up": "gauge", "torvane_connected": "gauge", "torvane_bytes_sent": "counter",
    "torvane_logins": "counter", "torvane_reconnect_attempts": "counter",
    "torvane_tracks_played": "counter", "torvane_tracks_skipped": "counter",
    "torvane_lead_seconds": "gauge", "torvane_title_updates_failed": "counter",
    "torvane_track_start_timestamp_seconds": "gauge", "torvane_track_gain_db": "gauge",
}


def read_metrics(parse, path, station):
    """The file's samples by name; every metric present once, with its type
    and the station label."""
    with open(path, encoding="utf-8") as f:
        return metrics_values(parse, f.read(), station)


def metrics_values(parse, text, station):
    """read_metrics of a file's text."""
    families = {family.name: family for family in parse(text)}
    check(set(families) == set(WANTED_METRICS), "metrics", sorted(families), text)
    values = {}
    for name, family in families.items():
        check(family.type == WANTED_METRICS[name], "%s is a %s" % (name, family.type))
        check(len(family.samples) == 1, "%s: samples" % name, family.samples)
        sample = family.samples[0]
        check(sample.labels == {"station": station}, "%s: labels" % name, sample.labels)
        values[sample.name] = sample.value
    return values


def case_metrics_file_after_login_kick_and_skip():
    parse = text_parser()
    folder = harness.temp_dir()
    tracks = [harness.make_mp3(os.path.join(folder, "t%d.mp3" % i), 2) for i in range(4)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), tracks)
    metrics = os.path.join(folder, "station.prom")
    server = harness.RecordingServer(drop_after=40000)  # kicked out in the second track
    station = 'Night "Jazz" \\ FM'
    started = time.time()
    program = harness.run_torvane(["127.0.0.1:%d" % server.port, "pw", playlist,
                                   "--metrics-file", metrics, "--name", station])

    def now():
        return read_metrics(parse, metrics, station) if os.path.exists(metrics) else {}

    # Each event shows within a moment, long before the 10 s rewrite.
    logged_in = harness.wait_until(lambda: now().get("torvane_logins_total") == 1 and now(), 3)
    check(logged_in, "no login in the metrics", now(), program.output.text())
    check(logged_in["torvane_up"] == 1 and logged_in["torvane_connected"] == 1, "not up", logged_in)
    check(logged_in["torvane_tracks_played_total"] == 1, "tracks", logged_in)
    check(started - 1 <= logged_in["torvane_track_start_timestamp_seconds"] <= time.time() + 1,
          "track start", logged_in)

    check(program.output.wait_for("Server kicked us out, damn.", 10), "no kick", program.output.text())
    server.drop_after = None
    lost = harness.wait_until(lambda: now().get("torvane_connected") == 0 and now(), 2)
    check(lost, "still connected after the kick", now())
    again = harness.wait_until(lambda: now().get("torvane_logins_total") == 2 and now(), 6)
    check(again, "no second login", now(), program.output.text())
    check(again["torvane_reconnect_attempts_total"] == 1 and again["torvane_connected"] == 1,
          "after the kick", again)
    check(again["torvane_bytes_sent_total"] >= 40000, "bytes", again)

    harness.wait_until(lambda: now().get("torvane_tracks_played_total", 0) >= 2 and
                       now().get("torvane_lead_seconds", 0) > 0, 5)
    # Read while it is rewritten: never a part of a file.
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        now()
    program.send_signal(signal.SIGUSR1)
    skipped = harness.wait_until(lambda: now().get("torvane_tracks_skipped_total") == 1 and now(), 3)
    check(skipped, "no skip in the metrics", now(), program.output.text())
    check(0 < skipped["torvane_lead_seconds"] <= 0.5, "lead", skipped)

    status, text = program.finish(30)
    check(status == 0, "status %d" % status, text)
    ended = now()
    check(ended["torvane_up"] == 0 and ended["torvane_connected"] == 0, "up after the end", ended)
    check(ended["torvane_tracks_played_total"] == 4, "tracks played", ended)
    check(not [n for n in os.listdir(folder) if n.startswith("station.prom.")], "a partial file is left")


def case_metrics_file_is_replaced_whole_and_labelled_in_utf8():
    """A station named in Latin-1 (not UTF-8) with quotes and a backslash:
    the file still parses, as node_exporter's parser reads it, with the name's
    byte shown as U+FFFD. Rewritten at every track and skip, read all the
    while: never a part of a file, and the file itself is never written in
    place, only renamed over (what inotify sees of it)."""
    parse = text_parser()
    folder = harness.temp_dir()
    tracks = [harness.make_mp3(os.path.join(folder, "t%d.mp3" % i), 0.3) for i in range(3)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), tracks)
    metrics_folder = os.path.join(folder, "metrics")
    os.mkdir(metrics_folder)
    metrics = os.path.join(metrics_folder, "station.prom")
    # Long, so that a rewrite in place would take a while to read whole.
    name = b'Caf\xe9 "Jazz" \\ FM ' + b"x" * 3000
    shown = 'Caf\ufffd "Jazz" \\ FM ' + "x" * 3000
    events = harness.FolderEvents(metrics_folder)
    server = harness.RecordingServer()
    program = harness.run_torvane(["127.0.0.1:%d" % server.port, "pw", playlist, "-l", "-b", "100",
                                   "--metrics-file", metrics, "--name", os.fsdecode(name)])
    check(harness.wait_until(lambda: os.path.exists(metrics), 5), "no metrics file", program.output.text())
    reads, partial = 0, []
    deadline = time.monotonic() + 3
    next_skip = time.monotonic()
    while time.monotonic() < deadline:
        if time.monotonic() >= next_skip:
            program.send_signal(signal.SIGUSR1)
            next_skip += 0.15
        with open(metrics, "rb") as f:
            data = f.read()
        reads += 1
        try:
            metrics_values(parse, data.decode("utf-8"), shown)
        except (AssertionError, ValueError, UnicodeDecodeError) as e:
            partial.append("%d bytes: %s" % (len(data), str(e)[:200]))
    rewrites = events.renamed_over("station.prom")
    in_place = events.written_in_place("station.prom")
    print("%d reads during %d rewrites" % (reads, len(rewrites)))
    check(not partial, "%d of %d reads saw no whole file" % (len(partial), reads), *partial[:5])
    check(not in_place, "the file was written in place", in_place[:10])
    check(len(rewrites) >= 10, "%d rewrites: too few to tell" % len(rewrites), program.output.text()[-1000:])
    program.terminate()
    program.finish(10)


def case_metrics_file_goes_when_a_signal_ends_the_station():
    """SIGTERM ends the process before any last write: the file must not go
    on saying that the station is up."""
    parse = text_parser()
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 2)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    metrics = os.path.join(folder, "station.prom")
    server = harness.RecordingServer()
    program = harness.run_torvane(["127.0.0.1:%d" % server.port, "pw", playlist, "-l",
                                   "--metrics-file", metrics, "--name", "Jazz"])
    up = harness.wait_until(lambda: os.path.exists(metrics) and
                            read_metrics(parse, metrics, "Jazz").get("torvane_connected") == 1, 5)
    check(up, "the metrics never showed the station connected", program.output.text())
    program.send_signal(signal.SIGTERM)
    status, text = program.finish(10)
    check(status == -signal.SIGTERM, "status %d: the signal should end it as before" % status, text)
    check(not os.path.exists(metrics), "the metrics file is left behind", harness.read_bytes(metrics)
          if os.path.exists(metrics) else "")


def case_metrics_file_that_cannot_be_written():
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), [track])
    server = harness.RecordingServer()
    status, text = harness.run_to_end(["127.0.0.1:%d" % server.port, "pw", playlist,
                                       "--metrics-file", os.path.join(folder, "gone", "x.prom")])
    check(status == 0, "status %d" % status, text)
    message = "Metrics file %s cannot be written: No such file or directory" % os.path.join(folder, "gone", "x.prom")
    check(text.count(message) == 1, "not said once", text)
    check(server.connections[0].audio() == harness.read_bytes(track), "the stream suffered")


# ---------------------------------------------------------------------------
# The program under the unit's own restrictions


def syscall_group(name, seen=None):
    """The system calls of a systemd group (@name), nested groups expanded."""
    seen = set() if seen is None else seen
    listed = subprocess.run(["systemd-analyze", "syscall-filter", name], stdout=subprocess.PIPE,
                            check=True, timeout=30).stdout.decode()
    calls = set()
    for line in listed.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        if word.startswith("@"):
            if word not in seen:
                seen.add(word)
                calls |= syscall_group(word, seen)
        else:
            calls.add(word)
    return calls


def unit_filter(unit):
    """The calls that the unit's SystemCallFilter= lines allow, in their order."""
    allowed = set()
    for value in unit_values(unit, "SystemCallFilter"):
        deny = value.startswith("~")
        names = value.lstrip("~").split()
        calls = set()
        for name in names:
            calls |= syscall_group(name) if name.startswith("@") else {name}
        allowed = allowed - calls if deny else allowed | calls
    return allowed


def sandboxed(command, allowed, writable, user="nobody"):
    """command under the unit's restrictions as far as this machine lets a
    test apply them: a mount namespace where every file system is read-only
    but writable (ProtectSystem=strict with a state folder), no capabilities
    and no new privileges as user (User=, CapabilityBoundingSet=,
    NoNewPrivileges=), and a seccomp filter that kills the process at any
    call outside allowed (SystemCallFilter=), any socket family beyond inet,
    inet6 and unix (RestrictAddressFamilies=) and any mapping both writable
    and executable (MemoryDenyWriteExecute=)."""
    filter_file = os.path.join(writable, "filter.json")
    with open(filter_file, "w") as out:
        json.dump(sorted(allowed), out)
    remount = ('awk \'{print $5}\' /proc/self/mountinfo | sort -u | while read m; do '
               'case "$m" in /proc*|/sys*|/dev*) ;; *) mount -o remount,bind,ro "$m" 2>/dev/null;; esac; done; '
               'mount --bind "$0" "$0" && mount -o remount,bind,rw "$0" && exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", remount, writable,
            "setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--no-new-privs",
            "--bounding-set=-all", "--inh-caps=-all",
            DEBIAN_PYTHON, os.path.join(SOURCE_ROOT, "tests", "seccomp_exec.py"), filter_file, "--", *command]


def sandbox_available():
    need("systemd-analyze", "unshare", "setpriv")
    if os.geteuid() != 0:
        raise harness.Skip("mount namespaces and setpriv need root")
    if not os.path.exists(DEBIAN_PYTHON):
        raise harness.Skip("no %s for the seccomp loader" % DEBIAN_PYTHON)
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        raise harness.Skip("no mount namespaces here")
    binary = harness.torvane_bin()
    readable = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "test", "-x", binary])
    if readable.returncode != 0:
        raise harness.Skip("nobody cannot run %s" % binary)


def case_runs_under_the_units_seccomp_filter_and_read_only_paths():
    sandbox_available()
    folder = harness.temp_dir()
    os.chmod(folder, 0o755)
    state = os.path.join(folder, "state")
    os.mkdir(state)
    os.chown(state, harness_uid("nobody"), -1)
    notes = NotifySocket(folder)
    tracks = [tagged_mp3(os.path.join(folder, "t%d.mp3" % i), 1.5, "A", "T%d" % i) for i in range(2)]
    playlist = harness.write_playlist(os.path.join(folder, "list.m3u"), tracks)
    credentials = os.path.join(folder, "credentials")
    os.mkdir(credentials, 0o700)
    with open(os.path.join(credentials, "password"), "w") as out:
        out.write("the-password\n")
    os.chmod(os.path.join(credentials, "password"), 0o400)
    for path in (credentials, os.path.join(credentials, "password")):
        os.chown(path, harness_uid("nobody"), -1)
    # The sandbox itself: nothing but the state folder can be written.
    for path, wanted in ((os.path.join(folder, "x"), 1), (os.path.join(state, "x"), 0)):
        touched = subprocess.run(sandboxed(["/usr/bin/touch", path], unit_filter(UNITS["torvane.service"]), state),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        check(touched.returncode == wanted, "touch %s: %d" % (path, touched.returncode), touched.stdout.decode())
    for name, unit in UNITS.items():
        allowed = unit_filter(unit)
        check("sendto" in allowed and "sched_setscheduler" in allowed, "%s: filter" % name)
        rows = [("the unit's filter", allowed, 0),
                # The check itself: a filter without the send is caught.
                ("a filter without sendto", allowed - {"sendto"}, -signal.SIGSYS),
                ("a filter without sched_setscheduler", allowed - {"sched_setscheduler"}, -signal.SIGSYS)]
        for row, calls, wanted in rows:
            server = harness.RecordingServer()
            metrics = os.path.join(state, "station.prom")
            command = [harness.torvane_bin(), "127.0.0.1:%d" % server.port, "-", playlist,
                       "--password-file", os.path.join(credentials, "password"), "--metrics-file", metrics]
            program = subprocess.Popen(sandboxed(command, calls, state),
                                       env=dict(os.environ, NOTIFY_SOCKET=notes.path, WATCHDOG_USEC="2000000"),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            harness.on_cleanup(lambda p=program: p.poll() is None and p.kill())
            output, _ = program.communicate(timeout=30)
            text = output.decode(errors="replace")
            check(program.returncode == wanted, "%s, %s: status %d" % (name, row, program.returncode), text[-2000:])
            if wanted == 0:
                heard = b"".join(c.audio() for c in server.connections)
                check(heard == b"".join(harness.read_bytes(t) for t in tracks), "%s: audio" % name, text[-2000:])
                check(notes.wait_for("READY=1", 2), "%s: no READY under the filter" % name)
                check(os.path.exists(metrics) and "torvane_up" in open(metrics).read(), "%s: metrics" % name, text)
                # Written nowhere else: the rest is read-only.
                check("Read-only file system" not in text, "%s: wrote elsewhere" % name, text)
            notes.notes.clear()
            server.close()


def case_converts_under_the_units_seccomp_filter_and_read_only_paths():
    """--convert under the unit's filter and paths: ffmpeg runs as the
    program's child under the same filter, its conversion goes into the
    writable cache folder; with the cache on a read-only path the line says
    so and the conversion plays from memory."""
    sandbox_available()
    folder = harness.temp_dir()
    os.chmod(folder, 0o755)
    state = os.path.join(folder, "state")
    os.mkdir(state)
    os.chown(state, harness_uid("nobody"), -1)
    mp3 = tagged_mp3(os.path.join(folder, "a.mp3"), 1.5, "A", "T")
    flac = os.path.join(folder, "b.flac")
    harness.ffmpeg("-f", "lavfi", "-i", "sine=d=1.5:sample_rate=44100", "-ac", "2", "-c:a", "flac", flac)
    playlist = os.path.join(folder, "list")
    harness.write_playlist(playlist, [mp3, flac])
    allowed = unit_filter(UNITS["torvane.service"])
    for cache, said in ((os.path.join(state, "cache"), None),
                        (os.path.join(folder, "cache"), "cannot be made: Read-only file system")):
        server = harness.RecordingServer()
        command = [harness.torvane_bin(), "127.0.0.1:%d" % server.port, "pw", playlist, "--convert", "--cache", cache]
        program = subprocess.Popen(sandboxed(command, allowed, state), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        harness.on_cleanup(lambda p=program: p.poll() is None and p.kill())
        output, _ = program.communicate(timeout=30)
        text = output.decode(errors="replace")
        check(program.returncode == 0 and "2 - Playing file: %s" % flac in text and "Skipped" not in text,
              "%s: status %d" % (cache, program.returncode), text[-2000:])
        if said:
            check(said in text, "no line for the read-only cache", text[-2000:])
        else:
            check(len(os.listdir(cache)) == 1, "the conversion is not in the cache", os.listdir(cache), text)
        server.close()


def harness_uid(name):
    import pwd
    return pwd.getpwnam(name).pw_uid


if __name__ == "__main__":
    harness.main()
