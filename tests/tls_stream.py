"""The program over TLS and IPv6: a real icecast2 with a TLS listen socket
and certificates made by openssl for the test, recording TLS servers of the
test's own that show what arrived, and icecast2 bound to ::1."""

import os
import socket
import ssl
import subprocess
import threading
import time

import harness
from harness import check

FIRST_LOGIN_FAILED = 246  # exit status -10 as a shell sees it


class Certificates:
    """A CA of the test's own and server certificates made with openssl: good
    (signed by the CA for localhost, 127.0.0.1 and ::1), expired, for another
    name, and self-signed. path(name) is the certificate, key(name) its key,
    both(name) the two in one file, as icecast2 reads them."""

    LOCAL_NAMES = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

    def __init__(self, folder):
        self.folder = folder
        with open(self._file("ca.cnf"), "w") as out:
            out.write("[ca]\ndefault_ca = test_ca\n[test_ca]\ndir = %s\n"
                      "database = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
                      "default_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                      "unique_subject = no\n[any]\ncommonName = supplied\n" % folder)
        open(self._file("index.txt"), "w").close()
        with open(self._file("serial"), "w") as out:
            out.write("01\n")
        self._openssl("req", "-x509", *self._new_key("ca"), "-out", self.path("ca"), "-days", "30",
                      "-subj", "/CN=Torvane Test CA")
        self._signed("good", self.LOCAL_NAMES, "-days", "30")
        self._signed("expired", self.LOCAL_NAMES, "-startdate", "20200101000000Z",
                     "-enddate", "20200201000000Z")
        self._signed("other", "subjectAltName=DNS:other.example", "-days", "30")
        self._openssl("req", "-x509", *self._new_key("self"), "-out", self.path("self"),
                      "-days", "30", "-subj", "/CN=localhost", "-addext", self.LOCAL_NAMES)
        for name in ("good", "expired", "other", "self"):
            with open(self.both(name), "w") as out:
                out.write(open(self.path(name)).read() + open(self.key(name)).read())
            os.chmod(self.both(name), 0o644)

    def _file(self, name):
        return os.path.join(self.folder, name)

    def path(self, name):
        return self._file(name + ".pem")

    def key(self, name):
        return self._file(name + ".key")

    def both(self, name):
        return self._file(name + ".both.pem")

    def _new_key(self, name):
        return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.key(name)]

    def _signed(self, name, names, *dates):
        request = self._file(name + ".csr")
        self._openssl("req", *self._new_key(name), "-out", request, "-subj", "/CN=" + name,
                      "-addext", names)
        self._openssl("ca", "-batch", "-config", self._file("ca.cnf"), "-cert", self.path("ca"),
                      "-keyfile", self.key("ca"), "-in", request, "-out", self.path(name), *dates)

    @staticmethod
    def _openssl(*args):
        result = subprocess.run(["openssl", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(result.returncode == 0, "openssl %s failed" % args[0], result.stdout.decode(errors="replace"))


class RecordingTlsServer:
    """A TLS server on 127.0.0.1 (or ::1) with the given certificate: each
    connection's handshake outcome and every application byte it carried.
    Answers the first bytes of a connection with reply."""

    def __init__(self, certificates, name, reply=b"HTTP/1.0 200 OK\r\n\r\n", family=socket.AF_INET):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificates.path(name), certificates.key(name))
        self.reply = reply
        self.handshakes = []  # True or the error, one per connection
        self.received = bytearray()
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind(("::1" if family == socket.AF_INET6 else harness.LOOPBACK, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self._stopping = False
        threading.Thread(target=self._accept_loop, daemon=True).start()
        harness.on_cleanup(self.close)

    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        sock.settimeout(10)
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except (OSError, ssl.SSLError) as error:
            self.handshakes.append(error)
            sock.close()
            return
        self.handshakes.append(True)
        answered = False
        try:
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                self.received += chunk
                if not answered and self.reply:
                    tls.sendall(self.reply)
                answered = True
        except (OSError, ssl.SSLError):
            pass
        tls.close()

    def close(self):
        self._stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


ICECAST_TLS_CONFIG = """<icecast>
    <location>loopback</location>
    <admin>root@localhost</admin>
    <hostname>localhost</hostname>
    <limits>
        <clients>20</clients>
        <sources>8</sources>
        <burst-size>4194304</burst-size>
        <queue-size>8388608</queue-size>
        <header-timeout>15</header-timeout>
        <source-timeout>10</source-timeout>
    </limits>
    <authentication>
        <source-password>{password}</source-password>
        <admin-user>admin</admin-user>
        <admin-password>{admin_password}</admin-password>
    </authentication>
    {sockets}
    <fileserve>1</fileserve>
    <paths>
        <basedir>/usr/share/icecast2</basedir>
        <logdir>{folder}</logdir>
        <pidfile>{folder}/icecast.pid</pidfile>
        <webroot>/usr/share/icecast2/web</webroot>
        <adminroot>/usr/share/icecast2/admin</adminroot>
        {certificate}
    </paths>
    <logging>
        <accesslog>access.log</accesslog>
        <errorlog>error.log</errorlog>
        <loglevel>3</loglevel>
    </logging>
    <security>
        <chroot>0</chroot>
    </security>
</icecast>
"""


def port_answers(address, port):
    try:
        socket.create_connection((address, port), timeout=0.5).close()
        return True
    except OSError:
        return False


class ConfiguredIcecast:
    """icecast2 on two ports of one address, port and port + 1: a TLS port
    with the given certificate file and a plain one beside it when
    tls_certificate is set; otherwise an HTTP port and the legacy source
    port of /radio."""

    def __init__(self, folder, address="127.0.0.1", tls_certificate=None):
        self.folder = folder
        self.address = address
        self.tls_certificate = tls_certificate
        self.password = harness.secrets.token_hex(12)
        self.admin_password = harness.secrets.token_hex(12)
        self.config = os.path.join(folder, "icecast.xml")
        self.process = None
        self.port = None
        harness.on_cleanup(self.stop)

    @property
    def second_port(self):
        return self.port + 1

    def start(self):
        """Starts icecast2; the first start picks free ports, later ones keep them."""
        errors = ""
        keep_port = self.port is not None
        for _ in range(1 if keep_port else 5):
            if not keep_port:
                self.port = harness.free_port_pair()
            tls = self.tls_certificate is not None
            socket_xml = "<listen-socket><port>%d</port><bind-address>%s</bind-address>%s</listen-socket>"
            if tls:
                sockets = (socket_xml % (self.port, self.address, "<ssl>1</ssl>") +
                           socket_xml % (self.second_port, self.address, ""))
            else:
                # The legacy source port is the next one, opened by icecast2 itself.
                sockets = socket_xml % (self.port, self.address,
                                        "<shoutcast-mount>/radio</shoutcast-mount>")
            with open(self.config, "w") as out:
                out.write(ICECAST_TLS_CONFIG.format(
                    password=self.password, admin_password=self.admin_password, folder=self.folder,
                    sockets=sockets, certificate="<ssl-certificate>%s</ssl-certificate>"
                    % self.tls_certificate if tls else ""))
            os.chmod(self.config, 0o644)
            command = ["icecast2", "-c", self.config]
            if os.geteuid() == 0:
                command = ["runuser", "-u", "icecast2", "--"] + command
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            harness.wait_until(lambda: self.process.poll() is not None or
                               (port_answers(self.address, self.port) and
                                port_answers(self.address, self.second_port)), 10)
            if self.process.poll() is None:
                return self
            errors = self.process.stderr.read().decode(errors="replace") + self.error_log()
            self.stop()
        raise RuntimeError("icecast2 did not start: " + errors)

    def restart(self):
        self.stop()
        harness.wait_until(lambda: not port_answers(self.address, self.port), 5)
        return self.start()

    def stop(self):
        if self.process is not None:
            harness._stop_process(self.process)
            self.process.stderr.close()
            self.process = None

    def error_log(self):
        try:
            with open(os.path.join(self.folder, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def curl(*args, timeout=10):
    result = subprocess.run(["curl", "-s", "--max-time", str(timeout), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.stdout


def status_sources(url, *curl_args):
    """The sources listed in a status-json.xsl, fetched with curl."""
    try:
        stats = harness.json.loads(curl(*curl_args, url + "/status-json.xsl").decode("utf-8", "replace"))
    except ValueError:
        return []
    sources = stats.get("icestats", {}).get("source") or []
    return [sources] if isinstance(sources, dict) else sources


def source_at(url, mount, *curl_args):
    for entry in status_sources(url, *curl_args):
        if entry.get("listenurl", "").endswith(mount):
            return entry
    return None


def playlist_of(folder, seconds=3):
    track = harness.make_mp3(os.path.join(folder, "a.mp3"), seconds)
    return harness.write_playlist(os.path.join(folder, "list"), [track]), track


def case_untrusted_certificates_fail_before_any_byte():
    folder = harness.temp_dir()
    certificates = Certificates(folder)
    playlist, _ = playlist_of(folder, 1)
    rows = [
        ("expired", "expired", True, "Server certificate not trusted: certificate has expired"),
        ("another name", "other", True,
         "Server certificate for other.example does not match host localhost"),
        ("self-signed", "self", True, "Server certificate not trusted: self-signed certificate"),
        ("a CA the system does not know", "good", False,
         "Server certificate not trusted: unable to get local issuer certificate"
         " (--ca-file names the certificate to trust)"),
        ("self-signed without a CA file", "self", False,
         "Server certificate not trusted: self-signed certificate (--ca-file names the certificate to trust)"),
    ]
    for name, certificate, with_ca_file, reason in rows:
        server = RecordingTlsServer(certificates, certificate)
        args = ["https://localhost:%d/live" % server.port, "secret-pw", playlist]
        if with_ca_file:
            args += ["--ca-file", certificates.path("ca")]
        status, output = harness.run_to_end(args, timeout=30)
        check(status == FIRST_LOGIN_FAILED, "%s: status %d" % (name, status), output)
        check(reason + "\n" in output, "%s: no line %r" % (name, reason), output)
        # The server's side of the failed handshake may end a moment after the program.
        check(harness.wait_until(lambda: server.handshakes, 5), "%s: no connection came" % name)
        check(server.handshakes[0] is not True, "%s: the handshake completed" % name, server.handshakes)
        check(len(server.received) == 0, "%s: %d application bytes arrived"
              % (name, len(server.received)), bytes(server.received[:200]))
        check("Logging in" not in output, "%s: went on to log in" % name, output)
        server.close()


def case_wrong_kind_of_server_fails_clearly():
    """A plain server behind an https URL, a TLS server behind a plain URL:
    each a clear failure, in bounded time."""
    folder = harness.temp_dir()
    certificates = Certificates(folder)
    playlist, _ = playlist_of(folder, 1)

    plain = harness.RecordingServer(reply=b"HTTP/1.0 400 Bad Request\r\n\r\n")
    started = time.monotonic()
    status, output = harness.run_to_end(
        ["https://127.0.0.1:%d/live" % plain.port, "secret-pw", playlist,
         "--ca-file", certificates.path("ca")], timeout=40)
    check(status == FIRST_LOGIN_FAILED, "plain server: status %d" % status, output)
    check("TLS handshake with 127.0.0.1 failed: " in output, "plain server: no handshake line", output)
    check(time.monotonic() - started < 30, "plain server: took too long")
    check(all(b"secret-pw" not in c.data for c in plain.connections), "the password went out in clear")

    tls = RecordingTlsServer(certificates, "good")
    started = time.monotonic()
    status, output = harness.run_to_end(["127.0.0.1:%d" % tls.port, "secret-pw", playlist], timeout=40)
    check(status == FIRST_LOGIN_FAILED, "TLS server behind a plain address: status %d" % status, output)
    check(time.monotonic() - started < 30, "TLS server behind a plain address: took too long")
    check(harness.wait_until(lambda: tls.handshakes, 5), "no connection came to the TLS server")
    check(tls.handshakes[0] is not True, "a handshake completed", tls.handshakes)


def case_icecast_ports_of_the_other_kind_named_at_once():
    """icecast2 with a TLS listen socket beside a plain one: http:// to the TLS
    port and https:// to the plain port each fail with the line that says
    which to use, within a few seconds (not after the 10 s handshake or 15 s
    reply time-outs), and the password never goes out in clear to the plain port."""
    folder = harness.temp_dir()
    certificates = Certificates(folder)
    icecast = ConfiguredIcecast(folder, tls_certificate=certificates.both("good")).start()
    playlist, _ = playlist_of(folder, 1)
    rows = [
        ("http:// to the TLS port", ["http://127.0.0.1:%d/live" % icecast.port],
         "Login to 127.0.0.1 port %d failed: the server speaks TLS on this port: use https://" % icecast.port),
        ("https:// to the plain port", ["https://localhost:%d/live" % icecast.second_port,
                                        "--ca-file", certificates.path("ca")],
         "TLS handshake with localhost failed: the server speaks plain HTTP on this port: use http://"),
        ("host/mount to the TLS port", ["127.0.0.1:%d/live" % icecast.port],
         "Login to 127.0.0.1 port %d failed: the server speaks TLS on this port: use https://" % icecast.port),
    ]
    for name, server, line in rows:
        started = time.monotonic()
        status, output = harness.run_to_end([server[0], icecast.password, playlist, *server[1:]], timeout=30)
        took = time.monotonic() - started
        print("%s: %.2f s" % (name, took))
        check(status == FIRST_LOGIN_FAILED, "%s: status %d" % (name, status), output)
        check(line + "\n" in output, "%s: no line %r" % (name, line), output)
        check(took < 5, "%s: took %.1f s" % (name, took), output)
    check(icecast.process.poll() is None, "icecast2 ended", icecast.error_log())


def case_icecast_over_tls_listed_and_heard_unchanged():
    folder = harness.temp_dir()
    certificates = Certificates(folder)
    icecast = ConfiguredIcecast(folder, tls_certificate=certificates.both("good")).start()
    files = [harness.make_mp3(os.path.join(folder, "cbr.mp3"), 4),
             harness.make_mp3(os.path.join(folder, "vbr.mp3"), 3, ("-V", "4"))]
    tagged = subprocess.run(["eyeD3", "--quiet", "--no-color", "-a", "Torvane", "-t", "Sent over TLS",
                             files[0]], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    check(tagged.returncode == 0, "tagging failed", tagged.stderr.decode(errors="replace"))
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    torvane = harness.run_torvane(["https://localhost:%d/live" % icecast.port, icecast.password,
                                   playlist, "--ca-file", certificates.path("ca"), "--name", "Over TLS"])
    base = "https://localhost:%d" % icecast.port
    trust = ["--cacert", certificates.path("ca")]
    source = harness.wait_until_listed(lambda: source_at(base, "/live", *trust), 10)
    check(source, "no source at /live over TLS", torvane.output.text(), icecast.error_log())
    check(source.get("server_name") == "Over TLS", "listed as %r" % source.get("server_name"), source)
    # The title update goes to the same server over TLS too.
    titled = harness.wait_until(lambda: "Sent over TLS" in str(
        (source_at(base, "/live", *trust) or {}).get("title", "")), 5)
    check(titled, "the title did not arrive", source_at(base, "/live", *trust), torvane.output.text(),
          icecast.error_log())

    heard_path = os.path.join(folder, "heard.mp3")
    listener = subprocess.Popen(["curl", "-s", "--max-time", "30", *trust, "-o", heard_path, base + "/live"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    harness.on_cleanup(lambda: harness._stop_process(listener))
    status, output = torvane.finish(30)
    check(status == 0, "status %d" % status, output)
    # The mount is free again at once: a source that ends with a TLS
    # close_notify would stay listed in Icecast 2.4.4 for ever.
    check(harness.wait_until(lambda: source_at(base, "/live", *trust) is None, 5),
          "the mount is still held after the program ended", icecast.error_log())
    listener.wait(15)  # let go when the source ends

    sent = b"".join(harness.audio_bytes(f) for f in files)
    heard = harness.read_bytes(heard_path)
    start_at = sent.find(heard[:4096])
    check(start_at >= 0 and heard == sent[start_at:start_at + len(heard)],
          "the bytes heard over TLS are not a run of the files' bytes",
          "heard %d of %d bytes, first matching at %d" % (len(heard), len(sent), start_at))
    check(len(heard) >= len(sent) - 2 * 4096 - start_at and start_at <= 4096,
          "most of the playlist was not heard", "heard %d of %d bytes from %d" % (len(heard), len(sent), start_at))
    decoded = subprocess.run(["mpg123", "-q", "-s", heard_path], capture_output=True)
    check(decoded.returncode == 0 and not decoded.stderr, "mpg123 could not decode what was heard",
          decoded.stderr.decode(errors="replace"))
    check(len(decoded.stdout) // 4 >= harness.decoded_samples(heard) - 4 * 1152, "too few samples decoded")


def case_icecast_over_tls_restarted_mid_stream():
    """The connection lost mid-stream, the program logs in again over TLS,
    verified anew, and is back on the same mount."""
    folder = harness.temp_dir()
    certificates = Certificates(folder)
    icecast = ConfiguredIcecast(folder, tls_certificate=certificates.both("good")).start()
    files = [harness.make_mp3(os.path.join(folder, "%d.mp3" % i), 2) for i in range(3)]
    playlist = harness.write_playlist(os.path.join(folder, "list"), files)
    torvane = harness.run_torvane(["https://localhost:%d/live" % icecast.port, icecast.password,
                                   playlist, "-l", "--ca-file", certificates.path("ca")])
    base = "https://localhost:%d" % icecast.port
    trust = ["--cacert", certificates.path("ca")]
    check(harness.wait_until(lambda: source_at(base, "/live", *trust), 10), "no source at /live",
          torvane.output.text(), icecast.error_log())
    time.sleep(1)
    icecast.restart()
    check(torvane.output.wait_for("Server kicked us out, damn.\n", 15),
          "the program did not notice the server going", torvane.output.text())
    check(harness.wait_until(lambda: source_at(base, "/live", *trust), 20),
          "the source did not come back over TLS", torvane.output.text(), icecast.error_log())
    check(torvane.poll() is None, "the program ended", torvane.output.text())
    check("Server certificate" not in torvane.output.text(), "the new login was not verified alike",
          torvane.output.text())


def case_both_logins_to_icecast_on_ipv6():
    folder = harness.temp_dir()
    try:
        icecast = ConfiguredIcecast(folder, address="::1").start()
    except RuntimeError as error:
        raise harness.Skip("icecast2 cannot listen on ::1 here: %s" % error)
    playlist, _ = playlist_of(folder, 3)
    torvane = harness.run_torvane(["[::1]:%d" % icecast.second_port, icecast.password, playlist, "-l"])
    base = "http://[::1]:%d" % icecast.port
    source = harness.wait_until_listed(lambda: source_at(base, "/radio"), 10)
    check(source, "no source at /radio over IPv6", torvane.output.text(), icecast.error_log())
    check("Connecting to server ::1 on port %d by socket " % icecast.second_port in torvane.output.text(),
          "the connecting line does not name the host as given", torvane.output.text())
    second = harness.run_torvane(["http://[::1]:%d/live" % icecast.port, icecast.password, playlist, "-l"])
    source = harness.wait_until_listed(lambda: source_at(base, "/live"), 10)
    check(source, "no source at /live over IPv6", second.output.text(), icecast.error_log())


if __name__ == "__main__":
    harness.main()
