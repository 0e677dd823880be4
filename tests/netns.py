"""Two hosts on this machine joined by a link that the test shapes: the
program's network namespace and the server's, each with a tap device, the
two taps joined through a VDE hub and a wirefilter that delays (with
jitter) both directions; nftables in the program's namespace drops a share
of the packets, or all of them for a partition.

Every address lives inside the two namespaces that the link makes; nothing
is routed anywhere else. Everything is torn down after the case, pass or
fail: each cleanup is registered before the thing it removes is made.

    link = netns.Link(delay_ms=150, jitter_ms=50)
    link.enter(link.server_ns)       # this thread (and what it starts) on the server's host
    icecast = netns.Icecast(folder).start()
    program = link.torvane([link.server_address + ":%d" % icecast.source_port, ...])
    link.drop(2)                     # 2 % of the packets each way
    link.partition(); link.heal()

Linux only; needs root, /dev/net/tun, ip, nft, vde_switch and wirefilter.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import harness

CLONE_NEWNET = 0x40000000
NAMESPACE_DIR = "/var/run/netns"

_libc = ctypes.CDLL(None, use_errno=True)


def _set_namespace(path):
    """Moves the calling thread into the network namespace at path."""
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(descriptor, CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, "setns %s: %s" % (path, os.strerror(error)))
    finally:
        os.close(descriptor)


def _run(*command, check=True):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result


def require_tools():
    """Raises harness.Skip when this machine cannot make the link."""
    if os.geteuid() != 0:
        raise harness.Skip("network namespaces need root")
    if not os.path.exists("/dev/net/tun"):
        raise harness.Skip("no /dev/net/tun for tap devices")
    for tool in ("ip", "nft", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            raise harness.Skip("%s is not installed (scripts/install-deps)" % tool)


TCP_RTO_MAX_MS = 44


def require_retransmit_cap():
    """Raises harness.Skip on a kernel that cannot cap the wait between
    retransmissions (before Linux 6.15): there TCP's own back-off, up to two
    minutes, decides how soon after an outage a connection is found dead."""
    with socket.socket() as probe:
        try:
            probe.setsockopt(socket.IPPROTO_TCP, TCP_RTO_MAX_MS, 2000)
        except OSError:
            raise harness.Skip("this kernel cannot cap the retransmission wait (Linux 6.15 and later can)")


def _stop_cleanly_on_sigterm():
    """A case stopped by SIGTERM (ctest's time-out) still runs its cleanups:
    the signal ends the case as an exception would."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))


def _stop(process, timeout=3):
    if process.poll() is None:
        process.kill()
        process.wait(timeout)


class Link:
    """The two namespaces and the shaped link between them (see the module)."""

    TORVANE_ADDRESS = "10.250.0.1"
    SERVER_ADDRESS = "10.250.0.2"
    PREFIX = 30
    TABLE = "torvane_link"

    def __init__(self, delay_ms=0, jitter_ms=0):
        require_tools()
        _stop_cleanly_on_sigterm()
        self._remove_orphans()
        tag = "tv%d" % os.getpid()  # side by side under ctest -j: one pair per process
        self.torvane_ns = tag + "t"
        self.server_ns = tag + "s"
        self.torvane_address = self.TORVANE_ADDRESS
        self.server_address = self.SERVER_ADDRESS
        self.delay_ms, self.jitter_ms = delay_ms, jitter_ms
        self._home = "/proc/%d/task/%d/ns/net" % (os.getpid(), threading.get_native_id())
        self._home_fd = os.open(self._home, os.O_RDONLY | os.O_CLOEXEC)
        harness.on_cleanup(lambda: os.close(self._home_fd))
        self._entered = False
        self._loss = None
        self._partitioned = False
        folder = harness.temp_dir("torvane-link-")
        self.log = os.path.join(folder, "wirefilter.log")

        for ns in (self.torvane_ns, self.server_ns):
            harness.on_cleanup(lambda ns=ns: self._delete_namespace(ns))
            _run("ip", "netns", "add", ns)
            self.ip(ns, "link", "set", "lo", "up")
            self.ip(ns, "tuntap", "add", "dev", "tap0", "mode", "tap")

        # The hub holds the program's tap; the wirefilter plugs the server's
        # tap into the hub and delays what passes in either direction. Both
        # read commands from standard input: a pipe held open keeps them up.
        switch = os.path.join(folder, "switch")
        self._switch = self._start_daemon(
            self.torvane_ns, ["vde_switch", "--hub", "--tap", "tap0", "--sock", switch],
            os.path.join(folder, "switch.log"))
        check_made = harness.wait_until(lambda: os.path.exists(os.path.join(switch, "ctl")), 5)
        harness.check(check_made, "vde_switch did not come up", self._read(folder + "/switch.log"))
        wire = ["wirefilter", "-v", switch + ":tap://tap0"]
        if delay_ms:
            wire += ["-d", "%d+%d" % (delay_ms, jitter_ms) if jitter_ms else str(delay_ms)]
        self._wire = self._start_daemon(self.server_ns, wire, self.log)

        for ns, address in ((self.torvane_ns, self.torvane_address),
                            (self.server_ns, self.server_address)):
            self.ip(ns, "addr", "add", "%s/%d" % (address, self.PREFIX), "dev", "tap0")
            self.ip(ns, "link", "set", "tap0", "up")
        # Static neighbours: address resolution is no part of what is measured.
        self._pin_neighbours()

    # -- making and removing

    def _start_daemon(self, ns, command, log_path):
        log = open(log_path, "wb")
        process = subprocess.Popen(["ip", "netns", "exec", ns, *command], stdin=subprocess.PIPE,
                                   stdout=log, stderr=subprocess.STDOUT)
        log.close()
        harness.on_cleanup(lambda: _stop(process))
        time.sleep(0.1)
        harness.check(process.poll() is None, "%s ended at once" % command[0], self._read(log_path))
        return process

    @staticmethod
    def _read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _pin_neighbours(self):
        def mac(ns):
            out = self.ip(ns, "-o", "link", "show", "tap0").stdout
            return out.split("link/ether", 1)[1].split()[0]
        self.ip(self.torvane_ns, "neigh", "replace", self.server_address, "lladdr", mac(self.server_ns),
                "dev", "tap0", "nud", "permanent")
        self.ip(self.server_ns, "neigh", "replace", self.torvane_address, "lladdr", mac(self.torvane_ns),
                "dev", "tap0", "nud", "permanent")

    def _remove_orphans(self):
        """Deletes the namespaces of cases whose process is gone without its
        cleanups (killed outright): named tv<pid>t and tv<pid>s, as made here."""
        try:
            names = os.listdir(NAMESPACE_DIR)
        except OSError:
            return
        for name in names:
            match = re.fullmatch(r"tv(\d+)[ts]", name)
            if match and not os.path.exists("/proc/" + match.group(1)):
                self._delete_namespace(name)

    def _delete_namespace(self, ns):
        if not os.path.exists(os.path.join(NAMESPACE_DIR, ns)):
            return
        # Whatever the case left running in it goes first (only processes in
        # this case's own namespace: nothing else can be there).
        pids = _run("ip", "netns", "pids", ns, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), 9)
            except (OSError, ValueError):
                pass
        _run("ip", "netns", "del", ns, check=False)

    # -- running things on either host

    def ip(self, ns, *args):
        return _run("ip", "-n", ns, *args)

    def nft(self, script):
        result = subprocess.run(["ip", "netns", "exec", self.torvane_ns, "nft", "-f", "-"], input=script,
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("nft failed: %s\n%s" % (result.stderr.strip(), script))

    def command(self, ns, args):
        """args run inside ns."""
        return ["ip", "netns", "exec", ns, *[str(a) for a in args]]

    def enter(self, ns):
        """Moves the calling thread into ns; threads and processes it starts
        from now on are there too (a process inherits the namespace of the
        thread that starts it). It goes back before the namespaces go."""
        if not self._entered:
            self._entered = True
            harness.on_cleanup(self.leave)
        _set_namespace(os.path.join(NAMESPACE_DIR, ns))

    def leave(self):
        if _libc.setns(self._home_fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back home")

    def in_namespace(self, ns, action):
        """action() run in a thread of its own inside ns; returns its result."""
        result = {}

        def run():
            try:
                _set_namespace(os.path.join(NAMESPACE_DIR, ns))
                result["value"] = action()
            except BaseException as error:  # handed to the caller
                result["error"] = error
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def torvane(self, args, **popen_kw):
        """The program started in its own namespace; its pid is the program's."""
        return harness.Torvane(args, prefix=("ip", "netns", "exec", self.torvane_ns), **popen_kw)

    # -- shaping

    def _write_rules(self):
        rules = []
        if self._partitioned:
            rules = ['iifname "tap0" counter drop', 'oifname "tap0" counter drop']
        elif self._loss:
            # The first counter sees every packet, the second those dropped.
            rules = ['iifname "tap0" counter numgen random mod 100 < %d counter drop' % self._loss,
                     'oifname "tap0" counter numgen random mod 100 < %d counter drop' % self._loss]
        script = "table inet %s {}\ndelete table inet %s\n" % (self.TABLE, self.TABLE)
        if rules:
            script += ("table inet %s {\n"
                       "  chain inbound { type filter hook input priority 0; policy accept; %s; }\n"
                       "  chain outbound { type filter hook output priority 0; policy accept; %s; }\n"
                       "}\n" % (self.TABLE, rules[0], rules[1]))
        self.nft(script)

    def drop(self, percent):
        """Drops percent of the packets in each direction (0: none)."""
        self._loss = percent
        self._write_rules()

    def partition(self):
        """Every packet between the two hosts is dropped until heal()."""
        self._partitioned = True
        self._write_rules()
        return time.monotonic()

    def heal(self):
        self._partitioned = False
        self._write_rules()
        return time.monotonic()

    def round_trips(self, port, count=5):
        """Times, in ms, of count TCP handshakes from the program's host to
        port on the server's host: one round trip each."""
        def measure():
            times = []
            for _ in range(count):
                start = time.monotonic()
                try:
                    socket.create_connection((self.server_address, port), timeout=5).close()
                    times.append((time.monotonic() - start) * 1000)
                except OSError:
                    pass
            return times
        return self.in_namespace(self.torvane_ns, measure)


class Icecast(harness.Icecast):
    """harness.Icecast listening on every address of the namespace it starts
    in (start it after Link.enter(server_ns)): loopback for the test's own
    listeners and queries, the link's address for the program. source_timeout
    replaces the configuration's 10 s."""

    def __init__(self, folder, source_timeout=None, **kw):
        super().__init__(folder, **kw)
        self.source_timeout = source_timeout

    def _write_config(self):
        super()._write_config()
        with open(self.config) as f:
            text = f.read()
        text = text.replace("<bind-address>127.0.0.1</bind-address>", "")
        if self.source_timeout:
            text = re.sub(r"<source-timeout>\d+</source-timeout>",
                          "<source-timeout>%d</source-timeout>" % self.source_timeout, text)
        with open(self.config, "w") as f:
            f.write(text)


def process_facts(pid):
    """(open descriptors, CPU seconds) of a running process."""
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return descriptors, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
