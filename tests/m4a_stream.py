"""M4A files (AAC in MP4, made by ffmpeg here) streamed to a real icecast2
as ADTS: the mount lists audio/aac, a listener hears every access unit
behind its ADTS header (byte for byte what ffmpeg's own remux makes) and
ffmpeg decodes it whole; the titles come from the MP4 tags; files with no
playable AAC and hostile ones are skipped with a line of their own.
    python3 tests/m4a_stream.py <case>
"""

import os
import struct
import subprocess
import time

import harness
from harness import check
from titles import utf8

RATE = 44100


def make_m4a(path, seconds, *options, rate=RATE, channels=2, title=None, artist=None):
    tags = []
    if title:
        tags += ["-metadata", "title=" + title]
    if artist:
        tags += ["-metadata", "artist=" + artist]
    harness.ffmpeg("-f", "lavfi", "-i", "sine=f=330:r=%d:d=%s" % (rate, seconds), "-ac", str(channels),
                   *(options or ("-c:a", "aac", "-b:a", "96k")), *tags, path)
    return path


def track_samples(path):
    """The track's playing time in samples, as ffprobe reads it from the MP4."""
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=duration_ts", "-of", "csv=p=0", path], capture_output=True, text=True)
    return int(done.stdout.strip())


def decoded_samples(path):
    """What ffmpeg decodes of an ADTS file's whole frames (Icecast's end can
    cut the last one), in samples per channel, with its complaints and the
    frames decoded."""
    data = harness.read_bytes(path)
    frames = harness.adts_frames(data)
    whole = path + ".whole"
    with open(whole, "wb") as out:
        out.write(data[:frames[-1][0] + frames[-1][1]] if frames else b"")
    done = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", whole, "-f", "s16le", "-ac", "1", "-"],
                          capture_output=True)
    return len(done.stdout) // 2, done.stderr.decode(errors="replace"), frames


def stream_to_end(folder, files, *options):
    icecast = harness.Icecast(folder, http_only=True).start()
    program, source = icecast.stream("/live", files, *options)
    return icecast, program, source


def listen_to_end(icecast, program, heard_path):
    """A listener of /live from now until the program ends, which it must do
    with status 0; returns the program's output."""
    curl = icecast.curl_listener(heard_path, "/live")
    status, output = program.finish(30)
    curl.wait(10)
    check(status == 0, "status %d" % status, output)
    return output


def case_m4a_heard_as_adts_and_decoded_whole():
    """Moov last and moov first, with ALAC, fragmented and encrypted M4A
    between them: the two AAC tracks are heard as ffmpeg frames them, the
    others each give their line and not a byte."""
    folder = harness.temp_dir()
    key = "00112233445566778899aabbccddeeff"
    skipped = [
        (make_m4a(folder + "/alac.m4a", 1, "-c:a", "alac"), "Apple Lossless"),
        (make_m4a(folder + "/fragmented.m4a", 1, "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"),
         "fragmented MP4"),
        (make_m4a(folder + "/protected.m4a", 1, "-c:a", "aac", "-encryption_scheme", "cenc-aes-ctr",
                  "-encryption_key", key, "-encryption_kid", key), "protected"),
    ]
    last = make_m4a(folder + "/moov_last.m4a", 2.5)
    first = make_m4a(folder + "/moov_first.m4a", 2.5, "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart")
    files = [last] + [path for path, _ in skipped] + [first]
    icecast, program, source = stream_to_end(folder, files)
    check(source.get("server_type") == "audio/aac", "the mount is not listed as audio/aac", source)
    heard_path = folder + "/heard.aac"
    output = listen_to_end(icecast, program, heard_path)
    for index, (path, what) in enumerate(skipped, start=2):
        line = "%d - Skipped file: %s: " % (index, path)
        said = [l for l in output.splitlines() if l.startswith(line)]
        check(said and what in said[0], "no skip line for %s" % path, output)

    sent = harness.adts_of(last) + harness.adts_of(first)
    heard = harness.read_bytes(heard_path)
    harness.check_heard(heard, sent, "ffmpeg's ADTS frames of the tracks")
    samples, complaints, frames = decoded_samples(heard_path)
    check(len(heard) - (frames[-1][0] + frames[-1][1]) < 8192, "what was heard is not ADTS frames to its end")
    check(not complaints, "ffmpeg complained decoding what was heard", complaints)
    check(samples == len(frames) * 1024, "decoded %d samples from %d frames" % (samples, len(frames)))
    # Each track's frames play its duration and at most one frame more
    # (ffmpeg's encoder delay, kept in the frames and cut by the MP4's edit list).
    durations = track_samples(last) + track_samples(first)
    whole = len(harness.adts_frames(sent)) * 1024
    check(durations <= whole <= durations + 2 * 2048, "the frames sent play %d samples, the tracks %d"
          % (whole, durations))


def case_m4a_between_adts_files_in_one_aac_stream():
    """ADTS files and an M4A make one AAC stream; an MP3 and an Ogg file in
    it are skipped, and ffmpeg decodes the whole without a complaint."""
    folder = harness.temp_dir()
    first = make_m4a(folder + "/a.aac", 1.5, "-c:a", "aac", "-b:a", "96k", "-f", "adts")
    m4a = make_m4a(folder + "/b.m4a", 1.5)
    mp3 = harness.make_mp3(folder + "/c.mp3", 1)
    ogg = make_m4a(folder + "/d.ogg", 1, "-c:a", "libvorbis")
    last = make_m4a(folder + "/e.aac", 1.5, "-c:a", "aac", "-b:a", "96k", "-f", "adts")
    files = [first, m4a, mp3, ogg, last]
    icecast, program, source = stream_to_end(folder, files)
    check(source.get("server_type") == "audio/aac", "the mount is not listed as audio/aac", source)
    heard_path = folder + "/heard.aac"
    output = listen_to_end(icecast, program, heard_path)
    for number, path in ((3, mp3), (4, ogg)):
        check("%d - Skipped file: %s: " % (number, path) in output, "no skip line for %s" % path, output)
    sent = harness.read_bytes(first) + harness.adts_of(m4a) + harness.read_bytes(last)
    heard = harness.read_bytes(heard_path)
    harness.check_heard(heard, sent, "the ADTS files and the M4A's frames in order")
    samples, complaints, frames = decoded_samples(heard_path)
    check(not complaints, "ffmpeg complained decoding what was heard", complaints)
    check(samples == len(frames) * 1024, "decoded %d samples from %d frames" % (samples, len(frames)))


def case_m4a_titles_reach_the_status_page():
    """Titles from ©ART and ©nam in the title line and on the status page, in order."""
    folder = harness.temp_dir()
    tracks = [
        (make_m4a(folder + "/sigur.m4a", 2, title="Ágætis byrjun", artist="Sigur Rós"), "Sigur Rós - Ágætis byrjun"),
        (make_m4a(folder + "/only.m4a", 2, "-c:a", "aac", "-movflags", "+faststart", title="Only a title"),
         "Only a title"),
        (make_m4a(folder + "/07 Untagged.m4a", 2), "07 Untagged"),
    ]
    icecast, program, _ = stream_to_end(folder, [path for path, _ in tracks])
    shown = icecast.titles_shown(program, "/live")
    status, text = program.finish(10)
    text = utf8(text)
    check(status == 0, "status %d" % status, text)
    wanted = [title for _, title in tracks]
    for title in wanted:
        check("   Title: %s\n" % title in text, "no title line %r" % title, text)
    check(shown == wanted, "the status page's titles", shown, wanted)


def case_hostile_m4a_files_end_in_a_line():
    """Box sizes past the end, a 4 GB stsz, a table of a billion samples, a
    file cut inside its media data: each gives a line, the next track
    follows and the good track is heard whole."""
    folder = harness.temp_dir()
    good = make_m4a(folder + "/good.m4a", 2)
    data = harness.read_bytes(good)
    stsz = data.find(b"stsz") - 4
    moov = data.find(b"moov") - 4

    def write(name, content):
        path = os.path.join(folder, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    claims_4gb = write("stsz_4gb.m4a", data[:stsz] + struct.pack(">I", 0xFFFFFFF0) + data[stsz + 4:])
    billion = write("billion.m4a", data[:stsz + 16] + struct.pack(">I", 10 ** 9) + data[stsz + 20:])
    moov_gone = write("moov_gone.m4a", data[:moov])
    first = make_m4a(folder + "/first.m4a", 2, "-c:a", "aac", "-movflags", "+faststart")
    cut_data = harness.read_bytes(first)
    cut = write("cut.m4a", cut_data[:len(cut_data) * 2 // 3])
    files = [claims_4gb, billion, moov_gone, cut, good]
    icecast, program, source = stream_to_end(folder, files)
    heard_path = folder + "/heard.aac"
    output = listen_to_end(icecast, program, heard_path)
    for index, path in enumerate(files[:3], start=1):
        check("%d - Skipped file: %s: " % (index, path) in output, "no skip line for %s" % path, output)
    check("past the end of the file" in output, "no line for the cut file's end", output)
    heard = harness.read_bytes(heard_path)
    sent_good = harness.adts_of(good)
    check(sent_good[:len(sent_good) - harness.ICECAST_END_LOSS] in heard, "the good track was not heard whole")
    samples, complaints, frames = decoded_samples(heard_path)
    check(not complaints, "ffmpeg complained decoding what was heard", complaints)
    check(samples == len(frames) * 1024, "decoded %d samples from %d frames" % (samples, len(frames)))


def case_quicktime_layout_plays_and_damaged_durations_keep_the_pace():
    """An M4A in QuickTime's layout (ffmpeg -f mov) plays; one whose stts
    claims two minutes an access unit plays at its frames' pace, with one
    line, and neither holds the station silent; a listener hears every
    access unit of the three tracks in order."""
    folder = harness.temp_dir()
    mov = make_m4a(folder + "/quicktime.m4a", 1.5, "-c:a", "aac", "-b:a", "96k", "-f", "mov")
    good = make_m4a(folder + "/good.m4a", 1.5)
    data = harness.read_bytes(good)
    stts = data.find(b"stts") - 4
    damaged = os.path.join(folder, "damaged.m4a")
    with open(damaged, "wb") as out:
        out.write(data[:stts + 20] + struct.pack(">I", 120 * RATE) + data[stts + 24:])
    last = make_m4a(folder + "/last.m4a", 1)
    files = [mov, damaged, last]
    started = time.monotonic()
    icecast, program, source = stream_to_end(folder, files)
    check(source.get("server_type") == "audio/aac", "the mount is not listed as audio/aac", source)
    heard_path = folder + "/heard.aac"
    output = listen_to_end(icecast, program, heard_path)
    elapsed = time.monotonic() - started
    for number, path in enumerate(files, start=1):
        check("%d - Playing file: %s\n" % (number, path) in output, "%s did not play" % path, output)
    check(output.count("The MP4 track's durations are damaged: sample 1 claims 120.0 s; such samples play as "
                       "one AAC frame.\n") == 1, "not one line for the damaged durations", output)
    sent = harness.adts_of(mov) + harness.adts_of(good) + harness.adts_of(last)
    heard = harness.read_bytes(heard_path)
    harness.check_heard(heard, sent, "the three tracks' ADTS frames in order")
    samples, complaints, frames = decoded_samples(heard_path)
    check(not complaints, "ffmpeg complained decoding what was heard", complaints)
    print("%d frames heard; the tracks streamed in %.2f s" % (len(frames), elapsed))
    check(elapsed < 4 + 6, "the tracks took %.2f s" % elapsed, output)


if __name__ == "__main__":
    harness.main()
