#!/usr/bin/env python3
"""A loopback MCP server behind OAuth, for tests: one process is both the protected resource
(a streamable-HTTP MCP endpoint at /mcp) and its authorization server (metadata, dynamic client
registration, an authorization endpoint that approves at once, a token endpoint with PKCE and
refresh).

Usage: oauth_mcp_server.py
Prints the port it listens on as its first line, then serves until stdin closes.

Test controls (GET):
  /control/set?expires_in=N        lifetime of the tokens issued from now on
  /control/set?issuer_path=/p      the authorization server's issuer becomes base + /p
  /control/set?metadata=MODE       how the protected-resource metadata is answered: "busy" (503),
                                   "cross" (a redirect to another port), "loop" (a redirect to
                                   itself), "forbidden" (names a link-local authorization server),
                                   "big:N" (a document of exactly N bytes); "" as normal
  /control/revoke                  every refresh token issued so far is refused from now on
  /control/issue?client_id=C       a token response for client C, as a finished sign-in gets it
  /control/expire                  every access token issued so far is refused from now on, as
                                   once it has expired
  /control/state                   what happened so far, as JSON
"""
import base64
import hashlib
import http.server
import json
import secrets
import socketserver
import sys
import threading
import urllib.parse

LOCK = threading.Lock()
STATE = {
    "expires_in": 3600,
    "issuer_path": "",
    "metadata": "",
    "registrations": 0,
    "authorizations": [],
    "grants": {"authorization_code": 0, "refresh_token": 0},
    "bearers": [],
    "token_errors": [],
}
CLIENTS = {}   # client_id -> redirect_uris
CODES = {}     # code -> (client_id, redirect_uri, challenge, resource)
ACCESS = set()
REFRESH = {}   # refresh token -> client_id


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def issuer(self):
        return self.base() + STATE["issuer_path"]

    def reply(self, status, body=None, headers=()):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def metadata(self):
        issuer = self.issuer()
        return {
            "issuer": issuer,
            "authorization_endpoint": self.base() + "/authorize",
            "token_endpoint": self.base() + "/token",
            "registration_endpoint": self.base() + "/register",
            "response_types_supported": ["code"],
            "code_challenge_methods_supported": ["S256"],
            "authorization_response_iss_parameter_supported": True,
        }

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        with LOCK:
            if path == "/mcp":
                auth = self.headers.get("Authorization", "")
                if auth.startswith("Bearer ") and auth[len("Bearer "):] in ACCESS:
                    return self.reply(405, {})
                return self.unauthorized()
            if path == "/.well-known/oauth-protected-resource/mcp":
                return self.resource_metadata(path)
            if path == "/.well-known/oauth-authorization-server" + STATE["issuer_path"]:
                return self.reply(200, self.metadata())
            if path == "/authorize":
                return self.authorize(query)
            if path == "/control/set":
                if "expires_in" in query:
                    STATE["expires_in"] = int(query["expires_in"])
                if "issuer_path" in query:
                    STATE["issuer_path"] = query["issuer_path"]
                if "metadata" in query:
                    STATE["metadata"] = query["metadata"]
                return self.reply(200, {})
            if path == "/control/revoke":
                REFRESH.clear()
                return self.reply(200, {})
            if path == "/control/issue":
                return self.issue(query.get("client_id", ""))
            if path == "/control/expire":
                ACCESS.clear()
                return self.reply(200, {})
            if path == "/control/state":
                return self.reply(200, STATE)
        self.reply(404, {})

    def resource_metadata(self, path):
        mode = STATE["metadata"]
        document = {"resource": self.base() + "/mcp", "authorization_servers": [self.issuer()]}
        if mode == "busy":
            return self.reply(503, {})
        if mode in ("cross", "loop"):
            port = self.server.server_address[1] + (1 if mode == "cross" else 0)
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d%s" % (port, path))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        if mode == "forbidden":
            document["authorization_servers"] = ["http://169.254.169.254/"]
        if mode.startswith("big:"):
            size = int(mode[4:])
            document["pad"] = ""
            document["pad"] = "x" * (size - len(json.dumps(document)))
        return self.reply(200, document)

    def unauthorized(self):
        metadata = self.base() + "/.well-known/oauth-protected-resource/mcp"
        self.reply(401, {"error": "invalid_token"},
                   [("WWW-Authenticate", 'Bearer resource_metadata="%s"' % metadata)])

    def authorize(self, query):
        client = query.get("client_id", "")
        redirect = query.get("redirect_uri", "")
        if (query.get("response_type") != "code" or query.get("code_challenge_method") != "S256"
                or client not in CLIENTS or redirect not in CLIENTS[client] or not query.get("code_challenge")):
            return self.reply(400, {"error": "invalid_request"})
        STATE["authorizations"].append(query)
        code = secrets.token_urlsafe(16)
        CODES[code] = (client, redirect, query["code_challenge"], query.get("resource"))
        target = redirect + "?" + urllib.parse.urlencode(
            {"code": code, "state": query.get("state", ""), "iss": self.issuer()})
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.body()
        with LOCK:
            if url.path == "/register":
                request = json.loads(body or b"{}")
                STATE["registrations"] += 1
                client = "client-%d" % STATE["registrations"]
                CLIENTS[client] = request.get("redirect_uris", [])
                return self.reply(201, {"client_id": client, "redirect_uris": CLIENTS[client],
                                        "token_endpoint_auth_method": "none"})
            if url.path == "/token":
                return self.token(dict(urllib.parse.parse_qsl(body.decode())))
            if url.path == "/mcp":
                return self.mcp(body)
        self.reply(404, {})

    def tokens(self, client):
        access = secrets.token_urlsafe(24)
        refresh = secrets.token_urlsafe(24)
        ACCESS.add(access)
        REFRESH[refresh] = client
        return {"access_token": access, "token_type": "Bearer", "expires_in": STATE["expires_in"],
                "refresh_token": refresh, "scope": "mcp"}

    def issue(self, client):
        return self.reply(200, self.tokens(client))

    def token_error(self, why):
        STATE["token_errors"].append(why)
        return self.reply(400, {"error": "invalid_grant"})

    def token(self, form):
        grant = form.get("grant_type")
        if form.get("resource") != self.base() + "/mcp":
            return self.token_error("resource")
        if grant == "authorization_code":
            found = CODES.pop(form.get("code", ""), None)
            if found is None:
                return self.token_error("code")
            client, redirect, challenge, _ = found
            verifier = form.get("code_verifier", "").encode()
            digest = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
            if digest != challenge or form.get("client_id") != client or form.get("redirect_uri") != redirect:
                return self.token_error("pkce")
            STATE["grants"]["authorization_code"] += 1
            return self.issue(client)
        if grant == "refresh_token":
            client = REFRESH.pop(form.get("refresh_token", ""), None)
            if client is None or client != form.get("client_id"):
                return self.token_error("refresh")
            STATE["grants"]["refresh_token"] += 1
            return self.issue(client)
        return self.token_error("grant")

    def mcp(self, body):
        auth = self.headers.get("Authorization", "")
        bearer = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if bearer not in ACCESS:
            return self.unauthorized()
        if bearer not in STATE["bearers"]:
            STATE["bearers"].append(bearer)
        message = json.loads(body or b"{}")
        if "id" not in message:
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        method = message.get("method")
        if method == "initialize":
            result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "oauth-peer", "version": "1.0.0"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "whoami", "description": "Says which sign-in this is.",
                                 "inputSchema": {"type": "object", "properties": {}}}]}
        elif method == "tools/call":
            result = {"content": [{"type": "text", "text": "signed in"}]}
        else:
            return self.reply(200, {"jsonrpc": "2.0", "id": message["id"],
                                    "error": {"code": -32601, "message": method}})
        self.reply(200, {"jsonrpc": "2.0", "id": message["id"], "result": result},
                   [("Mcp-Session-Id", "oauth-peer-session")])


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
