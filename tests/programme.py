"""A station's programme from outside: titles laid out as the station
wants, M3U titles, the title sent again on SIGUSR2, the next track from a
program of the station's own, and playing resumed after a restart.

    python3 tests/programme.py <case>
"""

import os
import random
import signal
import threading
import time

import harness
from harness import check
from titles import legacy_pair, percent_encoded, tagged_tracks, utf8

ALBUM_TRACKS = [  # name, eyeD3's tag options, the title by "%t (%A) / %a"
    ("full.mp3", ["--to-v2.4", "--encoding", "utf8", "-a", "Sigur Rós", "-t", "Starálfur", "-A", "Ágætis byrjun"],
     "Starálfur (Ágætis byrjun) / Sigur Rós"),
    ("no-album.mp3", ["--to-v2.3", "-a", "Journey", "-t", "Separate Ways"], "Separate Ways / Journey"),
    ("title-only.mp3", ["--to-v2.3", "-t", "Alone"], "Alone"),
]


def title_lines(text):
    return [line[len("   Title: "):] for line in text.split("\n") if line.startswith("   Title: ")]


def case_title_format_lays_out_the_tags_fields():
    """--title-format: the fields in the station's layout, a missing field
    left out with the text around it, shown and sent for each track."""
    folder = harness.temp_dir()
    files = tagged_tracks(folder, 1, ALBUM_TRACKS)
    untagged = harness.make_mp3(os.path.join(folder, "07 Untagged.mp3"), 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files + [untagged])
    server, metadata = legacy_pair(0)
    status, text = harness.run_to_end(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist,
                                       "--title-format", "%t (%A) / %a"], timeout=20)
    text = utf8(text)
    check(status == 0, "status %d" % status, text)
    want = [title for _, _, title in ALBUM_TRACKS] + ["07 Untagged"]
    check(title_lines(text) == want, "the titles shown", title_lines(text), want)
    expected = [percent_encoded(title) for title in want]
    check(harness.wait_until(lambda: metadata.songs() == expected, 2), "the titles sent", metadata.songs(), expected)


def case_extinf_title_for_files_without_tags():
    """An M3U's #EXTINF title is the title of a file without tags; a file
    with tags keeps its own; an entry without #EXTINF has its file's name."""
    folder = harness.temp_dir()
    tagged = tagged_tracks(folder, 1, ALBUM_TRACKS[1:2])[0]
    bare = harness.make_mp3(os.path.join(folder, "bare.mp3"), 1)
    named = harness.make_mp3(os.path.join(folder, "named.mp3"), 1)
    playlist = os.path.join(folder, "radio.m3u")
    with open(playlist, "w", encoding="utf-8") as out:
        out.write("#EXTM3U\r\n#EXTINF:1,Björk - Jóga\r\nbare.mp3\r\n#EXTINF:1,Not this one\r\n%s\r\nnamed.mp3\r\n"
                  % os.path.basename(tagged))
    server, metadata = legacy_pair(0)
    status, text = harness.run_to_end(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist], timeout=20)
    text = utf8(text)
    check(status == 0, "status %d" % status, text)
    want = ["Björk - Jóga", "Journey - Separate Ways", "named"]
    check(title_lines(text) == want, "the titles shown", title_lines(text), want)
    expected = [percent_encoded(title) for title in want]
    check(harness.wait_until(lambda: metadata.songs() == expected, 2), "the titles sent", metadata.songs(), expected)


def case_sigusr2_sends_the_current_title_again():
    """SIGUSR2 sends the title of the track playing once more, with one
    line; the stream goes on; with --no-titles it is ignored."""
    folder = harness.temp_dir()
    files = tagged_tracks(folder, 6, ALBUM_TRACKS[:1])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    for off in (False, True):
        server, metadata = legacy_pair(0)
        program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist]
                                      + (["--no-titles"] if off else []))
        check(server.wait_for_audio(16000, 5), "no audio", program.output.text())
        title = percent_encoded("Sigur Rós - Starálfur")
        expected = [] if off else [title]
        check(harness.wait_until(lambda: metadata.songs() == expected, 2), "the first update", metadata.songs())
        for count in (2, 3):
            program.send_signal(signal.SIGUSR2)
            if not off:
                expected.append(title)
            check(harness.wait_until(lambda: metadata.songs() == expected, 2), "update %d" % count,
                  metadata.songs(), program.output.text())
        time.sleep(0.5)
        check(metadata.songs() == expected, "one update for each signal", metadata.songs())
        check(program.poll() is None, "the program ended on SIGUSR2", program.output.text())
        said = program.output.text().count("Title sent again: ")
        check(said == (0 if off else 2), "one line for each", program.output.text())
        program.terminate()
        program.wait(5)


class StateWatcher:
    """Reads the state file over and over while the program runs: every
    reading must be a whole state, never a part."""

    def __init__(self, path):
        self.path, self.readings, self.bad = path, 0, []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                time.sleep(0.002)
                continue
            self.readings += 1
            if not (data.startswith(b"torvane-state 1\n") and data.endswith(b"\nend\n")):
                self.bad.append(data)
            time.sleep(0.001)

    def stop(self):
        self._stop = True
        self._thread.join(2)


def read_state(path):
    with open(path, "rb") as f:
        data = f.read()
    check(data.startswith(b"torvane-state 1\n") and data.endswith(b"\nend\n"), "a state cut short", data)
    return dict(line.split("=", 1) for line in data.decode().split("\n")[1:-2])


def played(output):
    return [line.split(" - Playing file: ", 1) for line in harness.plain_lines(output.raw_text())
            if " - Playing file: " in line]


def resume_after_kill(shuffle):
    """Killed (-9) at a random point of a random track, the program started
    again goes on in the entry last started (from where the state kept it:
    these tracks are shorter than the time between two keepings, so from
    its start), in the same order under -r, with one line saying so; the
    state file is whole at every reading and after the kill. A file that
    changed since is gone on after."""
    folder = harness.temp_dir()
    files = [harness.make_mp3(os.path.join(folder, "t%d.mp3" % k), 0.5) for k in range(8)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    state = os.path.join(folder, "state")
    server = harness.RecordingServer()
    args = ["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist, "-l", "--state-file", state,
            "--no-titles"] + (["-r"] if shuffle else [])
    watcher = StateWatcher(state)
    # What a reader may miss, inotify does not: the file is never written in place.
    events = harness.FolderEvents(folder)
    first = harness.run_torvane(args)
    started = random.randint(2, 6)
    check(first.output.wait_for(" - Playing file: ", 10, count=started), "tracks", first.output.text())
    time.sleep(random.uniform(0, 0.5))
    first.send_signal(signal.SIGKILL)
    first.wait(5)
    watcher.stop()
    check(not watcher.bad, "a state read half-written", watcher.bad[:1])
    check(watcher.readings > 20, "too few readings of the state: %d" % watcher.readings)
    check(not events.written_in_place("state"), "the state file was written in place")
    check(len(events.renamed_over("state")) >= started, "the state was not replaced at each track",
          len(events.renamed_over("state")))
    last_number, last_file = played(first.output)[-1]
    kept = read_state(state)
    check(kept["entry"] == last_number and kept["file"] == last_file, "the state is not the last track",
          kept, last_number, last_file)
    check(kept["playlist"] == os.path.realpath(playlist), "the playlist", kept)
    check(("order" in kept) == shuffle, "the order kept or not", kept)
    time.sleep(1.1)  # a new second: a shuffle now would draw another order

    again = harness.run_torvane(args)
    check(again.output.wait_for(" - Playing file: ", 10, count=3), "tracks after the restart", again.output.text())
    number = int(last_number)
    line = "Resuming playlist %s in entry %d, %s, at byte %s of %d" % (
        playlist, number, last_file, kept["position"], os.path.getsize(last_file))
    check(line in again.output.text(), "no line: " + line, again.output.text())
    # The first run's order, going on where it was cut.
    resumed = [path for _, path in played(again.output)][:3]
    numbers = [int(n) for n, _ in played(again.output)][:3]
    want_numbers = [(number - 1 + k) % 8 + 1 for k in range(3)]
    check(numbers == want_numbers, "the entries after the last", numbers, want_numbers, again.output.text()[-1500:])
    if not shuffle:
        check(resumed == [files[n - 1] for n in want_numbers], "the files after the last", resumed)
    else:
        first_run = {int(n): path for n, path in played(first.output)}
        check(all(first_run.get(n, p) == p for n, p in zip(numbers, resumed)), "the order was shuffled again",
              first_run, list(zip(numbers, resumed)))
        check(sorted(read_state(state)["order"].split()) == sorted(kept["order"].split()), "the order's entries")
    again.send_signal(signal.SIGKILL)
    again.wait(5)
    if not shuffle:
        # An entry put in before it: found by its file.
        kept = read_state(state)
        with open(playlist, "w") as out:
            out.write("\n".join([files[7]] + files) + "\n")
        third = harness.run_torvane(args)
        check(third.output.wait_for(" - Playing file: ", 10), "a track after the list changed", third.output.text())
        line = "Resuming playlist %s in entry %d, %s, at byte " % (playlist, int(kept["entry"]) + 1, kept["file"])
        check(line in third.output.text(), "no line: " + line, third.output.text())
        third.send_signal(signal.SIGKILL)
        third.wait(5)
        # The file itself changed: gone on after, as a state without a position would.
        kept = read_state(state)
        with open(kept["file"], "ab") as out:
            out.write(b"\0" * 10)
        fourth = harness.run_torvane(args)
        check(fourth.output.wait_for(" - Playing file: ", 10), "a track after the file changed", fourth.output.text())
        line = "Resuming playlist %s after entry %s, %s" % (playlist, kept["entry"], kept["file"])
        check(line in fourth.output.text(), "no line: " + line, fourth.output.text())


def case_state_file_keeps_the_position_within_the_track():
    """Killed (-9) at a random point of a long track, the program started
    again goes on in that track from the position the state file kept,
    which lies within the few seconds of audio sent before the kill."""
    folder = harness.temp_dir()
    files = [harness.make_mp3(os.path.join(folder, "long%d.mp3" % k), 14) for k in range(2)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    state = os.path.join(folder, "state")
    server = harness.RecordingServer()
    args = ["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist, "--state-file", state, "--no-titles"]
    first = harness.run_torvane(args)
    check(server.wait_for_audio(1000, 10), "no audio", first.output.text())
    at = random.uniform(3.5, 10)
    time.sleep(at)
    first.send_signal(signal.SIGKILL)
    first.wait(5)
    sent = len(server.connections[0].audio())
    kept = read_state(state)
    position = int(kept["position"])
    data = harness.read_bytes(files[0])
    per_second = len(data) / 14.0
    print("killed %.1f s in: %d bytes sent, the state kept %d (%.1f s before)"
          % (at, sent, position, (sent - position) / per_second))
    check(kept["file"] == files[0] and kept["entry"] == "1", "not the first track", kept)
    check(0 < position <= sent, "the position %d beyond the %d bytes sent" % (position, sent))
    # Kept every 3 s, a block after it went out.
    check(sent - position <= 4.5 * per_second, "kept %.1f s behind" % ((sent - position) / per_second))

    again = harness.run_torvane(args)
    check(harness.wait_until(lambda: len(server.connections) == 2 and
                             len(server.connections[1].audio()) >= 8000, 10), "no audio after the restart",
          again.output.text())
    line = "Resuming playlist %s in entry 1, %s, at byte %d of %d" % (playlist, files[0], position, len(data))
    check(line in again.output.text(), "no line: " + line, again.output.text())
    resumed = server.connections[1].audio()
    check(resumed[:8000] == data[position:position + 8000], "not from the kept position",
          "first bytes at %d in the file" % data.find(resumed[:64]))
    again.send_signal(signal.SIGKILL)
    again.wait(5)


def case_state_file_resumes_after_kill_9():
    resume_after_kill(False)


def case_state_file_keeps_the_shuffled_order():
    resume_after_kill(True)


if __name__ == "__main__":
    harness.main()
