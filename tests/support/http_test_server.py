#!/usr/bin/env python3
"""Local HTTP servers for the HTTP client's tests under Wine.

Usage: http_test_server.py WORK_DIR

Creates in WORK_DIR a test certificate authority and two server certificates for the name
localhost (one signed by that authority, one by a second authority that nobody trusts), then
listens on 127.0.0.1 only, on ports chosen by the system:

  http             plain HTTP
  https            HTTPS with the certificate of the trusted authority
  https_untrusted  HTTPS with the certificate of the other authority
  proxy            a forward proxy (GET with an absolute URL, and CONNECT) to 127.0.0.1 only

and writes WORK_DIR/servers.json: the four ports and "ca_der", the path of the trusted
authority's certificate (DER). Output goes to WORK_DIR/server.log.

Routes of the three servers:
  /status/N[?body=TEXT]   status N, body TEXT (default "status N")
  /redirect/K             K > 0: 302 to /redirect/K-1; K = 0: 200 "redirects done"
  /redirect-to?location=L 302 with Location L, as given
  /headers                200, the request's header lines as received
  /stall                  reads the request and never answers
  /stall-body?head=B      sends the headers for 2*B bytes and B bytes, then nothing
  /cut-body?head=B        sends the headers for 2*B bytes and B bytes, then closes
  /drip?chunks=N&interval=MS&size=B   N pieces of B bytes, MS milliseconds apart
  /drip-head?interval=MS  the status line and headers of a 200 answer a byte at a time, MS
                          milliseconds apart (default 1000), then its 2-byte body
  /endless-head?interval=MS  a status line, then header lines without end, MS milliseconds
                          apart (default 10)
  /large?size=N[&chunked=1][&status=S]  status S (default 200) and N bytes, byte i being
                          i % 251 (chunked: no Content-Length)
  /endless-body?status=S[&length=L]  status S (default 200) and a body without end, for up to
                          60 s: chunked, or under the Content-Length L when given
  /error-body/S/KIND/...  status S, whatever the path below, and a body that cannot be read:
                          KIND endless (as /endless-body), large (as /large?size=16777217,
                          then the connection closed), stall or cut (as /stall-body or
                          /cut-body with head=1000)
  /long-version/N/...     200, whatever the path below: a release manifest whose version is N
                          bytes of DEL (0x7F), with a windows_x64 entry
  /long-body/S/N/...      status S, whatever the path below, with a body of N bytes: the line
                          "API rate limit exceeded" and a line feed, repeated
  /proxy-log              200, the requests the proxy has forwarded, one per line
  /served/PATH            200 with the file WORK_DIR/served/PATH (404 when there is none), so
                          that tests can serve release records and archives; the status is
                          the number in WORK_DIR/served/PATH.status when that file exists
  /served-cut/PATH        the headers for the whole of that file, half its bytes, then the
                          connection closed
  /shutdown               ends the process

The process also ends by itself after 10 minutes without a request, or 30 minutes in all.
"""

import http.client
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

IDLE_LIMIT = 600
LIFETIME_LIMIT = 1800
STALL_LIMIT = 60

last_request = time.monotonic()
work_dir = None
proxy_log = []
proxy_lock = threading.Lock()


def touch():
    global last_request
    last_request = time.monotonic()


def pattern(start, count):
    return bytes((i % 251) for i in range(start, start + count))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_authority(work, name):
    key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".pem")
    ext = os.path.join(work, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier=hash\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
            "-days", "2", "-subj", "/CN=Talo Test CA " + name, "-extensions", "v3_ca",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server_cert(work, name, ca_key, ca_cert):
    key, csr = os.path.join(work, name + ".key"), os.path.join(work, name + ".csr")
    cert, ext = os.path.join(work, name + ".pem"), os.path.join(work, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return key, cert


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stdout.write("%s %s\n" % (self.server.name, fmt % args))
        sys.stdout.flush()

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        touch()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        route = parts[0]
        arg = lambda name, default: query.get(name, [default])[0]
        try:
            if route == "status":
                code = int(parts[1])
                body = b"" if code in (204, 304) else arg("body", "status %d" % code).encode()
                self.reply(code, body)
            elif route == "redirect":
                left = int(parts[1])
                if left > 0:
                    self.reply(302, headers=[("Location", "/redirect/%d" % (left - 1))])
                else:
                    self.reply(200, b"redirects done")
            elif route == "redirect-to":
                self.reply(302, headers=[("Location", arg("location", "/"))])
            elif route == "headers":
                self.reply(200, "".join("%s: %s\n" % (k, v) for k, v in
                                        self.headers.items()).encode())
            elif route == "stall":
                self.stall()
            elif route in ("stall-body", "cut-body"):
                self.half_body(200, int(arg("head", "1000")), stall=route == "stall-body")
            elif route == "drip":
                chunks, size = int(arg("chunks", "10")), int(arg("size", "100"))
                interval = int(arg("interval", "200")) / 1000.0
                self.send_response(200)
                self.send_header("Content-Length", str(chunks * size))
                self.end_headers()
                for i in range(chunks):
                    self.wfile.write(pattern(i * size, size))
                    self.wfile.flush()
                    time.sleep(interval)
            elif route == "drip-head":
                interval = int(arg("interval", "1000")) / 1000.0
                self.close_connection = True
                answer = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                end = time.monotonic() + STALL_LIMIT
                for i in range(len(answer)):
                    if time.monotonic() > end:
                        break
                    self.wfile.write(answer[i:i + 1])
                    self.wfile.flush()
                    time.sleep(interval)
            elif route == "endless-head":
                interval = int(arg("interval", "10")) / 1000.0
                self.close_connection = True
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                end = time.monotonic() + STALL_LIMIT
                line = 0
                while time.monotonic() < end:
                    self.wfile.write(b"X-Filler-%d: %s\r\n" % (line, b"a" * 64))
                    self.wfile.flush()
                    line += 1
                    time.sleep(interval)
            elif route == "endless-body":
                self.endless_body(int(arg("status", "200")), arg("length", None))
            elif route == "large":
                self.large_body(int(arg("status", "200")), int(arg("size", "1000000")),
                                chunked=arg("chunked", "0") == "1")
            elif route in ("served", "served-cut"):
                root = os.path.realpath(os.path.join(work_dir, "served"))
                path = os.path.realpath(os.path.join(root, *parts[1:]))
                if not (path.startswith(root + os.sep) and os.path.isfile(path)):
                    self.reply(404, b"no such file")
                    return
                with open(path, "rb") as f:
                    data = f.read()
                if route == "served":
                    status = 200
                    if os.path.isfile(path + ".status"):
                        with open(path + ".status") as f:
                            status = int(f.read().strip())
                    self.reply(status, data)
                    return
                self.close_connection = True
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
            elif route == "error-body":
                self.error_body(int(parts[1]), parts[2])
            elif route == "long-version":
                version = b"\x7f" * int(parts[1])
                self.reply(200, b'{"version":"' + version + b'","platforms":{"windows_x64":'
                           b'{"binary":"talo-agent.exe","download_url":"http://127.0.0.1/a.zip",'
                           b'"sha256":"ab","size":1}}}')
            elif route == "long-body":
                size = int(parts[2])
                line = b"API rate limit exceeded\n"
                self.reply(int(parts[1]), (line * (size // len(line) + 1))[:size])
            elif route == "proxy-log":
                with proxy_lock:
                    self.reply(200, "".join(line + "\n" for line in proxy_log).encode())
            elif route == "shutdown":
                self.reply(200, b"bye")
                self.wfile.flush()
                os._exit(0)
            else:
                self.reply(404, b"no such route")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def half_body(self, status, head, stall):
        """Sends the headers for 2 * head bytes and head bytes of the pattern, then nothing
        (stall) or closes the connection."""
        self.send_response(status)
        self.send_header("Content-Length", str(2 * head))
        self.end_headers()
        self.wfile.write(pattern(0, head))
        self.wfile.flush()
        if stall:
            self.stall()
        else:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    def endless_body(self, status, length=None):
        """Sends the pattern without end for up to STALL_LIMIT seconds: chunked, or under the
        Content-Length `length` (a string) when given; the connection is closed after it."""
        self.close_connection = True
        self.send_response(status)
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", length)
        self.end_headers()
        piece = pattern(0, 65536)
        chunk = piece if length is not None else b"%x\r\n%s\r\n" % (len(piece), piece)
        end = time.monotonic() + STALL_LIMIT
        while time.monotonic() < end:
            self.wfile.write(chunk)

    def large_body(self, status, size, chunked=False):
        """Sends size bytes of the pattern, under a Content-Length or chunked."""
        self.send_response(status)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        while sent < size:
            n = min(65536, size - sent)
            piece = pattern(sent, n)
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (n, piece))
            else:
                self.wfile.write(piece)
            sent += n
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def error_body(self, status, kind):
        if kind == "endless":
            self.endless_body(status)
        elif kind == "large":
            self.close_connection = True
            self.large_body(status, 16 * 1024 * 1024 + 1)
        else:
            self.half_body(status, 1000, stall=kind == "stall")

    def stall(self):
        self.close_connection = True
        end = time.monotonic() + STALL_LIMIT
        while time.monotonic() < end:
            try:
                readable, _, _ = select.select([self.connection], [], [], 0.5)
                if readable and not self.connection.recv(1, socket.MSG_PEEK):
                    return  # the client went away
            except (OSError, ValueError):
                return


def allowed(host):
    return host in ("127.0.0.1", "localhost")


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stdout.write("proxy %s\n" % (fmt % args))
        sys.stdout.flush()

    def record(self, line):
        with proxy_lock:
            proxy_log.append(line)

    def do_GET(self):
        touch()
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http" or not allowed(url.hostname):
            self.send_error(502)
            return
        self.record("GET " + self.path)
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-connection", "connection")}
        conn.request("GET", target, headers=headers)
        response = conn.getresponse()
        body = response.read()
        self.send_response(response.status)
        for name, value in response.getheaders():
            if name.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        conn.close()

    def do_CONNECT(self):
        touch()
        host, _, port = self.path.rpartition(":")
        if not allowed(host):
            self.send_error(502)
            return
        self.record("CONNECT " + self.path)
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        sockets = [self.connection, upstream]
        end = time.monotonic() + STALL_LIMIT
        try:
            while time.monotonic() < end:
                readable, _, _ = select.select(sockets, [], [], 1.0)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(name, handler, context=None):
    server = Server(("127.0.0.1", 0), handler)
    server.name = name
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    global work_dir
    work = work_dir = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    log = open(os.path.join(work, "server.log"), "w", buffering=1)
    sys.stdout = sys.stderr = log

    ca_key, ca_cert = make_authority(work, "ca")
    other_key, other_cert = make_authority(work, "other-ca")
    key, cert = make_server_cert(work, "localhost", ca_key, ca_cert)
    bad_key, bad_cert = make_server_cert(work, "localhost-untrusted", other_key, other_cert)
    ca_der = os.path.join(work, "ca.der")
    openssl("x509", "-in", ca_cert, "-outform", "DER", "-out", ca_der)

    def tls(cert_file, key_file):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_file, key_file)
        return context

    ports = {
        "http": serve("http", Handler),
        "https": serve("https", Handler, tls(cert, key)),
        "https_untrusted": serve("https_untrusted", Handler, tls(bad_cert, bad_key)),
        "proxy": serve("proxy", ProxyHandler),
        "ca_der": ca_der,
    }
    ready = os.path.join(work, "servers.json")
    with open(ready + ".tmp", "w") as f:
        json.dump(ports, f)
    os.replace(ready + ".tmp", ready)
    print("listening", ports)

    started = time.monotonic()
    while True:
        time.sleep(1)
        now = time.monotonic()
        if now - last_request > IDLE_LIMIT or now - started > LIFETIME_LIMIT:
            os._exit(0)


if __name__ == "__main__":
    main()
