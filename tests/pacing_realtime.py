"""The program streaming real MP3 files, in real time, to a recording server
of the test's own: bytes, pace, status lines, the skip key, lost connections
and exit statuses."""

import os
import re
import signal
import termios
import time

import harness
from harness import check


def make_files(folder, specs):
    """specs: (name, seconds, lame_args, rate, tag_picture); returns the paths."""
    return [harness.make_mp3(os.path.join(folder, name), seconds, args, rate, picture, picture_side=300)
            for name, seconds, args, rate, picture in specs]


def source_address(server):
    return "127.0.0.1:%d" % server.port


def case_every_byte_in_order_at_the_pace_it_plays():
    folder = harness.temp_dir()
    files = make_files(folder, [
        ("cbr.mp3", 2, ("-b", "128"), 44100, False),
        ("vbr.mp3", 2, ("-V", "4"), 44100, False),
        ("short.mp3", 0.15, ("-b", "128"), 44100, False),  # shorter than one block
        ("mpeg2.mp3", 1.5, ("-b", "64"), 22050, False),
        # An ID3v2 tag with a 300x300 picture of noise first: about 270 kB of
        # false frame syncs, seconds of phantom playing time if walked as audio.
        ("cover.mp3", 1.5, ("-b", "128"), 44100, True),
    ])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    started = time.monotonic()
    # On a terminal, where the status line is shown.
    terminal = harness.Terminal([source_address(server), "secret", playlist])
    status = terminal.wait(60)
    took = time.monotonic() - started
    raw = terminal.text().replace("\r\n", "\n")  # the terminal's own CR before each LF
    text = harness.strip_status(raw)
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "status %r" % status, text)
    check(len(server.connections) == 1, "%d connections" % len(server.connections))
    connection = server.connections[0]
    check(connection.password() == b"secret", "password line", connection.data[:40])
    check(connection.headers() == [b"icy-name:Torvane", b"icy-genre:Torvane",
                                   b"icy-url:http://localhost:8000", b"icy-pub:1", b"icy-br:128"],
          "header lines", connection.headers())
    wanted = b"".join(harness.read_bytes(f) for f in files)
    check(connection.audio() == wanted, "audio differs from the files",
          "%d bytes received, %d in the files" % (len(connection.audio()), len(wanted)))

    # Real time: the whole run takes about as long as the audio plays. The
    # last block goes out up to one block ahead of its playing time.
    audio_s = sum(harness.playing_ms(harness.read_bytes(f)) for f in files) / 1000
    check(audio_s - 0.6 <= took <= audio_s + 1.0, "took %.2f s for %.2f s of audio" % (took, audio_s))

    # What is printed: a line per file, and status lines ending each file at 100 %.
    for number, path in enumerate(files, 1):
        check("%d - Playing file: %s\n" % (number, path) in text, "no line for %s" % path, text)
    statuses = harness.status_lines(raw)
    check(all(s[4] <= 100 for s in statuses), "a percentage over 100", statuses)
    finals = [s for s in statuses if s[4] == 100]
    check(len(finals) == len(files), "%d files ended at 100 %%" % len(finals), statuses)
    sizes = [os.path.getsize(f) for f in files]
    check([s[3] for s in finals] == sizes, "final positions are not the file sizes", finals, sizes)
    check(("1.0", 3, 128) == statuses[0][:3], "first status line", statuses[0])
    check(any(s[:2] == ("2.0", 3) for s in statuses), "no MPEG 2.0 status line", statuses)


def case_blocks_keep_pace_with_the_clock():
    folder = harness.temp_dir()
    files = make_files(folder, [("long.mp3", 6, ("-b", "128"), 44100, False)])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    status, text = harness.run_to_end([source_address(server), "pw", playlist], timeout=30)
    check(status == 0, "status %d" % status, text)
    data = harness.read_bytes(files[0])
    frames = harness.mp3_frames(data)
    chunks = server.connections[0].audio_chunks()
    first = chunks[0][0]
    # The lead: audio received minus the time since the first byte. Just
    # after a block arrives it must stay within a block and a frame ahead;
    # just before one arrives (the audio of the blocks before it only) it
    # must not have fallen behind.
    received, lead_min, lead_max = 0, 1e9, -1e9
    ends = [offset + length for offset, length, _ in frames]
    times = [ms for _, _, ms in frames]
    played, index = 0.0, 0
    for at, chunk in chunks:
        elapsed = (at - first) * 1000
        lead_min = min(lead_min, played - elapsed)
        received += len(chunk)
        while index < len(ends) and ends[index] <= received:
            played += times[index]
            index += 1
        lead_max = max(lead_max, played - elapsed)
    print("lead from %.1f ms (before a block) to %.1f ms (after one)" % (lead_min, lead_max))
    check(lead_max <= 250 + 27 + 15, "ran ahead: lead up to %.1f ms" % lead_max)
    check(lead_min >= -15, "fell behind: lead down to %.1f ms" % lead_min)


def echo_and_canonical(mode):
    return mode[3] & (termios.ECHO | termios.ICANON)


def case_key_n_cuts_the_wait_of_a_long_block():
    """Blocks of 5 s on a terminal: 'n' pressed a second into the first
    block's wait ends the track then; another key does not."""
    folder = harness.temp_dir()
    files = make_files(folder, [("first.mp3", 12, ("-b", "128"), 44100, False),
                                ("second.mp3", 1, ("-b", "128"), 44100, False)])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    terminal = harness.Terminal([source_address(server), "pw", playlist, "-b", "5000"])
    check(terminal.read_until(b"Position", 10), "no status line", terminal.output)
    time.sleep(0.5)
    terminal.type(b"x")
    time.sleep(0.5)
    check(b"2 - Playing file" not in terminal.output, "another key ended the track", terminal.output[-300:])
    pressed = time.monotonic()
    terminal.type(b"n")
    check(terminal.read_until(b"2 - Playing file", 2.0), "'n' did not end the track", terminal.output[-300:])
    check(time.monotonic() - pressed < 1.0, "the track ended %.2f s late" % (time.monotonic() - pressed))
    status = terminal.wait(10)
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "status %r" % status)
    check(server.connections[0].audio().endswith(harness.read_bytes(files[1])), "the second file was not sent whole")


def case_key_n_ends_the_track_at_once():
    folder = harness.temp_dir()
    files = make_files(folder, [("first.mp3", 5, ("-b", "128"), 44100, False),
                                ("second.mp3", 1, ("-b", "128"), 44100, False)])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    terminal = harness.Terminal([source_address(server), "pw", playlist])
    check(terminal.read_until(b"Position", 10), "no status line", terminal.output)
    time.sleep(0.4)  # keys are first looked for after the first block's sleep
    check(not echo_and_canonical(terminal.mode()), "terminal not in key mode while streaming")
    terminal.type(b"\x1b[A")  # an arrow key: one key, not 'n'
    time.sleep(0.6)
    pressed = time.monotonic()
    terminal.type(b"n")
    check(terminal.read_until(b"2 - Playing file", 1.0), "'n' did not end the track",
          terminal.output[-300:])
    check(time.monotonic() - pressed < 0.6, "the track ended late")
    status = terminal.wait(10)
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "status %r" % status)
    first, second = (harness.read_bytes(f) for f in files)
    audio = server.connections[0].audio()
    cut = len(audio) - len(second)
    check(audio.endswith(second) and 0 < cut < len(first) // 2 and audio[:cut] == first[:cut],
          "expected a part of the first file, then the second whole",
          "received %d, first %d, second %d" % (len(audio), len(first), len(second)))
    check(echo_and_canonical(terminal.mode()) == echo_and_canonical(terminal.slave_mode),
          "terminal not restored at the end")


def case_terminal_restored_after_sigterm():
    folder = harness.temp_dir()
    files = make_files(folder, [("long.mp3", 5, ("-b", "128"), 44100, False)])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    terminal = harness.Terminal([source_address(server), "pw", playlist, "-l"])
    check(terminal.read_until(b"Position", 10), "no status line", terminal.output)
    time.sleep(0.4)
    check(not echo_and_canonical(terminal.mode()), "terminal not in key mode while streaming")
    os.kill(terminal.pid, signal.SIGTERM)
    status = terminal.wait(5)
    check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM,
          "not ended by SIGTERM: %r" % status)
    check(terminal.mode() == terminal.slave_mode, "terminal not restored after SIGTERM")


def case_kicked_out_mid_track_logs_in_again_after_the_track():
    folder = harness.temp_dir()
    files = make_files(folder, [("first.mp3", 3, ("-b", "128"), 44100, False),
                                ("second.mp3", 1, ("-b", "128"), 44100, False)])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    first, second = (harness.read_bytes(f) for f in files)
    # Every connection is dropped after 20000 audio bytes: the first one in the
    # middle of the first file; the second file is smaller than that.
    server = harness.RecordingServer(drop_after=20000)
    status, text = harness.run_to_end([source_address(server), "pw", playlist], timeout=40)
    check(status == 0, "status %d" % status, text)
    check(text.count("Server kicked us out, damn.\n") == 1, "kick messages", text)
    check(text.index("Server kicked us out") < text.index("2 - Playing file"), "kick after track 2", text)
    check(text.count("Logging in...") == 2, "logins", text)
    check(len(server.connections) == 2, "%d connections" % len(server.connections))
    check(first.startswith(server.connections[0].audio()), "first connection: not a prefix of file 1")
    check(server.connections[1].audio() == second, "second connection: file 2 not whole")
    # The wait before logging in again, as the server sees it: from its close
    # of the first connection (noticed at the next block) to the next accept.
    waited = server.connections[1].accepted_at - server.connections[0].closed_at
    print("%.2f s from the close to the next login" % waited)
    check(2.0 <= waited <= 2.0 + 0.25 + 0.5, "logged in again %.2f s after the close" % waited)


def case_failed_reconnection_fails_the_next_track_and_ends_245():
    folder = harness.temp_dir()
    files = make_files(folder, [("first.mp3", 2, ("-b", "128"), 44100, False),
                                ("second.mp3", 1, ("-b", "128"), 44100, False)])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer(drop_after=8000)
    torvane = harness.run_torvane([source_address(server), "pw", playlist])
    check(server.wait_for_connections(1, 10), "no login")
    server.stop_listening()
    status, text = torvane.finish(40)
    check(status == 245, "status %d, not 245" % status, text)
    check(text.count("Server kicked us out, damn.\n") == 2, "kick messages", text)
    check(text.count("Could not connect to 127.0.0.1.\n") == 2, "failed logins", text)
    # Track 2's first block is the one that fails: nothing else is printed
    # between its start (with its title line) and the kick (no status line
    # without a terminal).
    lines = text.split("\n")
    second = next(i for i, l in enumerate(lines) if "2 - Playing file" in l)
    check(lines[second + 1] == "   Title: second", "no title line under track 2", text)
    after_second = lines[second + 2]
    check(after_second == "Server kicked us out, damn.", "track 2 did not fail at once", text)
    check("\r" not in torvane.output.raw_text(), "a CR in the output of a pipe")


def case_first_login_failing_ends_246():
    server = harness.RecordingServer()
    port = server.port
    server.stop_listening()
    folder = harness.temp_dir()
    playlist = harness.write_playlist(os.path.join(folder, "list"), ["/nonexistent.mp3"])
    status, text = harness.run_to_end(["127.0.0.1:%d" % port, "pw", playlist], timeout=10)
    check(status == 246, "status %d, not 246" % status, text)
    check(text.endswith("Could not connect to 127.0.0.1.\n"), "last line", text)
    check("Playing file" not in text, "a track was started", text)


def case_loop_streams_one_track_again_on_the_same_connection():
    folder = harness.temp_dir()
    files = make_files(folder, [("one.mp3", 0.8, ("-b", "128"), 44100, False)])
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    data = harness.read_bytes(files[0])
    server = harness.RecordingServer()
    torvane = harness.run_torvane([source_address(server), "pw", playlist, "-l"])
    check(server.wait_for_audio(3 * len(data), 15), "three passes did not arrive")
    torvane.terminate()
    torvane.wait(5)
    check(len(server.connections) == 1, "%d connections" % len(server.connections))
    check(server.connections[0].audio()[:3 * len(data)] == data * 3, "not the file three times")


if __name__ == "__main__":
    harness.main()
