#!/usr/bin/env python3
"""A loopback git server for tests: serves the bare repositories under a folder over git's smart
HTTP protocol (git http-backend as CGI), over HTTPS with the given certificate.

Usage: git_http_server.py ROOT CERT KEY [ADDRESS PORT LOG]
Listens on 127.0.0.1 and a free port, or on ADDRESS:PORT; with LOG, appends each request's path
and Authorization header (or "-") to that file. Prints the port it listens on as its first line.
Paths:
  /<repo>...            the repository ROOT/<repo>
  /slow/<repo>...       the same, after a stall of 30 seconds per request
  /trickle/<repo>...    the same, each answer's body sent 8 KiB at a time, 25 ms apart
  /redirect/<repo>...   a 302 to /<repo>... (git must not follow it)
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
ADDRESS, PORT = (sys.argv[4], int(sys.argv[5])) if len(sys.argv) > 5 else ("127.0.0.1", 0)
LOG = sys.argv[6] if len(sys.argv) > 6 else None
BACKEND = "/usr/lib/git-core/git-http-backend"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def serve(self):
        path, _, query = self.path.partition("?")
        if LOG:
            with open(LOG, "a") as log:
                log.write(path + " " + (self.headers.get("Authorization") or "-") + "\n")
        if path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", path[len("/redirect"):] + ("?" + query if query else ""))
            self.end_headers()
            return
        if path.startswith("/slow/"):
            time.sleep(30)
            path = path[len("/slow"):]
        trickle = path.startswith("/trickle/")
        if trickle:
            path = path[len("/trickle"):]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = {
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": "127.0.0.1",
            "HTTP_GIT_PROTOCOL": self.headers.get("Git-Protocol", ""),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers.get("Content-Encoding")
        out = subprocess.run([BACKEND], input=body, env=env, capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if not trickle:
            self.wfile.write(payload)
            return
        for start in range(0, len(payload), 8192):
            self.wfile.write(payload[start:start + 8192])
            self.wfile.flush()
            time.sleep(0.025)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    # A client gone halfway through an answer (a killed git) is no fault of the server's.
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


server = Server((ADDRESS, PORT), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
server.serve_forever()
