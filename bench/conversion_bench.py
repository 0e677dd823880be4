#!/usr/bin/env python3
"""A mixed library in one stream: what the listener gets and what the
conversions cost, first pass (ffmpeg converting ahead of each track) and
second pass (every conversion read from the cache).

The library: MP3 at 44.1 kHz stereo (it fits and goes out as it is), MP3 at
48 kHz stereo and 22.05 kHz mono, FLAC, WAV, M4A, Ogg Vorbis and Opus, each
--track-seconds long, made here by lame and ffmpeg. Each run streams to a
loopback recording server by the legacy login with --convert; standard
input and output are no terminals (as under a service manager).

For the MP3 stream, and for an AAC and an Ogg Opus stream made from an MP3
and a FLAC file, it prints: the frames' rates and channel counts as the
listener got them, whether ffmpeg (mpg123 for MP3) decodes them without a
complaint, the audio heard against the tracks' summed durations, and the
lead over the whole run (every boundary included). For the MP3 stream also:
the conversions' CPU per converted audio hour beside the same ffmpeg
commands run alone (the floor), torvane's own CPU per audio hour on the
second pass beside bench/sleep_send_floor sending the same bytes, the
ffmpeg runs of each pass, and torvane's and ffmpeg's peak memory.

    python3 bench/conversion_bench.py [--track-seconds 15] [--block-ms 250]
        [--torvane build/release/torvane] [--floor build/release/bench/sleep_send_floor]

Targets: one rate and channel count, no decoding complaint, the durations
within a frame per track (encoder delay aside: lame and ffmpeg's AAC
encoder add up to about one frame at each end), the lead in [-5, block +
longest unit + 5] ms, the conversions' CPU at most 1.05 x ffmpeg alone,
the second pass at most 1.05 x the floor, torvane's peak memory at most
4 MiB while ffmpeg converts.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
from m4a_bench import adts_clock  # noqa: E402
from ogg_bench import ogg_clock  # noqa: E402
from pacing_bench import audio_clock, lead_figures  # noqa: E402

CPU_TARGET = 1.05
MEMORY_TARGET_MIB = 4.0
TICKS = os.sysconf("SC_CLK_TCK")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def tone(path, seconds, rate, channels, *encoder):
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%d:duration=%s" % (200 + rate % 700, rate, seconds),
           "-f", "lavfi", "-i", "anoisesrc=r=%d:d=%s:a=0.05" % (rate, seconds),
           "-filter_complex", "amix=inputs=2", "-ac", str(channels), *encoder, "-map_metadata", "-1", path)
    return path


def lame(path, seconds, rate, channels, bitrate):
    wav = path + ".wav"
    tone(wav, seconds, rate, channels)
    subprocess.run(["lame", "--quiet", "-b", str(bitrate), *(["-m", "m"] if channels == 1 else []), wav, path],
                   check=True)
    os.unlink(wav)
    return path


def library(folder, seconds):
    return [
        lame(folder + "/a_44k.mp3", seconds, 44100, 2, 128),
        lame(folder + "/b_48k.mp3", seconds, 48000, 2, 192),
        lame(folder + "/c_22k_mono.mp3", seconds, 22050, 1, 64),
        tone(folder + "/d.flac", seconds, 44100, 2, "-c:a", "flac"),
        tone(folder + "/e.wav", seconds, 48000, 2),
        tone(folder + "/f.m4a", seconds, 44100, 2, "-c:a", "aac", "-b:a", "160k"),
        tone(folder + "/g.ogg", seconds, 44100, 2, "-c:a", "libvorbis"),
        tone(folder + "/h.opus", seconds, 48000, 2, "-c:a", "libopus"),
    ]


# What torvane asks ffmpeg for (convert/shape.cpp's ffmpeg_arguments), for the floor.
def conversion_arguments(source, form, rate, channels, kbps):
    codec = {"mp3": ["-c:a", "libmp3lame", "-b:a", "%dk" % kbps, "-write_xing", "0", "-id3v2_version", "0",
                     "-map_metadata", "-1", "-f", "mp3"],
             "aac": ["-c:a", "aac", "-b:a", "%dk" % kbps, "-map_metadata", "-1", "-f", "adts"],
             "opus": ["-c:a", "libopus", "-b:a", "%dk" % kbps, "-f", "ogg"]}[form]
    return ["-nostdin", "-hide_banner", "-nostats", "-loglevel", "error", "-threads", "1", "-i", source,
            "-map", "0:a:0", "-vn", "-sn", "-dn", "-ar", str(rate), "-ac", str(channels), *codec, "pipe:1"]


class Watched:
    """torvane streaming a playlist to a recording server, its memory, its
    CPU and its children's (ffmpeg's) watched as it runs."""

    def __init__(self, torvane, folder, name, files, options, env):
        self.server = harness.RecordingServer()
        playlist = os.path.join(folder, "list_" + name)
        harness.write_playlist(playlist, files)
        self.process = subprocess.Popen(
            [torvane, "%s:%d" % (harness.LOOPBACK, self.server.port), "bench", playlist, *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.output = []
        threading.Thread(target=lambda: self.output.extend(self.process.stdout.read().decode(
            errors="replace").splitlines()), daemon=True).start()
        self.peak_kib = 0          # torvane's own high-water mark while a conversion runs
        self.peak_idle_kib = 0     # and while none does
        self.ffmpeg_peak_kib = 0
        self.children_cpu = 0.0    # ffmpeg's CPU, reaped by torvane
        self.self_cpu = 0.0        # torvane's own, all its threads
        self.ffmpeg_seen = set()
        self.rusage = None
        threading.Thread(target=self._watch, daemon=True).start()

    def _children(self):
        try:
            with open("/proc/%d/task/%d/children" % (self.process.pid, self.process.pid)) as f:
                found = [int(p) for p in f.read().split()]
        except OSError:
            found = []
        # The converter threads' children are listed under their own tasks.
        try:
            for task in os.listdir("/proc/%d/task" % self.process.pid):
                with open("/proc/%d/task/%s/children" % (self.process.pid, task)) as f:
                    found += [int(p) for p in f.read().split()]
        except OSError:
            pass
        return set(found)

    @staticmethod
    def _status_kib(pid, key):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(key):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _watch(self):
        while self.rusage is None:
            children = self._children()
            self.ffmpeg_seen |= children
            own = self._status_kib(self.process.pid, "VmHWM:")
            if children:
                self.peak_kib = max(self.peak_kib, own)
                for child in children:
                    self.ffmpeg_peak_kib = max(self.ffmpeg_peak_kib, self._status_kib(child, "VmHWM:"))
            else:
                self.peak_idle_kib = max(self.peak_idle_kib, own)
            try:
                with open("/proc/%d/stat" % self.process.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                self.self_cpu = (int(fields[11]) + int(fields[12])) / TICKS
                self.children_cpu = (int(fields[13]) + int(fields[14])) / TICKS
            except (OSError, IndexError):
                pass
            time.sleep(0.05)

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(self.process.pid, os.WNOHANG)
            if pid:
                self.process.returncode = os.waitstatus_to_exitcode(status)
                self.rusage = usage
                return self
            if time.monotonic() > deadline:
                self.process.kill()
            time.sleep(0.1)

    def own_cpu(self):
        # wait4's figures hold the ffmpeg runs the program reaped: theirs
        # (the kernel's tick counts, last seen before the end) come off.
        return self.rusage.ru_utime + self.rusage.ru_stime - self.children_cpu


def stream_figures(run, clock_of, unit_ms, track_samples, rate, shapes_of, block_ms, tracks, frame_ms=None):
    """unit_ms: the longest unit (for the lead's target); frame_ms: a codec
    frame (for the durations), the unit unless given."""
    connection = run.server.connections[0]
    harness.wait_until(lambda: connection.closed.is_set(), 5)
    chunks = connection.audio_chunks()
    heard = b"".join(c for _, c in chunks)
    low, high, _, _ = lead_figures(chunks, 2.0, clock_of)
    ends, clock = clock_of(heard)
    heard_samples = clock[-1] * rate / 1000.0 if clock else 0
    folder = tempfile.mkdtemp(prefix="torvane-heard-")
    path = os.path.join(folder, "heard")
    with open(path, "wb") as out:
        out.write(heard[:ends[-1]] if ends else b"")
    # ffmpeg's Ogg reader stops at a chain's second link: opusdec reads chains.
    decoder = (["opusdec", "--quiet", path, os.path.join(folder, "heard.wav")] if clock_of is ogg_clock else
               ["ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"])
    decoded = subprocess.run(decoder, capture_output=True)
    subprocess.run(["rm", "-rf", folder])
    return {
        "shapes": shapes_of(heard),
        "complaints": decoded.stderr.decode(errors="replace").strip() or
        ("" if decoded.returncode == 0 else "status %d" % decoded.returncode),
        "heard - tracks (units)": (heard_samples - track_samples) / ((frame_ms or unit_ms) * rate / 1000.0) / tracks,
        "lead min ms": low,
        "lead max ms": high,
        "lead high target": block_ms + unit_ms + 5,
    }


def mp3_shapes(data):
    shapes = set()
    for offset, _, _ in harness.mp3_frames(data):
        shapes.add((harness.frame_at(data, offset)[3], 1 if data[offset + 3] >> 6 == 3 else 2))
    return shapes


def adts_shapes(data):
    rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
    shapes, pos = set(), 0
    while pos + 7 <= len(data) and data[pos] == 0xFF:
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        shapes.add((rates[(data[pos + 2] >> 2) & 15], ((data[pos + 2] & 1) << 2) | (data[pos + 3] >> 6)))
        pos += max(length, 7)
    return shapes


def ogg_shapes(data):
    shapes, at = set(), 0
    while True:
        at = data.find(b"OpusHead", at)
        if at < 0:
            return shapes
        shapes.add((48000, data[at + 9]))
        at += 8


def report(name, figures):
    lead_ok = figures["lead min ms"] >= -5 and figures["lead max ms"] <= figures["lead high target"]
    print("  %-5s shapes %-16s decodes %-4s heard - tracks %+6.2f units/track   lead [%.1f, %.1f] ms "
          "(target [-5, %.0f]: %s)" % (name, sorted(figures["shapes"]), "yes" if not figures["complaints"] else "NO",
                                       figures["heard - tracks (units)"], figures["lead min ms"],
                                       figures["lead max ms"], figures["lead high target"],
                                       "met" if lead_ok else "MISSED"))
    if figures["complaints"]:
        print("        " + figures["complaints"][:300])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--track-seconds", type=float, default=15)
    parser.add_argument("--block-ms", type=int, default=250)
    parser.add_argument("--torvane", default=os.path.join(ROOT, "build", "release", "torvane"))
    parser.add_argument("--floor", default=os.path.join(ROOT, "build", "release", "bench", "sleep_send_floor"))
    options = parser.parse_args()
    seconds = options.track_seconds
    folder = tempfile.mkdtemp(prefix="torvane-conversion-")
    harness.on_cleanup(lambda: subprocess.run(["rm", "-rf", folder]))
    env = dict(os.environ, XDG_CACHE_HOME=folder + "/xdg")
    env.pop("CACHE_DIRECTORY", None)
    block = ["-b", str(options.block_ms)]
    try:
        print("Making the library: 8 tracks of %.0f s..." % seconds, flush=True)
        files = library(folder, seconds)
        tracks = len(files)

        print("The first track alone, without --convert, for the memory beside...", flush=True)
        plain = Watched(options.torvane, folder, "plain", files[:1], block, env).wait(seconds + 60)

        print("First pass, --format mp3 --convert, the cache empty...", flush=True)
        first = Watched(options.torvane, folder, "first", files, ["--format", "mp3", "--convert", *block], env)
        first.wait(tracks * seconds + 60)
        mp3_first = stream_figures(first, audio_clock, 1152000.0 / 44100, tracks * seconds * 44100, 44100,
                                   mp3_shapes, options.block_ms, tracks)
        cached = sorted(os.listdir(folder + "/xdg/torvane"))

        print("ffmpeg alone, the same conversions...", flush=True)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for source in files[1:]:
            with open(os.devnull, "wb") as sink:
                subprocess.run(["ffmpeg", *conversion_arguments(source, "mp3", 44100, 2, 128)], stdout=sink,
                               check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        alone_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

        print("Second pass from the cache, beside the sleep-and-send floor...", flush=True)
        # The floor sends the same bytes: the first file, then the conversions in their playing order.
        played = bytearray(harness.read_bytes(files[0]))
        names_by_time = sorted(cached, key=lambda n: os.path.getmtime(os.path.join(folder, "xdg/torvane", n)))
        for name in names_by_time:
            played += harness.read_bytes(os.path.join(folder, "xdg/torvane", name))
        whole = os.path.join(folder, "played.mp3")
        with open(whole, "wb") as out:
            out.write(played)
        bytes_per_second = len(played) / (harness.playing_ms(bytes(played)) / 1000.0)
        sink = harness.RecordingServer(reply=None)
        floor = subprocess.Popen([options.floor, harness.LOOPBACK, str(sink.port), whole, "%.3f" % options.block_ms,
                                  "%.6f" % bytes_per_second], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        harness.on_cleanup(floor.kill)
        # And torvane's passthrough of the same files as they lie in the cache, without --convert.
        as_files = [files[0]] + [os.path.join(folder, "xdg/torvane", name) for name in names_by_time]
        passthrough = Watched(options.torvane, folder, "passthrough", as_files, block, env)
        second = Watched(options.torvane, folder, "second", files, ["--format", "mp3", "--convert", *block], env)
        second.wait(tracks * seconds + 60)
        passthrough.wait(30)
        _, _, floor_usage = os.wait4(floor.pid, 0)
        floor_cpu = floor_usage.ru_utime + floor_usage.ru_stime
        mp3_second = stream_figures(second, audio_clock, 1152000.0 / 44100, tracks * seconds * 44100, 44100,
                                    mp3_shapes, options.block_ms, tracks)

        print("AAC and Ogg Opus streams from an MP3 and a FLAC file...", flush=True)
        pair = [files[0], files[3]]
        aac = Watched(options.torvane, folder, "aac", pair, ["--format", "aac", "--convert", *block], env)
        opus = Watched(options.torvane, folder, "opus", pair, ["--format", "opus", "--convert", *block], env)
        aac.wait(2 * seconds + 60)
        opus.wait(2 * seconds + 60)
        aac_figures = stream_figures(aac, adts_clock, 1024000.0 / 44100, 2 * seconds * 44100, 44100, adts_shapes,
                                     options.block_ms, 2)
        # ffmpeg's Ogg muxer makes pages of up to a second: the longest unit.
        opus_figures = stream_figures(opus, ogg_clock, 1000.0, 2 * seconds * 48000, 48000, ogg_shapes,
                                      options.block_ms, 2, frame_ms=20.0)
    finally:
        harness.run_cleanups()

    audio_h = tracks * seconds / 3600.0
    converted_h = (tracks - 1) * seconds / 3600.0
    print("\nThe listener's streams (heard - tracks in codec frames: MP3 1152 samples, AAC 1024, Opus 20 ms):")
    report("mp3 1", mp3_first)
    report("mp3 2", mp3_second)
    report("aac", aac_figures)
    report("opus", opus_figures)
    ratio = first.children_cpu / alone_cpu if alone_cpu else float("nan")
    print("\nFirst pass: %d ffmpeg runs for %d tracks to convert; the conversions' CPU %.1f s per converted audio"
          " hour, ffmpeg alone %.1f s: %.3f x (target <= %.2f: %s)"
          % (len(first.ffmpeg_seen), tracks - 1, first.children_cpu / converted_h, alone_cpu / converted_h, ratio,
             CPU_TARGET, "met" if ratio <= CPU_TARGET else "MISSED"))
    print("            torvane's own CPU %.3f s per audio hour; per station-hour of this library, all told: %.1f s"
          % (first.own_cpu() / audio_h, (first.own_cpu() + first.children_cpu) / audio_h))
    second_ratio = second.own_cpu() / floor_cpu if floor_cpu else float("nan")
    passthrough_ratio = second.own_cpu() / passthrough.own_cpu() if passthrough.own_cpu() else float("nan")
    print("Second pass: %d ffmpeg runs; torvane %.3f s per audio hour, the floor %.3f s: %.3f x (target <= %.2f: %s);"
          % (len(second.ffmpeg_seen), second.own_cpu() / audio_h, floor_cpu / audio_h, second_ratio, CPU_TARGET,
             "met" if second_ratio <= CPU_TARGET else "MISSED"))
    print("            the same files played as they are, without --convert, beside it: %.3f s, %.3f x the floor;"
          " the second pass %.3f x that" % (passthrough.own_cpu() / audio_h, passthrough.own_cpu() / floor_cpu,
                                            passthrough_ratio))
    print("Memory: torvane's peak %.2f MiB while ffmpeg converts (target <= %.1f: %s), %.2f MiB streaming the"
          " first track alone without --convert; ffmpeg's own peak %.1f MiB"
          % (first.peak_kib / 1024.0, MEMORY_TARGET_MIB, "met" if first.peak_kib / 1024.0 <= MEMORY_TARGET_MIB
             else "MISSED", max(plain.peak_idle_kib, plain.peak_kib) / 1024.0, first.ffmpeg_peak_kib / 1024.0))


if __name__ == "__main__":
    main()
