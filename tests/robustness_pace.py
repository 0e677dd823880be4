"""The pace after an outage and after a stall, measured at a recording
server: a new login starts at the bitrate from its first block, and time the
program lost while stopped goes out at the normal pace, not in a burst.

    python3 tests/robustness_pace.py <case>
"""

import os
import signal
import time

import harness
from harness import check

BYTES_PER_SECOND = 16000  # 128 kbit/s
FRAME_BYTES = 418
BLOCK_BYTES = 4180  # 250 ms
NO_CONNECTION = "Could not connect to %s." % harness.LOOPBACK
FAILED_ATTEMPTS = 3


def source_address(server):
    return "%s:%d" % (harness.LOOPBACK, server.port)


def rate_over(chunks, start, seconds):
    """Bytes per second from the first chunk at or after `start` over about
    `seconds`: the bytes of the chunks that arrived before the first one
    `seconds` later, over the time to that one (N blocks over N intervals)."""
    inside = [(at, c) for at, c in chunks if at >= start]
    check(inside, "no chunk after the start")
    end = next((i for i, (at, _) in enumerate(inside) if at >= inside[0][0] + seconds), None)
    check(end is not None and end > 0, "no chunk %.1f s after the start" % seconds)
    return sum(len(c) for _, c in inside[:end]) / (inside[end][0] - inside[0][0])


def wait_until_arrival(connection, at, timeout):
    """Waits until connection holds a chunk that arrived at or after `at`."""
    return harness.wait_until(lambda: any(when >= at for when, _ in connection.audio_chunks()[-3:]), timeout)


def case_outage_then_the_bitrate_from_the_first_block():
    """Lost mid-track, then three refused logins, then one that holds: the
    first 5 s of the new connection carry the bitrate within 5 %."""
    folder = harness.temp_dir()
    files = [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), 3) for i in range(6)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer(drop_after=8000)
    program = harness.run_torvane([source_address(server), "pw", playlist])
    check(server.wait_for_connections(1, 10), "no login")
    check(server.connections[0].closed.wait(10), "the first connection was not dropped")
    server.stop_listening()
    server.drop_after = None
    check(program.output.wait_for(NO_CONNECTION, 20, count=FAILED_ATTEMPTS), "the attempts were not refused",
          program.output.text())
    server.listen_again()
    check(server.wait_for_connections(2, 10), "no login after the outage", program.output.text())
    check(server.wait_for_audio(6 * BYTES_PER_SECOND, 15, connection=1), "the new connection got little audio")
    rate = rate_over(server.connections[1].audio_chunks(), 0, 5)
    print("first 5 s of the new connection: %.0f bytes/s" % rate)
    check(abs(rate / BYTES_PER_SECOND - 1) < 0.05, "%.0f bytes/s where %d play" % (rate, BYTES_PER_SECOND))
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)


def case_stopped_then_no_burst():
    """SIGSTOP for 4 s, then SIGCONT: no more than two blocks at once, one
    line saying the time is not made up, then the normal pace."""
    folder = harness.temp_dir()
    files = [harness.make_mp3(os.path.join(folder, "long.mp3"), 12)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server = harness.RecordingServer()
    program = harness.run_torvane([source_address(server), "pw", playlist])
    check(server.wait_for_audio(2 * BYTES_PER_SECOND, 10), "no audio")
    os.kill(program.pid, signal.SIGSTOP)
    time.sleep(4)
    resumed = time.monotonic()
    os.kill(program.pid, signal.SIGCONT)
    # Until a block arrived over 3 s after the first one measured below, by
    # the kernel's arrival times: a receiving thread that runs late only
    # makes the wait longer.
    check(wait_until_arrival(server.connections[0], resumed + 4.3, 10), "no audio 4 s after the stop")
    chunks = server.connections[0].audio_chunks()
    most = harness.most_at_once(chunks, resumed)
    rate = rate_over(chunks, resumed + 0.6, 3)
    print("after the stop: at most %d bytes at once, then %.0f bytes/s" % (most, rate))
    check(most <= 2 * BLOCK_BYTES + FRAME_BYTES, "%d bytes at once after the stop" % most)
    check(abs(rate / BYTES_PER_SECOND - 1) < 0.05, "%.0f bytes/s after the stop" % rate)
    status, text = program.finish(20)
    check(status == 0, "status %d" % status, text)
    check(text.count("Fell behind by ") == 1, "the time lost reported %d times" % text.count("Fell behind by "),
          text)
    line = next(l for l in text.split("\n") if l.startswith("Fell behind by "))
    lost = float(line.split()[3])
    check(3.0 <= lost <= 4.5, "reported %.1f s lost for a 4 s stop" % lost, line)


if __name__ == "__main__":
    harness.main()
