"""Now-playing titles from the files' tags, heard by listeners of a real
icecast2 on both logins, and a metadata server of the test's own that is
slow or silent while the stream goes on.

    python3 tests/titles.py <case>
"""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import harness
from harness import check

BYTES_PER_SECOND = 16000  # 128 kbit/s
METADATA_INTERVAL = 4000  # a quarter of a second of audio between in-stream titles
TITLE_TIMEOUT_S = 4

TRACKS = [  # name, eyeD3's tag options, the title listeners see
    ("sigur.mp3", ["--to-v2.4", "--encoding", "utf8", "-a", "Sigur Rós", "-t", "Ágætis byrjun"],
     "Sigur Rós - Ágætis byrjun"),
    ("sakamoto.mp3", ["--to-v2.3", "--encoding", "utf16", "-a", "坂本龍一", "-t", "Merry Christmas Mr. Lawrence"],
     "坂本龍一 - Merry Christmas Mr. Lawrence"),
    ("journey.mp3", ["--to-v2.3", "-t", "Don't Stop; Believin'"], "Don't Stop; Believin'"),
]


def utf8(text):
    """The program's output (read as Latin-1 by the harness) as the UTF-8 it is."""
    return text.encode("latin-1").decode("utf-8", "replace")


def tagged_tracks(folder, seconds, rows=TRACKS):
    paths = []
    for name, tags, _ in rows:
        path = harness.make_mp3(os.path.join(folder, name), seconds)
        tagged = subprocess.run(["eyeD3", "--quiet", "--no-color", *tags, path], capture_output=True,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        check(tagged.returncode == 0, "tagging %s failed" % name, tagged.stderr.decode(errors="replace"))
        paths.append(path)
    return paths


def titles_reach_listeners(route):
    """Three tagged tracks on the route ("admin.cgi", "compat mount" or
    "http"): a listener sees each title in order, within a second of the
    track's first audio byte, and the status page shows each, UTF-8 intact."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, burst_size=65536, http_only=route == "http",
                              metadata_interval=METADATA_INTERVAL).start()
    files = tagged_tracks(folder, 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    if route == "http":
        mount, args = "/live", [icecast.http_target("/live"), icecast.password, playlist]
    else:
        mount, args = "/radio", ["%s:%d" % (harness.LOOPBACK, icecast.source_port), icecast.password, playlist]
        if route == "compat mount":
            args += ["--mount", "/radio"]
    program = harness.run_torvane(args)
    check(harness.wait_until(lambda: icecast.source(mount), 10), "no source at %s" % mount,
          program.output.text(), icecast.error_log()[-2000:])
    listener = harness.IcyListener(icecast.port, mount)
    shown = icecast.titles_shown(program, mount)  # polled while the tracks play
    status, text = program.finish(10)
    text = utf8(text)
    listener.stop()
    check(status == 0, "status %d" % status, text)
    wanted = [title for _, _, title in TRACKS]
    for title in wanted:
        check("   Title: %s\n" % title in text, "no title line %r" % title, text)
    check("Title update failed" not in text, "an update failed", text)

    heard = listener.distinct_titles()
    check(heard == wanted[-len(heard):] and len(heard) >= 2, "the listener's titles are not the tracks' in order",
          heard, wanted)
    check(shown == wanted, "the status page's titles", shown, wanted)
    # The tracks the listener heard begin: each title within a second of the first byte.
    for path, title in zip(files[1:], wanted[1:]):
        # The HTTP login sends the audio without its tags.
        data = harness.audio_bytes(path) if route == "http" else harness.read_bytes(path)
        start = listener.audio.find(data[:2048])
        check(start >= 0, "the listener did not hear the start of %s" % path)
        block = listener.first_block_with(title)
        late_bytes = block[0] - start
        late_s = block[1] - listener.arrival_of(start)
        print("%s: title %d bytes (%.2f s of audio) and %.3f s after the track's first byte"
              % (title, late_bytes, late_bytes / BYTES_PER_SECOND, late_s))
        check(-METADATA_INTERVAL <= late_bytes <= BYTES_PER_SECOND and late_s <= 1.0,
              "the title of %s came %d bytes, %.2f s after its first byte" % (path, late_bytes, late_s))


def source_or_none(icecast, mount):
    try:
        return icecast.source(mount)
    except (OSError, ValueError):
        return None


def case_legacy_login_admin_cgi():
    titles_reach_listeners("admin.cgi")


def case_legacy_login_compat_mount():
    titles_reach_listeners("compat mount")


def case_http_login():
    titles_reach_listeners("http")


def case_http_login_to_an_escaped_mount():
    """A mount written with %XX escapes, the last one at its end: Icecast
    lists the decoded name, and the title updates reach that same mount."""
    for mount, listed in (("/my%20radio", "/my radio"), ("/caf%C3%A9", "/caf\u00e9")):
        folder = harness.temp_dir()
        icecast = harness.Icecast(folder, http_only=True).start()
        files = tagged_tracks(folder, 2, TRACKS[:1])
        playlist = harness.write_playlist(os.path.join(folder, "list"), files)
        program = harness.run_torvane([icecast.http_target(mount), icecast.password, playlist])
        wanted = TRACKS[0][2]

        def titled():
            entry = source_or_none(icecast, listed)
            return entry is not None and entry.get("title") == wanted

        seen = harness.wait_until(titled, 10)
        status, text = program.finish(10)
        text = utf8(text)
        check(seen, "no title %r on %r" % (wanted, listed), text, icecast.error_log()[-2000:])
        check(status == 0, "status %d" % status, text)
        check("Title update failed" not in text, "an update failed", text)
        check("non-existent source" not in icecast.error_log(), "metadata for another mount",
              icecast.error_log()[-2000:])


def case_title_back_after_icecast_restart():
    """icecast2 restarted mid-track: after the new login, the status page and
    a new listener have the playing track's title again."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, http_only=True, metadata_interval=METADATA_INTERVAL).start()
    files = tagged_tracks(folder, 3)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    program = harness.run_torvane([icecast.http_target("/live"), icecast.password, playlist, "-l"])
    check(harness.wait_until(lambda: source_or_none(icecast, "/live"), 10), "no source", program.output.text())
    time.sleep(1)
    icecast.restart()
    check(program.output.wait_for("Logging in...\n", 15, count=2), "no new login", program.output.text())
    check(harness.wait_until(lambda: source_or_none(icecast, "/live"), 10), "the source did not come back")
    titles = {path: title for path, (_, _, title) in zip(files, TRACKS)}

    def playing_title():
        lines = harness.plain_lines(utf8(program.output.raw_text()))
        playing = [l.split(" - Playing file: ", 1)[1] for l in lines if " - Playing file: " in l]
        return titles[playing[-1]] if playing else None

    def shown_is_playing():
        entry = source_or_none(icecast, "/live") or {}
        return entry.get("title") and entry.get("title") == playing_title()

    check(harness.wait_until(shown_is_playing, 5), "the title is not back after the restart",
          (source_or_none(icecast, "/live") or {}).get("title"), playing_title(), program.output.text()[-1500:])
    listener = harness.IcyListener(icecast.port, "/live")
    # Icecast's first block to a new listener can be empty; the next holds the title.
    check(harness.wait_until(lambda: listener.distinct_titles(), 3), "a new listener got no title",
          listener.titles)
    check(listener.distinct_titles()[0] in titles.values(), "a new listener's first title", listener.titles)
    check(program.poll() is None, "the program ended", program.output.text())


class MetadataServer:
    """A server of the test's own on the legacy login's listener port that
    takes title updates and answers after `answer_after` seconds (None:
    never, holding the connection). requests: (arrival, request line)."""

    def __init__(self, port, answer_after):
        self.answer_after = answer_after
        self.requests = []
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((harness.LOOPBACK, port))
        self._listener.listen(8)
        self._held = []
        threading.Thread(target=self._accept, daemon=True).start()
        harness.on_cleanup(self.close)

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            self._held.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.requests.append((time.monotonic(), head.split(b"\r\n", 1)[0].decode("latin-1")))
            if self.answer_after is not None:
                time.sleep(self.answer_after)
                sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nok")
                sock.close()
        except OSError:
            pass

    def songs(self):
        return [re.search(r"song=([^& ]*)", line).group(1) for _, line in self.requests]

    def close(self):
        self._listener.close()
        for sock in self._held:
            sock.close()


def legacy_pair(answer_after):
    """A recording source server and a metadata server one port below it."""
    for _ in range(20):
        server = harness.RecordingServer()
        try:
            return server, MetadataServer(server.port - 1, answer_after)
        except OSError:
            server.close()
    raise RuntimeError("no free port below a recording server's")


def lead_range(connection, files):
    """(lowest, highest) lead in ms at the server: the audio received minus
    the time since its first byte, as the pacing tests measure it."""
    data = b"".join(harness.read_bytes(f) for f in files)
    frames, offset = [], 0
    for path in files:
        whole = harness.read_bytes(path)
        frames += [(offset + o, length, ms) for o, length, ms in harness.mp3_frames(whole)]
        offset += len(whole)
    check(connection.audio() == data, "the stream is not the files whole, in order",
          "%d bytes of %d" % (len(connection.audio()), len(data)))
    chunks = connection.audio_chunks()
    first, received, played, index = chunks[0][0], 0, 0.0, 0
    low, high = 1e9, -1e9
    for at, chunk in chunks:
        received += len(chunk)
        while index < len(frames) and frames[index][0] + frames[index][1] <= received:
            played += frames[index][2]
            index += 1
        lead = played - (at - first) * 1000
        low, high = min(low, lead), max(high, lead)
    return low, high


def slow_metadata_server(answer_after):
    """Titles to a server that answers late or never: one failure line per
    update, only the latest title waits, the stream whole and on time, the
    program ends at once at its end, the password in no line."""
    folder = harness.temp_dir()
    rows = [(name.replace(".mp3", "-%d.mp3" % i), tags, title) for i in range(2) for name, tags, title in TRACKS]
    files = tagged_tracks(folder, 1.5, rows[:4])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server, metadata = legacy_pair(answer_after)
    password = "pass-that-must-not-show"
    started = time.monotonic()
    status, text = harness.run_to_end(["%s:%d" % (harness.LOOPBACK, server.port), password, playlist], timeout=30)
    text = utf8(text)
    took = time.monotonic() - started
    check(status == 0, "status %d" % status, text)
    check(password not in text, "the password was printed", text)
    low, high = lead_range(server.connections[0], files)
    audio_s = sum(harness.playing_ms(harness.read_bytes(f)) for f in files) / 1000
    print("lead at the server from %.1f to %.1f ms; %d updates asked, %.1f s for %.1f s of audio"
          % (low, high, len(metadata.requests), took, audio_s))
    check(low >= -15, "the stream fell behind: lead down to %.1f ms" % low)
    check(took <= audio_s + 2, "took %.1f s for %.1f s of audio: the end waited for an update" % (took, audio_s))
    # Tracks start every 1.5 s, an update takes 4 s: the first track's title
    # goes, the second's is replaced by the third's while the first waits.
    songs = metadata.songs()
    check(songs[:2] == [percent_encoded(rows[0][2]), percent_encoded(rows[2][2])],
          "the updates sent are not the latest titles", songs)
    check(all("pass=pass-that-must-not-show" in line for _, line in metadata.requests), "admin.cgi's pass",
          metadata.requests)
    failures = re.findall(r"^Title update failed: (.*)$", text, re.M)
    check(failures and all(f == "no reply within %d s" % TITLE_TIMEOUT_S for f in failures),
          "the failure lines", failures, text)


def percent_encoded(text):
    return "".join(c if c.isascii() and (c.isalnum() or c in "-._~") else
                   "".join("%%%02X" % b for b in c.encode("utf-8")) for c in text)


def case_metadata_server_answers_after_10_s():
    slow_metadata_server(10)


def case_metadata_server_never_answers():
    slow_metadata_server(None)


def case_titles_shown_and_sent_or_turned_off():
    """With a metadata server that takes them: each track's line and its
    title line, nothing else, and one update per track; with --no-titles no
    title line and no update."""
    folder = harness.temp_dir()
    files = tagged_tracks(folder, 1, TRACKS[:2])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    for off in (False, True):
        server, metadata = legacy_pair(0)
        args = ["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist] + (["--no-titles"] if off else [])
        status, text = harness.run_to_end(args, timeout=20)
        text = utf8(text)
        check(status == 0, "status %d" % status, text)
        # Past the start's lines: with --no-titles, an option, the Stream line too.
        lines = text.split("\n")[6 if off else 5:-1]
        want = []
        for number, (path, (_, _, title)) in enumerate(zip(files, TRACKS), 1):
            want.append("%d - Playing file: %s" % (number, path))
            if not off:
                want.append("   Title: %s" % title)
        check(lines == want, "the lines with%s titles" % ("out" if off else ""), lines, want)
        expected = [] if off else [percent_encoded(title) for _, _, title in TRACKS[:2]]
        check(harness.wait_until(lambda: metadata.songs() == expected, 2), "the updates", metadata.songs(), expected)


def thread_facts(pid):
    """(scheduling policy, nice) of each of the process's threads, by thread id."""
    facts = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        facts[int(tid)] = (int(fields[38]), int(fields[16]))  # fields 41 and 19 of stat(5)
    return facts


def case_worker_runs_at_normal_priority():
    """The streaming thread runs real-time (where permitted); the title
    worker and the file reader beside it at the normal policy and nice
    level, so that they never compete with the audio."""
    folder = harness.temp_dir()
    files = tagged_tracks(folder, 3, TRACKS[:1])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server, metadata = legacy_pair(0)
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist])
    check(harness.wait_until(lambda: metadata.requests, 5), "no title update", program.output.text())
    facts = thread_facts(program.pid)
    # The title worker and the file reader.
    check(len(facts) == 3, "threads: %r" % facts)
    main = facts[program.pid]
    SCHED_OTHER, SCHED_FIFO = 0, 1
    for tid, worker in facts.items():
        if tid != program.pid:
            check(worker == (SCHED_OTHER, 0), "a worker runs with policy %d, nice %d" % worker, facts)
    if os.geteuid() == 0:
        check(main[0] == SCHED_FIFO, "the streaming thread is not real-time", facts)
    check(program.finish(10)[0] == 0, "status", program.output.text())


def blocked_signals(pid, tid):
    """The signal numbers the thread blocks, from SigBlk in its status."""
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        mask = int(next(line for line in f if line.startswith("SigBlk:")).split()[1], 16)
    return {number for number in range(1, 65) if mask >> (number - 1) & 1}


def case_threads_beside_the_main_block_its_signals():
    """The title worker and the playlist's reader leave every signal the
    main thread handles to it (an ending signal on another thread could
    leave the terminal in key mode while the main thread takes a continue)."""
    folder = harness.temp_dir()
    files = tagged_tracks(folder, 2, TRACKS[:1])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files + files)
    server, metadata = legacy_pair(0)
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist])
    check(harness.wait_until(lambda: metadata.requests, 5), "no title update", program.output.text())
    os.kill(program.pid, signal.SIGHUP)  # the reading of the playlist starts its thread
    check(harness.wait_until(lambda: "reloaded" in program.output.text(), 5), "no reload", program.output.text())
    handled = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGTSTP, signal.SIGCONT,
               signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM}
    tids = [int(tid) for tid in os.listdir("/proc/%d/task" % program.pid)]
    check(len(tids) >= 3, "threads: %r" % tids)
    for tid in tids:
        if tid == program.pid:
            continue
        missing = sorted(int(n) for n in handled - blocked_signals(program.pid, tid))
        check(not missing, "thread %d lets through signals %r" % (tid, missing))
    program.terminate()
    program.finish(10)


if __name__ == "__main__":
    harness.main()
