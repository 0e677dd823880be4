"""The next track from a program of the station's own (--next-command):
scripts of the test's own, each row of the table a case against a
recording server (legacy login) with a metadata server beside it.

    python3 tests/next_command.py <case>
"""

import os
import re
import signal
import subprocess
import time

import harness
from harness import check
from titles import legacy_pair, percent_encoded

BYTES_PER_SECOND = 16000  # 128 kbit/s


def write_script(folder, body, name="next", mode=0o755):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)
    return path


def answers_script(folder, answers, before=""):
    """A script that gives answers[k] at its k-th run (the last one again
    after that): each answer a shell snippet. Its runs are counted in runs."""
    cases = "".join("  %d) %s ;;\n" % (k, answer) for k, answer in enumerate(answers[:-1]))
    cases += "  *) %s ;;\n" % answers[-1]
    body = ("n=$(cat runs 2>/dev/null || echo 0)\necho $((n + 1)) > runs\n" + before +
            'printf "%%s\\n" "$TORVANE_PREVIOUS" >> previous\ncase $n in\n%sesac\n' % cases)
    return write_script(folder, body)


def played_in(text):
    """The files the output says were played, in order."""
    return [line.split(" - Playing file: ", 1)[1] for line in text.split("\n") if " - Playing file: " in line]


class Station:
    """torvane with --next-command against a recording server."""

    def __init__(self, folder, script, options=(), env=None):
        self.folder = folder
        self.server, self.metadata = legacy_pair(0)
        self.address = "%s:%d" % (harness.LOOPBACK, self.server.port)
        self.program = harness.run_torvane([self.address, "pw", "--next-command", script, *options],
                                           **({"env": env} if env else {}))

    def text(self):
        return self.program.output.text()

    def played(self):
        return played_in(self.text())

    def wait_played(self, count, timeout):
        return harness.wait_until(lambda: len(self.played()) >= count, timeout)

    def previous(self):
        with open(os.path.join(self.folder, "previous")) as f:
            return f.read().split("\n")[:-1]

    def stop(self):
        self.program.terminate()
        self.program.wait(5)


def tracks(folder, count, seconds=1):
    os.makedirs(os.path.join(folder, "music"), exist_ok=True)
    return [harness.make_mp3(os.path.join(folder, "music", "t%d.mp3" % k), seconds) for k in range(count)]


def case_lines_name_the_tracks_in_turn():
    """Each run's first line is the next file: they play in that order, whole,
    on one connection; each run sees the file before as TORVANE_PREVIOUS and
    the server address as TORVANE_STATION."""
    folder = harness.temp_dir()
    files = tracks(folder, 3)
    script = answers_script(folder, ["echo %s" % f for f in files] + ["sleep 30"],
                            before='echo "$TORVANE_STATION" > station\n')
    station = Station(folder, script)
    check(station.wait_played(3, 15), "three tracks", station.text())
    check(station.played() == files, "the order", station.played())
    expected = b"".join(harness.read_bytes(f) for f in files)
    check(station.server.wait_for_audio(len(expected), 10), "the audio", station.text())
    check(len(station.server.connections) == 1, "one connection")
    check(station.server.connections[0].audio()[:len(expected)] == expected, "the files whole, in order")
    check(station.previous()[:4] == [""] + files, "TORVANE_PREVIOUS", station.previous())
    with open(os.path.join(folder, "station")) as f:
        check(f.read() == station.address + "\n", "TORVANE_STATION")
    station.stop()


def case_title_line_is_shown_and_sent():
    """A second line is the track's title, over its tags; without one the tags give it."""
    folder = harness.temp_dir()
    files = tracks(folder, 2)
    script = answers_script(folder, ["printf '%s\\nThe Scheduler - Says So\\n'" % files[0], "echo %s" % files[1],
                                     "sleep 30"])
    station = Station(folder, script)
    check(station.wait_played(2, 15), "two tracks", station.text())
    titles = [line[len("   Title: "):] for line in station.text().split("\n") if line.startswith("   Title: ")]
    check(titles == ["The Scheduler - Says So", "t1"], "the titles", titles)
    expected = [percent_encoded(t) for t in titles]
    check(harness.wait_until(lambda: station.metadata.songs()[:2] == expected, 3), "the titles sent",
          station.metadata.songs())
    station.stop()


def case_relative_file_name_is_the_programs_folder():
    """A relative name is relative to the program's own folder, its working
    directory, wherever torvane runs."""
    folder = harness.temp_dir()
    files = tracks(folder, 1)
    script = answers_script(folder, ["echo music/t0.mp3; pwd > cwd", "sleep 30"])
    station = Station(folder, script)
    check(station.wait_played(1, 10), "one track", station.text())
    check(station.played() == [files[0]], "the file", station.played())
    with open(os.path.join(folder, "cwd")) as f:
        check(os.path.realpath(f.read().strip()) == os.path.realpath(folder), "the working directory")
    station.stop()


def nothing_then_a_file(answer, line, options=()):
    """A first run that gives nothing (answer), then a file: one line says
    why, the program is asked again after the short wait with the connection
    held, and the track plays on it."""
    folder = harness.temp_dir()
    files = tracks(folder, 1)
    script = answers_script(folder, [answer, "echo %s" % files[0], "sleep 30"])
    station = Station(folder, script, options)
    check(station.wait_played(1, 20), "the track after the retry", station.text())
    check(line in station.text(), "no line: " + line, station.text())
    check(station.server.wait_for_audio(len(harness.read_bytes(files[0])), 10), "its audio", station.text())
    check(len(station.server.connections) == 1, "the connection was not held",
          len(station.server.connections), station.text())
    station.stop()


def case_empty_line_is_nothing_to_play_now():
    nothing_then_a_file("echo", "Next command named no file")


def case_status_1_is_nothing_to_play_now():
    nothing_then_a_file("echo /nowhere.mp3; exit 1", "Next command ended with status 1")


def case_longer_than_the_timeout_is_killed_and_nothing():
    nothing_then_a_file("sleep 20; echo late", "Next command ran longer than 1 s and was stopped",
                        ["--next-timeout", "1"])


def case_files_that_send_nothing_are_waited_out():
    """A program that keeps naming a file that cannot be opened, or one with
    no audio: each such track is followed by the back-off of nothing to play,
    not by the next run at once (which ran the program hundreds of times a
    second and filled the log); the good file after them plays."""
    folder = harness.temp_dir()
    files = tracks(folder, 1)
    with open(os.path.join(folder, "notes.txt"), "w") as out:
        out.write("no audio here\n")
    script = answers_script(folder, ["echo /nowhere.mp3", "echo notes.txt", "echo %s" % files[0], "sleep 30"])
    station = Station(folder, script)
    handed = lambda: [line for line in station.text().split("\n") if " - Playing file: " in line or
                      " - Skipped file: " in line]
    check(harness.wait_until(lambda: handed(), 5), "the missing file", station.text())
    time.sleep(1)
    check(len(handed()) == 1, "the next one came at once", station.text()[-2000:])
    check(harness.wait_until(lambda: files[0] in station.played(), 15), "the good file", station.text()[-2000:])
    check(len(handed()) == 3 and "2 - Skipped file: %s/notes.txt" % folder in handed()[1], "the tracks", handed())
    check(station.text().count("Nothing to play now: asking again in ") == 2, "not one wait after each",
          station.text())
    check(station.server.wait_for_audio(len(harness.read_bytes(files[0])), 10), "its audio", station.text())
    station.stop()


def case_huge_output_is_cut_and_the_answer_kept():
    """At most 4 KiB is read: the first line still names the track, and a
    program that goes on writing does not hold anything up."""
    folder = harness.temp_dir()
    files = tracks(folder, 1)
    script = answers_script(folder, ["echo %s; exec yes" % files[0], "sleep 30"])
    station = Station(folder, script)
    check(station.wait_played(1, 10), "the track", station.text())
    check(station.played() == files, "the file", station.played())
    station.stop()


def case_stderr_lines_are_printed_prefixed():
    folder = harness.temp_dir()
    files = tracks(folder, 1)
    script = answers_script(folder, ["echo 'rotation: jingle skipped' >&2; printf 'two\\nlines' >&2; echo %s"
                                     % files[0], "sleep 30"])
    station = Station(folder, script)
    check(station.wait_played(1, 10), "the track", station.text())
    lines = station.text().split("\n")
    for want in ("next-command: rotation: jingle skipped", "next-command: two", "next-command: lines"):
        check(want in lines, "no line " + want, station.text())
    station.stop()


def case_missing_or_not_executable_ends_255():
    folder = harness.temp_dir()
    plain = write_script(folder, "echo x\n", name="plain", mode=0o644)
    server = harness.RecordingServer()
    address = "%s:%d" % (harness.LOOPBACK, server.port)
    for path, reason in ((os.path.join(folder, "missing"), "No such file or directory"),
                         (plain, "Permission denied"), (folder, "not a regular file")):
        status, text = harness.run_to_end([address, "pw", "--next-command", path], timeout=10)
        check(status == 255, "status %d for %s" % (status, path), text)
        check("Next command %s cannot be run: %s" % (path, reason) in text, "the line for " + path, text)
    check(server.connections == [], "a login was made")
    status, text = harness.run_to_end([address, "pw", "list", "--next-command", plain], timeout=10)
    check(status == 255 and "a playlist and --next-command" in text, "both given", text)


def case_slow_program_leaves_no_gap():
    """Asked as each track starts: a program that takes 2 s to answer, well
    within a track's 4 s, never leaves the listeners without audio."""
    folder = harness.temp_dir()
    files = tracks(folder, 3, seconds=4)
    script = answers_script(folder, ["echo %s" % f for f in files] + ["sleep 30"], before="sleep 2\n")
    station = Station(folder, script)
    expected = b"".join(harness.read_bytes(f) for f in files)
    check(station.server.wait_for_audio(len(expected), 25), "the three tracks", station.text())
    connection = station.server.connections[0]
    chunks = connection.audio_chunks()
    gaps = [b[0] - a[0] for a, b in zip(chunks, chunks[1:])]
    print("longest gap between receives: %.0f ms" % (max(gaps) * 1000))
    check(max(gaps) < 0.6, "a gap of %.0f ms" % (max(gaps) * 1000))
    check(connection.audio()[:len(expected)] == expected, "the files whole, in order")
    station.stop()


def case_long_wait_closes_cleanly_then_logs_in_again():
    """Nothing to play for longer than the server would wait: the
    connection is closed cleanly, and a login made again once a file comes."""
    folder = harness.temp_dir()
    files = tracks(folder, 2)
    # Three empty answers: the waits (2, 4 and 8 s, each ±20 %) pass the
    # server's patience for certain, where two of them can add up to 4.8 s.
    script = answers_script(folder, ["echo %s" % files[0], "echo", "echo", "echo", "echo %s" % files[1],
                                     "sleep 30"])
    station = Station(folder, script)
    check(station.wait_played(2, 40), "both tracks", station.text())
    check(len(station.server.connections) == 2, "no new login", station.text())
    first = station.server.connections[0]
    check(first.closed.is_set(), "the first connection left open")
    check(first.audio() == harness.read_bytes(files[0]), "the first track whole on the first connection")
    check(re.search(r"^Nothing to play for \d+ s: the connection is closed until there is something to play$",
                    station.text(), re.M), "no line for the closed connection", station.text())
    station.stop()


def plain_station(folder, script, options=(), **server_kw):
    """torvane with --next-command and no titles against a recording server."""
    server = harness.RecordingServer(**server_kw)
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "pw", "--next-command", script,
                                   "--no-titles", *options])
    return server, program


def waits_said(text):
    return [int(n) for n in re.findall(r"Nothing to play now: asking again in (\d+) s", text)]


def case_standard_input_is_null_and_a_stopped_runs_children_go():
    """The program reads nothing of the station's standard input (here a pipe
    the test holds open); one stopped at its time-out goes with its children."""
    folder = harness.temp_dir()
    files = tracks(folder, 1)
    marker = "987.%d" % os.getpid()  # the children's sleep, told apart from any other
    script = answers_script(folder, ['readlink /proc/$$/fd/0 > stdin; sleep %s & sleep %s; echo late'
                                     % (marker, marker), "echo %s" % files[0], "sleep 30"])
    server, metadata = legacy_pair(0)
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "pw", "--next-command", script,
                                   "--next-timeout", "1"], stdin=subprocess.PIPE)
    check(program.output.wait_for("Next command ran longer than 1 s and was stopped", 10), "no time-out",
          program.output.text())
    with open(os.path.join(folder, "stdin")) as f:
        check(f.read().strip() == "/dev/null", "the program's standard input is not /dev/null")

    def children():
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found
    harness.on_cleanup(lambda: [os.kill(int(pid), signal.SIGKILL) for pid in children()])
    check(harness.wait_until(lambda: not children(), 2), "its children live on", children())
    check(harness.wait_until(lambda: files[0] in played_in(program.output.text()), 10),
          "the next answer did not play", program.output.text())
    program.terminate()
    program.wait(5)


def case_nothing_a_track_then_nothing_again_waits_short_again():
    """The waits of nothing to play grow (2, 4, 8 s ...) only while nothing
    plays: after a track the first one is short again."""
    folder = harness.temp_dir()
    files = tracks(folder, 2)
    script = answers_script(folder, ["echo", "echo %s" % files[0], "echo", "echo %s" % files[1], "sleep 30"])
    server, program = plain_station(folder, script)
    check(harness.wait_until(lambda: files[1] in played_in(program.output.text()), 20), "the second track",
          program.output.text())
    check(waits_said(program.output.text()) == [2, 2], "the waits said", waits_said(program.output.text()),
          program.output.text())
    program.terminate()
    program.wait(5)


def case_pace_after_a_held_wait_starts_afresh():
    """Nothing to play for a moment, the connection held: the next track
    goes out at its pace from its first block, with no block of catching up
    and no "Fell behind"."""
    folder = harness.temp_dir()
    files = tracks(folder, 2, seconds=2)
    script = answers_script(folder, ["echo %s" % files[0], "echo", "echo %s" % files[1], "sleep 30"])
    server, program = plain_station(folder, script)
    first, second = (harness.read_bytes(f) for f in files)
    check(server.wait_for_audio(len(first) + len(second), 20), "both tracks", program.output.text())
    text = program.output.text()
    check("Nothing to play now: asking again in" in text and len(server.connections) == 1,
          "not a wait with the connection held", text)
    check("Fell behind" not in text, "a false fall behind after the wait", text)
    # A block (250 ms) goes out, then the next as the clock reaches it: never
    # two blocks' worth ahead of the clock.
    received, start, most = 0, None, 0
    for at, chunk in server.connections[0].audio_chunks():
        received += len(chunk)
        if received > len(first):
            start = start or at
            most = max(most, (received - len(first)) / BYTES_PER_SECOND - (at - start))
    print("the second track at most %.2f s ahead of the clock" % most)
    check(most <= 0.4, "the second track %.2f s ahead of the clock: a burst" % most)
    program.terminate()
    program.wait(5)


def case_held_silence_stays_inside_a_servers_time_out():
    """A server that drops a source after 5 s without a byte, the longest
    silence the program holds a connection through: with nothing to play
    for longer, the program closes the connection itself, before, and logs
    in again for the next track."""
    folder = harness.temp_dir()
    files = tracks(folder, 2)
    # Three empty answers: 2, 4 and 8 s (each +- 20 %), well past 5 s together.
    script = answers_script(folder, ["echo %s" % files[0], "echo", "echo", "echo", "echo %s" % files[1],
                                     "sleep 30"])
    server, program = plain_station(folder, script, silence_timeout=5)
    check(harness.wait_until(lambda: files[1] in played_in(program.output.text()), 40), "the second track",
          program.output.text())
    check(server.wait_for_audio(len(harness.read_bytes(files[1])), 10), "its audio", program.output.text())
    first = server.connections[0]
    check(first.closed.wait(1), "the first connection left open")
    check(not first.timed_out, "the server timed the source out", program.output.text())
    silence = first.closed_at - first.audio_chunks()[-1][0]
    print("held %.1f s of silence before closing" % silence)
    check(silence <= 5, "held %.1f s of silence" % silence)
    check(len(server.connections) == 2 and not server.connections[1].timed_out, "the login again",
          program.output.text())
    program.terminate()
    program.wait(5)


def example_script(folder):
    """doc/next-command.sh in folder, pointed at its music and jingles folders."""
    source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "doc", "next-command.sh")
    with open(source) as f:
        text = f.read()
    text = text.replace("songs=/srv/radio/music", "songs=" + os.path.join(folder, "music"))
    text = text.replace("jingles=/srv/radio/jingles", "jingles=" + os.path.join(folder, "jingles"))
    return write_script(folder, text.split("\n", 1)[1])


def case_example_script_keeps_its_counter_in_the_state_directory():
    """Under a unit with StateDirectory= (torvane@.service, whose /etc is
    read-only) the example keeps its counter, one per station, in
    $STATE_DIRECTORY, which the program passes on to it."""
    folder = harness.temp_dir()
    for name in ("music", "jingles", "state"):
        os.makedirs(os.path.join(folder, name))
    songs = [harness.make_mp3(os.path.join(folder, "music", "s%d.mp3" % k), 0.5) for k in range(2)]
    jingle = harness.make_mp3(os.path.join(folder, "jingles", "j0.mp3"), 0.5)
    state = os.path.join(folder, "state")
    station = Station(folder, example_script(folder), env=dict(os.environ, STATE_DIRECTORY=state + ":/elsewhere"))
    check(station.wait_played(4, 20), "four tracks", station.text())
    station.stop()
    check(station.played()[:4] == [songs[0], songs[1], jingle, songs[0]], "the rotation", station.played())
    kept = os.listdir(state)
    check(kept == ["next-command-127.0.0.1_%d.counter" % station.server.port], "the counter's place", kept)
    check(not any(name.startswith("counter") or name.endswith(".counter") for name in os.listdir(folder)),
          "a counter beside the script", os.listdir(folder))


def case_example_script_puts_a_jingle_every_third_track():
    """doc/next-command.sh, pointed at folders of the test's own: songs in
    name order with a jingle in turn as every third track, titled."""
    folder = harness.temp_dir()
    for name in ("music", "jingles"):
        os.makedirs(os.path.join(folder, name))
    songs = [harness.make_mp3(os.path.join(folder, "music", "s%d.mp3" % k), 0.5) for k in range(3)]
    jingles = [harness.make_mp3(os.path.join(folder, "jingles", "j%d.mp3" % k), 0.5) for k in range(2)]
    source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "doc", "next-command.sh")
    with open(source) as f:
        text = f.read()
    text = text.replace("songs=/srv/radio/music", "songs=" + os.path.join(folder, "music"))
    text = text.replace("jingles=/srv/radio/jingles", "jingles=" + os.path.join(folder, "jingles"))
    script = write_script(folder, text.split("\n", 1)[1])
    station = Station(folder, script)
    check(station.wait_played(7, 20), "seven tracks", station.text())
    s0, s1, s2 = songs
    j0, j1 = jingles
    want = [s0, s1, j0, s2, s0, j1, s1]
    check(station.played()[:7] == want, "the rotation", station.played(), want)
    titles = [line[len("   Title: "):] for line in station.text().split("\n") if line.startswith("   Title: ")]
    check(titles[2] == titles[5] == "Radio Example - you are listening" and titles[0] == "s0", "the titles", titles)
    station.stop()


if __name__ == "__main__":
    harness.main()
