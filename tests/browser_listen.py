"""A browser as the listener: headless chromium plays each kind of stream
from a real icecast2 in an <audio> element across three track changes of
the same rate and channels, and must play on through them, with sound,
well into the fourth track while the stream goes on (see browser.py).

A stop shows as the element's error (a decoder that gives up, a change of
rate or channels), as an early end (Chromium's Ogg reader gives up at a link
of other parameters; a timeline that went back), or as silence while the
clock runs; each case names what chromium logged about it. One case shows
the check seeing a stop: an MP3 rate change on the legacy login."""

import os

import browser
import harness
import ogg_stream
from harness import check

TRACK_SECONDS = 3.5
TRACKS = 4  # three changes
# The last track goes on past the listening: the stream's own end (a frame
# cut by the closing connection) is no part of what is looked at.
LAST_TRACK_SECONDS = 12
# How far into the last track the browser must play.
INTO_LAST_TRACK = 2


def tone(path, seconds, *encoder, rate=44100):
    harness.ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%s"
                   % (300 + 70 * len(os.path.basename(path)) + hash(path) % 300, rate, seconds),
                   "-ac", "2", *encoder, path)
    return path


# Each kind: its files' name and how one is made (path, seconds).
KINDS = {
    "mp3": ("mp3", lambda path, s: harness.make_mp3(path, s)),
    "aac": ("aac", lambda path, s: tone(path, s, "-c:a", "aac", "-b:a", "96k", "-f", "adts")),
    "m4a": ("m4a", lambda path, s: tone(path, s, "-c:a", "aac", "-b:a", "96k")),
    "vorbis": ("ogg", lambda path, s: ogg_stream.make_ogg(path, "vorbis", s, 44100, 2, title=os.path.basename(path))),
    "opus": ("opus", lambda path, s: ogg_stream.make_ogg(path, "opus", s, 48000, 2, title=os.path.basename(path))),
    "flac": ("oga", lambda path, s: ogg_stream.make_flac(path, s)),
}


def plays_on(kind, track_seconds=TRACK_SECONDS, tracks=TRACKS):
    """Streams `tracks` files of `kind` to a fresh icecast2 and has chromium
    play the mount from the start; returns chromium's Result and the program's output."""
    folder = harness.temp_dir()
    suffix, make = KINDS[kind]
    files = [make("%s/track%d.%s" % (folder, i, suffix),
                  track_seconds if i < tracks - 1 else LAST_TRACK_SECONDS) for i in range(tracks)]
    icecast = harness.Icecast(folder, http_only=True, extra=browser.CROSS_ORIGIN_HEADERS).start()
    program, _ = icecast.stream("/live", files)
    into_last = track_seconds * (tracks - 1) + INTO_LAST_TRACK
    # The bound is room for a slow start on a loaded machine; a stop ends the listening at once.
    result = browser.listen(icecast.mount_url("/live"), into_last + 20, hear=True, until_played=into_last)
    return result, program.output.text()


def check_plays_on(kind):
    result, output = plays_on(kind)
    check_played_on(result, output, kind)


def check_played_on(result, output, kind):
    """chromium's Result of a stream of TRACKS tracks of TRACK_SECONDS played
    on, with sound, into the last track, with no stop logged."""
    into_last = TRACK_SECONDS * (TRACKS - 1) + INTO_LAST_TRACK
    told = "%s\n  %s\n%s" % (browser.chromium_version(), result, output[-1500:])
    check(result.error is None, "chromium stopped the %s stream with an error" % kind, told)
    check(not result.ended, "chromium took the %s stream for ended" % kind, told)
    check(result.played >= into_last, "chromium's %s element stopped at %.2f s" % (kind, result.played), told)
    # Sound, not a clock running over silence; a tenth of a second per
    # change is room for the level's own sampling (every 100 ms).
    check(result.sounding >= into_last - 0.1 * TRACKS - 0.2,
          "chromium played only %.2f s of sound of the %s stream" % (result.sounding, kind), told)
    for said in (browser.MIDSTREAM_CHANGE, browser.DECODING_FAILURES):
        check(not result.log_says(said), "chromium said %r" % said, told)
    print("%s: played %.2f s, %.2f s of sound" % (kind, result.played, result.sounding))


def case_mp3_plays_on_across_track_changes():
    check_plays_on("mp3")


def case_aac_plays_on_across_track_changes():
    check_plays_on("aac")


def case_m4a_plays_on_across_track_changes():
    check_plays_on("m4a")


def case_vorbis_plays_on_across_track_changes():
    check_plays_on("vorbis")


def case_opus_plays_on_across_track_changes():
    check_plays_on("opus")


def case_flac_plays_on_across_track_changes():
    check_plays_on("flac")


def case_mp3_rate_change_stops_chromium_on_the_legacy_login():
    """The check sees a stop: the legacy login sends every MP3 file as it
    is, and a track at 48 kHz after one at 44.1 kHz stops chromium at the
    change with its own words for it."""
    folder = harness.temp_dir()
    files = [harness.make_mp3(folder + "/first.mp3", TRACK_SECONDS),
             harness.make_mp3(folder + "/other_rate.mp3", LAST_TRACK_SECONDS, rate=48000)]
    icecast = harness.Icecast(folder, extra=browser.CROSS_ORIGIN_HEADERS).start()
    icecast.stream("/radio", files, target="%s:%d" % (harness.LOOPBACK, icecast.source_port))
    result = browser.listen(icecast.url, TRACK_SECONDS + 20, hear=True, until_played=TRACK_SECONDS + INTO_LAST_TRACK)
    told = "%s\n  %s" % (browser.chromium_version(), result)
    check(result.error is not None and result.played < TRACK_SECONDS + 0.5,
          "chromium played on across a change of rate", told)
    check(result.log_says(browser.MIDSTREAM_CHANGE), "chromium did not say %r" % browser.MIDSTREAM_CHANGE, told)
    check(result.sounding < TRACK_SECONDS + 0.5, "sound after the stop", told)


if __name__ == "__main__":
    harness.main()
