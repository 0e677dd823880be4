"""Server faults, played by a scripted server: each case gives the program's
messages and exit status, and what the server gets after the fault: the
track after a lost connection goes out whole on a new connection.

    python3 tests/robustness_server.py <case>
"""

import os
import time

import harness
from harness import check

KICKED = "Server kicked us out, damn."
LOGGING_IN = "Logging in..."
NO_CONNECTION = "Could not connect to %s." % harness.LOOPBACK
READ_ERROR = "Error in read, exiting"
REFUSED = "Server says your password is invalid, damn."

FIRST_LOGIN_FAILED = 246  # -10 as the shell sees it
REPLY_TIMEOUT_S = 15
SEND_TIMEOUT_S = 30
MID_BLOCK = 3000  # bytes: inside the first block of 250 ms at 128 kbit/s (about 4180)


def cpu_seconds(pid):
    """User plus system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Row:
    """server: RecordingServer arguments; closed: its port refuses from the
    start. tracks: (seconds, lame arguments) per playlist entry.
    steer(server, program, facts) acts while the program runs. messages:
    text -> exact count. then(server, tracks, facts) checks what the server got."""

    def __init__(self, name, server, tracks, status, messages, steer=None, then=None, timeout=60,
                 closed=False):
        self.name = name
        self.server = server
        self.closed = closed
        self.tracks = tracks
        self.status = status
        self.messages = messages
        self.steer = steer
        self.then = then
        self.timeout = timeout


SHORT = (1, ("-b", "128"))


def wait_closed(server, index, timeout=30):
    check(server.wait_for_connections(index + 1, timeout), "connection %d never came" % index)
    check(server.connections[index].closed.wait(timeout), "connection %d was never closed" % index)


def heal_after_first(server, program, facts):
    """The fault hits the first connection only: later ones are served well."""
    wait_closed(server, 0)
    server.drop_after = None


def refuse_one_attempt(server, program, facts):
    wait_closed(server, 0)
    server.drop_after = None
    server.stop_listening()
    check(program.output.wait_for(NO_CONNECTION, 20), "no refused attempt")
    server.listen_again()


def time_the_stall(server, program, facts):
    """The server stops reading: the program's sends fill the buffers, and
    after the send time-out it reports the kick and reconnects."""
    check(server.wait_for_connections(1), "no connection")
    connection = server.connections[0]
    check(harness.wait_until(lambda: len(connection.audio()) >= server.stop_reading_after, 20),
          "the audio never reached the server")
    facts["stalled_at"] = time.monotonic()
    facts["cpu_at_stall"] = cpu_seconds(program.pid)
    check(program.output.wait_for(KICKED, SEND_TIMEOUT_S + 20), "no kick after the server stopped reading")
    facts["kicked_at"] = time.monotonic()
    facts["cpu_at_kick"] = cpu_seconds(program.pid)
    server.stop_reading_after = None


def time_the_login(server, program, facts):
    check(program.output.wait_for(LOGGING_IN), "no login")
    facts["login_at"] = time.monotonic()


def next_track_whole(server, tracks, facts):
    """The first connection got a start of the first track; the second one
    the last track, from its first byte to its last."""
    check(len(server.connections) == 2, "%d connections, expected 2" % len(server.connections))
    first = server.connections[0].audio()
    check(tracks[0].startswith(first), "the first connection got bytes that are not the first track's")
    last = server.connections[1].audio()
    check(last == tracks[-1], "the second connection got %d bytes, expected the last track's %d"
          % (len(last), len(tracks[-1])))


def stall_noticed(server, tracks, facts):
    next_track_whole(server, tracks, facts)
    waited = facts["kicked_at"] - facts["stalled_at"]
    # The buffers take a few seconds to fill before the time-out starts.
    check(SEND_TIMEOUT_S - 1 <= waited <= SEND_TIMEOUT_S + 15, "kick %.1f s after the stall" % waited)
    cpu = facts["cpu_at_kick"] - facts["cpu_at_stall"]
    print("kicked %.1f s after the server stopped reading, %.2f s of CPU meanwhile" % (waited, cpu))
    check(cpu < 0.05 * waited, "%.2f s of CPU while blocked for %.1f s" % (cpu, waited))


def reply_timed_out(server, tracks, facts):
    waited = facts["exited_at"] - facts["login_at"]
    print("gave up %.1f s after the login" % waited)
    check(REPLY_TIMEOUT_S - 0.5 <= waited <= REPLY_TIMEOUT_S + 5, "gave up %.1f s after the login" % waited)


def nothing_streamed(server, tracks, facts):
    check(all(c.audio() == b"" for c in server.connections), "audio sent without a login")


ROWS = [
    Row("dropped_mid_block", dict(drop_after=MID_BLOCK), [SHORT, SHORT], 0,
        {KICKED: 1, LOGGING_IN: 2}, heal_after_first, next_track_whole),
    Row("reset_by_peer", dict(drop_after=MID_BLOCK, reset=True), [SHORT, SHORT], 0,
        {KICKED: 1, LOGGING_IN: 2}, heal_after_first, next_track_whole),
    # Lost in the first track, refused after it: the second track fails at
    # once on no connection, and the attempt after it logs in for the third.
    Row("refused_then_accepted", dict(drop_after=MID_BLOCK), [SHORT, SHORT, SHORT], 0,
        {KICKED: 2, NO_CONNECTION: 1, LOGGING_IN: 2}, refuse_one_attempt, next_track_whole),
    Row("refused_at_first_login", {}, [SHORT], FIRST_LOGIN_FAILED,
        {NO_CONNECTION: 1, LOGGING_IN: 0}, None, nothing_streamed, closed=True),
    Row("no_reply_to_login", dict(reply=None), [SHORT], FIRST_LOGIN_FAILED,
        {READ_ERROR: 1, LOGGING_IN: 1, REFUSED: 0}, time_the_login, reply_timed_out),
    Row("garbage_reply", dict(reply=b"\x00\xff\x80HTTP/1.0 418\r\n\r\n"), [SHORT], FIRST_LOGIN_FAILED,
        {REFUSED: 1, LOGGING_IN: 1, READ_ERROR: 0}, None, nothing_streamed),
    Row("closed_after_accepted_reply", dict(drop_after=0), [SHORT, SHORT], 0,
        {KICKED: 1, LOGGING_IN: 2}, heal_after_first, next_track_whole),
    # 8 s at 320 kbit/s: more than the send and receive buffers hold.
    Row("server_stops_reading", dict(stop_reading_after=1000, receive_buffer=4096),
        [(8, ("-b", "320")), SHORT], 0, {KICKED: 1, LOGGING_IN: 2}, time_the_stall, stall_noticed,
        timeout=90),
]


def run_row(row):
    folder = harness.temp_dir()
    paths = [harness.make_mp3(os.path.join(folder, "track%d.mp3" % i), seconds, lame_args=args)
             for i, (seconds, args) in enumerate(row.tracks)]
    playlist = harness.write_playlist(os.path.join(folder, "playlist.txt"), paths)
    server = harness.RecordingServer(**row.server)
    if row.closed:
        server.stop_listening()
    facts = {}
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, server.port), "secret", playlist])
    if row.steer:
        row.steer(server, program, facts)
    status, output = program.finish(row.timeout)
    facts["exited_at"] = time.monotonic()

    check(status == row.status, "status %d, expected %d" % (status, row.status), output[-3000:])
    for message, count in row.messages.items():
        found = output.count(message)
        check(found == count, "%r printed %d times, expected %d" % (message, found, count), output[-3000:])
    if row.then:
        row.then(server, [harness.read_bytes(p) for p in paths], facts)


for _row in ROWS:
    globals()["case_" + _row.name] = (lambda row: lambda: run_row(row))(_row)


if __name__ == "__main__":
    harness.main()
