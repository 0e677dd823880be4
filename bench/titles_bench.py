#!/usr/bin/env python3
"""How soon a track's title reaches the server and its listeners: for each
track, the time from its first audio byte at a listener of a real icecast2
to the title on the status page (polled every 10 ms) and in the stream
(metadata every 1000 bytes, 1/16 s of audio), on the HTTP login and on the
legacy login's admin.cgi; then the lowest lead at a recording server while
title updates go to a metadata server that never answers.

    python3 bench/titles_bench.py [--tracks N] [path/to/torvane]

The program defaults to build/release/torvane (scripts/test builds it).
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402
import titles  # noqa: E402  (tagged tracks, the listener that reads titles, the metadata server)

METADATA_INTERVAL = 1000
TRACK_S = 2


def numbered_tracks(count):
    """count tagged tracks, each title its own: the tests' three, numbered."""
    rows = []
    for i in range(count):
        name, tags, title = titles.TRACKS[i % len(titles.TRACKS)]
        rows.append((name.replace(".mp3", "-%d.mp3" % i), tags[:-1] + [tags[-1] + " %d" % i], "%s %d" % (title, i)))
    return rows


def latencies(route, count):
    """(status page ms, in-stream ms) per track after the first."""
    folder = harness.temp_dir()
    icecast = harness.Icecast(folder, burst_size=8192, http_only=route == "http",
                              metadata_interval=METADATA_INTERVAL).start()
    rows = numbered_tracks(count)
    files = titles.tagged_tracks(folder, TRACK_S, rows)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    if route == "http":
        mount, target = "/live", icecast.http_target("/live")
    else:
        mount, target = "/radio", "%s:%d" % (harness.LOOPBACK, icecast.source_port)
    program = harness.run_torvane([target, icecast.password, playlist])
    if not harness.wait_until(lambda: titles.source_or_none(icecast, mount), 10):
        raise RuntimeError("no source: " + program.output.text())
    listener = titles.IcyListener(icecast.port, mount)
    changes = []  # (when, title) as the status page showed them
    while program.poll() is None:
        entry = titles.source_or_none(icecast, mount) or {}
        title = entry.get("title")
        if title and (not changes or changes[-1][1] != title):
            changes.append((time.monotonic(), title))
        time.sleep(0.01)
    listener.stop()
    wanted = [title for _, _, title in rows]
    status_ms, stream_ms = [], []
    for path, title in zip(files[1:], wanted[1:]):
        start = listener.audio.find(harness.read_bytes(path)[:2048])
        first_byte = listener.arrival_of(start)
        shown = next((at for at, t in changes if t == title), None)
        block = listener.first_block_with(title)
        if first_byte is None or shown is None or block is None:
            raise RuntimeError("track %s: no first byte, status title or in-stream title" % path)
        status_ms.append((shown - first_byte) * 1000)
        stream_ms.append((block[1] - first_byte) * 1000)
    harness.run_cleanups()
    return status_ms, stream_ms


def lowest_lead(count):
    folder = harness.temp_dir()
    rows = numbered_tracks(count)
    files = titles.tagged_tracks(folder, TRACK_S, rows)
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    server, metadata = titles.legacy_pair(None)
    status, text = harness.run_to_end(["%s:%d" % (harness.LOOPBACK, server.port), "pw", playlist], timeout=120)
    low, high = titles.lead_range(server.connections[0], files)
    failures = text.count("Title update failed")
    harness.run_cleanups()
    return low, high, len(metadata.requests), failures


def figures(values):
    return "median %6.1f ms, max %6.1f ms, min %6.1f ms" % (
        statistics.median(values), max(values), min(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tracks", type=int, default=8)
    parser.add_argument("torvane", nargs="?", default=os.path.join(ROOT, "build/release/torvane"))
    args = parser.parse_args()
    os.environ["TORVANE_BIN"] = os.path.abspath(args.torvane)
    print("Title latency: %d tracks of %d s, 128 kbit/s, to icecast2 on loopback" % (args.tracks, TRACK_S))
    print("(from the track's first audio byte at a listener)")
    for route in ("http", "admin.cgi"):
        status_ms, stream_ms = latencies(route, args.tracks)
        print("  %-9s status page: %s" % (route, figures(status_ms)))
        print("  %-9s in-stream:   %s  (metadata every %d bytes)" % ("", figures(stream_ms), METADATA_INTERVAL))
    low, high, asked, failed = lowest_lead(args.tracks)
    print("Metadata server that never answers: lead at the server %.1f to %.1f ms; %d updates asked, "
          "%d failure lines" % (low, high, asked, failed))


if __name__ == "__main__":
    main()
