"""A mixed library in one stream through a real icecast2: files that fit the
stream go out as they are, the rest are converted by ffmpeg once, into the
cache, and later plays read the cache and run no ffmpeg.

The library is made here: MP3 at 44.1, 48 and 22.05 kHz, mono and stereo
(lame), FLAC, WAV, M4A, Ogg Vorbis and Opus (ffmpeg). ffmpeg runs through
a wrapper in a folder of $PATH that notes each start, so that the tests can
count the conversions."""

import os
import signal
import stat
import subprocess
import time

import harness
from harness import check

SECONDS = 2
MP3_FRAME_SAMPLES = 1152


def make_with_ffmpeg(path, seconds, rate, channels, *encoder, title=None):
    tags = ["-metadata", "title=%s" % title] if title else ["-map_metadata", "-1"]
    harness.ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%s" % (300 + rate % 500, rate,
                                                                                         seconds),
                   "-ac", str(channels), *encoder, *tags, path)
    return path


def mixed_library(folder, seconds=SECONDS):
    """The library, in its playing order: (path, samples per channel at 44.1 kHz)."""
    files = [
        harness.make_mp3(folder + "/a_44k_stereo.mp3", seconds),
        harness.make_mp3(folder + "/b_48k_stereo.mp3", seconds, rate=48000),
        harness.make_mp3(folder + "/c_22k_mono.mp3", seconds, ("-b", "64", "-m", "m"), rate=22050),
        make_with_ffmpeg(folder + "/d.flac", seconds, 44100, 2, "-c:a", "flac"),
        make_with_ffmpeg(folder + "/e.wav", seconds, 48000, 2),
        make_with_ffmpeg(folder + "/f.m4a", seconds, 44100, 2, "-c:a", "aac"),
        make_with_ffmpeg(folder + "/g.ogg", seconds, 44100, 2, "-c:a", "libvorbis"),
        make_with_ffmpeg(folder + "/h.opus", seconds, 48000, 1, "-c:a", "libopus"),
    ]
    return files


def counting_ffmpeg(folder, slow=False):
    """A folder for $PATH whose ffmpeg notes each start (and its process id)
    in folder/runs, then becomes Debian's ffmpeg; slow reads the input at the
    pace it plays (-re), so that a conversion lasts as long as its track."""
    tools = os.path.join(folder, "tools")
    os.makedirs(tools, exist_ok=True)
    wrapper = os.path.join(tools, "ffmpeg")
    with open(wrapper, "w") as out:
        out.write("#!/bin/sh\necho $$ >> %s/runs\nexec /usr/bin/ffmpeg %s\"$@\"\n" % (folder, "-re " if slow else ""))
    os.chmod(wrapper, 0o755)
    return tools


def runs_of(folder):
    path = os.path.join(folder, "runs")
    if not os.path.exists(path):
        return []
    with open(path) as runs:
        return [int(line) for line in runs if line.strip()]


def environment(tools, cache_home):
    """The program's environment: tools first in $PATH (None: a $PATH without ffmpeg)."""
    env = dict(os.environ)
    env["PATH"] = tools + ":/usr/bin:/bin" if tools else "/nonexistent"
    env["XDG_CACHE_HOME"] = cache_home
    env.pop("CACHE_DIRECTORY", None)
    return env


def play_through(icecast, mount, files, env, *options, heard=None):
    """Streams files once to mount, with a listener writing to heard when
    given; returns the program's output."""
    playlist = os.path.join(icecast.folder, "list" + mount.replace("/", "_"))
    harness.write_playlist(playlist, files)
    program = harness.run_torvane([icecast.http_target(mount), icecast.password, playlist, *options], env=env)
    curl = None
    if heard:
        check(icecast.wait_for_source(10, mount), "no source at %s" % mount, program.output.text())
        curl = icecast.curl_listener(heard, mount)
    status, output = program.finish(60)
    if curl:
        curl.wait(10)
    check(status == 0, "status %d" % status, output)
    return output


def frame_shapes(data):
    """The (sample rate, channels) of every MPEG audio frame in data."""
    shapes = set()
    for offset, _, _ in harness.mp3_frames(data):
        rate = harness.frame_at(data, offset)[3]
        shapes.add((rate, 1 if data[offset + 3] >> 6 == 3 else 2))
    return shapes


def case_mp3_stream_of_a_mixed_library_is_one_shape_and_cached():
    """--format mp3 --convert: every track plays, the listener's frames are
    all 44.1 kHz stereo and decode without a complaint, to the tracks'
    summed durations; a second run on the same cache starts no ffmpeg."""
    folder = harness.temp_dir()
    files = mixed_library(folder)
    tools = counting_ffmpeg(folder)
    env = environment(tools, folder + "/xdg")
    icecast = harness.Icecast(folder, http_only=True).start()
    heard_path = folder + "/heard.mp3"
    output = play_through(icecast, "/live", files, env, "--format", "mp3", "--convert", heard=heard_path)
    check("Stream: MPEG audio, 44100 Hz, 2 channels, 128 kbit/s (from --format; the rest from the first track)"
          in output, "no Stream line", output)
    for number, path in enumerate(files, start=1):
        check("%d - Playing file: %s" % (number, path) in output, "track %d not played" % number, output)
    check("Skipped" not in output, "a track was skipped", output)
    check(len(runs_of(folder)) == len(files) - 1, "%d ffmpeg runs for %d tracks to convert"
          % (len(runs_of(folder)), len(files) - 1), output)
    cached = os.listdir(folder + "/xdg/torvane")
    check(len(cached) == len(files) - 1 and all(name.endswith(".mp3") for name in cached),
          "the cache holds %s" % cached)

    heard = harness.read_bytes(heard_path)
    check(frame_shapes(heard) == {(44100, 2)}, "frames of %s" % sorted(frame_shapes(heard)))
    decodes, complaint = harness.mpg123_decodes(folder, "check.mp3", heard)
    check(decodes, "mpg123 complained", complaint)
    # Each converted track: its samples, and the encoder's delay and padding
    # within two frames; Icecast may keep back the last few kB.
    heard_samples = harness.decoded_samples(heard)
    wanted = len(files) * SECONDS * 44100
    check(wanted - 4 * MP3_FRAME_SAMPLES <= heard_samples <= wanted + 2 * MP3_FRAME_SAMPLES * len(files),
          "heard %d samples, the tracks play %d" % (heard_samples, wanted))

    # The same library again: every conversion comes from the cache.
    before = len(runs_of(folder))
    output = play_through(icecast, "/live", files, env, "--format", "mp3", "--convert")
    check(len(runs_of(folder)) == before, "the second run started ffmpeg %d times" % (len(runs_of(folder)) - before),
          output)
    for number, path in enumerate(files, start=1):
        check("%d - Playing file: %s" % (number, path) in output, "track %d not played again" % number, output)


def decoded_by_ffmpeg(path, aac=False):
    """(samples per channel, the streams' "rate,channels", complaints) of
    ffmpeg's decoding of path; an AAC stream up to its last whole frame (the
    end of what Icecast passed on may cut one)."""
    if aac:
        data = harness.read_bytes(path)
        frames = harness.adts_frames(data)
        with open(path, "wb") as out:
            out.write(data[:frames[-1][0] + frames[-1][1]] if frames else b"")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_rate,channels",
                            "-of", "csv=p=0", path], capture_output=True, text=True)
    shapes = {line.strip() for line in probe.stdout.splitlines() if line.strip()}
    done = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-"],
                          capture_output=True)
    return len(done.stdout) // 2, shapes, done.stderr.decode(errors="replace")


def case_aac_and_opus_streams_from_mp3_and_flac():
    """--format aac and --format opus, each from an MP3 and a FLAC file:
    the listener hears one rate and channel count, decoded whole."""
    folder = harness.temp_dir()
    mp3 = harness.make_mp3(folder + "/a.mp3", SECONDS)
    flac = make_with_ffmpeg(folder + "/b.flac", SECONDS, 48000, 1, "-c:a", "flac", title="Second Song")
    tools = counting_ffmpeg(folder)
    env = environment(tools, folder + "/xdg")
    icecast = harness.Icecast(folder, http_only=True).start()
    streams = {}
    for mount, form in (("/aac", "aac"), ("/opus", "opus")):
        playlist = os.path.join(folder, "list_" + form)
        harness.write_playlist(playlist, [mp3, flac])
        program = harness.run_torvane([icecast.http_target(mount), icecast.password, playlist, "--format", form,
                                       "--convert"], env=env)
        streams[mount] = (program, folder + "/heard_" + form)
    for mount, (program, heard) in streams.items():
        check(icecast.wait_for_source(10, mount), "no source at %s" % mount, program.output.text())
        streams[mount] = (program, heard, icecast.curl_listener(heard, mount))
    for mount, (program, heard, curl) in streams.items():
        status, output = program.finish(60)
        curl.wait(10)
        check(status == 0, "%s: status %d" % (mount, status), output)
        check("Skipped" not in output and "2 - Playing file: %s" % flac in output, "%s: not both played" % mount,
              output)
        check("Title: Second Song" in output, "%s: the FLAC file's title is not the track's" % mount, output)
        samples, shapes, complaints = decoded_by_ffmpeg(heard, aac=mount == "/aac")
        check(not complaints, "%s: ffmpeg complained decoding what was heard" % mount, complaints)
        rate = 48000 if mount == "/opus" else 44100
        check(shapes == {"%d,2" % rate}, "%s: streams of %s" % (mount, shapes))
        check(abs(samples - 2 * SECONDS * rate) < rate // 4, "%s: heard %d samples" % (mount, samples))
    check("Stream: Ogg Opus, 48000 Hz, 2 channels, 128 kbit/s" in streams["/opus"][0].output.text(),
          "no Stream line for Opus", streams["/opus"][0].output.text())
    # An Ogg stream's titles are in its comment headers: the converted FLAC's is there.
    check(b"Second Song" in harness.read_bytes(streams["/opus"][1]), "the Opus stream does not carry the title")


def case_other_rates_are_skipped_without_convert():
    """On the HTTP login a track of the stream's format at another rate or
    channel count is skipped with its line; --mixed-rates sends it; the
    legacy login sends every MP3 file."""
    folder = harness.temp_dir()
    files = [harness.make_mp3(folder + "/a.mp3", SECONDS),
             harness.make_mp3(folder + "/b.mp3", SECONDS, rate=48000),
             harness.make_mp3(folder + "/c.mp3", SECONDS, ("-b", "64", "-m", "m"), rate=22050)]
    env = environment(None, folder + "/xdg")
    icecast = harness.Icecast(folder).start()
    output = play_through(icecast, "/live", files, env)
    check("Stream: MPEG audio, 44100 Hz, 2 channels, 128 kbit/s (from the first track; --format sets it)" in output,
          "no Stream line", output)
    check("2 - Skipped file: %s: MPEG audio at 48000 Hz, and the stream is 44100 Hz: --convert converts it" % files[1]
          in output, "no skip line for the 48 kHz track", output)
    check("3 - Skipped file: %s: MPEG audio at 22050 Hz, 1 channel, and the stream is 44100 Hz, 2 channels"
          % files[2] in output, "no skip line for the mono track", output)
    output = play_through(icecast, "/live", files, env, "--mixed-rates")
    check("Skipped" not in output and "3 - Playing file" in output, "--mixed-rates skipped a track", output)
    harness.write_playlist(folder + "/legacy_list", files)
    program = harness.run_torvane(["%s:%d" % (harness.LOOPBACK, icecast.source_port), icecast.password,
                                   folder + "/legacy_list"], env=env)
    status, output = program.finish(60)
    check(status == 0 and "Skipped" not in output and "Stream:" not in output and "3 - Playing file" in output,
          "the legacy form did not send every MP3 file as before", output)


def case_conversion_faults_never_stall_the_stream():
    """A file ffmpeg cannot decode is skipped with ffmpeg's reason and the
    next follows; a cache that cannot be made plays conversions from memory;
    a source changed between runs is converted again; without ffmpeg
    --convert is refused at start."""
    folder = harness.temp_dir()
    mp3 = harness.make_mp3(folder + "/a.mp3", SECONDS)
    bad = folder + "/b.flac"
    with open(bad, "wb") as out:
        out.write(b"fLaC" + os.urandom(20000))
    flac = make_with_ffmpeg(folder + "/c.flac", SECONDS, 44100, 2, "-c:a", "flac")
    tools = counting_ffmpeg(folder)
    env = environment(tools, folder + "/xdg")
    icecast = harness.Icecast(folder, http_only=True).start()
    output = play_through(icecast, "/live", [mp3, bad, flac], env, "--convert")
    said = [line for line in output.splitlines() if line.startswith("2 - Skipped file: %s: ffmpeg: " % bad)]
    check(said and len(said[0]) > len("2 - Skipped file: %s: ffmpeg: " % bad) + 3, "no skip line with ffmpeg's reason",
          output)
    check("3 - Playing file: %s" % flac in output, "the track after it did not play", output)

    # Changed between plays: converted again, not the old conversion.
    runs = len(runs_of(folder))
    make_with_ffmpeg(flac, SECONDS + 1, 44100, 2, "-c:a", "flac")
    output = play_through(icecast, "/live", [mp3, flac], env, "--convert")
    check(len(runs_of(folder)) == runs + 1, "the changed file was not converted again", output)

    # A cache that cannot be made: the conversion plays from memory, said once.
    output = play_through(icecast, "/live", [mp3, flac], env, "--convert", "--cache", bad + "/cache")
    check("Cache folder %s/cache cannot be made: Not a directory: conversions play from memory" % bad in output,
          "no line for the cache that cannot be made", output)
    check("2 - Playing file: %s" % flac in output and "Skipped" not in output, "the conversion did not play", output)

    # A cache too small for the conversion: played from memory all the same.
    output = play_through(icecast, "/live", [mp3, flac], env, "--convert", "--cache", folder + "/small",
                          "--cache-size", "1K")
    check("2 - Playing file: %s" % flac in output and "Skipped" not in output, "the conversion did not play", output)
    check(os.listdir(folder + "/small") == [], "a conversion was kept in a cache too small for it")

    # No ffmpeg at all: refused at start, in one line.
    program = harness.run_torvane([icecast.http_target("/live"), icecast.password, folder + "/list_live",
                                   "--convert"], env=environment(None, folder + "/xdg"))
    status, output = program.finish(10)
    check(status == 255 and "option --convert needs ffmpeg, and none is found in $PATH" in output,
          "status %d" % status, output)


def case_skip_during_a_conversion_kills_ffmpeg_and_leaves_nothing():
    """A long track plays while ffmpeg still writes it (here at the pace it
    plays); a skip then ends ffmpeg's whole run and keeps nothing of it,
    and the next track follows; so does the program's end by SIGTERM."""
    folder = harness.temp_dir()
    long_flac = make_with_ffmpeg(folder + "/long.flac", 60, 44100, 2, "-c:a", "flac")
    mp3 = harness.make_mp3(folder + "/b.mp3", SECONDS)
    tools = counting_ffmpeg(folder, slow=True)
    env = environment(tools, folder + "/xdg")
    icecast = harness.Icecast(folder, http_only=True).start()
    harness.write_playlist(folder + "/list", [long_flac, mp3])
    program = harness.run_torvane([icecast.http_target("/live"), icecast.password, folder + "/list",
                                   "--convert"], env=env)
    check(icecast.wait_for_source(15, "/live"), "no source", program.output.text())
    time.sleep(3)
    runs = runs_of(folder)
    check(len(runs) == 1, "ffmpeg runs: %s" % runs, program.output.text())
    check(os.path.exists("/proc/%d" % runs[0]), "ffmpeg is not converting while the track plays",
          program.output.text())
    program.send_signal(signal.SIGUSR1)
    status, output = program.finish(30)
    check(status == 0 and "2 - Playing file: %s" % mp3 in output, "the next track did not follow", output)
    check(harness.wait_until(lambda: not os.path.exists("/proc/%d" % runs[0]), 5), "ffmpeg still runs after the skip")
    cache = folder + "/xdg/torvane"
    check(os.listdir(cache) == [], "the cache keeps %s" % os.listdir(cache))

    # Ended by a signal while ffmpeg converts: ffmpeg, in a group of its own
    # that the signal does not reach, ends with it.
    program = harness.run_torvane([icecast.http_target("/live"), icecast.password, folder + "/list",
                                   "--convert"], env=env)
    check(harness.wait_until(lambda: len(runs_of(folder)) == 2, 15), "ffmpeg did not start again",
          program.output.text())
    converter = runs_of(folder)[1]
    check(harness.wait_until(lambda: " - Playing file: " in program.output.text(), 15), "the track did not start",
          program.output.text())
    program.send_signal(signal.SIGTERM)
    program.finish(10)
    check(harness.wait_until(lambda: not os.path.exists("/proc/%d" % converter), 5),
          "ffmpeg still runs after the program ended")
    check(os.listdir(cache) == [], "the cache keeps %s" % os.listdir(cache))


harness.main()
