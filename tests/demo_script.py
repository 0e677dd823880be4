"""scripts/demo: the README's first command, run as a new user would."""

import fcntl
import glob
import os
import re
import signal
import socket
import subprocess
import termios
import time

import harness
from harness import check

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "demo")


def processes_with(word):
    """The ids of the processes with word among their arguments."""
    found = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        if word.encode() in read_quietly(path).split(b"\0"):
            found.append(int(path.split("/")[2]))
    return found


def kill_leftovers(config):
    """Whatever a failed demo left running with its icecast2 configuration."""
    for pid in processes_with(config):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def stopped_cleanly(folder, config, port):
    """The checks after the demo has ended: nothing of it left."""
    check(not os.path.exists(folder), "the demo left %s behind" % folder)
    check(not processes_with(config), "icecast2 still runs")
    check(not processes_with(os.path.join(folder, "playlist")), "torvane still runs")
    check(not stream_bytes(port), "the stream still answers")


def start_demo(port, *options, **popen_kw):
    """The demo with the program already built, its temporary folder in one
    of the case's own; returns (process, the demo's folder, its icecast2 config)."""
    parent = harness.temp_dir()
    env = dict(os.environ, TORVANE_BIN=harness.torvane_bin(), TMPDIR=parent)
    if "preexec_fn" not in popen_kw:
        popen_kw["start_new_session"] = True
    demo = subprocess.Popen([DEMO, "--port", str(port), *options], env=env, **popen_kw)
    harness.on_cleanup(lambda: stop_group(demo))
    folders = harness.wait_until(lambda: glob.glob(parent + "/torvane-demo.*"), 60)
    check(folders, "the demo made no folder")
    folder = folders[0]
    config = os.path.join(folder, "icecast", "icecast.xml")
    harness.on_cleanup(lambda: kill_leftovers(config))
    return demo, folder, config


def stop_group(demo):
    """Stops the demo as Ctrl-C would, the whole process group; then by force."""
    for sig, wait in ((signal.SIGINT, 15), (signal.SIGKILL, 5)):
        if demo.poll() is not None:
            return
        try:
            os.killpg(demo.pid, sig)
            demo.wait(wait)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass


def read_quietly(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def read_password(config):
    with open(config) as f:
        return re.search(r"<source-password>(.*)</source-password>", f.read()).group(1)


def stream_bytes(port):
    """What a listener of the demo's URL hears in 2 s (nothing when there is no stream)."""
    return len(subprocess.run(["curl", "-sf", "--max-time", "2", "http://127.0.0.1:%d/radio" % port],
                              stdout=subprocess.PIPE).stdout)


def stream_heard(port):
    return harness.wait_until(lambda: stream_bytes(port) > 16000, 10)


def case_streams_and_cleans_up():
    port = harness.free_port_pair()
    demo, folder, config = start_demo(port, "--seconds", "12", stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = harness.Output(demo.stdout)
    check(output.wait_for("http://127.0.0.1:%d/radio" % port, 60), "no listener URL", output.text())
    password = read_password(config)
    check(stream_heard(port), "a listener of the URL heard nothing", output.text())
    # Nothing the demo made but icecast2's configuration holds the password.
    for path in glob.glob(folder + "/**", recursive=True):
        if os.path.isfile(path) and path != config:
            check(password.encode() not in harness.read_bytes(path), "%s holds the password" % path)
    time.sleep(1)
    shown = [p for p in glob.glob("/proc/[0-9]*/cmdline") if password.encode() in read_quietly(p)]
    check(not shown, "the password is in the command line of %s" % shown)
    # The HTTP login the README recommends, shown and used.
    target = "127.0.0.1:%d/radio" % port
    check("    torvane %s PASSWORD " % target in output.text(), "the login is not shown", output.text())
    running = [read_quietly(p).split(b"\0") for p in glob.glob("/proc/[0-9]*/cmdline")]
    check(any(len(words) > 1 and words[0].endswith(b"torvane") and words[1] == target.encode() for words in running),
          "no torvane running with %s" % target)

    status = demo.wait(60)
    output.finished.wait(5)
    check(status == 0, "the demo ended with %d" % status, output.text())
    check(password not in output.text(), "the demo printed the password")
    stopped_cleanly(folder, config, port)


def case_ctrl_c_stops_both_and_restores_terminal():
    port = harness.free_port_pair()
    try:
        master, slave = os.openpty()
    except OSError as error:
        raise harness.Skip("no pseudo-terminal here: %s" % error)
    harness.on_cleanup(lambda: os.close(master))
    settings = termios.tcgetattr(slave)

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    demo, folder, config = start_demo(port, stdin=slave, stdout=slave, stderr=slave,
                                      preexec_fn=own_terminal)
    os.close(slave)
    output = harness.Output(os.fdopen(master, "rb", buffering=0, closefd=False))
    check(output.wait_for("Playing file:", 60), "the demo did not start streaming", output.text())
    check(stream_heard(port), "a listener of the URL heard nothing", output.text())
    check(harness.wait_until(lambda: termios.tcgetattr(master)[3] & termios.ICANON == 0, 5),
          "the program did not take the keyboard")

    os.write(master, b"\x03")  # Ctrl-C: SIGINT to the terminal's foreground group
    try:
        status = demo.wait(15)
    except subprocess.TimeoutExpired:
        raise AssertionError("the demo did not stop on Ctrl-C:\n" + output.text())
    check(status in (0, 130), "the demo ended with %d" % status, output.text())
    check(termios.tcgetattr(master) == settings, "the terminal was not restored")
    stopped_cleanly(folder, config, port)


def case_kill_stops_both():
    port = harness.free_port_pair()
    demo, folder, config = start_demo(port, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = harness.Output(demo.stdout)
    check(output.wait_for("Playing file:", 60), "the demo did not start streaming", output.text())
    check(stream_heard(port), "a listener of the URL heard nothing", output.text())
    demo.terminate()  # the script alone, as `kill PID` does
    try:
        status = demo.wait(15)
    except subprocess.TimeoutExpired:
        raise AssertionError("the demo did not stop on SIGTERM:\n" + output.text())
    check(status == 143, "the demo ended with %d" % status, output.text())
    stopped_cleanly(folder, config, port)


def case_port_taken():
    port = harness.free_port_pair()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen(1)
        result = subprocess.run([DEMO, "--port", str(port)], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, TORVANE_BIN=harness.torvane_bin()))
    check(result.returncode == 1, "status %d" % result.returncode, result.stdout, result.stderr)
    check("port %d is already in use" % port in result.stderr and "--port" in result.stderr,
          "no clear message about the port", result.stderr)


if __name__ == "__main__":
    harness.main()
