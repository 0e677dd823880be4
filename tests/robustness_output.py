"""What the program prints, wherever its output goes, never holds up the
audio: a pipe, a file, a terminal stopped with Ctrl-S, a pipe that nobody
reads or whose reader has gone, a standard output closed from the start.

    python3 tests/robustness_output.py <case>
"""

import fcntl
import os
import re
import signal
import subprocess
import termios
import time

import harness
from harness import check

BLOCK_S = 0.25
BYTES_PER_SECOND = 16000  # 128 kbit/s
F_SETPIPE_SZ = 1031
BANNER = "Torvane 0.0.1 an 'encoder' for IceCast internet mpeg streaming server"


def source_address(server):
    return "%s:%d" % (harness.LOOPBACK, server.port)


def tracks(folder, count, seconds):
    return [harness.make_mp3(os.path.join(folder, "track%d.mp3" % i), seconds) for i in range(count)]


def expected_lines(server, playlist, files, socket_number):
    """Every line of a run that streams files on one connection, as printed
    without a terminal."""
    lines = [BANNER, "Playlist %s loaded, %d tracks" % (playlist, len(files)),
             # The runs here give an option: the stream is told, as on every form but the legacy one's.
             "Stream: MPEG audio, 44100 Hz, 2 channels, 128 kbit/s (from the first track; --format sets it)",
             "Creating socket...",
             "Connecting to server %s on port %d by socket %d" % (harness.LOOPBACK, server.port, socket_number),
             "Logging in..."]
    return lines + ["%d - Playing file: %s" % (i, f) for i, f in enumerate(files, 1)]


def socket_number_in(text):
    found = re.search(r" by socket (\d+)\n", text)
    return int(found.group(1)) if found else -1


def largest_gap(connection, start, end):
    """The longest time without audio arriving at the server between start
    and end (monotonic seconds), the two ends counted as arrivals."""
    times = [start] + [at for at, _ in connection.audio_chunks() if start < at < end] + [end]
    return max(b - a for a, b in zip(times, times[1:]))


def case_pipe_and_file_get_event_lines_only():
    """Without a terminal: no status line, no CR, no blanking; every other
    line exactly as a log keeps it, each there as soon as it happened."""
    folder = harness.temp_dir()
    files = tracks(folder, 2, 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    for row in ("pipe", "file"):
        server = harness.RecordingServer()
        if row == "pipe":
            program = harness.run_torvane([source_address(server), "pw", playlist, "--no-titles"])
            # Each event line is there while the run goes on, not at its end.
            check(program.output.wait_for("2 - Playing file", 10), "[pipe] the second track's line came late",
                  program.output.raw_text())
            check(program.poll() is None, "[pipe] the program had already ended")
            status, _ = program.finish(20)
            raw = program.output.raw_text()
        else:
            path = os.path.join(folder, "output.log")
            with open(path, "wb") as log:
                program = harness.run_torvane([source_address(server), "pw", playlist, "--no-titles"],
                                              stdout=log)
                status = program.wait(20)
            raw = harness.read_bytes(path).decode("latin-1")
        check(status == 0, "[%s] status %d" % (row, status), raw)
        check("\r" not in raw and " " * 20 not in raw, "[%s] a status line or its blanking" % row, repr(raw))
        want = expected_lines(server, playlist, files, socket_number_in(raw))
        check(raw == "".join(line + "\n" for line in want), "[%s] the lines differ" % row, raw, want)
        check(server.connections[0].audio() == b"".join(harness.read_bytes(f) for f in files),
              "[%s] the audio differs" % row)


def case_terminal_shows_the_status_line():
    """On a terminal the status line is shown in place, as always: blanked,
    rewritten for every block, the event lines blanked before them."""
    folder = harness.temp_dir()
    files = tracks(folder, 1, 2)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    terminal = harness.Terminal([source_address(server), "pw", playlist, "--no-titles"])
    status = terminal.wait(20)
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "status %r" % status)
    raw = terminal.text().replace("\r\n", "\n")
    size = os.path.getsize(files[0])
    statuses = harness.status_lines(raw)
    check(len(statuses) >= 7, "%d status lines for 2 s of audio" % len(statuses), raw)
    check(statuses[-1][3:5] == (size, 100), "the last status line", statuses[-1])
    pieces = [re.escape(harness.BLANK_STATUS) + r"MPEG 1\.0 Layer 3 \(128 kbit/s\), Position \d+ \(\d+ %\), "
              r"Blocksize \d+"]
    check(re.search(pieces[0], raw), "no status line with its blanking", repr(raw[-400:]))
    check(harness.BLANK_STATUS + "1 - Playing file: " + files[0] + "\n" in raw,
          "the track's line is not blanked first", repr(raw[:600]))
    check(harness.plain_lines(raw) == expected_lines(server, playlist, files, socket_number_in(raw)),
          "the event lines differ", harness.plain_lines(raw))


def run_ctrl_s(stdin):
    """Ctrl-S held for 10 s on the program's terminal: the audio keeps its
    pace at the server, and the status line comes back after Ctrl-Q."""
    folder = harness.temp_dir()
    files = tracks(folder, 1, 4)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    terminal = harness.Terminal([source_address(server), "pw", playlist, "-l"], stdin=stdin)
    check(terminal.read_until(b"Position", 10), "no status line", terminal.text())
    time.sleep(0.5)
    terminal.type(b"\x13")  # Ctrl-S
    stopped_at = time.monotonic()
    time.sleep(10)
    shown = len(terminal.output)
    terminal.type(b"\x11")  # Ctrl-Q
    check(harness.wait_until(lambda: terminal.text().count("Position", shown) >= 3, 5),
          "no status lines after Ctrl-Q", terminal.text()[-400:])
    connection = server.connections[0]
    gap = largest_gap(connection, stopped_at, stopped_at + 10)
    received = sum(len(c) for at, c in connection.audio_chunks() if stopped_at <= at <= stopped_at + 10)
    print("stdin %s: longest gap %.0f ms, %d bytes in the 10 s of Ctrl-S" % (stdin, gap * 1000, received))
    check(gap <= BLOCK_S + 0.1, "a gap of %.0f ms at the server while the terminal was stopped" % (gap * 1000))
    check(abs(received / (10 * BYTES_PER_SECOND) - 1) < 0.05, "%d bytes in 10 s" % received)
    os.kill(terminal.pid, signal.SIGTERM)
    terminal.wait(5)
    check(terminal.mode() == terminal.slave_mode, "terminal not restored")


def case_ctrl_s_in_key_mode():
    run_ctrl_s("terminal")


def case_ctrl_s_with_output_on_a_stopped_terminal():
    # Standard input is no terminal: no key mode, so the terminal itself
    # stops its output on Ctrl-S and every write to it would block.
    run_ctrl_s("null")


def small_pipe():
    reader, writer = os.pipe()
    fcntl.fcntl(writer, F_SETPIPE_SZ, 4096)
    return reader, writer


def case_pipe_that_nobody_reads():
    """Standard output a 4 KB pipe that nobody reads, filled by the first
    pass and overflowing what the program keeps by the third: the audio goes
    on at its pace; once the pipe is read again the lines come out whole,
    with a note of those dropped."""
    folder = harness.temp_dir()
    files = tracks(folder, 1, 2)
    missing = [os.path.join(folder, "missing-%04d.mp3" % i) for i in range(2000)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files + missing)
    server = harness.RecordingServer()
    reader, writer = small_pipe()
    harness.on_cleanup(lambda: os.close(reader))
    program = harness.run_torvane([source_address(server), "pw", playlist, "-l"], stdout=writer)
    os.close(writer)
    check(server.wait_for_audio(1, 10), "no audio")
    started = time.monotonic()
    time.sleep(8)
    connection = server.connections[0]
    gap = largest_gap(connection, started, started + 8)
    received = sum(len(c) for at, c in connection.audio_chunks() if started <= at <= started + 8)
    print("longest gap %.0f ms, %d bytes in 8 s, with nobody reading" % (gap * 1000, received))
    check(program.poll() is None, "the program ended")
    check(gap <= BLOCK_S + 0.1, "a gap of %.0f ms at the server" % (gap * 1000))
    check(abs(received / (8 * BYTES_PER_SECOND) - 1) < 0.05, "%d bytes in 8 s" % received)
    # Read again, through a pipe now large enough to take at each block all
    # that was kept: whole lines, each of a kind printed, and the note of
    # what was dropped.
    fcntl.fcntl(reader, F_SETPIPE_SZ, 1 << 20)
    out = bytearray()
    os.set_blocking(reader, False)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            out += os.read(reader, 65536)
        except BlockingIOError:
            time.sleep(0.05)
    program.terminate()
    program.wait(5)
    lines = out.decode("latin-1").split("\n")[:-1]
    allowed = re.compile(r"(\d+ - Playing file: .*|Error opening!|\(\d+ lines of output dropped\)|"
                         r"Torvane .*|Playlist .* loaded, 2001 tracks|Creating socket\.\.\.|"
                         r"Connecting to server .*|Logging in\.\.\.|   Title: track0|"
                         r"Title update failed: could not connect to 127\.0\.0\.1)")
    odd = [line for line in lines if not allowed.fullmatch(line)]
    check(not odd, "cut or mixed lines", odd[:5])
    check(any(line.endswith("lines of output dropped)") for line in lines), "no note of the dropped lines")


def case_stdout_closed_at_start():
    """Standard output (and in a second row all three) closed: the socket
    does not become descriptor 1, the server gets the password line and
    the file's bytes, nothing else. A full output (ENOSPC) changes nothing
    either."""
    folder = harness.temp_dir()
    files = tracks(folder, 1, 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    for row, closing in (("stdout", ">&-"), ("all three", "<&- >&- 2>&-"), ("stdout full", ">/dev/full")):
        server = harness.RecordingServer()
        command = 'exec "$0" "$@" %s' % closing
        program = subprocess.Popen(["sh", "-c", command, harness.torvane_bin(), source_address(server),
                                    "secret", playlist])
        harness.on_cleanup(lambda p=program: p.poll() is None and p.kill())
        status = program.wait(20)
        check(status == 0, "[%s] status %d" % (row, status))
        connection = server.connections[0]
        check(connection.password() == b"secret", "[%s] password line %r" % (row, bytes(connection.data[:40])))
        check(connection.audio() == harness.read_bytes(files[0]), "[%s] the audio is not the file's bytes" % row,
              bytes(connection.audio()[:80]))


def case_sigpipe_from_head():
    """torvane ... | head -c 1200 on a terminal in key mode: when head has
    gone the stream goes on, in key mode, until Ctrl-C, which restores the
    terminal."""
    folder = harness.temp_dir()
    files = tracks(folder, 2, 2)
    # The lines of the missing entries, after the first track, fill what head takes.
    missing = [os.path.join(folder, "missing-%03d.mp3" % i) for i in range(30)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files[:1] + missing + files[1:])
    server = harness.RecordingServer()
    reader, writer = os.pipe()
    head = subprocess.Popen(["head", "-c", "1200"], stdin=reader, stdout=subprocess.DEVNULL)
    harness.on_cleanup(lambda: head.poll() is None and head.kill())
    os.close(reader)
    terminal = harness.Terminal([source_address(server), "pw", playlist, "-l"], stdout=writer)
    os.close(writer)
    check(server.wait_for_audio(1, 10), "no audio")
    head.wait(10)
    gone_at = time.monotonic()
    time.sleep(0.5)
    check(terminal.mode()[3] & termios.ICANON == 0, "the terminal is not in key mode")
    time.sleep(4)
    done, _ = os.waitpid(terminal.pid, os.WNOHANG)
    check(done == 0, "the program ended once head had gone")
    connection = server.connections[0]
    received = sum(len(c) for at, c in connection.audio_chunks() if at >= gone_at + 0.5)
    gap = largest_gap(connection, gone_at, gone_at + 4.5)
    print("after head: %d bytes in 4 s, longest gap %.0f ms" % (received, gap * 1000))
    check(gap <= BLOCK_S + 0.1 and received >= 3.5 * BYTES_PER_SECOND,
          "the stream did not go on: %d bytes, gap %.0f ms" % (received, gap * 1000))
    terminal.type(b"\x03")  # Ctrl-C
    status = terminal.wait(5)
    check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, "not ended by Ctrl-C: %r" % status)
    check(terminal.mode() == terminal.slave_mode, "terminal not restored")


def case_fatal_signals_restore_the_terminal():
    """Every signal that ends the program puts the terminal back first (SIGUSR2
    sends the title again and ends nothing)."""
    folder = harness.temp_dir()
    files = tracks(folder, 1, 1)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    for number in (signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGPOLL, signal.SIGRTMIN + 3):
        terminal = harness.Terminal([source_address(server), "pw", playlist, "-l"])
        check(terminal.read_until(b"Position", 10), "no status line")
        time.sleep(0.4)
        check(terminal.mode()[3] & termios.ICANON == 0, "[%d] not in key mode" % number)
        os.kill(terminal.pid, number)
        status = terminal.wait(5)
        check(os.WIFSIGNALED(status) and os.WTERMSIG(status) == number, "[%d] status %r" % (number, status))
        check(terminal.mode() == terminal.slave_mode, "[%d] terminal not restored" % number)


if __name__ == "__main__":
    harness.main()
