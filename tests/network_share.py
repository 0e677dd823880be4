"""Music on a network share that stalls and fails (tests/stalling_share.py,
a FUSE file system), streamed to a real icecast2 and heard by a listener:
the listener's lead through stalls shorter and longer than the read-ahead,
in direct I/O and cached modes.

    python3 tests/network_share.py <case>
"""

import os
import time

import harness
import stalling_share
from harness import check

BYTES_PER_SECOND = 16000  # 128 kbit/s
BLOCK_BYTES = 4180  # 250 ms


def share_of(files_folder, cached):
    why = stalling_share.usable()
    if why:
        raise harness.Skip(why)
    mountpoint = harness.temp_dir("torvane-share-")
    return stalling_share.Share(files_folder, mountpoint, cached=cached, on_cleanup=harness.on_cleanup)


def lead_at(listener, at):
    """The listener's lead at time at: the playing time it has received
    minus the time since it joined."""
    received = sum(len(c) for when, c in listener.chunks if when <= at)
    return received / BYTES_PER_SECOND - (at - listener.started_at)


def stream_from_share(seconds, cached, *options):
    """icecast2, a track of `seconds` on the share, the program streaming it
    by the HTTP login, and a listener that joined once the source was up."""
    folder = harness.temp_dir()
    source = os.path.join(folder, "music")
    os.makedirs(source)
    harness.make_mp3(os.path.join(source, "long.mp3"), seconds)
    share = share_of(source, cached)
    icecast = harness.Icecast(folder, burst_size=65536).start()
    program, _ = icecast.stream("/radio", [share.path("long.mp3")], *options)
    time.sleep(1)
    listener = icecast.listener()
    return share, icecast, program, listener


# Stalls of the share while a track plays, and what the listener sees: the
# lead it lost (none while the stall is within the read-ahead), whether the
# program says it fell behind, and, past the read-ahead, the lead built up
# again at about 5 % over real time, never in a burst.
STALLS = [
    # name, cached, read-ahead (s), stall (s), most lead lost (s), least lead lost (s)
    ("within_the_read_ahead_direct_io", False, 5, 3, 0.5, None),
    ("within_the_read_ahead_cached", True, 5, 3, 0.5, None),
    # The window through which the file is read (64 KiB, 4 s here) comes on
    # top of the read-ahead: what an 8 s stall costs lies between 3 and 7 s.
    ("past_the_read_ahead_direct_io", False, 1, 8, 7.5, 2.5),
]


def run_stall(name):
    _, cached, ahead, stall, most_lost, least_lost = next(row for row in STALLS if row[0] == name)
    share, _, program, listener = stream_from_share(30, cached, "--read-ahead", str(ahead))
    # The read-ahead fills, the listener has its burst and the live pace.
    time.sleep(ahead + 2)
    before = time.monotonic()
    lead_before = lead_at(listener, before)
    share.stall(stall)
    time.sleep(stall + 1.5)
    after_stall = time.monotonic()
    lead_after = lead_at(listener, after_stall)
    lost = lead_before - lead_after
    print("%s: lead %.2f s before the stall, %.2f s after it (%.2f s lost)" % (name, lead_before, lead_after, lost))
    check(lost <= most_lost, "the listener lost %.2f s of its lead in a %d s stall" % (lost, stall),
          program.output.text())
    text = program.output.text()
    if least_lost is None:
        check("Fell behind" not in text, "a stall within the read-ahead put the stream behind", text)
        return
    check(lost >= least_lost, "a %d s stall past %d s of read-ahead cost only %.2f s" % (stall, ahead, lost))
    check("Fell behind by " in text and "building the lead up again gently, 5 % faster than real time" in text,
          "no line said the lead is built up again", text)
    # Built up again: 5 % over real time for a while, no burst.
    time.sleep(8)
    end = time.monotonic()
    gained = lead_at(listener, end) - lead_after
    burst = harness.most_at_once(listener.chunks, after_stall, 0.5)
    print("%s: %.2f s of lead gained in %.1f s; at most %d bytes in 0.5 s" % (name, gained, end - after_stall, burst))
    check(0.15 <= gained <= 0.8, "%.2f s of lead gained over %.1f s after the stall" % (gained, end - after_stall))
    check(burst <= 0.5 * BYTES_PER_SECOND * 1.05 + 3 * BLOCK_BYTES, "%d bytes in 0.5 s after the stall" % burst)


def two_tracks_on_a_share(folder, seconds):
    """Two MP3 files of `seconds` on an uncached share, and an icecast2 for
    them. Returns (share, [paths on the share], icecast)."""
    music = os.path.join(folder, "music")
    os.makedirs(music)
    for name in ("a.mp3", "b.mp3"):
        harness.make_mp3(os.path.join(music, name), seconds)
    share = share_of(music, cached=False)
    icecast = harness.Icecast(folder, burst_size=65536).start()
    return share, [share.path("a.mp3"), share.path("b.mp3")], icecast


def case_next_track_read_before_the_current_one_ends():
    """Two tracks on the share and a stall that spans the change from one to
    the next: the next file was opened and read ahead, so the listener
    loses nothing."""
    share, tracks, icecast = two_tracks_on_a_share(harness.temp_dir(), 8)
    program, _ = icecast.stream("/radio", tracks)
    time.sleep(1)
    listener = icecast.listener()
    time.sleep(3)
    before = time.monotonic()
    lead_before = lead_at(listener, before)
    share.stall(7)  # from about 4 s into the first track to 3 s into the next
    time.sleep(8)
    lost = lead_before - lead_at(listener, time.monotonic())
    text = program.output.text()
    print("lead lost across the change of track: %.2f s" % lost)
    check("2 - Playing file: %s" % share.path("b.mp3") in text, "the next track did not begin", text)
    check(lost <= 0.5, "the listener lost %.2f s of its lead across the change of track" % lost, text)
    check("Fell behind" not in text, "the stream fell behind", text)


# A share that fails while a track plays from it: the track ends with a line
# that names the error, and the next track, from local storage, follows on
# the same connection while the listener stays.
FAILURES = {
    "EIO": "Input/output error",
    "ENOENT": "No such file or directory",
    "ESTALE": "Stale file handle",
}


def run_failure(name):
    folder = harness.temp_dir()
    music = os.path.join(folder, "music")
    os.makedirs(music)
    harness.make_mp3(os.path.join(music, "long.mp3"), 30)
    local = harness.make_mp3(os.path.join(folder, "local.mp3"), 3)
    share = share_of(music, cached=False)
    icecast = harness.Icecast(folder, burst_size=65536).start()
    program, _ = icecast.stream("/radio", [share.path("long.mp3"), local], "--read-ahead", "2")
    time.sleep(1)
    listener = icecast.listener()
    time.sleep(2)
    share.fail(name)
    line = "Error reading the file: %s; the track ends here." % FAILURES[name]
    check(program.output.wait_for(line, 15), "no line named the error", program.output.text())
    status, text = program.finish(20)
    heard = listener.stop()
    check(status == 0, "status %d" % status, text)
    check("an empty file" not in text, "the error was taken for an empty file", text)
    check(text.count("Logging in...") == 1, "the connection was not held through the failure", text)
    check("2 - Playing file: %s" % local in text, "the next track did not follow", text)
    check(harness.audio_bytes(local)[:4096] in heard, "the listener did not hear the next track")


def case_eio_mid_track():
    run_failure("EIO")


def case_enoent_mid_track():
    run_failure("ENOENT")


def case_estale_mid_track():
    run_failure("ESTALE")


def case_share_gone_then_back():
    """Every file of a looping playlist on a share that fails with EIO: each
    says why, the passes that could play nothing say so, and once the share
    is back the station is back within a few seconds."""
    share, tracks, icecast = two_tracks_on_a_share(harness.temp_dir(), 2)
    program, _ = icecast.stream("/radio", tracks, "-l", "--read-ahead", "1")
    time.sleep(1)
    share.fail("EIO")
    check(program.output.wait_for("no track could be played", 20), "no pass said it could play nothing",
          program.output.text())
    text = program.output.text()
    check("Input/output error" in text, "the error was not named", text)
    check("an empty file" not in text, "the error was taken for an empty file", text)
    share.heal()
    healed = time.monotonic()
    logins = text.count("Logging in...")
    check(harness.wait_until(lambda: program.output.text().count("Logging in...") > logins and
                             icecast.source() is not None, 20),
          "the station did not come back", program.output.text())
    print("back %.1f s after the share" % (time.monotonic() - healed))


def case_share_gone_fallback_holds_the_listeners():
    """The same with a fallback on local storage: while no file of the share
    can be read the fallback plays on the same connection, the listener
    hears it, and the playlist comes back once the share does."""
    folder = harness.temp_dir()
    share, tracks, icecast = two_tracks_on_a_share(folder, 2)
    local = harness.make_mp3(os.path.join(folder, "local.mp3"), 2)
    program, _ = icecast.stream("/radio", tracks, "-l", "--read-ahead", "1", "--fallback", local)
    time.sleep(1)
    share.fail("EIO")
    check(program.output.wait_for("Nothing to play now: the fallback plays", 20), "the fallback did not play",
          program.output.text())
    listener = icecast.listener()
    time.sleep(3)
    share.heal()
    text_at_heal = program.output.text()
    check(harness.wait_until(lambda: program.output.text().count(share.path("a.mp3")) >
                             text_at_heal.count(share.path("a.mp3")) and
                             "Error" not in program.output.text()[len(text_at_heal):], 20),
          "the playlist did not come back", program.output.text())
    time.sleep(1)
    heard = listener.stop()
    text = program.output.text()
    check(text.count("Logging in...") == 1, "the connection was not held", text)
    check(harness.audio_bytes(local)[:4096] in heard, "the listener did not hear the fallback")


def case_stall_within_the_read_ahead_direct_io():
    run_stall("within_the_read_ahead_direct_io")


def case_stall_within_the_read_ahead_cached():
    run_stall("within_the_read_ahead_cached")


def case_stall_past_the_read_ahead_direct_io():
    run_stall("past_the_read_ahead_direct_io")


if __name__ == "__main__":
    harness.main()
