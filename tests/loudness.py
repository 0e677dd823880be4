"""Loudness against a real icecast2: the same music mastered 20 LU apart,
tagged by real taggers (loudgain's ReplayGain 2.0 tags, mp3gain's APE
tags, loudgain's R128 tags for Opus), streamed with --loudness; a listener's
capture, cut into its tracks and measured by ffmpeg's ebur128 filter, is at
the target. Without --loudness the spread stays."""

import os
import re
import subprocess

import harness
from harness import check

TARGET = -18.0


def make_music(folder, name, level_db, seconds=4, rate=44100, channels=2):
    """A few seconds of the same music (a chord and noise) at level_db, as WAV."""
    path = os.path.join(folder, name + ".wav")
    subprocess.run(["sox", "-R", "-n", "-r", str(rate), "-c", str(channels), path, "synth", str(seconds),
                    "pinknoise", "gain", "%.1f" % level_db, "fade", "0.05", str(seconds), "0.05"],
                   check=True, capture_output=True)
    return path


def loudness_of(path, fmt=None):
    """The integrated loudness of the audio at path (LUFS), by ffmpeg's ebur128;
    and whether ffmpeg complained of anything while decoding it."""
    command = ["ffmpeg", "-nostats", "-v", "info"] + (["-f", fmt] if fmt else []) + [
        "-i", path, "-af", "ebur128", "-f", "null", "-"]
    done = subprocess.run(command, capture_output=True, text=True)
    found = re.findall(r"I:\s+(-?[0-9.]+) LUFS", done.stderr)
    check(found, "no loudness measured for %s" % path, done.stderr[-1500:])
    errors = [line for line in done.stderr.splitlines() if "rror" in line and "ebur128" not in line]
    return float(found[-1]), errors


def split_mp3(heard, sizes):
    """The capture cut at the tracks' boundaries: a gained frame is as long as
    the original, so each track is its audio's bytes."""
    parts, at = [], 0
    for size in sizes:
        parts.append(heard[at:at + size])
        at += size
    return parts


def ogg_links(data):
    """The pages of an Ogg capture grouped by link (serial), in order."""
    links, at = {}, 0
    order = []
    while at + 27 <= len(data):
        if data[at:at + 4] != b"OggS":
            at += 1
            continue
        segments = data[at + 26]
        lacing = data[at + 27:at + 27 + segments]
        length = 27 + segments + sum(lacing)
        serial = int.from_bytes(data[at + 14:at + 18], "little")
        if serial not in links:
            links[serial] = bytearray()
            order.append(serial)
        links[serial] += data[at:at + length]
        at += length
    return [bytes(links[s]) for s in order]


def cache(folder):
    """The options that keep the run's measurements in a folder of the case's own."""
    return ["--cache", os.path.join(folder, "cache")]


def check_links_at_target(folder, heard, names, bound, output):
    """Each link of an Ogg capture, one a track named in names, decodes with
    no complaint within bound LU of the target."""
    links = ogg_links(heard)
    check(len(links) == len(names), "%d links heard" % len(links), output)
    for name, link in zip(names, links):
        piece = os.path.join(folder, name + ".heard.ogg")
        with open(piece, "wb") as out:
            out.write(link)
        lufs, errors = loudness_of(piece)
        print("%s heard at %.2f LUFS" % (name, lufs))
        check(not errors, "the decoder complained", errors)
        check(abs(lufs - TARGET) <= bound, "%s heard at %.2f LUFS, not %.1f" % (name, lufs, TARGET), output)


def stream_and_capture(icecast, folder, files, *options):
    torvane, _ = icecast.stream("/radio", files, *options)
    heard_path = os.path.join(folder, "heard")
    curl = icecast.curl_listener(heard_path, "/radio")
    status, output = torvane.finish(90)
    check(status == 0, "status %d" % status, output)
    curl.wait(10)
    return output, harness.read_bytes(heard_path)


def mp3_library(folder, rows=(("loud", -6, ["loudgain", "-q", "-s", "i"]),
                               ("quiet", -26, ["loudgain", "-q", "-s", "i", "-I", "3"]),
                               ("ape", -12, ["mp3gain", "-q"]))):
    """Loud and quiet masters of the same music: tagged by loudgain (ID3v2.4
    and 2.3 TXXX frames) and mp3gain (an APE tag), or as rows say."""
    files = []
    for name, level, tagger in rows:
        wav = make_music(folder, name, level)
        mp3 = os.path.join(folder, name + ".mp3")
        subprocess.run(["lame", "--quiet", "-b", "192", wav, mp3], check=True)
        if tagger:
            subprocess.run(tagger + [mp3], check=True, capture_output=True)
        files.append(mp3)
    return files


def case_mp3_tracks_are_brought_to_the_target():
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = mp3_library(folder)
    output, heard = stream_and_capture(icecast, folder, files, "--loudness", str(TARGET), *cache(folder))
    sizes = [len(harness.audio_bytes(f)) for f in files]
    parts = split_mp3(heard, sizes)
    measured = []
    for path, part in zip(files, parts):
        piece = path + ".heard.mp3"
        with open(piece, "wb") as out:
            out.write(part)
        lufs, errors = loudness_of(piece)
        check(not errors, "the decoder complained of %s" % path, errors)
        measured.append(lufs)
    original = [loudness_of(f)[0] for f in files]
    print("originals %s LUFS; heard %s LUFS" % (["%.1f" % x for x in original], ["%.1f" % x for x in measured]))
    check(max(original[:2]) - min(original[:2]) > 18, "the masters are not 20 LU apart", original)
    for name, lufs, bound in zip(("loud", "quiet"), measured, (0.8, 0.8)):
        check(abs(lufs - TARGET) <= bound, "%s heard at %.2f LUFS, not %.1f" % (name, lufs, TARGET), output)
    # mp3gain's values are ReplayGain 1's (89 dB SPL, about -14 LUFS): its track
    # is heard moved by the gain it was tagged with, in whole steps.
    applied = float(re.search(r"ape.mp3\n   Title: ape\n   Gain: ([-+][0-9.]+) dB", output).group(1))
    check(abs(measured[2] - (original[2] + applied)) <= 0.3, "the APE-tagged track heard at %.2f LUFS, "
          "not %.2f moved by %+.1f dB" % (measured[2], original[2], applied), output)
    check(len(re.findall(r"   Gain: [-+][0-9.]+ dB \(tags", output)) == 3, "three Gain lines", output)


def case_without_loudness_the_spread_stays():
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = mp3_library(folder)[:2]
    output, heard = stream_and_capture(icecast, folder, files)
    check("Gain:" not in output, "a Gain line without --loudness", output)
    sent = b"".join(harness.audio_bytes(f) for f in files)
    harness.check_heard(heard, sent)


def case_opus_tracks_are_brought_to_the_target_exactly():
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = []
    for name, level in (("loud", -6), ("quiet", -26)):
        wav = make_music(folder, name, level, rate=48000)
        opus = os.path.join(folder, name + ".opus")
        harness.ffmpeg("-i", wav, "-c:a", "libopus", "-b:a", "96k", opus)
        subprocess.run(["loudgain", "-q", "-s", "i", opus], check=True, capture_output=True)
        files.append(opus)
    output, heard = stream_and_capture(icecast, folder, files, "--loudness", str(TARGET), *cache(folder))
    check_links_at_target(folder, heard, ("loud", "quiet"), 0.1, output)


def case_formats_without_a_gain_field_go_out_as_they_are():
    """MPEG Layer II and Vorbis have no field for a gain: their tagged tracks
    go out byte for byte, with a line that says why."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    wav = make_music(folder, "layer2", -6, seconds=2, rate=48000)
    mp2 = os.path.join(folder, "layer2.mp2")
    subprocess.run(["twolame", "--quiet", "-b", "192", wav, mp2], check=True)
    ogg = os.path.join(folder, "vorbis.ogg")
    harness.ffmpeg("-i", wav, "-c:a", "libvorbis", ogg)
    for path in (mp2, ogg):
        subprocess.run(["loudgain", "-q", "-s", "i", path], check=True, capture_output=True)
    output, heard = stream_and_capture(icecast, folder, [mp2], "--loudness", str(TARGET), *cache(folder))
    check(re.search(r"   Gain: [-+][0-9.]+ dB \(tags\), not applied: MPEG Layer I or II has no gain field to set",
                    output), "no line for Layer II", output)
    harness.check_heard(heard, harness.audio_bytes(mp2))
    output, _ = stream_and_capture(icecast, folder, [ogg], "--loudness", str(TARGET), *cache(folder))
    check(re.search(r"   Gain: [-+][0-9.]+ dB \(tags\), not applied: Ogg Vorbis has no gain field to set", output),
          "no line for Vorbis", output)


def case_vorbis_tracks_take_their_gain_in_a_conversion():
    """Vorbis has no gain field: with --convert a tagged Vorbis track is
    converted once, with its gain, and heard at the target."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = []
    for name, level in (("loud", -6), ("quiet", -26)):
        wav = make_music(folder, name, level)
        ogg = os.path.join(folder, name + ".ogg")
        harness.ffmpeg("-i", wav, "-c:a", "libvorbis", "-b:a", "192k", ogg)
        subprocess.run(["loudgain", "-q", "-s", "i", ogg], check=True, capture_output=True)
        files.append(ogg)
    # Coding noise adds loudness to noise at low bitrates (+1 LU at 92 kbit/s):
    # the conversion is made at a bitrate that keeps it small.
    output, heard = stream_and_capture(icecast, folder, files, "--loudness", str(TARGET), "--convert",
                                       "--bitrate", "192", *cache(folder))
    check(len(re.findall(r"   Gain: [-+][0-9.]+ dB \(tags, set in its conversion\)", output)) == 2,
          "two gains set in conversions", output)
    check_links_at_target(folder, heard, ("loud", "quiet"), 0.8, output)


def case_untagged_tracks_are_measured_once_and_brought_to_the_target():
    """Tracks without loudness tags play as they are while ffmpeg measures
    them beside the stream; the measurements are kept in the cache, and the
    next run plays them at the target without measuring again."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = mp3_library(folder, (("loud", -6, None), ("quiet", -26, None)))
    original = [loudness_of(f)[0] for f in files]
    output, heard = stream_and_capture(icecast, folder, files, "--loudness", str(TARGET), *cache(folder))
    check("Loudness: -18.0 LUFS; tracks without loudness tags are measured beside the stream, kept in %s"
          % cache(folder)[1] in output, "no Loudness line", output)
    check("loud.mp3\n   Title: loud\n   Gain: none yet: no loudness in its tags, and it is measured for its "
          "next play\n" in output, "the first track's line", output)
    first = split_mp3(heard, [len(harness.audio_bytes(f)) for f in files])[0]
    with open(os.path.join(folder, "first.mp3"), "wb") as out:
        out.write(first)
    check(abs(loudness_of(os.path.join(folder, "first.mp3"))[0] - original[0]) <= 0.3,
          "the unmeasured track did not play as it is")
    kept = sorted(name for name in os.listdir(cache(folder)[1]) if name.endswith(".loudness"))
    check(len(kept) == 2, "measurements kept: %s" % kept, output)
    before = {name: os.path.getsize(os.path.join(cache(folder)[1], name)) for name in kept}

    output, heard = stream_and_capture(icecast, folder, files, "--loudness", str(TARGET), *cache(folder))
    check(len(re.findall(r"   Gain: [-+][0-9.]+ dB \(measured\)", output)) == 2, "two measured gains", output)
    for path, part in zip(files, split_mp3(heard, [len(harness.audio_bytes(f)) for f in files])):
        piece = path + ".heard.mp3"
        with open(piece, "wb") as out:
            out.write(part)
        lufs, errors = loudness_of(piece)
        check(not errors, "the decoder complained", errors)
        check(abs(lufs - TARGET) <= 0.8, "%s heard at %.2f LUFS after its measurement" % (path, lufs), output)
    after = sorted(name for name in os.listdir(cache(folder)[1]) if name.endswith(".loudness"))
    check(after == kept and all(os.path.getsize(os.path.join(cache(folder)[1], n)) == before[n] for n in kept),
          "the measurements were made again", after)


if __name__ == "__main__":
    harness.main()
