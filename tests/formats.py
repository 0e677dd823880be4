"""The formats against a real icecast2: an AAC (ADTS) stream and an MP3
stream listed with their types and heard whole by a listener, the audio
without its tags on the HTTP login, files joined with junk and tags
between them, and a mixed playlist of which only the
stream's format goes out, each other file giving one line."""

import os
import random
import subprocess
import time

import harness
from harness import check

RATE = 44100


def make_audio(path, seconds, codec, *options, rate=RATE, channels=2):
    """seconds of a tone encoded by ffmpeg with codec into path (the muxer from its name)."""
    frequency = 300 + 97 * (hash(path) % 7)
    harness.ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%s" % (frequency, rate, seconds),
                   "-ac", str(channels), "-c:a", codec, *options, path)
    return path


def make_adts(path, seconds, **kw):
    return make_audio(path, seconds, "aac", "-b:a", "96k", "-f", "adts", **kw)


def syncsafe(n):
    return bytes((n >> shift) & 0x7F for shift in (21, 14, 7, 0))


def add_tags(path):
    """A leading ID3v2.4 tag with a 'picture' full of frame syncs, a
    trailing APE tag and an ID3v1 tag: none of them is audio."""
    noise = random.Random(path).randbytes(60000) + b"\xff\xf1\x50\x80\x1f\xff\xfc" * 2000
    picture = b"\x00image/png\x00\x03\x00" + noise
    frame = b"APIC" + syncsafe(len(picture)) + b"\x00\x00" + picture
    title = b"\x03Tagged"
    frame += b"TIT2" + syncsafe(len(title)) + b"\x00\x00" + title
    id3v2 = b"ID3\x04\x00\x00" + syncsafe(len(frame)) + frame
    item = b"Title\x00" + b"Tagged"
    items = (6).to_bytes(4, "little") + (0).to_bytes(4, "little") + b"Title\x00Tagged"
    del item

    def ape_block(flags):
        return (b"APETAGEX" + (2000).to_bytes(4, "little") + (len(items) + 32).to_bytes(4, "little")
                + (1).to_bytes(4, "little") + flags.to_bytes(4, "little") + b"\x00" * 8)
    ape = ape_block(0xA0000000) + items + ape_block(0x80000000)
    id3v1 = b"TAG" + b"Tagged".ljust(30, b"\x00") + b"\x00" * 94 + b"\xff"
    data = harness.read_bytes(path)
    with open(path, "wb") as out:
        out.write(id3v2 + data + ape + id3v1)
    return path


def probed_seconds(path):
    """The playing time of an ADTS file as ffprobe counts its packets (of 1024 samples)."""
    done = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "a",
                           "-show_entries", "stream=nb_read_packets,sample_rate", "-of", "csv=p=0", path],
                          capture_output=True, text=True)
    rate, packets = done.stdout.strip().split(",")
    return int(packets) * 1024 / int(rate)


def decoded_seconds(folder, name, data, fmt):
    """The playing time that ffmpeg decodes data to, at RATE; fails on any complaint."""
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(data)
    done = subprocess.run(["ffmpeg", "-v", "error", "-f", fmt, "-i", path, "-f", "s16le", "-ac", "1",
                           "-ar", str(RATE), "-"], capture_output=True)
    check(done.returncode == 0 and not done.stderr, "ffmpeg did not decode what the listener heard",
          done.stderr.decode()[-800:])
    return len(done.stdout) / 2 / RATE


def listen(icecast, folder, target, mount, files, *options):
    """Streams files once to target; returns (the program's output, the mount's
    status entry, what a listener from the start heard)."""
    torvane, source = icecast.stream(mount, files, *options, target=target)
    heard_path = os.path.join(folder, "heard")
    curl = icecast.curl_listener(heard_path, mount)
    source["titles"] = icecast.titles_shown(torvane, mount)  # while the tracks played
    status, output = torvane.finish(60)
    check(status == 0, "status %d" % status, output)
    curl.wait(10)
    return output, source, harness.read_bytes(heard_path)


def adts_stream(legacy):
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder).start()
    files = [make_adts(os.path.join(folder, "one.aac"), 2),
             add_tags(make_adts(os.path.join(folder, "two.aac"), 1.5)),
             make_adts(os.path.join(folder, "three.aac"), 1)]
    target = ("%s:%d" % (harness.LOOPBACK, icecast.source_port) if legacy
              else icecast.http_target("/radio"))
    output, source, heard = listen(icecast, folder, target, "/radio", files)
    check(source.get("server_type") == "audio/aac", "listed as %r" % source.get("server_type"), source)
    for path in files:
        check("Playing file: %s\n" % path in output, "no Playing line for %s" % path, output)
    check("Title update failed" not in output, "a title update failed", output)
    check(source["titles"] == ["one", "Tagged", "three"], "the status page's titles", source["titles"])
    sent = b"".join(harness.audio_bytes(f) for f in files)
    harness.check_heard(heard, sent)
    whole = sum(samples for _, _, samples in harness.adts_frames(sent)) / RATE
    heard_frames = harness.adts_frames(heard)
    played = sum(samples for _, _, samples in heard_frames) / RATE
    # Icecast's end loss may cut the last frame heard: what is whole decodes.
    whole_heard = heard_frames[-1][0] + heard_frames[-1][1]
    check(len(heard) - whole_heard < 8192, "%d bytes heard past the last whole frame" % (len(heard) - whole_heard))
    seconds = decoded_seconds(folder, "heard.aac", heard[:whole_heard], "aac")
    print("tracks %.3f s; heard %d frames, %.3f s; decoded %.3f s" % (whole, len(heard_frames), played, seconds))
    probed = sum(probed_seconds(f) for f in files)
    check(abs(whole - probed) < 1e-6, "the tracks play %.3f s, ffprobe says %.3f s" % (whole, probed))
    check(abs(seconds - played) < 1e-6, "decoded %.3f s of %.3f s heard" % (seconds, played))
    # What Icecast may drop at the end is bytes (harness.ICECAST_END_LOSS): the time
    # heard may be short by the frames that end in those bytes, no more.
    droppable = sum(samples for offset, length, samples in harness.adts_frames(sent)
                    if offset + length > len(sent) - harness.ICECAST_END_LOSS) / RATE
    check(whole - played <= droppable, "heard %.3f s of %.3f s" % (played, whole),
          "at most %.3f s may be lost at the end" % droppable)


def case_adts_over_http_is_listed_and_decodes_whole():
    adts_stream(legacy=False)


def case_adts_over_the_legacy_login_is_listed_and_decodes_whole():
    adts_stream(legacy=True)


def case_mp3_over_http_goes_without_its_tags():
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, http_only=True).start()
    files = [harness.make_mp3(os.path.join(folder, "cover.mp3"), 2, tag_picture=True),
             add_tags(harness.make_mp3(os.path.join(folder, "plain.mp3"), 2))]
    output, source, heard = listen(icecast, folder, icecast.http_target("/live"), "/live", files)
    check(source.get("server_type") == "audio/mpeg", "listed as %r" % source.get("server_type"), source)
    sent = b"".join(harness.audio_bytes(f) for f in files)
    check(len(sent) < sum(os.path.getsize(f) for f in files) - 60000, "the tags were not taken off")
    harness.check_heard(heard, sent)
    ok, complaint = harness.mpg123_decodes(folder, "heard.mp3", heard)
    check(ok, "mpg123 could not decode what the listener heard", complaint)
    whole = harness.decoded_samples(sent) / RATE
    played = harness.decoded_samples(heard) / RATE
    print("tracks %.3f s; heard %.3f s" % (whole, played))
    droppable = harness.decoded_samples(sent[-harness.ICECAST_END_LOSS:]) / RATE + 1152 / RATE
    check(whole - played <= droppable, "heard %.3f s of %.3f s" % (played, whole),
          "at most %.3f s may be lost at the end" % droppable)


def case_joined_mp3s_go_out_as_their_audio_alone():
    # Noise, then two files joined as they are, the second with a cover
    # picture of about 1 MB in its tag: the stream carries the two files'
    # frames alone (no junk, no picture, no information frame) and takes
    # their playing time.
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, http_only=True).start()
    first = harness.make_mp3(os.path.join(folder, "first.mp3"), 2)
    second = harness.make_mp3(os.path.join(folder, "second.mp3"), 2, ("-V", "4"), tag_picture=True,
                              picture_side=600)
    joined = os.path.join(folder, "joined.mp3")
    with open(joined, "wb") as out:
        out.write(random.Random(5).randbytes(20000) + harness.read_bytes(first) + harness.read_bytes(second))
    check(harness.id3v2_length(harness.read_bytes(second)) > 1000000, "the picture is too small")
    started = time.monotonic()
    output, source, heard = listen(icecast, folder, icecast.http_target("/joined"), "/joined", [joined])
    elapsed = time.monotonic() - started
    sent = harness.audio_bytes(first) + harness.audio_bytes(second)
    harness.check_heard(heard, sent)
    ok, complaint = harness.mpg123_decodes(folder, "heard.mp3", heard)
    check(ok, "mpg123 could not decode what the listener heard", complaint)
    seconds = harness.decoded_samples(sent) / RATE
    print("%d bytes of %d sent, %.3f s of audio in %.2f s" % (len(sent), os.path.getsize(joined), seconds, elapsed))
    check(abs(seconds - 4) < 0.1, "the files play %.3f s" % seconds)
    check(elapsed < seconds + 4, "the track took %.2f s" % elapsed, output)


def mixed_files(folder):
    return {
        "mp3": harness.make_mp3(os.path.join(folder, "a.mp3"), 1.5),
        "aac": make_adts(os.path.join(folder, "b.aac"), 1),
        "vorbis": make_audio(os.path.join(folder, "c.ogg"), 1, "libvorbis"),
        "opus": make_audio(os.path.join(folder, "d.opus"), 1, "libopus", rate=48000),
        "flac": make_audio(os.path.join(folder, "e.flac"), 1, "flac"),
        "m4a": make_audio(os.path.join(folder, "f.m4a"), 1, "aac"),
        "text": write_text(os.path.join(folder, "notes.mp3")),
        "mp3 again": harness.make_mp3(os.path.join(folder, "g.mp3"), 1.5),
        "aac again": make_adts(os.path.join(folder, "h.aac"), 1),
    }


def write_text(path):
    with open(path, "w") as out:
        out.write("".join("line %d of notes that hold no audio\n" % i for i in range(300)))
    return path


def sent_bytes(path):
    """What goes out of a file: an M4A's AAC as ADTS (as ffmpeg remuxes it), else the audio alone."""
    if not path.endswith(".m4a"):
        return harness.audio_bytes(path)
    return harness.adts_of(path)


def mixed_playlist(order, stream_kinds):
    """Streams the files in order; only those of stream_kinds go out, whole
    and in order, and every other one gives its line and takes no time."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, http_only=True).start()
    files = mixed_files(folder)
    playlist = [files[kind] for kind in order]
    started = time.monotonic()
    output, source, heard = listen(icecast, folder, icecast.http_target("/mixed"), "/mixed", playlist)
    elapsed = time.monotonic() - started
    for number, kind in enumerate(order, 1):
        played = "%d - Playing file: %s\n" % (number, files[kind]) in output
        skipped = "%d - Skipped file: %s: " % (number, files[kind]) in output
        check(played == (kind in stream_kinds) and skipped != played,
              "%s: played %s, skipped %s" % (kind, played, skipped), output)
    sent = b"".join(sent_bytes(files[kind]) for kind in order if kind in stream_kinds)
    harness.check_heard(heard, sent)
    playing = sum(1.5 if kind.startswith("mp3") else 1 for kind in stream_kinds)
    print(output)
    print("ran %.2f s for %.1f s of audio" % (elapsed, playing))
    check(elapsed < playing + 4, "the skipped files took time: %.2f s" % elapsed)


def case_mixed_playlist_sends_only_mp3():
    mixed_playlist(["mp3", "aac", "vorbis", "opus", "flac", "m4a", "text", "mp3 again"],
                   {"mp3", "mp3 again"})


def case_mixed_playlist_sends_only_aac():
    # An M4A's AAC goes out in an AAC stream, as ADTS.
    mixed_playlist(["aac", "mp3", "m4a", "vorbis", "flac", "text", "aac again"], {"aac", "m4a", "aac again"})


if __name__ == "__main__":
    harness.main()
