"""A real icecast2 stopped and started again under the program (HTTP login,
-l): no track is lost, the log tells what happened, each attempt says when
the next comes, the first track after the return reaches a listener whole,
and a playlist where nothing opens closes the connection and is read again.

    python3 tests/outages.py <case>
"""

import os
import re
import signal
import time

import harness
from harness import check

KICKED = "Server kicked us out, damn."
LOGGING_IN = "Logging in..."
NEXT_TRY = re.compile(r"(Server unreachable|Login refused): next try in (\d+) s")
PLAYING = re.compile(r"^\d+ - Playing file: (.*)$", re.M)
REFUSED = "Server says your password is invalid for user source, damn."  # the HTTP login names its user
NOTHING_PLAYED = re.compile(r"Playlist .*: no track could be played; reading it again in (\d+) s")


def station(folder, count=6, seconds=2, extra=()):
    """icecast2 and the program looping count tracks of seconds each."""
    icecast = harness.Icecast(folder).start()
    files = [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), seconds) for i in range(count)]
    program, _ = icecast.stream("/radio", files, "-l", *extra)
    return icecast, files, program


def check_no_track_lost(text, files):
    """Each track announced is the one after the track announced before it,
    or that same one again (lost before any of its bytes went out)."""
    played = PLAYING.findall(text)
    for before, after in zip(played, played[1:]):
        following = files[(files.index(before) + 1) % len(files)]
        check(after in (before, following), "a track was lost: %s after %s" % (after, before), text[-3000:])
    return played


def first_track_after_return(program, kicks=1):
    """The first track announced after the login that followed the last kick."""
    tracks = harness.tracks_after(program.output, LOGGING_IN, kicks + 1)
    return tracks[0] if tracks else None


def wait_for_return(icecast, program, timeout):
    """Waits for the source to come back; returns seconds after now, or None."""
    started = time.monotonic()
    back = harness.wait_until(lambda: icecast._try(icecast.source), timeout, interval=0.1)
    return time.monotonic() - started if back else None


def check_whole_at_listener(icecast, program, seconds):
    """A listener that joins now hears the first track after the return whole
    (the server's burst holds everything since the login)."""
    listener = icecast.listener()
    track = harness.wait_until(lambda: first_track_after_return(program), 5)
    check(track, "no track after the return", program.output.text()[-2000:])
    data = harness.audio_bytes(track)
    check(harness.wait_until(lambda: data in bytes(listener.body), seconds + 5),
          "the first track after the return did not reach the listener whole",
          "heard %d bytes" % len(listener.body), program.output.text()[-2000:])
    listener.stop()


def outage(seconds):
    folder = harness.temp_dir()
    icecast, files, program = station(folder)
    check(program.output.wait_for("2 - Playing file", 10), "the second track did not start", program.output.text())
    time.sleep(0.7)  # into the track
    icecast.stop()
    down_at = time.monotonic()
    time.sleep(seconds)
    icecast.start()
    up_after = time.monotonic() - down_at
    text_at_return = program.output.text()
    waits = [int(n) for _, n in NEXT_TRY.findall(text_at_return)]
    in_force = waits[-1] if waits else 3  # the first wait after the kick, 2 s +- 20 %
    back_after = wait_for_return(icecast, program, in_force + 10)
    check(back_after is not None, "the source did not come back", program.output.text()[-2000:],
          icecast.error_log()[-2000:])
    check_whole_at_listener(icecast, program, 2)
    text = program.output.text()
    print("down %.1f s; attempts said: %s; back on the mount %.1f s after the server (the wait in force %d s)"
          % (up_after, " | ".join("%s %s s" % w for w in NEXT_TRY.findall(text)), back_after, in_force))
    check(program.poll() is None, "the program ended", text[-2000:])
    check(text.count(KICKED) == 1, "not one kick", text[-2000:])
    check(back_after <= in_force + 2, "back %.1f s after the server, the wait in force %d s" % (back_after, in_force))
    check("Fell behind" not in text, "offline time was charged to the pace", text[-2000:])
    played = check_no_track_lost(text, files)
    check(len(played) >= 3, "too few tracks", text)
    # Each attempt said when the next comes: one line per failed attempt, none more.
    attempts = len(NEXT_TRY.findall(text))
    check(attempts <= 1 + seconds / 1.6, "%d lines for %.0f s down" % (attempts, seconds), text[-2000:])
    program.send_signal(signal.SIGTERM)
    program.wait(5)


def case_outage_of_three_seconds():
    outage(3)


def case_outage_of_ten_seconds():
    outage(10)


def case_server_down_is_tried_every_two_seconds():
    """A server that is down (its port refuses) is tried every 2 s +- 20 %,
    however long it has been down: the station is back within about 2 s of
    the server, measured against an icecast2 that comes back after 9 s
    (the growing wait had kept it off up to 8 s longer)."""
    folder = harness.temp_dir()
    icecast, files, program = station(folder)
    check(program.output.wait_for("2 - Playing file", 10), "the second track did not start", program.output.text())
    icecast.stop()
    time.sleep(9)
    icecast.start()
    up_at = time.monotonic()
    back_after = wait_for_return(icecast, program, 15)
    text = program.output.text()
    waits = [int(n) for reason, n in NEXT_TRY.findall(text)]
    print("back on the mount %.2f s after the server; waits said: %s" % (back_after or -1, waits))
    check(back_after is not None, "the source did not come back", text[-2000:])
    check(all(reason == "Server unreachable" for reason, _ in NEXT_TRY.findall(text)), "not unreachable", text)
    check(len(waits) >= 3 and all(n == 2 for n in waits), "the waits grew", waits, text[-2000:])
    # The longest wait (2.4 s) and a login, with room for a loaded machine.
    check(back_after <= 2.4 + 1.5, "back %.2f s after the server" % (up_at and back_after))
    check_no_track_lost(text, files)


def case_password_refused_during_an_outage():
    """The server comes back with another password: each refused login is
    retried with its own line; back with the right one, the stream goes on
    with no track lost."""
    folder = harness.temp_dir()
    icecast, files, program = station(folder)
    check(program.output.wait_for("2 - Playing file", 10), "the second track did not start")
    right = icecast.password
    icecast.stop()
    icecast.password = right + "-rotated"
    icecast.start()
    check(program.output.wait_for("Login refused: next try in", 15, count=2), "no refused retries",
          program.output.text()[-2000:])
    icecast.stop()
    icecast.password = right
    icecast.start()
    text = program.output.text()
    in_force = int(NEXT_TRY.findall(text)[-1][1])
    back_after = wait_for_return(icecast, program, in_force + 10)
    check(back_after is not None, "the source did not come back", program.output.text()[-2000:])
    check_whole_at_listener(icecast, program, 2)
    text = program.output.text()
    print("lines said after the kick: %s" % " | ".join(harness.plain_lines(program.output.raw_text())[-12:]))
    check(program.poll() is None, "the program ended", text[-2000:])
    check(text.count(REFUSED) >= 2, "the refusals were not said", text[-2000:])
    check(text.count("Login refused: next try in") == text.count(REFUSED), "a refusal without its line", text)
    check_no_track_lost(text, files)


def case_retries_gives_up():
    """--retries 2 with the server gone: two attempts, then 245."""
    folder = harness.temp_dir()
    icecast, files, program = station(folder, extra=("--retries", "2"))
    check(program.output.wait_for("1 - Playing file", 10), "no track")
    icecast.stop()
    started = time.monotonic()
    status, text = program.finish(30)
    took = time.monotonic() - started
    print("ended with %d %.1f s after the server went" % (status, took))
    check(status == 245, "status %d" % status, text[-2000:])
    check("Giving up: 2 attempts in a row to log in again failed" in text, "no giving-up line", text[-2000:])
    check(len(NEXT_TRY.findall(text)) == 1, "not one line between the two attempts", text[-2000:])


def case_playlist_that_cannot_play_then_restored():
    """Nothing opens: one line per pass, the connection closed (the mount
    empty), the waits growing; the list restored, its first track reaches a
    listener whole with nothing 'fell behind'."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    track = harness.make_mp3(os.path.join(folder, "good.mp3"), 2)
    playlist = harness.write_playlist(os.path.join(folder, "list"),
                                      [os.path.join(folder, "missing-%d.mp3" % i) for i in range(2)])
    program = harness.run_torvane([icecast.http_target("/radio"), icecast.password, playlist, "-l"])
    check(program.output.wait_for(NOTHING_PLAYED, 10, count=2), "the passes were not said",
          program.output.text())
    check(not icecast._try(icecast.source), "the connection was left open to time out")
    harness.write_playlist(playlist, [track])
    in_force = int(NOTHING_PLAYED.findall(program.output.text())[-1])
    back_after = wait_for_return(icecast, program, in_force + 10)
    check(back_after is not None, "the restored list did not play", program.output.text()[-2000:])
    listener = icecast.listener()
    data = harness.audio_bytes(track)
    check(harness.wait_until(lambda: data in bytes(listener.body), 8), "the first good track did not arrive whole",
          "heard %d bytes" % len(listener.body))
    listener.stop()
    text = program.output.text()
    print("waits said: %s; back %.1f s after the list was restored"
          % (" ".join(NOTHING_PLAYED.findall(text)), back_after))
    check("Error opening!\n   No such file or directory\n" in text, "no reason under Error opening!", text)
    check("Fell behind" not in text, "a false 'fell behind'", text)
    check(KICKED not in text, "the server dropped the connection", text)
    check(back_after <= in_force + 2, "back %.1f s after, the wait in force %d s" % (back_after, in_force))


if __name__ == "__main__":
    harness.main()
