"""Resources over long runs: descriptors, memory and CPU stay flat across
reconnections and passes, an idle loop does not spin, and a run under
valgrind, or the sanitizer build, is clean.

    python3 tests/robustness_resources.py <case>
"""

import os
import subprocess
import time

import harness
from harness import check

KICKED = "Server kicked us out, damn."
NO_CONNECTION = "Could not connect to %s." % harness.LOOPBACK
REFUSED = "Server says your password is invalid, damn."
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Built by scripts/test; TORVANE_SANITIZED_BIN names another.
SANITIZED_BIN = os.environ.get("TORVANE_SANITIZED_BIN",
                               os.path.join(SOURCE_ROOT, "build", "sanitize", "torvane"))


def process_facts(pid):
    """(open descriptors, resident kB, CPU seconds) of a running process."""
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        resident = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return descriptors, resident, cpu


# What the server does with each login attempt, in turn. A failed attempt
# (refused, garbage) comes right after a track and is followed by one that
# succeeds, so no pass ever ends without a connection.
CYCLE = ("drop", "refuse", "reset", "garbage", "closed")
DROP_AFTER = 2000  # audio bytes: inside the first block
RECONNECTIONS = 12


def serve_as(server, fault):
    server.reply = b"\x00garbage\r\n" if fault == "garbage" else harness.ICECAST_OK_REPLY
    server.drop_after = 0 if fault == "closed" else DROP_AFTER
    server.reset = fault == "reset"
    if fault == "refuse":
        server.stop_listening()
    else:
        server.listen_again()


def case_reconnect_cycle_holds_resources():
    """A -l run through every kind of lost and failed login: after each
    successful one the process holds no more descriptors than after the
    first, its memory does not grow, and it stays nearly idle."""
    folder = harness.temp_dir()
    # Read whole on every pass: a buffer kept per pass would show in the resident size.
    track = harness.make_mp3(os.path.join(folder, "track.mp3"), 3, lame_args=("-b", "320"))
    # After a failed attempt the missing entry comes next, and the attempt after it.
    playlist = harness.write_playlist(os.path.join(folder, "playlist.txt"),
                                      [track, os.path.join(folder, "missing.mp3")])
    server = harness.RecordingServer()
    serve_as(server, CYCLE[0])
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "secret", playlist, "-l"])
    track_bytes = harness.read_bytes(track)

    samples = []  # (attempt, monotonic time, descriptors, resident kB, CPU s)
    refusals = 0
    for attempt in range(RECONNECTIONS + 1):
        fault = CYCLE[attempt % len(CYCLE)]
        if fault == "refuse":
            refusals += 1
            check(program.output.wait_for(NO_CONNECTION, 20, count=refusals), "attempt %d not refused" % attempt)
        else:
            index = attempt - refusals
            check(server.wait_for_connections(index + 1, 20), "attempt %d never came" % attempt,
                  program.output.text()[-2000:])
            connection = server.connections[index]
            if fault in ("drop", "reset"):
                # The track's file is read and closed before its first block goes out.
                check(harness.wait_until(lambda: connection.audio(), 10), "no audio on attempt %d" % attempt)
                samples.append((attempt, time.monotonic()) + process_facts(program.pid))
            check(connection.closed.wait(20), "connection of attempt %d never closed" % attempt)
            if fault in ("drop", "reset"):
                check(track_bytes.startswith(connection.audio()), "the track did not start from its first byte")
        check(program.poll() is None, "the program ended", program.output.text()[-2000:])
        serve_as(server, CYCLE[(attempt + 1) % len(CYCLE)])

    output = program.output.text()
    check(output.count(REFUSED) >= 2 and output.count(KICKED) >= RECONNECTIONS // 2,
          "not every fault was met", output[-2000:])
    first, warm, last = samples[0], samples[1], samples[-1]
    print("descriptors %s; resident kB %s; CPU s %s" % tuple(
        [s[i] for s in samples] for i in (2, 3, 4)))
    for sample in samples:
        check(sample[2] <= first[2], "%d descriptors at attempt %d, %d after the first login"
              % (sample[2], sample[0], first[2]))
    check(last[3] - warm[3] <= 256, "resident size grew from %d kB to %d kB" % (warm[3], last[3]))
    busy = (last[4] - first[4]) / (last[1] - first[1])
    check(busy < 0.05, "CPU busy %.1f %% of the time" % (100 * busy))


def case_idle_pass_does_not_spin():
    """-l over entries of which none sends audio: each pass waits before the
    next, and the connection stays open."""
    folder = harness.temp_dir()
    empty = os.path.join(folder, "empty.mp3")
    open(empty, "wb").close()
    playlist = harness.write_playlist(os.path.join(folder, "playlist.txt"),
                                      [os.path.join(folder, "missing.mp3"), empty, folder])
    server = harness.RecordingServer()
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "secret", playlist, "-l"])
    check(program.output.wait_for("1 - Playing file"), "no pass began", program.output.text())
    start = (time.monotonic(),) + process_facts(program.pid)
    time.sleep(5)
    end = (time.monotonic(),) + process_facts(program.pid)
    passes = program.output.text().count("1 - Playing file")
    cpu = end[3] - start[3]
    print("%d passes, %.2f s CPU in %.1f s" % (passes, cpu, end[0] - start[0]))
    check(program.poll() is None, "the program ended", program.output.text()[-2000:])
    check(cpu < 0.25, "%.2f s of CPU in 5 s of passes without audio" % cpu)
    check(3 <= passes <= 12, "%d passes in 5 s" % passes)
    check(len(server.connections) == 1 and not server.connections[0].closed.is_set(),
          "the connection did not stay")


def case_short_track_loop_keeps_pace():
    """-l over one track shorter than a block: each pass sends its bytes at
    once, with no sleep of its own, yet the passes keep to real time and
    the process stays idle."""
    folder = harness.temp_dir()
    track = harness.make_mp3(os.path.join(folder, "short.mp3"), 0.05)
    data = harness.read_bytes(track)
    playlist = harness.write_playlist(os.path.join(folder, "playlist.txt"), [track])
    server = harness.RecordingServer()
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "secret", playlist, "-l"])
    check(server.wait_for_audio(1), "no audio", program.output.text()[-2000:])
    start = (time.monotonic(), len(server.connections[0].audio())) + process_facts(program.pid)
    time.sleep(5)
    end = (time.monotonic(), len(server.connections[0].audio())) + process_facts(program.pid)
    wall = end[0] - start[0]
    played = (end[1] - start[1]) / len(data) * harness.playing_ms(data) / 1000
    cpu = end[4] - start[4]
    print("%.2f s of audio in %.2f s, %.2f s CPU" % (played, wall, cpu))
    check(abs(played - wall) < 0.1 * wall, "%.2f s of audio sent in %.2f s" % (played, wall))
    check(cpu < 0.05 * wall, "%.2f s of CPU in %.2f s" % (cpu, wall))


def run_checked_program(command_prefix):
    """Two tracks, the first lost mid-block and the second sent on a new
    connection, through a checking runner. Returns the output."""
    folder = harness.temp_dir()
    tracks = [harness.make_mp3(os.path.join(folder, "track%d.mp3" % i), 1) for i in range(2)]
    playlist = harness.write_playlist(os.path.join(folder, "playlist.txt"), tracks + [folder])
    server = harness.RecordingServer(drop_after=3000)
    args = [harness.torvane_bin(), "%s:%d" % (harness.LOOPBACK, server.port), "secret", playlist]
    program = subprocess.Popen(command_prefix + args, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    harness.on_cleanup(lambda: program.poll() is None and program.kill())
    output = harness.Output(program.stdout)
    check(server.wait_for_connections(1, 30), "no connection", output.text())
    check(server.connections[0].closed.wait(30), "the first connection stayed")
    server.drop_after = None
    status = program.wait(90)
    output.finished.wait(5)
    text = output.text()
    check(status == 0, "status %d" % status, text[-4000:])
    check(text.count(KICKED) == 1, "the lost connection was not reported", text[-2000:])
    check(len(server.connections) == 2 and server.connections[1].audio() == harness.read_bytes(tracks[1]),
          "the second track did not arrive whole")
    return text


def case_valgrind_run_is_clean():
    if subprocess.run(["which", "valgrind"], stdout=subprocess.DEVNULL).returncode != 0:
        raise harness.Skip("valgrind is not installed")
    # --trace-children: the program starts again without its password argument.
    text = run_checked_program(["valgrind", "--quiet", "--trace-children=yes", "--error-exitcode=99", "--leak-check=full",
                                "--errors-for-leak-kinds=definite,indirect", "--track-fds=no"])
    check("==" not in text, "valgrind reported", text[-4000:])


def case_sanitizer_build_run_is_clean():
    if not os.access(SANITIZED_BIN, os.X_OK):
        # scripts/test builds it first: there a missing build is a failure.
        check(not os.environ.get("TORVANE_REQUIRE_SANITIZED"), "no sanitizer build at %s" % SANITIZED_BIN)
        raise harness.Skip("no sanitizer build at %s" % SANITIZED_BIN)
    os.environ["TORVANE_BIN"] = SANITIZED_BIN
    os.environ["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
    text = run_checked_program([])
    check("runtime error" not in text and "Sanitizer" not in text, "the sanitizers reported", text[-4000:])


if __name__ == "__main__":
    harness.main()
