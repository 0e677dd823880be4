"""The program and a real icecast2 on two hosts of their own (network
namespaces made by the case), with a bad link between them: delay with
jitter and loss, a partition longer than Icecast's source time-out, and a
minute-long one. The listeners sit on the server's host, so what they hear
is what crossed the link. Each case prints what it measured.

    python3 tests/network_faults.py <case>
"""

import os
import re
import subprocess
import time

import harness
import netns
from harness import check

KICKED = "Server kicked us out, damn."
LOGGING_IN = "Logging in..."
NO_CONNECTION = "Could not connect to %s port "  # the HTTP login: the port and why follow
SOURCE_TIMEOUT_S = 10  # harness.ICECAST_CONFIG's <source-timeout>
SEND_TIMEOUT_S = 30    # pacing.h's SEND_TIMEOUT_MS
BACK_WITHIN_S = 5
CONNECT_TIMEOUT_S = 5  # server_link.h's CONNECT_TIMEOUT_MS
NEXT_TRY = re.compile(r"Server unreachable: next try in (\d+) s")


def start(link, folder, files, burst_size=4 * 1024 * 1024, source_timeout=None):
    """icecast2 on the server's host and the program, looping files, on its own."""
    link.enter(link.server_ns)
    icecast = netns.Icecast(folder, burst_size=burst_size, source_timeout=source_timeout).start()
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    # The HTTP login to the mount, as a station logs in to its server.
    program = link.torvane(["%s:%d/radio" % (link.server_address, icecast.port), icecast.password,
                            playlist, "-l"])
    check(icecast.wait_for_source(15), "no source at /radio", program.output.text(), icecast.error_log())
    return icecast, program


def tracks(folder, count, seconds):
    return [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), seconds) for i in range(count)]


def longest_gap(chunks, after=0.0):
    """The longest time between two arrivals, in s, from the first arrival
    plus after on."""
    if not chunks:
        return None
    first = chunks[0][0] + after
    times = [at for at, _ in chunks if at >= first]
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


def contiguous_in(heard, files, passes=4):
    """Whether heard is one contiguous run of the playlist's bytes, looped."""
    sent = b"".join(harness.audio_bytes(f) for f in files) * passes
    return heard[:4096] in sent and heard in sent


def drop_counts(link):
    """What the loss rules saw and dropped so far, as text."""
    result = subprocess.run(["ip", "netns", "exec", link.torvane_ns, "nft", "list", "table", "inet",
                             link.TABLE], capture_output=True, text=True)
    said = []
    for line in result.stdout.splitlines():
        counts = [int(n) for n in re.findall(r"counter packets (\d+)", line)]
        if len(counts) == 2:
            said.append("%s %d of %d packets" % ("in" if "iifname" in line else "out", counts[1], counts[0]))
    return ", ".join(said)


def sources_seen(icecast):
    """Whether the mount has a source now (False when the server does not answer)."""
    return bool(icecast._try(icecast.source))


def case_delay_jitter_and_loss():
    """150 ms +- 50 ms each way and 2 % of the packets lost each way: the
    source is never dropped and a listener hears no gap over 1 s."""
    folder = harness.temp_dir()
    link = netns.Link(delay_ms=150, jitter_ms=50)
    files = tracks(folder, 3, 10)
    # Icecast's own default burst: after it the listener gets the live pace.
    icecast, program = start(link, folder, files, burst_size=65536)
    trips = link.round_trips(icecast.port)
    link.drop(2)
    started = icecast.source()["stream_start_iso8601"]
    listener = icecast.listener()
    time.sleep(40)
    heard = listener.stop()
    output = program.output.text()

    gap = longest_gap(listener.chunks, after=0.5)
    print("round trips %s ms; dropped %s; heard %d bytes in 40 s; longest gap after the start %.0f ms"
          % ("/".join("%.0f" % t for t in trips), drop_counts(link), len(heard), (gap or 0) * 1000))
    check(trips and min(trips) >= 180, "the link does not delay as asked", trips)
    check(program.poll() is None, "the program ended", output[-2000:])
    check(KICKED not in output and output.count(LOGGING_IN) == 1, "the connection was lost", output[-2000:])
    source = icecast.source()
    check(source and source["stream_start_iso8601"] == started, "the server dropped the source",
          icecast.error_log()[-2000:])
    check(gap is not None and gap <= 1.0, "a gap of %.0f ms at the listener" % ((gap or 0) * 1000))
    # 40 s at 16000 B/s, less what the jitter holds back at the end.
    check(len(heard) >= 16000 * 36, "the listener heard only %d bytes in 40 s" % len(heard))
    check(contiguous_in(heard, files), "the listener's bytes are not a run of the playlist's")
    ok, complaint = harness.mpg123_decodes(folder, "heard.mp3", heard)
    check(ok, "mpg123 could not decode what was heard", complaint)


def case_partition_longer_than_source_timeout():
    """20 s without a packet: Icecast drops the source after its 10 s; after
    the heal the program is back on the mount within 5 s, the next track
    arrives whole, and both listeners decode what they got."""
    netns.require_retransmit_cap()
    folder = harness.temp_dir()
    link = netns.Link()
    files = tracks(folder, 4, 8)
    icecast, program = start(link, folder, files)
    before = icecast.listener()
    time.sleep(4)

    cut = link.partition()
    gone_after = noticed_after = None
    while time.monotonic() - cut < 20:
        time.sleep(0.2)
        if gone_after is None and not sources_seen(icecast):
            gone_after = time.monotonic() - cut
        if noticed_after is None and KICKED in program.output.text():
            noticed_after = time.monotonic() - cut
    healed = link.heal()
    back = harness.wait_until(lambda: sources_seen(icecast), 15, interval=0.1)
    back_after = time.monotonic() - healed
    output = program.output.text()
    # Kicked before the heal (the kernel gave up) or after it (the server's reset).
    noticed = ("%.1f s into the partition" % noticed_after if noticed_after is not None
               else "after the heal" if KICKED in output else "never")
    print("source dropped by Icecast %s s into the partition; the program noticed %s; "
          "back on the mount %.1f s after the heal; the program said: %s"
          % (seconds(gone_after), noticed, back_after, " | ".join(said_after(program, KICKED))))
    check(gone_after is not None, "Icecast kept the source through the partition", icecast.error_log()[-2000:])
    check(back, "the source did not come back", output[-2000:], icecast.error_log()[-2000:])
    check(back_after <= BACK_WITHIN_S, "back on the mount %.1f s after the heal" % back_after, output[-3000:])

    after = icecast.listener()
    check(harness.wait_until(lambda: len(tracks_after_login(program)) >= 2, 20),
          "the stream did not go on after the new login", program.output.text()[-2000:])
    time.sleep(1)
    heard_after = after.stop()
    heard_before = before.stop()
    track = tracks_after_login(program)[0]
    check(harness.audio_bytes(track) in heard_after, "the first track after the new login did not arrive whole",
          "heard %d bytes" % len(heard_after))
    for name, heard in (("before", heard_before), ("after", heard_after)):
        check(heard and contiguous_in(heard, files), "the listener %s the partition heard no run of the "
              "playlist" % name, len(heard))
        ok, complaint = harness.mpg123_decodes(folder, name + ".mp3", heard)
        check(ok, "mpg123 could not decode what the listener %s the partition heard" % name, complaint)
    print("listeners heard %d bytes before and %d after the partition" % (len(heard_before), len(heard_after)))


def case_partition_shorter_than_the_source_timeout():
    """20 s without a packet to a server that waits 40 s for a source: the
    program keeps its connection, the server keeps the source, and the
    stream goes on where it stopped within a few seconds of the heal."""
    netns.require_retransmit_cap()
    folder = harness.temp_dir()
    link = netns.Link()
    files = tracks(folder, 4, 8)
    icecast, program = start(link, folder, files, source_timeout=40)
    started = icecast.source()["stream_start_iso8601"]
    listener = icecast.listener(timeout=60)  # waits out the silence, as a player with a buffer does
    time.sleep(4)
    link.partition()
    time.sleep(20)
    healed = link.heal()
    time.sleep(8)
    heard = listener.stop()
    output = program.output.text()
    after = [at for at, _ in listener.chunks if at > healed]
    first_after = after[0] - healed if after else None
    heard_after = sum(len(chunk) for at, chunk in listener.chunks if at > healed)
    print("after the heal: first byte at the listener %s s later, %d bytes in 8 s; the program said: %s"
          % (seconds(first_after), heard_after, " | ".join(said_after(program, KICKED)) or "nothing"))
    check(program.poll() is None, "the program ended", output[-2000:])
    check(KICKED not in output and output.count(LOGGING_IN) == 1,
          "the program gave up a connection the server still held", output[-2000:])
    source = icecast.source()
    check(source and source["stream_start_iso8601"] == started, "the server dropped the source",
          icecast.error_log()[-2000:])
    check(first_after is not None and first_after <= BACK_WITHIN_S,
          "the stream did not go on within %d s of the heal" % BACK_WITHIN_S)
    check(heard_after >= 4 * 16000, "only %d bytes in the 8 s after the heal" % heard_after)
    check(contiguous_in(heard, files), "the listener's bytes are not a run of the playlist's")
    ok, complaint = harness.mpg123_decodes(folder, "heard.mp3", heard)
    check(ok, "mpg123 could not decode what was heard", complaint)


def seconds(value):
    return "never" if value is None else "%.1f" % value


def said_after(program, marker):
    """The program's distinct lines from the first that ends with marker on
    (status lines and track lines left out), in order."""
    lines = harness.plain_lines(program.output.raw_text())
    start = next((i for i, line in enumerate(lines) if line.endswith(marker)), len(lines))
    said = []
    for line in lines[start:]:
        line = line.strip()
        if line.endswith(marker):
            line = marker
        if line and "Playing file" not in line and line not in said:
            said.append(line)
    return said


def tracks_after_login(program):
    """The files of the tracks begun after the last login, in order."""
    lines = harness.plain_lines(program.output.raw_text())
    last = max(i for i, line in enumerate(lines) if line == LOGGING_IN)
    return [line.split(" - Playing file: ", 1)[1] for line in lines[last:] if " - Playing file: " in line]


def case_partition_of_a_minute():
    """60 s without a packet, with -l: the program notices within its send
    time-out, holds its descriptors flat and its CPU near zero while it
    tries again, says what happened, and streams again within the wait in
    force after the heal (plus an attempt under way when it came)."""
    netns.require_retransmit_cap()
    folder = harness.temp_dir()
    link = netns.Link()
    files = tracks(folder, 10, 6)
    icecast, program = start(link, folder, files)
    time.sleep(3)
    descriptors_before, _ = netns.process_facts(program.pid)

    cut = link.partition()
    samples = []  # (seconds into the partition, descriptors, CPU s)
    noticed_after = None
    while time.monotonic() - cut < 60:
        time.sleep(1)
        descriptors, cpu = netns.process_facts(program.pid)
        samples.append((time.monotonic() - cut, descriptors, cpu))
        if noticed_after is None and KICKED in program.output.text():
            noticed_after = time.monotonic() - cut
    healed = link.heal()
    back = harness.wait_until(lambda: sources_seen(icecast), 45, interval=0.1)
    back_after = time.monotonic() - healed
    output = program.output.text()

    said = said_after(program, KICKED)
    # CPU from the first second to the last, while the program waits and retries.
    waiting_cpu = samples[-1][2] - samples[0][2]
    waiting_s = samples[-1][0] - samples[0][0]
    print("noticed %s s into the partition; descriptors %d before, %d to %d during; CPU %.2f s in %.0f s "
          "of partition; back on the mount %.1f s after the heal; lines said: %s"
          % ("%.1f" % noticed_after if noticed_after is not None else "never", descriptors_before,
             min(s[1] for s in samples), max(s[1] for s in samples), waiting_cpu, waiting_s, back_after,
             " | ".join(said)))
    check(program.poll() is None, "the program ended", output[-2000:])
    check(noticed_after is not None, "the program did not notice the partition", output[-2000:])
    # The send time-out counts from the last progress; the socket's buffers
    # take a few seconds of audio before the sends stall.
    check(noticed_after <= SEND_TIMEOUT_S + 15, "noticed only %.0f s into the partition" % noticed_after)
    check(KICKED in said and any(line.startswith(NO_CONNECTION % link.server_address) for line in said),
          "the output does not say that the connection was lost and could not be made again", said)
    # The title update under way, if any, holds one socket of its own for at
    # most its time-out.
    check(max(s[1] for s in samples) <= descriptors_before + 1,
          "descriptors grew while retrying", [s[1] for s in samples])
    check(waiting_cpu <= 0.02 * waiting_s, "%.2f s of CPU in %.0f s of partition" % (waiting_cpu, waiting_s))
    check(back, "the source did not come back", output[-2000:], icecast.error_log()[-2000:])
    waits = [int(n) for n in NEXT_TRY.findall(output)]
    check(waits, "no attempt said when the next comes", output[-3000:])
    check(back_after <= waits[-1] + CONNECT_TIMEOUT_S + 1,
          "back on the mount %.1f s after the heal, the wait in force %d s" % (back_after, waits[-1]),
          output[-3000:])
    listener = icecast.listener()
    check(harness.wait_until(lambda: len(listener.body) >= 32000, 10), "the listener hears nothing")
    heard = listener.stop()
    ok, complaint = harness.mpg123_decodes(folder, "after.mp3", heard)
    check(ok, "mpg123 could not decode what was heard after the heal", complaint)


if __name__ == "__main__":
    harness.main()
