"""A station's controls against a real icecast2: the control socket
(--control) and torvane --ask, requests, titles by hand, hostile clients
of the socket, the fallback (--fallback), the play history (--history) and
the hook at each track (--on-track).

    python3 tests/controls.py <case>
"""

import json
import os
import socket
import stat
import subprocess
import threading
import time

import harness
from harness import check

PLAYING = " - Playing file: "
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Built by scripts/test; TORVANE_SANITIZED_BIN names another.
SANITIZED_BIN = os.environ.get("TORVANE_SANITIZED_BIN",
                               os.path.join(SOURCE_ROOT, "build", "sanitize", "torvane"))


def tagged_mp3(path, seconds, artist, title, album="Controls"):
    harness.make_mp3(path, seconds)
    done = subprocess.run(["eyeD3", "--quiet", "--no-color", "--to-v2.4", "-a", artist, "-t", title, "-A", album, path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    check(done.returncode == 0, "tagging failed", done.stderr.decode())
    return path


class Station:
    """icecast2 and the program streaming files (tagged "Artist K", "Title K")
    to /radio with -l and a control socket."""

    def __init__(self, count=3, seconds=3, options=(), files=None):
        self.folder = harness.temp_dir()
        self.icecast = harness.Icecast(self.folder).start()
        self.files = files or [tagged_mp3(os.path.join(self.folder, "t%d.mp3" % k), seconds, "Artist %d" % k,
                                          "Title %d" % k) for k in range(count)]
        self.socket = os.path.join(self.folder, "control.sock")
        self.program, _ = self.icecast.stream("/radio", self.files, "-l", "--control", self.socket, *options)

    def ask(self, *words):
        """torvane --ask: (status, answer line)."""
        done = subprocess.run([harness.torvane_bin(), "--ask", self.socket, *words], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=15)
        return done.returncode, done.stdout.decode(errors="replace").rstrip("\n")

    def status(self):
        code, answer = self.ask("status")
        check(code == 0, "status failed", answer)
        return json.loads(answer)

    def text(self):
        return self.program.output.text()

    def played(self):
        return [line.split(PLAYING, 1)[1] for line in self.text().split("\n") if PLAYING in line]

    def wait_played(self, count, timeout):
        return harness.wait_until(lambda: len(self.played()) >= count, timeout)


def case_status_while_playing():
    """status is one line of JSON: the track (file, tags, title sent,
    position, duration), what comes next, the connection, the stream; the
    socket is the owner's and the group's alone."""
    station = Station(seconds=4)
    check(station.wait_played(1, 10), "no track", station.text())
    mode = stat.S_IMODE(os.stat(station.socket).st_mode)
    check(mode == 0o660, "the socket's mode is %o" % mode)
    time.sleep(1.5)
    status = station.status()
    playing = status["playing"]
    check(playing["file"] == station.files[0], "the file", status)
    check((playing["artist"], playing["title"], playing["album"]) == ("Artist 0", "Title 0", "Controls"), "the tags",
          status)
    check(playing["title_sent"] == "Artist 0 - Title 0" and playing["from"] == "playlist", "the title sent", status)
    check(0.5 < playing["position"] < 4.0, "the position", status)
    check(abs(playing["duration"] - 4.0) < 0.3, "the duration", status)
    check(playing["started"].endswith("Z") and len(playing["started"]) == 24, "the start time", status)
    check(status["next"] == {"file": station.files[1], "from": "playlist"}, "what comes next", status)
    check(status["queue"] == [], "the queue", status)
    connection = status["connection"]
    check(connection["connected"] and connection["server"].endswith("/radio"), "the connection", status)
    check(-0.5 < connection["lead"] < 1.0, "the lead", status)
    check(status["stream"] == {"format": "MPEG audio", "bitrate": 128}, "the stream", status)
    check(status["uptime"] > 1.0, "the uptime", status)
    code, answer = station.ask("help")
    check(code == 0 and "queue PATH" in answer, "help", answer)
    code, answer = station.ask("frobnicate")
    check(code == 1 and answer.startswith("error: unknown command"), "an unknown command", answer)
    station.program.terminate()
    station.program.wait(5)
    check(not os.path.exists(station.socket), "the socket outlived SIGTERM")
    code, answer = station.ask("status")
    check(code == 1 and "cannot be reached: No such file or directory" in answer, "--ask without a station", answer)


def case_three_requests_play_in_order_then_the_playlist():
    """Requests queue in order, can be listed and taken out, play after the
    current track (skip ends it at once) and before the playlist's next; a
    file that cannot play is refused at once with its reason."""
    station = Station(count=2, seconds=4)
    requests = [tagged_mp3(os.path.join(station.folder, "r%d.mp3" % k), 1, "Request", "R%d" % k) for k in range(4)]
    check(station.wait_played(1, 10), "no track", station.text())
    for path in requests:
        check(station.ask("queue", path) == (0, "ok"), "a request refused", station.ask("queue"))
    code, listed = station.ask("queue")
    check(code == 0 and json.loads(listed) == requests, "the queue", listed)
    check(station.ask("unqueue", "2") == (0, "ok"), "unqueue")
    check(station.ask("unqueue", "9")[0] == 1, "unqueue past the end")
    wanted = [requests[0], requests[2], requests[3]]
    check(station.status()["next"] == {"file": wanted[0], "from": "request"}, "the next is the request")

    notes = os.path.join(station.folder, "notes.txt")
    with open(notes, "w") as out:
        out.write("no audio here\n")
    ogg = os.path.join(station.folder, "other.ogg")
    harness.ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libvorbis", ogg)
    for path, reason in ((os.path.join(station.folder, "missing.mp3"), "No such file or directory"),
                         (notes, "text, no audio"), (ogg, "Ogg Vorbis, and the stream is MPEG audio"), (station.folder, "Is a directory")):
        code, answer = station.ask("queue", path)
        check(code == 1 and answer.startswith("error: %s: " % path) and reason in answer, "not refused", path, answer)

    check(station.ask("skip") == (0, "ok"), "skip")
    check(harness.wait_until(lambda: len(station.played()) >= 5, 15), "the requests", station.text())
    check(station.played()[:5] == [station.files[0]] + wanted + [station.files[1]], "the order", station.played())
    check(json.loads(station.ask("queue")[1]) == [], "the queue is empty")
    # reload reads the playlist again after this track, as SIGHUP does.
    other = tagged_mp3(os.path.join(station.folder, "other.mp3"), 1, "Other", "List")
    harness.write_playlist(os.path.join(station.icecast.folder, "list_radio"), [other])
    check(station.ask("reload") == (0, "ok"), "reload")
    check(harness.wait_until(lambda: other in station.played(), 10), "the list read again", station.played())


def case_title_by_hand_until_the_next_track():
    """title TEXT goes to the server at once and stays until the next track's own."""
    station = Station(count=2, seconds=4)
    check(station.wait_played(1, 10), "no track", station.text())
    check(harness.wait_until(lambda: (station.icecast.source() or {}).get("title") == "Artist 0 - Title 0", 5),
          "the track's title", station.icecast.source())
    check(station.ask("title", "Live: the news at six") == (0, "ok"), "title")
    check(harness.wait_until(lambda: station.icecast.source().get("title") == "Live: the news at six", 3),
          "the title by hand", station.icecast.source())
    check(station.status()["playing"]["title_sent"] == "Live: the news at six", "status shows it")
    check(harness.wait_until(lambda: station.icecast.source().get("title") == "Artist 1 - Title 1", 8),
          "the next track's title", station.icecast.source())


def hostile_idle(path, held):
    for _ in range(24):
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(path)
        held.append(client)
    return None


def hostile_megabyte_line(path, held):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    held.append(client)
    try:
        client.sendall(b"queue " + b"x" * (1 << 20) + b"\n")
    except OSError:
        pass  # dropped while it sent
    return client


def hostile_binary(path, held):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    held.append(client)
    client.sendall(bytes(range(256)) + b"\n")
    return client


def hostile_reads_nothing(path, held):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    held.append(client)
    client.setblocking(False)
    try:
        for _ in range(2000):
            client.send(b"status\n" * 100)
    except OSError:
        pass  # its buffer is full, or it was dropped
    return None


def hostile_many_at_once(path, held):
    def one():
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(path)
        client.sendall(b"status\n")
        client.settimeout(5)
        data = b""
        while not data.endswith(b"\n"):
            data += client.recv(65536)
        client.close()
        json.loads(data)
    threads = [threading.Thread(target=one) for _ in range(40)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    return None


# (name, the client, what it is answered: a prefix of the first line, or None
# for a client whose answers are not looked at)
HOSTILE = [
    ("twenty-four clients that send nothing", hostile_idle, None),
    ("a line of a megabyte", hostile_megabyte_line, "error: a line longer than 4096 bytes"),
    ("binary bytes", hostile_binary, "error: the line holds control bytes"),
    ("a client that reads no answers", hostile_reads_nothing, None),
    ("forty clients at once", hostile_many_at_once, None),
]


def first_line(client):
    client.settimeout(5)
    data = b""
    try:
        while b"\n" not in data:
            piece = client.recv(4096)
            if not piece:
                break
            data += piece
    except OSError:
        pass
    return data.split(b"\n", 1)[0].decode(errors="replace")


def case_hostile_clients_hold_up_nothing():
    """Each hostile client in turn, all of them kept connected: a status is
    still answered within a second, each gets its error or is dropped, and
    a listener keeps receiving the stream without a gap while the lead stays
    in range."""
    station = Station(count=2, seconds=6)
    check(station.wait_played(1, 10), "no track", station.text())
    listener = station.icecast.listener()
    held = []
    for name, hostile, answer in HOSTILE:
        client = hostile(station.socket, held)
        if answer is not None:
            line = first_line(client)
            check(line.startswith(answer), "%s: answered %r" % (name, line[:200]))
        started = time.monotonic()
        asking = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        asking.connect(station.socket)
        asking.sendall(b"status\n")
        status = json.loads(first_line(asking))
        took = time.monotonic() - started
        asking.close()
        check(took < 1.0, "%s: status took %.2f s" % (name, took))
        check(-0.5 < status["connection"]["lead"] < 1.0, "%s: the lead" % name, status)
    time.sleep(1)
    check(station.program.poll() is None, "the program ended", station.text()[-2000:])
    chunks = listener.chunks
    gaps = [b[0] - a[0] for a, b in zip(chunks, chunks[1:])]
    check(chunks and max(gaps) < 1.5, "the listener waited %.2f s" % max(gaps or [0]))
    check(station.status()["connection"]["connected"], "the connection")
    for client in held:
        client.close()


def case_hostile_clients_under_the_sanitizers():
    """The sanitizer build through every hostile client, requests, a title and
    the history, to its own end: no report, no leak."""
    if not os.access(SANITIZED_BIN, os.X_OK):
        # scripts/test builds it first: there a missing build is a failure.
        check(not os.environ.get("TORVANE_REQUIRE_SANITIZED"), "no sanitizer build at %s" % SANITIZED_BIN)
        raise harness.Skip("no sanitizer build at %s" % SANITIZED_BIN)
    os.environ["TORVANE_BIN"] = SANITIZED_BIN
    os.environ["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = [tagged_mp3(os.path.join(folder, "t%d.mp3" % k), 3, "Artist %d" % k, "Title %d" % k) for k in range(2)]
    control = os.path.join(folder, "control.sock")
    program, _ = icecast.stream("/radio", files, "--control", control, "--history",
                                os.path.join(folder, "history"))
    held = []
    for name, hostile, answer in HOSTILE:
        client = hostile(control, held)
        if answer is not None:
            check(first_line(client).startswith(answer), "%s: not answered" % name)
    asking = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    asking.connect(control)
    for line in (b"status", b"queue " + files[0].encode(), b"queue", b"unqueue 1", b"title Live", b"help"):
        asking.sendall(line + b"\n")
        check(not first_line(asking).startswith("error"), "%s: an error" % line)
    for client in held + [asking]:
        client.close()
    status, text = program.finish(30)
    check(status == 0, "status %d" % status, text[-4000:])
    check("runtime error" not in text and "Sanitizer" not in text, "the sanitizers reported", text[-4000:])


def listener_stays(listener, seconds_between=2.0):
    """The listener is still connected and never waited longer than seconds_between."""
    chunks = listener.chunks
    gaps = [b[0] - a[0] for a, b in zip(chunks, chunks[1:])]
    check(chunks and max(gaps) < seconds_between, "the listener waited %.2f s" % max(gaps or [0]))
    check(time.monotonic() - chunks[-1][0] < seconds_between, "the listener hears nothing now")


def case_fallback_keeps_a_listener_through_a_silent_next_command():
    """A next-command that names no file for 12 s, longer than Icecast's
    source time-out: the fallback plays meanwhile, on the one login, the
    listener stays, and the programme returns at the next file named."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    first = tagged_mp3(os.path.join(folder, "first.mp3"), 2, "Show", "First")
    back = tagged_mp3(os.path.join(folder, "back.mp3"), 2, "Show", "Back")
    jingle = tagged_mp3(os.path.join(folder, "jingle.mp3"), 2, "Station", "Jingle")
    script = os.path.join(folder, "next")
    with open(script, "w") as out:
        out.write("#!/bin/sh\ncd %s\nif [ ! -e began ]; then date +%%s > began; echo %s; exit 0; fi\n"
                  "if [ $(( $(date +%%s) - $(cat began) )) -ge 12 ]; then echo %s; else echo; fi\n"
                  % (folder, first, back))
    os.chmod(script, 0o755)
    control = os.path.join(folder, "control.sock")
    program = harness.run_torvane([icecast.http_target("/radio"), icecast.password, "--next-command", script,
                                   "--fallback", jingle, "--control", control])
    check(icecast.wait_for_source(10), "no source", program.output.text())
    listener = icecast.listener(timeout=20)
    text = program.output.text

    def from_now():
        done = subprocess.run([harness.torvane_bin(), "--ask", control, "status"], stdout=subprocess.PIPE)
        playing = json.loads(done.stdout or b"{}").get("playing") or {}
        return playing.get("from"), playing.get("file")
    check(harness.wait_until(lambda: from_now() == ("fallback", jingle), 10), "the fallback", text()[-2000:])
    reload = subprocess.run([harness.torvane_bin(), "--ask", control, "reload"], stdout=subprocess.PIPE)
    check(reload.returncode == 1 and b"no playlist to read" in reload.stdout, "a reload without a playlist",
          reload.stdout)
    check(harness.wait_until(lambda: ("%s%s" % (PLAYING, back)) in text(), 20), "the programme's return",
          text()[-3000:])
    check(harness.wait_until(lambda: from_now() == ("next-command", back), 5), "from the next-command")
    done = subprocess.run([harness.torvane_bin(), "--ask", control, "status"], stdout=subprocess.PIPE)
    check(json.loads(done.stdout)["next"] == {"file": back, "from": "next-command"}, "the next-command's next",
          done.stdout)
    played = [line.split(PLAYING, 1)[1] for line in text().split("\n") if PLAYING in line]
    check(played[0] == first and set(played[1:-1]) == {jingle} and len(played) >= 6 and played[-1] == back,
          "the tracks", played)
    check(text().count("Logging in") == 1 and "connection is closed" not in text(), "a new login", text())
    check("Nothing to play now: the fallback plays" in text(), "no line for the fallback", text())
    listener_stays(listener)
    check(icecast.source().get("listeners") == 1, "the listener was dropped", icecast.source())


def case_fallback_when_no_entry_of_the_playlist_plays():
    """A playlist whose every file is missing: the fallback plays on the
    first login and the playlist is read again after each of its tracks;
    the listener stays, and the playlist plays once its file is there."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    jingle = tagged_mp3(os.path.join(folder, "jingle.mp3"), 2, "Station", "Jingle")
    song = os.path.join(folder, "song.mp3")
    made = tagged_mp3(os.path.join(folder, "made.mp3"), 2, "Band", "Song")
    fallbacks = os.path.join(folder, "fallback.list")
    harness.write_playlist(fallbacks, [jingle])
    program, _ = icecast.stream("/radio", [song], "-l", "--fallback", fallbacks)
    listener = icecast.listener(timeout=20)
    text = program.output.text
    check(harness.wait_until(lambda: text().count("%s%s" % (PLAYING, jingle)) >= 2, 10), "the fallback", text())
    os.rename(made, song)
    check(harness.wait_until(lambda: ("%s%s" % (PLAYING, song)) in text(), 10), "the playlist's return", text())
    check(text().count("Logging in") == 1 and "no track could be played" not in text(), "a new login", text())
    listener_stays(listener)


def case_fallback_that_cannot_be_used_is_refused_at_start():
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "t.mp3"), 1)
    playlist = os.path.join(folder, "list")
    harness.write_playlist(playlist, [track])
    empty = os.path.join(folder, "empty.list")
    open(empty, "w").close()
    for given, line in ((os.path.join(folder, "nowhere"), "cannot be opened: No such file or directory"),
                        (empty, "names no file")):
        status, out = harness.run_to_end(["127.0.0.1:9/radio", "pw", playlist, "--fallback", given], timeout=10)
        check(status == 255 and ("Fallback %s %s" % (given, line)) in out, "not refused", given, status, out)


def history_of(path):
    """The history's lines, each checked whole: JSON, ended by LF."""
    with open(path, "rb") as f:
        data = f.read()
    check(data == b"" or data.endswith(b"\n"), "a half line at the end", data[-300:])
    return [json.loads(line) for line in data.decode().split("\n")[:-1]]


def case_history_after_a_skip_an_outage_and_kill_9():
    """One whole JSON line per track: a skip by request, the tracks of an
    outage that lost the connection, those played whole, each with its
    start time, seconds sent and tags; a kill -9 leaves whole lines only."""
    history = os.path.join(harness.temp_dir(), "history.jsonl")
    station = Station(count=3, seconds=2, options=["--history", history])
    check(station.wait_played(1, 10), "no track", station.text())
    time.sleep(1.0)
    check(station.ask("skip") == (0, "ok"), "skip")
    check(station.wait_played(2, 5), "the track after the skip", station.text())
    station.icecast.restart(pause=1)
    check(harness.wait_until(lambda: "Server kicked us out" in station.text(), 5), "no outage", station.text())
    lines = lambda: history_of(history) if os.path.exists(history) else []
    check(harness.wait_until(lambda: [r["ended"] for r in lines()].count("played") >= 2, 20), "tracks played",
          station.text()[-3000:], lines())
    station.program.kill()
    station.program.wait(5)
    records = history_of(history)
    endings = [r["ended"] for r in records]
    check(endings[0] == "skipped" and "connection lost" in endings, "the endings", endings)
    first = records[0]
    check(first["file"] == station.files[0] and 0.7 < first["seconds"] < 1.8, "the skipped track", first)
    check((first["artist"], first["title"], first["album"]) == ("Artist 0", "Title 0", "Controls"), "the tags", first)
    check(first["title_sent"] == "Artist 0 - Title 0" and first["format"] == "MPEG audio" and
          first["from"] == "playlist", "the title and format", first)
    for record in records:
        check(record["start"].endswith("Z") and len(record["start"]) == 24, "the start time", record)
        if record["ended"] == "played":
            check(1.8 < record["seconds"] < 2.3, "a track played whole", record)
    starts = [r["start"] for r in records]
    check(starts == sorted(starts), "the starts in order", starts)


def case_history_on_a_full_disk_gives_one_line_and_streams_on():
    """A history that cannot take the next line (the file size limit, as a
    full disk): one line says so, the file keeps whole lines, the stream goes on."""
    history = os.path.join(harness.temp_dir(), "history.jsonl")
    limit = 450  # one line (about 290 bytes) fits, the second does not
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = [tagged_mp3(os.path.join(folder, "t%d.mp3" % k), 1, "Artist %d" % k, "Title %d" % k) for k in range(2)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files) or os.path.join(folder, "list")
    import resource
    program = harness.run_torvane([icecast.http_target("/radio"), icecast.password, playlist, "-l",
                                   "--history", history],
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    text = program.output.text
    check(harness.wait_until(lambda: text().count(PLAYING) >= 5, 15), "the stream stopped", text())
    check(text().count("History file %s cannot be written: File too large; the stream goes on" % history) == 1,
          "not one line", text())
    records = history_of(history)
    check(len(records) == 1 and os.path.getsize(history) < limit, "not one whole line", records)


def case_on_track_runs_with_the_title_fields_in_a_clean_environment():
    """The hook runs as each track starts, in its own folder and process
    group, with PATH, the station and the track's fields alone."""
    folder = harness.temp_dir()
    hook = os.path.join(folder, "hook")
    with open(hook, "w") as out:
        out.write("#!/bin/sh\n{ env | sort; echo PGID=$(ps -o pgid= $$ | tr -d ' ') PID=$$; pwd; } "
                  "> \"run.$(ls | grep -c '^run')\"\necho 'posted' >&2\n")
    os.chmod(hook, 0o755)
    station = Station(count=2, seconds=1, options=["--on-track", hook])
    check(harness.wait_until(lambda: os.path.exists(os.path.join(folder, "run.1")), 10), "two runs",
          station.text()[-2000:])
    check("on-track: posted" in station.text(), "its standard error", station.text())
    with open(os.path.join(folder, "run.0")) as f:
        lines = f.read().split("\n")
    env = dict(line.split("=", 1) for line in lines if "=" in line and not line.startswith("PGID"))
    for name in ("PWD", "SHLVL", "_"):  # the shell's own
        env.pop(name, None)
    check(sorted(env) == sorted(["PATH", "TORVANE_STATION", "TORVANE_FILE", "TORVANE_FROM", "TORVANE_ARTIST",
                                 "TORVANE_TITLE", "TORVANE_ALBUM", "TORVANE_TITLE_SENT", "TORVANE_STARTED"]),
          "the environment", env)
    check((env["TORVANE_FILE"], env["TORVANE_ARTIST"], env["TORVANE_TITLE"], env["TORVANE_ALBUM"],
           env["TORVANE_TITLE_SENT"], env["TORVANE_FROM"]) ==
          (station.files[0], "Artist 0", "Title 0", "Controls", "Artist 0 - Title 0", "playlist"), "the fields", env)
    check(env["TORVANE_STATION"] == station.icecast.http_target("/radio"), "the station", env)
    ids = next(line for line in lines if line.startswith("PGID")).split()
    check(ids[0][5:] == ids[1][4:], "not in a process group of its own", ids)
    check(os.path.realpath(lines[-2]) == os.path.realpath(folder), "the working folder", lines)


if __name__ == "__main__":
    harness.main()
