"""The program as a station's service runs it: standard input no terminal,
signals from a service manager, M3U playlists, playlists that give nothing.

    python3 tests/service.py <case>
"""

import os
import signal
import subprocess
import time

import harness
from harness import check
from pacing_realtime import Terminal, echo_and_canonical


def address(server):
    return "127.0.0.1:%d" % server.port


def mp3s(folder, seconds):
    """One real MP3 file per entry of seconds, named t0.mp3, t1.mp3, ..."""
    return [harness.make_mp3(os.path.join(folder, "t%d.mp3" % i), s) for i, s in enumerate(seconds)]


def write(path, text):
    with open(path, "wb") as out:
        out.write(text.encode() if isinstance(text, str) else text)
    return path


def replace_playlist(path, files):
    """Writes the new list beside the old and renames it into place, as a
    script that rewrites playlists does."""
    harness.write_playlist(path + ".new", files)
    os.rename(path + ".new", path)


def case_m3u_playlist_plays_its_entries_in_order():
    folder = harness.temp_dir()
    music = os.path.join(folder, "music")
    lists = os.path.join(folder, "lists")
    os.mkdir(music)
    os.mkdir(lists)
    first, second, third = (harness.make_mp3(os.path.join(music, name), 0.6)
                            for name in ("first.mp3", "second.mp3", "third.mp3"))
    # A BOM, CR LF, #EXTINF lines with commas, a blank line, a URL, entries
    # relative to the playlist's folder (../) and an absolute one.
    playlist = write(os.path.join(lists, "Radio.M3U8"),
                     b"\xef\xbb\xbf#EXTM3U\r\n"
                     b"#EXTINF:1,Artist, Jr. - First, Part 1\r\n../music/first.mp3\r\n\r\n"
                     b"#EXTINF:-1,A stream\r\nhttp://127.0.0.1:9/never.mp3\r\n"
                     b"# a comment\r\n" + second.encode() + b"\r\n"
                     b"../music/third.mp3\r\n")
    server = harness.RecordingServer()
    # From another current folder: the entries lead from the playlist's own.
    status, text = harness.run_to_end([address(server), "pw", playlist], timeout=30, cwd="/")
    check(status == 0, "status %d" % status, text)
    check("Playlist %s loaded, 4 tracks\n" % playlist in text, "count", text)
    check("2 - Playing file: http://127.0.0.1:9/never.mp3\nError opening!\n" in text,
          "the URL entry is not reported as a file that cannot be opened", text)
    audio = server.connections[0].audio()
    wanted = b"".join(harness.read_bytes(f) for f in (first, second, third))
    check(audio == wanted, "not the three files whole and in order",
          "%d bytes received, %d in the files" % (len(audio), len(wanted)))


def case_playlist_that_gives_nothing_ends_254():
    folder = harness.temp_dir()
    server = harness.RecordingServer()
    rows = [
        ("missing", os.path.join(folder, "missing.txt"), "cannot be opened: No such file or directory"),
        ("directory", folder, "cannot be opened: Is a directory"),
        ("empty", write(os.path.join(folder, "empty.txt"), ""), "names no file"),
        ("comments only", write(os.path.join(folder, "c.m3u"), "#EXTM3U\n#EXTINF:1,x\n\n"), "names no file"),
    ]
    for name, path, reason in rows:
        program = harness.run_torvane([address(server), "pw", path, "-l"], stderr=subprocess.PIPE)
        err = program.communicate(timeout=10)[1].decode()
        check(program.returncode == 254, "%s: status %d" % (name, program.returncode))
        check(err == "Playlist %s %s\n" % (path, reason), "%s: standard error" % name, err)
    check(not server.connections, "a login for a playlist that gives nothing")


def case_sigusr1_skips_to_the_next_track_within_a_block():
    folder = harness.temp_dir()
    long_track, short_track = mp3s(folder, [5, 1])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [long_track, short_track])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist])
    check(server.wait_for_audio(40000, 10), "no audio")
    asked = time.monotonic()
    program.send_signal(signal.SIGUSR1)
    check(program.output.wait_for("2 - Playing file", 2), "no skip", program.output.text()[-500:])
    took = time.monotonic() - asked
    check(took < 0.25 + 0.35, "the skip took %.2f s, more than a block" % took)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    first, second = harness.read_bytes(long_track), harness.read_bytes(short_track)
    audio = server.connections[0].audio()
    cut = len(audio) - len(second)
    check(audio.endswith(second) and 0 < cut < len(first) // 2 and audio[:cut] == first[:cut],
          "expected the start of the first track, then the second whole",
          "received %d, first %d, second %d" % (len(audio), len(first), len(second)))
    check(len(server.connections) == 1, "%d logins" % len(server.connections))


def case_sighup_reloads_the_playlist_after_the_track():
    folder = harness.temp_dir()
    a, b, c, d = mp3s(folder, [2, 0.5, 0.6, 0.5])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [a, b])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist])
    check(server.wait_for_audio(8000, 10), "no audio")
    replace_playlist(playlist, [c, d])
    program.send_signal(signal.SIGHUP)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    check(text.count("Playlist %s reloaded, 2 tracks\n" % playlist) == 1, "no reload line", text)
    check(text.index("1 - Playing file: " + a) < text.index("reloaded") < text.index("1 - Playing file: " + c),
          "the reload is not between the track and the new list", text)
    check(len(server.connections) == 1, "%d logins" % len(server.connections))
    audio = server.connections[0].audio()
    wanted = b"".join(harness.read_bytes(f) for f in (a, c, d))
    check(audio == wanted, "not the first track whole, then the new list",
          "%d bytes received, %d expected" % (len(audio), len(wanted)))


def case_broken_reload_keeps_the_old_list():
    folder = harness.temp_dir()
    a, b = mp3s(folder, [1.2, 0.5])
    rows = [("gone", os.unlink, "cannot be opened: No such file or directory; the old list plays on"),
            ("empty", lambda path: write(path, ""), "names no file; the old list plays on")]
    for name, breaking, message in rows:
        playlist = harness.write_playlist(os.path.join(folder, name), [a, b])
        server = harness.RecordingServer()
        program = harness.run_torvane([address(server), "pw", playlist])
        check(server.wait_for_audio(4000, 10), "%s: no audio" % name)
        breaking(playlist)
        program.send_signal(signal.SIGHUP)
        status, text = program.finish(20)
        check(status == 0, "%s: status %d" % (name, status), text)
        check(text.count("Playlist %s %s\n" % (playlist, message)) == 1, "%s: no failure line" % name, text)
        audio = server.connections[0].audio()
        check(audio == harness.read_bytes(a) + harness.read_bytes(b), "%s: the old list did not play on" % name)


def case_ignored_sighup_stays_ignored():
    folder = harness.temp_dir()
    a, b = mp3s(folder, [1.2, 0.5])
    playlist = harness.write_playlist(os.path.join(folder, "list"), [a])
    server = harness.RecordingServer()
    program = harness.run_torvane([address(server), "pw", playlist],
                                  preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    check(server.wait_for_audio(4000, 10), "no audio")
    replace_playlist(playlist, [b])
    program.send_signal(signal.SIGHUP)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    check("reloaded" not in text, "an ignored hang-up reloaded", text)
    check(server.connections[0].audio() == harness.read_bytes(a), "not the old list")


def case_sighup_on_a_terminal_ends_with_the_terminal_restored():
    folder = harness.temp_dir()
    tracks = mp3s(folder, [5])
    playlist = harness.write_playlist(os.path.join(folder, "list"), tracks)
    server = harness.RecordingServer()
    terminal = Terminal([address(server), "pw", playlist, "-l"])
    check(terminal.read_until(b"Position", 10), "no status line", terminal.output)
    time.sleep(0.4)
    check(not echo_and_canonical(terminal.mode()), "terminal not in key mode while streaming")
    os.kill(terminal.pid, signal.SIGHUP)
    status = terminal.wait(5)
    check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGHUP, "not ended by SIGHUP: %r" % status)
    check(terminal.mode() == terminal.slave_mode, "terminal not restored after SIGHUP")


if __name__ == "__main__":
    harness.main()
