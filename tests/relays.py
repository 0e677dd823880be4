"""Many listeners through Icecast's relays: the program feeds one icecast2
master, and two icecast2 relays, each with its own configuration, port and
folder, pull the master's mount with <relay> and serve their own listeners.
All on loopback.

    python3 tests/relays.py <case>
"""

import os
import time

import harness
from harness import check

MOUNT = "/radio"

# What a relay adds: pull the master's mount all the time (not on demand),
# with the in-stream titles. A relay whose attempt failed (the master was
# restarting) tries again only at its next update interval: 120 s by
# default, 5 s here.
RELAY_BLOCK = """
    <master-update-interval>5</master-update-interval>
    <relay>
        <server>127.0.0.1</server>
        <port>{master_port}</port>
        <mount>{mount}</mount>
        <local-mount>{mount}</local-mount>
        <on-demand>0</on-demand>
        <relay-shoutcast-metadata>1</relay-shoutcast-metadata>
    </relay>
"""

class Server(harness.Icecast):
    """An icecast2 of this test's: the master (master_port None) or a relay
    of the master at master_port. Its listeners connect to port."""

    def __init__(self, folder, master_port=None, clients=100, burst_size=4 * 1024 * 1024, password=None):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o777)
        relay = RELAY_BLOCK.format(master_port=master_port, mount=MOUNT) if master_port else ""
        # One listen socket: the program logs in over HTTP.
        super().__init__(folder, password=password, burst_size=burst_size, http_only=True, clients=clients,
                         extra=relay)
        self.master_port = master_port

    @property
    def source_port(self):
        return self.port  # sources log in over HTTP on the listeners' port

    def target(self):
        """The program's first argument for this master: the HTTP login to the mount."""
        return "127.0.0.1:%d%s" % (self.port, MOUNT)


def station(folder, files, relays=2, relay_burst=65536, clients=100):
    """A master fed by the program (looping files) and relays of it, each
    pulling the master's mount; waits until every relay has the source."""
    master = Server(os.path.join(folder, "master"), clients=clients).start()
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    program = harness.run_torvane([master.target(), master.password, playlist, "-l"])
    check(master.wait_for_source(15), "no source on the master", program.output.text(), master.error_log())
    check("backwards compatibility" not in master.error_log(), "the master took a legacy login",
          master.error_log()[-2000:])
    copies = [Server(os.path.join(folder, "relay%d" % i), master_port=master.port, clients=clients,
                     burst_size=relay_burst).start() for i in range(relays)]
    for relay in copies:
        check(relay.wait_for_source(20), "the relay on port %d did not pull the mount" % relay.port,
              relay.error_log()[-2000:])
    return master, copies, program


def looped(files, passes):
    return b"".join(harness.audio_bytes(f) for f in files) * passes


def check_heard(folder, name, heard, files, passes=4, at_least=32000):
    """heard is a contiguous run of the looped playlist's bytes, long enough,
    and mpg123 decodes it."""
    check(len(heard) >= at_least, "%s heard only %d bytes" % (name, len(heard)))
    sent = looped(files, passes)
    check(heard[:4096] in sent and heard in sent,
          "%s did not hear a contiguous run of the playlist's bytes" % name,
          "heard %d bytes; its first 4096 found at %d" % (len(heard), sent.find(heard[:4096])))
    ok, complaint = harness.mpg123_decodes(folder, name + ".mp3", heard)
    check(ok, "mpg123 could not decode what %s heard" % name, complaint)


# Titles the tracks carry in their tags (lame writes them), in playlist order.
TITLES = (("Torvane", "First light"), ("Sigur Rós", "Ágætis byrjun"), ("坂本龍一", "Merry Christmas Mr. Lawrence"))


def titled_tracks(folder, seconds):
    return [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), seconds,
                             lame_args=("-b", "128", "--add-id3v2", "--ta", artist, "--tt", title))
            for i, (artist, title) in enumerate(TITLES)]


def in_playlist_order(seen, titles):
    """Whether seen follows titles round and round from wherever it starts."""
    if not seen or seen[0] not in titles:
        return False
    start = titles.index(seen[0])
    return all(title == titles[(start + i) % len(titles)] for i, title in enumerate(seen))


def case_relay_listeners_hear_the_playlist():
    """Listeners on each relay, joined while the stream runs: one hears a
    contiguous run of the playlist's bytes, which mpg123 decodes; one that
    asks for in-stream titles sees each track's "Artist - Title" in order."""
    folder = harness.temp_dir()
    files = titled_tracks(folder, 5)
    titles = ["%s - %s" % pair for pair in TITLES]
    master, relays, program = station(folder, files)
    time.sleep(2)
    listeners = [relay.listener() for relay in relays]
    title_listeners = [harness.IcyListener(relay.port, MOUNT) for relay in relays]
    time.sleep(16)
    check(program.poll() is None, "the program ended", program.output.text()[-2000:])
    for i, (listener, titled) in enumerate(zip(listeners, title_listeners)):
        heard = listener.stop()
        audio = titled.stop()
        check(listener.status_line and b" 200 " in listener.status_line,
              "relay %d answered %r" % (i, listener.status_line))
        seen = titled.distinct_titles()
        print("relay %d: a listener heard %d bytes in 16 s; one with titles %d bytes and the titles %s"
              % (i, len(heard), len(audio), seen))
        check_heard(folder, "relay%d" % i, heard, files, at_least=16 * 16000 * 0.8)
        check_heard(folder, "relay%d-titled" % i, audio, files, at_least=16 * 16000 * 0.8)
        check(titled.metaint, "relay %d sent no in-stream titles" % i)
        check(len(seen) >= 3 and in_playlist_order(seen, titles),
              "relay %d's listener did not see the titles in order" % i, seen, titles)


def case_master_restart():
    """The master restarts mid-stream: the program logs in again, both relays
    pull the mount again, and listeners that reconnect hear the stream."""
    folder = harness.temp_dir()
    files = titled_tracks(folder, 4)
    titles = ["%s - %s" % pair for pair in TITLES]
    master, relays, program = station(folder, files)
    time.sleep(2)
    pulled = [relay.source()["stream_start_iso8601"] for relay in relays]
    stopped = time.monotonic()
    master.restart()
    restarted = time.monotonic()
    check(master.wait_for_source(20), "the program did not log in to the master again",
          program.output.text()[-2000:], master.error_log()[-2000:])
    source_back = time.monotonic() - restarted
    check(program.output.text().count("Logging in...") == 2, "the program did not log in once more",
          program.output.text()[-2000:])
    back = []
    for relay, first in zip(relays, pulled):
        # A relay that pulls again starts a new source of its own.
        again = lambda: (relay._try(relay.source) or {}).get("stream_start_iso8601") not in (None, first)
        check(harness.wait_until(again, 30), "the relay on port %d did not pull the mount again" % relay.port,
              relay.error_log()[-2000:])
        back.append(time.monotonic() - restarted)
    print("master down %.1f s; the program back on it %.1f s after its restart; relays back after %s s"
          % (restarted - stopped, source_back, " and ".join("%.1f" % b for b in back)))
    listeners = [relay.listener() for relay in relays]
    title_listeners = [harness.IcyListener(relay.port, MOUNT) for relay in relays]
    time.sleep(8)
    check(program.poll() is None, "the program ended", program.output.text()[-2000:])
    for i, (listener, titled) in enumerate(zip(listeners, title_listeners)):
        heard = listener.stop()
        titled.stop()
        seen = titled.distinct_titles()
        print("relay %d's listener heard %d bytes in 8 s after the restart; titles seen %s" % (i, len(heard), seen))
        check_heard(folder, "relay%d-after" % i, heard, files, at_least=8 * 16000 * 0.8)
        check(seen and in_playlist_order(seen, titles), "relay %d's titles after the restart" % i, seen)


if __name__ == "__main__":
    harness.main()
