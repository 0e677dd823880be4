"""Ogg Vorbis, Opus and FLAC streams through a real icecast2: the mount's
type, titles in the comment headers with no title update sent, and a
listener's bytes decoding with each codec's own decoder to the sum of the
tracks' durations, one-file loops and damaged pages included.

Icecast 2.4.4 refuses title updates for every Ogg mount ("Mountpoint will not
accept URL updates") and shows a title on its status page only for Vorbis,
read from the stream's comment header; for Opus and FLAC the titles reach
listeners in the stream's OpusTags and VORBIS_COMMENT, as sent.

Icecast takes each track's pages apart and sends its own to listeners (it
keeps the header pages of the current stream for listeners who join), so a
listener's bytes are checked by decoding them, link by link: oggdec and flac
cannot decode a chain whose links differ in rate or channels."""

import os
import re
import signal
import struct
import subprocess
import time

import harness
from harness import check

# What each codec's files are made with, and how its decoder plays them.
# listed: how the status page names the codec; titles_listed: whether it shows titles.
CODECS = {
    "vorbis": {"encoder": ["-c:a", "libvorbis"], "listed": ("subtype", "Vorbis"), "titles_listed": True,
               "decode": lambda path, wav: ["oggdec", "-Q", "-o", wav, path]},
    "opus": {"encoder": ["-c:a", "libopus"], "listed": ("subtype", "Opus"), "titles_listed": False,
             "decode": lambda path, wav: ["opusdec", "--quiet", "--rate", "48000", path, wav]},
    "flac": {"encoder": ["-c:a", "flac", "-f", "ogg"], "listed": ("FLAC_version", "1.0"), "titles_listed": False,
             "decode": lambda path, wav: ["flac", "-d", "--ogg", "-s", "-f", "-o", wav, path]},
}


def make_ogg(path, codec, seconds, rate, channels, title=None, artist=None):
    """A real file from ffmpeg's encoder for codec, tagged when title or artist is given."""
    tags = []
    for key, value in (("title", title), ("artist", artist)):
        if value:
            tags += ["-metadata", "%s=%s" % (key, value)]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "anoisesrc=r=%d:d=%s:a=0.3" % (rate, seconds), "-ac", str(channels),
                    *CODECS[codec]["encoder"], *(tags or ["-map_metadata", "-1"]), path], check=True)
    return path


def make_flac(path, seconds, rate=44100, channels=2, bits=16, title=None):
    """An Ogg FLAC file from the flac encoder itself, of pink noise made by
    sox: unlike ffmpeg's, its STREAMINFO gives the sample count and MD5, and
    it holds a padding block for taggers."""
    wav = path + ".wav"
    subprocess.run(["sox", "-V1", "-n", "-r", str(rate), "-c", str(channels), "-b", str(bits), wav,
                    "synth", str(seconds), "pinknoise", "vol", "0.3"], check=True)
    subprocess.run(["flac", "-s", "-f", "--ogg", *(["-T", "TITLE=" + title] if title else []), "-o", path, wav],
                   check=True)
    os.unlink(wav)
    return path


def pages(data):
    """The pages of data as (offset, length, header type, serial), up to the first that is not whole."""
    found, at = [], 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        if at + 27 + segments > len(data):
            break
        length = 27 + segments + sum(data[at + 27:at + 27 + segments])
        if at + length > len(data):
            break
        found.append((at, length, data[at + 5], struct.unpack_from("<I", data, at + 14)[0]))
        at += length
    return found


def links(data):
    """The chain's links: the pages from each first page (BOS) to the next."""
    result = []
    for offset, length, kind, serial in pages(data):
        if kind & 2:
            result.append((serial, bytearray()))
        if result:
            result[-1][1].extend(data[offset:offset + length])
    return result


def decoded_samples(codec, folder, name, data):
    """The samples that codec's decoder plays from data, and what it said."""
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(data)
    wav = path + ".wav"
    result = subprocess.run(CODECS[codec]["decode"](path, wav), capture_output=True)
    if result.returncode != 0 or not os.path.exists(wav):
        return 0, result.stderr.decode(errors="replace")
    samples = subprocess.run(["soxi", "-s", wav], capture_output=True, text=True).stdout
    return int(samples or 0), result.stderr.decode(errors="replace")


def stream_and_listen(folder, files, *options, during=None, timing=None):
    """Streams files to /live of a fresh icecast2 with a listener from the
    start; returns (status, output, heard bytes, icecast). during(icecast,
    source, torvane) runs while the program streams; timing, a list, gets the
    seconds from start to exit."""
    icecast = harness.Icecast(folder, http_only=True).start()
    started = time.monotonic()
    torvane, source = icecast.stream("/live", files, *options)
    heard_path = folder + "/heard.ogg"
    curl = icecast.curl_listener(heard_path, "/live")
    if during:
        during(icecast, source, torvane)
    status, output = torvane.finish(60)
    if timing is not None:
        timing.append(time.monotonic() - started)
    curl.wait(10)
    return status, output, harness.read_bytes(heard_path), icecast


def check_no_title_update(icecast):
    with open(os.path.join(icecast.folder, "access.log"), errors="replace") as log:
        requests = log.read()
    check("/admin/metadata" not in requests and "/admin.cgi" not in requests,
          "a title update was sent for an Ogg stream", requests)


def tracks_decode_to_their_durations(codec, formats):
    """formats: (rate, channels, title, artist) of each track."""
    folder = harness.temp_dir()
    files = [make_ogg("%s/%d.ogg" % (folder, i), codec, 1.5 + 0.25 * i, rate, channels, title, artist)
             for i, (rate, channels, title, artist) in enumerate(formats)]
    titles_seen = []

    def watch(icecast, source, torvane):
        check(source.get("server_type") == "audio/ogg", "the mount is not listed as audio/ogg", source)
        key, value = CODECS[codec]["listed"]
        # The status page gives numbers as numbers, the admin statistics that
        # stand in for it now and then as text: compared as text, both hold.
        check(str(source.get(key)) == value, "the codec is not listed as %s: %r" % (key, value), source)
        def ended():
            entry = icecast._try(lambda: icecast.source("/live")) or {}
            seen = (entry.get("artist"), entry.get("title"))
            if seen not in titles_seen:
                titles_seen.append(seen)
            return torvane.poll() is not None
        harness.wait_until(ended, 30, 0.1)

    timing = []
    # Links of other rates and channel counts, sent as they are.
    status, output, heard, icecast = stream_and_listen(folder, files, "--mixed-rates", during=watch, timing=timing)
    check(status == 0, "status %d" % status, output)
    heard_links = links(heard)
    for i, (_, _, title, artist) in enumerate(formats):
        line = "   Title: " + (artist + " - " + title if artist else title) if title else None
        check(line is None or line in output, "no title line %r" % line, output)
        if not title:
            continue
        if CODECS[codec]["titles_listed"]:
            check((artist, title) in titles_seen, "the status page never showed %r" % title, titles_seen)
        check(i < len(heard_links) and re.search(b"title=" + title.encode(), bytes(heard_links[i][1]), re.I),
              "the listener's link %d holds no comment with the title %r" % (i, title))
    check("Bad Ogg page" not in output, "a page of a real file was taken for a bad one", output)
    check_no_title_update(icecast)

    each = [decoded_samples(codec, folder, "track%d" % i, harness.read_bytes(f))[0] for i, f in enumerate(files)]
    expected = sum(each)
    # The pace: the tracks' playing time, less the last block that goes out at once.
    seconds = sum(n / (48000 if codec == "opus" else f[0]) for n, f in zip(each, formats))
    check(seconds - 0.5 <= timing[0] <= seconds + 1.5, "%.2f s of audio streamed in %.2f s"
          % (seconds, timing[0]))
    check(len(heard_links) == len(files), "the listener got %d links, not %d" % (len(heard_links), len(files)))
    check(len({serial for serial, _ in heard_links}) == len(files), "two links share a serial number",
          [serial for serial, _ in heard_links])
    samples = 0
    for i, (_, link) in enumerate(heard_links):
        count, said = decoded_samples(codec, folder, "heard%d" % i, bytes(link))
        check(count > 0, "link %d of what was heard does not decode" % i, said)
        samples += count
    check(samples == expected, "the listener's links decode to %d samples, the tracks to %d"
          % (samples, expected))


def case_vorbis_tracks_decode_to_their_durations():
    tracks_decode_to_their_durations("vorbis", [(44100, 2, "Song", "Band"), (22050, 1, "Other", None),
                                                (48000, 2, None, None)])


def case_opus_tracks_decode_to_their_durations():
    tracks_decode_to_their_durations("opus", [(48000, 2, "Song", "Band"), (16000, 1, None, None),
                                              (24000, 2, "Third", "Someone")])


def case_flac_tracks_decode_to_their_durations():
    tracks_decode_to_their_durations("flac", [(44100, 2, "Song", "Band"), (96000, 1, "Other", None)])


def case_flac_tracks_of_one_format_go_on_in_one_logical_stream():
    """Three FLAC tracks of one rate, channels and depth (the flac
    encoder's, which give their length), then one at another rate: the
    listener gets two links, the first ended by its EOS page, holding the
    three tracks' audio behind one set of headers, its length unknown, and
    decoding without a complaint to their samples summed; the fourth a link
    of its own."""
    folder = harness.temp_dir()
    same = [make_flac("%s/same%d.oga" % (folder, i), 1.2 + 0.3 * i, title="Same %d" % i) for i in range(3)]
    other = make_ogg(folder + "/other.ogg", "flac", 1, 48000, 2, "Other")
    # The fourth, of another rate, sent as it is.
    status, output, heard, icecast = stream_and_listen(folder, same + [other], "--mixed-rates")
    check(status == 0, "status %d" % status, output)
    heard_links = links(heard)
    check(len(heard_links) == 2, "the listener got %d links, not 2" % len(heard_links),
          [serial for serial, _ in heard_links])
    first = bytes(heard_links[0][1])
    first_pages = pages(first)
    check(sum(1 for _, _, kind, _ in first_pages if kind & 2) == 1 and first_pages[-1][2] & 4,
          "the first link is not one stream ended by its EOS page", [kind for _, _, kind, _ in first_pages])
    check(first.count(b"\x7fFLAC") == 1 and first.count(b"Same 1") == 0,
          "a later track's headers went out in the first link")
    expected = sum(decoded_samples("flac", folder, "file%d" % i, harness.read_bytes(f))[0]
                   for i, f in enumerate(same))
    count, said = decoded_samples("flac", folder, "heard0", first)
    check(count == expected and "ERROR" not in said, "the first link decodes to %d samples, the three tracks to %d"
          % (count, expected), said)
    check(heard_links[1][0] != heard_links[0][0], "the second link has the first one's number")
    count, said = decoded_samples("flac", folder, "heard1", bytes(heard_links[1][1]))
    expected, _ = decoded_samples("flac", folder, "other", harness.read_bytes(other))
    check(count == expected, "the track at another rate decodes to %d samples, not %d" % (count, expected), said)
    for i in range(3):
        check("   Title: Same %d" % i in output, "no title line for track %d" % i, output)
    check_no_title_update(icecast)


def case_one_file_loop_plays_twice_as_a_valid_chain():
    """-l with one file: each play is a new link with a serial number of its
    own, and the whole capture decodes as one chain."""
    folder = harness.temp_dir()
    track = make_ogg(folder + "/one.ogg", "vorbis", 1.5, 44100, 2, "Again", "Band")
    once, _ = decoded_samples("vorbis", folder, "once", harness.read_bytes(track))
    icecast = harness.Icecast(folder, http_only=True).start()
    playlist = harness.write_playlist(folder + "/list", [track])
    torvane = harness.run_torvane([icecast.http_target("/live"), icecast.password, playlist, "-l"])
    check(icecast.wait_for_source(10, "/live"), "no source", torvane.output.text())
    listener = icecast.listener("/live")
    check(torvane.output.wait_for("1 - Playing file: ", 10, count=3), "the file did not start a third time",
          torvane.output.text())
    heard = listener.stop()
    whole = [link for _, link in links(heard) if any(kind & 4 for _, _, kind, _ in pages(bytes(link)))]
    check(len(whole) >= 2, "fewer than two whole plays heard", len(heard))
    serials = [serial for serial, _ in links(heard)]
    check(all(a != b for a, b in zip(serials, serials[1:])), "one link follows another of its number",
          serials)
    chain = b"".join(bytes(link) for link in whole)
    samples, said = decoded_samples("vorbis", folder, "chain", chain)
    check(samples == len(whole) * once, "the chain of %d plays decodes to %d samples, not %d"
          % (len(whole), samples, len(whole) * once), said)


def case_damaged_page_is_not_sent():
    """A page with a wrong CRC in the middle of a track: one line, the page
    is not sent, and the stream goes on with the next page and track."""
    folder = harness.temp_dir()
    damaged = make_ogg(folder + "/damaged.ogg", "opus", 3, 48000, 2)
    data = bytearray(harness.read_bytes(damaged))
    victim = pages(bytes(data))[3]
    data[victim[0] + victim[1] - 5] ^= 0x40
    with open(damaged, "wb") as out:
        out.write(data)
    after = make_ogg(folder + "/after.ogg", "opus", 1, 48000, 2, "After")
    status, output, heard, _ = stream_and_listen(folder, [damaged, after])
    check(status == 0, "status %d" % status, output)
    check(output.count("Bad Ogg page at byte %d: not sent; the file goes on from its next good page.\n"
                        % victim[0]) == 1, "not one line for the bad page", output)
    heard_links = links(heard)
    check(len(heard_links) == 2, "the listener got %d links" % len(heard_links))
    count, said = decoded_samples("opus", folder, "after", bytes(heard_links[1][1]))
    expected, _ = decoded_samples("opus", folder, "after_file", harness.read_bytes(after))
    check(count == expected, "the track after the damaged one decodes to %d samples, not %d"
          % (count, expected), said)


def case_mixed_playlist_sends_the_stream_format_alone():
    """An Ogg Vorbis stream: MP3, FLAC outside Ogg, Ogg Opus, Ogg with video,
    Ogg with two sound streams, text and random bytes each give their line
    and not a byte; a Vorbis file whose last page's lacing table runs past the
    file's end loses that page alone; the Vorbis tracks are heard whole."""
    folder = harness.temp_dir()
    first = make_ogg(folder + "/first.ogg", "vorbis", 1.5, 44100, 2, "First")
    ffmpeg = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=1"]
    subprocess.run(ffmpeg + ["-c:a", "flac", folder + "/native.flac"], check=True)
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "sine=d=1:f=300", "-map", "0", "-map", "1", "-c:a", "libvorbis",
                             folder + "/two.ogg"], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-f", "lavfi",
                    "-i", "sine=d=1", "-c:v", "libtheora", "-c:a", "libvorbis", folder + "/film.ogg"], check=True)
    with open(folder + "/notes.txt", "w") as out:
        out.write("not audio\n" * 50)
    with open(folder + "/noise.ogg", "wb") as out:
        out.write(os.urandom(20000))
    hostile = bytearray(harness.read_bytes(make_ogg(folder + "/hostile.ogg", "vorbis", 1, 44100, 2)))
    last_page = list(pages(bytes(hostile)))[-1][0]
    hostile[last_page + 27] = 255  # its first lacing value: the body now runs past the end
    with open(folder + "/hostile.ogg", "wb") as out:
        out.write(hostile)
    last = make_ogg(folder + "/last.ogg", "vorbis", 1.25, 22050, 1, "Last")
    skipped = [(harness.make_mp3(folder + "/song.mp3", 1), "MPEG audio"),
               (folder + "/native.flac", "FLAC outside Ogg"),
               (make_ogg(folder + "/other.opus", "opus", 1, 48000, 2), "Ogg Opus"),
               (folder + "/film.ogg", "Ogg with video"),
               (folder + "/two.ogg", "Ogg with several streams"),
               (folder + "/notes.txt", "text"),
               (folder + "/noise.ogg", "")]
    files = [first] + [path for path, _ in skipped] + [folder + "/hostile.ogg", last]
    # The last track is of another rate and channel count, sent as it is.
    status, output, heard, _ = stream_and_listen(folder, files, "--mixed-rates")
    check(status == 0, "status %d" % status, output)
    for index, (path, what) in enumerate(skipped, start=2):
        said = [l for l in output.splitlines() if l.startswith("%d - Skipped file: %s: " % (index, path))]
        check(said and what in said[0], "no skip line for %s saying %r" % (path, what), output)
    check(output.count("Bad Ogg page at byte %d: not sent" % last_page) == 1, "no line for the hostile page",
          output)
    heard_links = links(heard)
    check(len(heard_links) == 3, "the listener got %d links, not 3" % len(heard_links))
    for link, path in ((heard_links[0], first), (heard_links[2], last)):
        count, said = decoded_samples("vorbis", folder, "heard", bytes(link[1]))
        expected, _ = decoded_samples("vorbis", folder, "file", harness.read_bytes(path))
        check(count == expected, "%s decodes to %d samples from the listener, %d from the file"
              % (path, count, expected), said)


def case_links_of_another_codec_or_cut_short_end_in_the_stream():
    """A Vorbis file that chains an Opus link ends where the Opus link begins,
    with one line, and not a byte of Opus goes out; a Vorbis file cut short
    ends its link with a last page made for it; each link the listener gets
    ends with its last page and decodes."""
    folder = harness.temp_dir()
    vorbis = harness.read_bytes(make_ogg(folder + "/a.ogg", "vorbis", 1, 44100, 2, "Chained"))
    opus = harness.read_bytes(make_ogg(folder + "/b.opus", "opus", 1, 48000, 2))
    with open(folder + "/chain.ogg", "wb") as out:
        out.write(vorbis + opus)
    whole = harness.read_bytes(make_ogg(folder + "/whole.ogg", "vorbis", 2, 44100, 2, "Cut"))
    with open(folder + "/cut.ogg", "wb") as out:
        out.write(whole[:len(whole) * 3 // 5])
    last = make_ogg(folder + "/last.ogg", "vorbis", 1, 44100, 2, "Last")
    status, output, heard, _ = stream_and_listen(folder, [folder + "/chain.ogg", folder + "/cut.ogg", last])
    check(status == 0, "status %d" % status, output)
    line = "A link of another codec begins at byte %d: the track ends there.\n" % len(vorbis)
    check(output.count(line) == 1, "not one line for the Opus link", output)
    check(b"OpusHead" not in heard, "the Opus link went out")
    heard_links = links(heard)
    check(len(heard_links) == 3, "the listener got %d links, not 3" % len(heard_links), output)
    for i, (_, link) in enumerate(heard_links):
        kinds = [kind for _, _, kind, _ in pages(bytes(link))]
        check(kinds and kinds[-1] & 4 and not any(kind & 4 for kind in kinds[:-1]),
              "link %d does not end with its last page" % i, kinds[-3:])
        count, said = decoded_samples("vorbis", folder, "heard%d" % i, bytes(link))
        check(count > 0 and not said.strip(), "link %d of what was heard does not decode cleanly" % i, said)
    expected, _ = decoded_samples("vorbis", folder, "first", vorbis)
    count, _ = decoded_samples("vorbis", folder, "heard_first", bytes(heard_links[0][1]))
    check(count == expected, "the chained file's Vorbis link decodes to %d samples, not %d" % (count, expected))


def stream_with_a_skip(folder, tracks):
    """Streams tracks with a SIGUSR1 1.5 s into the first; (status, output, heard)."""
    def skip(icecast, source, torvane):
        check(torvane.output.wait_for("1 - Playing file: ", 5), "the first track did not start")
        time.sleep(1.5)
        torvane.send_signal(signal.SIGUSR1)

    status, output, heard, _ = stream_and_listen(folder, tracks, during=skip)
    return status, output, heard


def case_skip_mid_track_starts_the_next_link():
    """SIGUSR1 in the middle of an Opus track: its link ends with a last page
    made for it, and the next track's link follows and is heard whole."""
    folder = harness.temp_dir()
    long_track = make_ogg(folder + "/long.ogg", "opus", 6, 48000, 2, "Long")
    after = make_ogg(folder + "/after.ogg", "opus", 1.5, 48000, 2, "After")

    status, output, heard = stream_with_a_skip(folder, [long_track, after])
    check(status == 0, "status %d" % status, output)
    heard_links = links(heard)
    check(len(heard_links) == 2, "the listener got %d links" % len(heard_links), output)
    kinds = [kind for _, _, kind, _ in pages(bytes(heard_links[0][1]))]
    check(kinds and kinds[-1] & 4, "the skipped track's link does not end with its last page", kinds[-3:])
    cut, _ = decoded_samples("opus", folder, "cut", bytes(heard_links[0][1]))
    whole, _ = decoded_samples("opus", folder, "whole", harness.read_bytes(long_track))
    check(0 < cut < whole, "the skipped track's link decodes to %d of %d samples" % (cut, whole))
    count, said = decoded_samples("opus", folder, "after", bytes(heard_links[1][1]))
    expected, _ = decoded_samples("opus", folder, "after_file", harness.read_bytes(after))
    check(count == expected, "the next track decodes to %d samples, not %d" % (count, expected), said)


def case_skip_mid_flac_track_goes_on_in_the_same_stream():
    """SIGUSR1 in the middle of a FLAC track: the next track, of the same
    rate, channels and depth, goes on in the same logical stream from the
    page where the skip cut it, and the whole decodes without a complaint to
    what was sent of the first and all of the second."""
    folder = harness.temp_dir()
    long_track = make_flac(folder + "/long.oga", 6, title="Long")
    after = make_flac(folder + "/after.oga", 1.5, title="After")

    status, output, heard = stream_with_a_skip(folder, [long_track, after])
    check(status == 0, "status %d" % status, output)
    heard_links = links(heard)
    check(len(heard_links) == 1, "the listener got %d links, not one" % len(heard_links), output)
    count, said = decoded_samples("flac", folder, "heard", bytes(heard_links[0][1]))
    whole, _ = decoded_samples("flac", folder, "long_file", harness.read_bytes(long_track))
    rest, _ = decoded_samples("flac", folder, "after_file", harness.read_bytes(after))
    check(rest < count < whole + rest and "ERROR" not in said,
          "the stream decodes to %d samples: the cut track has %d, the next %d" % (count, whole, rest), said)
    # The granule of the last page heard: the samples decoded, counted on from the first track's.
    last_granule = struct.unpack_from("<q", heard, pages(heard)[-1][0] + 6)[0]
    check(last_granule == count, "the last granule heard is %d, the samples %d" % (last_granule, count))


if __name__ == "__main__":
    harness.main()
