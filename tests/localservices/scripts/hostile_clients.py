#!/usr/bin/python3
"""The local signing API as an attacker on the same machine meets it.

Starts the test host (the signing API on ephemeral loopback ports, our fake PKCS#11 module as
the card) and runs one check against it. Everything stays on 127.0.0.1 and every step has a
time limit.

usage: hostile_clients.py CHECK --host HOST_PROGRAM --fake FAKE_MODULE [--work DIR]

DIR (removed at the end; a new temporary folder when absent) holds the card's key, the host's
temporary files (the uploads spool up to 2 GB there) and the core dump.

checks:
  slow     200 connections that send their head one byte at a time, and 700 (more than the
           places of a listener); health probes are answered within a second all along
  chunks   chunk sizes that do not read or overflow are answered 400 at once
  wrk      wrk with 256 connections: no socket errors, no answers other than 200
  uploads  32 uploads of 60 MB each through the file signing endpoint: the host's resident
           memory stays under 300 MB
  core     a core dump (gcore) taken after signing requests over HTTP and HTTPS holds no copy
           of the PIN
"""

import argparse
import base64
import os
import random
import re
import resource
import secrets
import selectors
import shutil
import socket
import ssl
import string
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
BOUNDARY = "tavremul-attack-6b1f0c2e9d"


def fail(message):
    sys.stderr.write("FAILED: " + message + "\n")
    sys.exit(1)


def log(message):
    sys.stdout.write(message + "\n")
    sys.stdout.flush()


class Host:
    """The test host as a child: the signing API on ephemeral ports, the fake card."""

    def __init__(self, program, fake, work, pin, tls=False):
        self.work = work
        key = os.path.join(work, "key.pem")
        cert_pem = os.path.join(work, "cert.pem")
        cert = os.path.join(work, "cert.der")
        if not os.path.exists(cert):
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                 "-out", cert_pem, "-subj", "/CN=Tavremul Attack Test", "-days", "30",
                 "-addext", "keyUsage=critical,digitalSignature,nonRepudiation"],
                check=True, capture_output=True, timeout=60)
            subprocess.run(["openssl", "x509", "-in", cert_pem, "-outform", "DER", "-out", cert],
                           check=True, capture_output=True, timeout=60)
        # The module compares the PIN without holding it: its bytes XOR 0x5A, in hexadecimal.
        masked = "".join("%02x" % (ord(c) ^ 0x5A) for c in pin)
        config = os.path.join(work, "fake.conf")
        with open(config, "w") as f:
            f.write("key=%s\ncert=%s\npin_masked=%s\nmax_pin=16\n" % (key, cert, masked))
        spool = os.path.join(work, "spool")
        os.makedirs(spool, exist_ok=True)
        env = dict(os.environ)
        env.update({"EIMZA_PKCS11_LIB": fake, "TAVREMUL_FAKEP11_CONFIG": config,
                    "TMPDIR": spool, "HOME": work, "XDG_DATA_HOME": os.path.join(work, "data"),
                    "XDG_CONFIG_HOME": os.path.join(work, "config")})
        args = [program, "--service", "signing"]
        self.root = None
        if tls:
            self.root = os.path.join(work, "root.pem")
            args += ["--tls-root-out", self.root]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, text=True)
        self.port = self._port("ready")
        self.tls_port = self._port("tls") if tls else None

    def _port(self, word):
        line = self.process.stdout.readline().strip()
        if not line.startswith(word + " "):
            fail("the host did not start: %r" % line)
        return int(line.split()[1])

    def rss_peak_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=20)
        except Exception:
            self.process.kill()
            self.process.wait()


def exchange(port, data, timeout=10.0):
    """Sends `data` on a new connection and reads until the server closes it."""
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            got = s.recv(65536)
            if not got:
                return b"".join(chunks)
            chunks.append(got)


def health(port):
    started = time.monotonic()
    answer = exchange(port, b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeout=5)
    return time.monotonic() - started, answer


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))


def form(pin, data, fmt=None):
    parts = [("pin", pin.encode())]
    if fmt:
        parts.append(("signatureFormat", fmt.encode()))
    head = b""
    for name, value in parts:
        head += (b"--" + BOUNDARY.encode() + b"\r\nContent-Disposition: form-data; name=\"" +
                 name.encode() + b"\"\r\n\r\n" + value + b"\r\n")
    head += (b"--" + BOUNDARY.encode() +
             b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--" + BOUNDARY.encode() + b"--\r\n"
    return head, data, tail


def sign_request(pin, data, chunked=False, expect=False):
    head, body, tail = form(pin, data)
    whole = head + body + tail
    request = (b"POST /api/sign-by-index HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               b"Origin: https://app.tavremul.com.tr\r\n"
               b"Content-Type: multipart/form-data; boundary=" + BOUNDARY.encode() + b"\r\n")
    if expect:
        request += b"Expect: 100-continue\r\n"
    if chunked:
        request += b"Transfer-Encoding: chunked\r\n\r\n"
        for at in range(0, len(whole), 7):
            piece = whole[at:at + 7]
            request += b"%x\r\n" % len(piece) + piece + b"\r\n"
        return request + b"0\r\n\r\n"
    return request + b"Content-Length: %d\r\n\r\n" % len(whole) + whole


def status_of(answer):
    interim = b"HTTP/1.1 100 Continue\r\n\r\n"
    if answer.startswith(interim):
        answer = answer[len(interim):]
    match = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(match.group(1)) if match else None


# ---- checks ----

def check_slow(host):
    """Slow heads hold places, but probes are answered within a second, also beyond the cap."""
    raise_descriptor_limit(4096)
    port = host.port
    for count, duration in ((200, 6.0), (700, 6.0)):
        selector = selectors.DefaultSelector()
        slow = []
        for i in range(count):
            s = socket.create_connection((LOOPBACK, port), timeout=5)
            s.setblocking(False)
            s.send(b"G")
            slow.append(s)
            selector.register(s, selectors.EVENT_READ, i)
        head = b"ET /api/health HTTP/1.1\r\nX-Slow: " + b"a" * 1000
        position = [0] * count
        answers = {}
        probes = []
        started = time.monotonic()
        next_byte = started
        while time.monotonic() - started < duration:
            now = time.monotonic()
            if now >= next_byte:
                # One more head byte on every slow connection, every 2 s.
                for i, s in enumerate(slow):
                    if i in answers or position[i] >= len(head):
                        continue
                    try:
                        s.send(head[position[i]:position[i] + 1])
                        position[i] += 1
                    except OSError:
                        answers[i] = b""
                next_byte = now + 2.0
            for key, _ in selector.select(timeout=0):
                try:
                    got = key.fileobj.recv(4096)
                except OSError:
                    got = b""
                answers[key.data] = answers.get(key.data, b"") + got
                if not got:
                    selector.unregister(key.fileobj)
            seconds, answer = health(port)
            probes.append(seconds)
            if status_of(answer) != 200:
                fail("a health probe was not answered 200 among %d slow connections: %r"
                     % (count, answer[:80]))
            time.sleep(0.1)
        for s in slow:
            s.close()
        selector.close()
        evicted = [a for a in answers.values() if a]
        silent = [a for a in answers.values() if not a]
        if silent:
            fail("%d slow connections were closed without an answer" % len(silent))
        for a in evicted:
            if status_of(a) != 503:
                fail("a slow connection got %r" % a[:80])
        worst = max(probes)
        log("slow: %d slow connections for %.0f s: %d health probes, slowest %.3f s, "
            "median %.3f s; %d slow connections gave their place up with 503"
            % (count, duration, len(probes), worst, sorted(probes)[len(probes) // 2],
               len(evicted)))
        if worst >= 1.0:
            fail("a health probe took %.3f s among %d slow connections" % (worst, count))
        if count <= 512 and evicted:
            fail("slow connections were refused although places were free")


def check_chunks(host):
    head = (b"POST /api/sign-by-index HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    for size in (b"FFFFFFFFFFFFFFFF", b"-1", b"9" * 40, b"zz", b"10000000000000000"):
        with socket.create_connection((LOOPBACK, host.port), timeout=5) as s:
            started = time.monotonic()
            # The connection stays open: the answer must come from the size line alone.
            s.sendall(head + size + b"\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                got = s.recv(4096)
                if not got:
                    break
                answer += got
            seconds = time.monotonic() - started
        log("chunks: size %s answered %r in %.3f s" % (size[:20].decode(), answer[:12], seconds))
        if status_of(answer) != 400:
            fail("chunk size %r: %r" % (size, answer[:80]))
        if seconds >= 1.0:
            fail("chunk size %r took %.3f s" % (size, seconds))


def run_wrk(url, connections, seconds):
    wrk = shutil.which("wrk")
    if not wrk:
        fail("wrk is not installed")
    result = subprocess.run([wrk, "-t", "2", "-c", str(connections), "-d", "%ds" % seconds,
                             "--timeout", "5s", url],
                            capture_output=True, text=True, timeout=seconds + 60)
    return result.stdout


def check_wrk(host):
    raise_descriptor_limit(4096)
    out = run_wrk("http://%s:%d/api/health" % (LOOPBACK, host.port), 256, 5)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    log("wrk: 256 connections, 5 s: %s requests/s" % (rate.group(1) if rate else "?"))
    if not rate or float(rate.group(1)) <= 0:
        fail("wrk did not run:\n" + out)
    if "Socket errors" in out:
        fail("wrk saw socket errors:\n" + out)
    if "Non-2xx" in out:
        fail("wrk saw answers other than 2xx:\n" + out)


def check_uploads(host, pin):
    raise_descriptor_limit(4096)
    size = 60 * 1000 * 1000
    data = bytes(random.Random(16).getrandbits(8) for _ in range(1 << 16)) * (size >> 16)
    data += b"x" * (size - len(data))
    request = sign_request(pin, data)
    results = [None] * 32

    def upload(i):
        try:
            answer = exchange(host.port, request, timeout=600)
            results[i] = status_of(answer)
        except OSError as e:
            results[i] = str(e)

    started = time.monotonic()
    threads = [threading.Thread(target=upload, args=(i,)) for i in range(32)]
    peak = 0
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak = max(peak, host.rss_peak_kib())
        time.sleep(0.2)
        if time.monotonic() - started > 600:
            fail("the uploads did not end within 10 minutes")
    for t in threads:
        t.join()
    peak = max(peak, host.rss_peak_kib())
    log("uploads: 32 x 60 MB in %.1f s; answers %s; peak resident memory of the service "
        "%.1f MB" % (time.monotonic() - started, sorted(set(map(str, results))), peak / 1024.0))
    if any(r != 200 for r in results):
        fail("not every upload was signed: %r" % results)
    if peak >= 300 * 1024:
        fail("resident memory reached %.1f MB" % (peak / 1024.0))
    if os.listdir(os.path.join(host.work, "spool")):
        fail("temporary files were left behind: %r" % os.listdir(os.path.join(host.work, "spool")))


def check_core(host, pin):
    gcore = shutil.which("gcore")
    if not gcore:
        fail("gcore (gdb) is not installed")
    # Signing requests over plain HTTP (whole, chunked, after 100-continue) and over HTTPS,
    # then a wrong PIN.
    for i, (chunked, expect) in enumerate(((False, False), (True, False), (False, True),
                                           (False, False))):
        answer = exchange(host.port, sign_request(pin, b"belge %d" % i, chunked, expect))
        if status_of(answer) != 200:
            fail("signing request %d: %r" % (i, answer[:300]))
    context = ssl.create_default_context(cafile=host.root)
    with socket.create_connection((LOOPBACK, host.tls_port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(sign_request(pin, b"tls belge", chunked=True))
            answer = b""
            while True:
                got = s.recv(65536)
                if not got:
                    break
                answer += got
    if status_of(answer) != 200:
        fail("signing over HTTPS: %r" % answer[:300])
    wrong = "".join(reversed(pin))
    answer = exchange(host.port, sign_request(wrong, b"belge"))
    if status_of(answer) != 401:
        fail("a wrong PIN: %r" % answer[:300])
    core_base = os.path.join(host.work, "core")
    result = subprocess.run([gcore, "-o", core_base, str(host.process.pid)],
                            capture_output=True, text=True, timeout=300)
    core = "%s.%d" % (core_base, host.process.pid)
    if result.returncode != 0 or not os.path.exists(core):
        fail("gcore failed: %s %s" % (result.stdout[-2000:], result.stderr[-2000:]))
    with open(core, "rb") as f:
        image = f.read()
    os.unlink(core)
    needles = {"the PIN": pin.encode(), "the PIN in UTF-16": pin.encode("utf-16-le"),
               "the wrong PIN": wrong.encode()}
    found = {name: image.count(needle) for name, needle in needles.items()}
    # The dump holds the heap: an allowed origin kept in memory is there.
    control = image.count(b"https://app.tavremul.com.tr")
    log("core: %.1f MB dump; copies of the PIN: %d, in UTF-16: %d, of the wrong PIN: %d; "
        "control string: %d" % (len(image) / 1e6, found["the PIN"], found["the PIN in UTF-16"],
                                found["the wrong PIN"], control))
    if control == 0:
        fail("the dump does not hold the heap")
    for name, n in found.items():
        if n:
            fail("the dump holds %d copies of %s" % (n, name))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["slow", "chunks", "wrk", "uploads", "core"])
    parser.add_argument("--host", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--work")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="tavremul-hostile-")
    os.makedirs(work, exist_ok=True)
    alphabet = string.ascii_letters + string.digits
    pin = "".join(secrets.choice(alphabet) for _ in range(12))
    host = Host(args.host, args.fake, work, pin, tls=args.check == "core")
    try:
        if args.check == "slow":
            check_slow(host)
        elif args.check == "chunks":
            check_chunks(host)
        elif args.check == "wrk":
            check_wrk(host)
        elif args.check == "uploads":
            check_uploads(host, pin)
        else:
            check_core(host, pin)
        if host.process.poll() is not None:
            fail("the host ended during the check")
    finally:
        host.stop()
        shutil.rmtree(work, ignore_errors=True)
    log("ok")


if __name__ == "__main__":
    main()
