#!/usr/bin/python3
"""A fake desk web service for every desk test (client, device link, event stream, desk hub,
pages, crash upload, support tickets, self-tests).

Run with Debian's interpreter: /usr/bin/python3 fake_desk.py
It binds 127.0.0.1 only, on a port the system picks, prints "ready <port>" on standard output and
serves until standard input closes (its parent is gone) or it gets SIGTERM or SIGINT.

Each desk source lives under its own prefix with its own state, so one server stands in for both:
    /<src>/api/...    the REST API (apiRoot = http://127.0.0.1:<port>/<src>/api)
    /<src>/auth/...   the sign-in API (authRoot)
    /<src>/web/...    the web site (webRoot); the approval page of a device link
    /<src>/ws         the event stream (wsURL = ws://127.0.0.1:<port>/<src>/ws)
    /<src>/files/...  package downloads
<src> is "tavremul" or "marovelt" (any other name works the same way).

What it does without being told: it behaves like a small, consistent desk service. Sessions hold
an access and a refresh token (the refresh token rotates on every refresh); a request with a token
that is unknown or expired gets 401 {"detail": "errors_auth_invalid_token", "code":
"AUTH_INVALID_TOKEN"}; a refresh with an unknown refresh token gets 401 "AUTH_SESSION_REVOKED".
Device links wait for approval through the control interface; the counts carry an ETag and answer
304 to a matching If-None-Match; envelope lists filter and page; packages are real zip files with
their SHA-256; events older than the floor answer 410; tickets, media uploads and crash records are
kept. The websocket accepts a valid bearer token (an invalid one is closed with 4401 after the
upgrade), answers pings and counts them, and sends what the control interface pushes.

Control interface (JSON over HTTP on the same port):
    POST /_control/reset                   fresh state for every source, request logs emptied
    POST /_control/<src>/session           {"device_name"?, "platform"?} -> a linked session:
                                           {"access_token", "refresh_token", "device_id"}
    POST /_control/<src>/expire            {"access": true, "refresh": false}: invalidates the
                                           access tokens (and the refresh tokens) of every session
    GET|POST /_control/<src>/state         read, or merge members into, the source's data:
                                           summary, boxes {box: [EnvelopeSummary]}, details {id:
                                           EnvelopeDetail}, packages {id: {text|content_b64, url?,
                                           sha256?, contents?}}, events [UserEvent], events_floor,
                                           account, esign_accounts {certificate Base64: account},
                                           link {expires_in, interval, token?}, max_linked
    POST /_control/<src>/script            one scripted answer (or answer change), see below
    GET|DELETE /_control/<src>/requests    the raw requests received (oldest first) / forget them
    POST /_control/<src>/link/approve      {"token"?}: approves a pending device link (the newest
    POST /_control/<src>/link/reject       when no token is given) / rejects it
    GET  /_control/<src>/records           what clients left here: tickets, media, client_errors,
                                           devices
    GET  /_control/<src>/ws                the websocket connections: id, token, open, pings,
                                           client_close_code, messages_from_client
    POST /_control/<src>/ws/send           {"json"|"text"|"binary_b64"} to every open socket
    POST /_control/<src>/ws/burst          {"count", "first_seq", "type"}: that many events of the
                                           type, numbered from first_seq, to every open socket
    POST /_control/<src>/ws/close          {"code"} closes every open socket with that code

A script entry applies to the next requests whose raw path (without the query, relative to the
source prefix, e.g. "/api/me/desk/summary" or "/ws") and method (when given) match; entries are
used in the order added:
    path, method?          what it matches ("*" as path matches every path of the source)
    times                  how many requests it applies to (default 1; 0 means every one)
    delay_ms               wait before answering
    gate                   hold each matching request until this many have arrived (at most 10 s)
    status, headers, json | body | body_b64
                           the answer to give instead of the service's own; without any of these
                           the service answers as usual (after the delay or gate)
    drop                   close the connection without an answer
    truncate               announce a longer body than is sent, then close
    ws_close               (path "/ws") accept the upgrade, then close with this code
    ws_drop                (path "/ws") accept the upgrade, then drop the connection without a
                           close frame
    ws_deaf                (path "/ws") accept the upgrade, count pings but never answer them

A request log entry: seq, kind ("http" or "ws"), method, target (the raw request-target), path,
query (raw, "" when none), headers [[name, value], ...] as received, body (text, invalid UTF-8
replaced), body_b64, token (the bearer token or null), status (null when dropped), scripted.
"""

import asyncio
import base64
import hashlib
import io
import json
import secrets
import signal
import sys
import time
import uuid
import zipfile
from datetime import datetime, timedelta, timezone

from aiohttp import WSMsgType, web

ERR_INVALID_TOKEN = {"detail": "errors_auth_invalid_token", "code": "AUTH_INVALID_TOKEN"}
ERR_REVOKED = {"detail": "errors_auth_session_revoked", "code": "AUTH_SESSION_REVOKED"}
MAX_IMAGE = 8 * 1024 * 1024


def now_iso(delta_seconds=0):
    t = datetime.now(timezone.utc) + timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def token(kind):
    return kind + "-" + secrets.token_urlsafe(18)


def zip_bytes(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return out.getvalue()


def seed_data():
    """A small desk: two envelopes awaiting the user, one waiting for others, one sent, two
    completed, with details, a package for each completed envelope and a few events."""
    sender = {"name": "Ayşe Yılmaz", "email": "ayse@example.com"}
    tenant = {"id": "t-1", "name": "Örnek Hukuk Bürosu"}

    def env(eid, title, status, my_status, sent_days, **extra):
        e = {"id": eid, "title": title, "status": status, "sender": sender,
             "sent_at": now_iso(-86400 * sent_days), "due_at": now_iso(86400 * 3),
             "completed_at": None, "signed_count": 1, "recipient_count": 2,
             "my_status": my_status, "document_count": 1,
             "web_url": "/web/envelopes/" + eid, "tenant": tenant}
        e.update(extra)
        return e

    boxes = {
        "awaiting_my_signature": [
            env("env-001", "Kira sözleşmesi", "in_progress", "awaiting", 1),
            env("env-002", "İş teklifi", "in_progress", "awaiting", 2),
        ],
        "not_my_turn_yet": [
            env("env-003", "Ortaklık protokolü", "in_progress", "waiting", 3,
                my_turn_after="Mehmet Demir"),
        ],
        "sent": [env("env-004", "Vekâletname", "in_progress", "sender", 4, my_role="sender")],
        "completed": [
            env("env-005", "Satış sözleşmesi", "completed", "signed", 10,
                completed_at=now_iso(-86400 * 5), signed_count=2, my_role="signer"),
            env("env-006", "Gizlilik sözleşmesi", "completed", "signed", 20,
                completed_at=now_iso(-86400 * 15), signed_count=2, my_role="sender"),
        ],
    }
    details = {}
    for items in boxes.values():
        for e in items:
            d = {k: v for k, v in e.items() if k != "document_count"}
            d.update({
                "message": "Lütfen imzalayın.", "order": "sequential",
                "documents": [{"id": e["id"] + "-d1", "filename": e["title"] + ".pdf",
                               "content_type": "application/pdf", "size": 1024, "pages": 1,
                               "sha256": hashlib.sha256(e["id"].encode()).hexdigest(),
                               "format": "pades", "revision": 1}],
                "recipients": [
                    {"id": "r-1", "name": "Ayşe Yılmaz", "email": "ayse@example.com",
                     "role": "signer", "order": 1, "status": "signed", "is_me": False,
                     "account_state": "active", "signed_at": now_iso(-3600)},
                    {"id": "r-2", "name": "Test Kullanıcı", "email": "test@example.com",
                     "role": "signer", "order": 2, "status": e["my_status"], "is_me": True,
                     "account_state": "active"}],
                "recent_events": [{"id": "ev-1", "type": "envelope.sent", "at": e["sent_at"],
                                   "actor": sender}],
                "actions": ["sign"] if e["my_status"] == "awaiting" else [],
            })
            details[e["id"]] = d
    packages = {}
    for e in boxes["completed"]:
        packages[e["id"]] = {"content_b64": base64.b64encode(zip_bytes({
            e["title"] + ".pdf": ("%PDF-1.7 " + e["id"]).encode(),
            "manifest.json": json.dumps({"envelope": e["id"]}).encode()})).decode()}
    events = [
        {"seq": 41, "type": "envelope.sent", "at": now_iso(-7200),
         "envelope": boxes["awaiting_my_signature"][1]},
        {"seq": 42, "type": "envelope.awaiting", "at": now_iso(-3600),
         "envelope": boxes["awaiting_my_signature"][0]},
    ]
    summary = {"awaiting_my_signature": 2, "not_my_turn_yet": 1, "sent_in_progress": 1,
               "completed_last_30d": 2, "due_soon": 1, "last_event_seq": 42}
    return {
        "summary": summary, "boxes": boxes, "details": details, "packages": packages,
        "events": events, "events_floor": 0,
        "account": {"display_name": "Test Kullanıcı", "email": "test@example.com",
                    "tenants": [tenant]},
        "esign_accounts": {}, "link": {"expires_in": 600, "interval": 3}, "max_linked": 5,
    }


class Source:
    def __init__(self, name):
        self.name = name
        self.data = seed_data()
        self.sessions = {}        # device id -> session (a linked device)
        self.card_sessions = {}   # access token -> card sign-in session (esign)
        self.challenges = {}      # request id -> challenge
        self.links = []           # device-link requests, oldest first
        self.scripts = []
        self.requests = []
        self.tickets = []
        self.media = []
        self.client_errors = []
        self.sockets = []
        self.counter = 0

    def next_id(self, prefix):
        self.counter += 1
        return "%s-%d" % (prefix, self.counter)

    # ---- sessions and tokens ----

    def new_session(self, device_name="Test device", platform="linux", kind="esign_desktop"):
        device_id = self.next_id("dev")
        s = {"device_id": device_id, "device_name": device_name, "platform": platform,
             "device_kind": kind, "city": "İstanbul", "linked_at": now_iso(),
             "last_active_at": now_iso(), "access": token("at"), "refresh": token("rt"),
             "access_valid": True, "is_primary": not self.sessions}
        self.sessions[device_id] = s
        return s

    def pair(self, s):
        return {"access_token": s["access"], "refresh_token": s["refresh"],
                "token_type": "Bearer", "user_id": "u-1", "expires_in": 900,
                "session_id": s["device_id"]}

    def session_for_access(self, access):
        for s in self.sessions.values():
            if access and s["access"] == access and s["access_valid"]:
                return s
        return None


class FakeDesk:
    def __init__(self):
        self.sources = {}
        self.seq = 0
        self.socket_counter = 0

    def source(self, name):
        if name not in self.sources:
            self.sources[name] = Source(name)
        return self.sources[name]

    # ---- plumbing ----

    @staticmethod
    def bearer(request):
        value = request.headers.get("Authorization", "")
        return value[7:] if value.startswith("Bearer ") else None

    async def log(self, src, request, kind):
        body = await request.read() if kind == "http" else b""
        self.seq += 1
        raw = request.raw_path
        path, _, query = raw.partition("?")
        entry = {
            "seq": self.seq, "kind": kind, "method": request.method, "target": raw,
            "path": path[len(src.name) + 1:], "query": query,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")]
                        for k, v in request.raw_headers],
            "body": body.decode("utf-8", "replace"), "body_b64": base64.b64encode(body).decode(),
            "token": self.bearer(request), "status": None, "scripted": False,
        }
        src.requests.append(entry)
        return entry

    def take_script(self, src, method, path):
        for entry in src.scripts:
            if entry.get("path") not in (path, "*"):
                continue
            if entry.get("method") and entry["method"].upper() != method:
                continue
            entry["used"] = entry.get("used", 0) + 1
            if entry.get("times", 1) and entry["used"] >= entry.get("times", 1):
                src.scripts.remove(entry)
            return entry
        return None

    @staticmethod
    async def hold(entry):
        if entry.get("delay_ms"):
            await asyncio.sleep(entry["delay_ms"] / 1000.0)
        if entry.get("gate"):
            gate = entry.setdefault("_event", asyncio.Event())
            entry["_arrived"] = entry.get("_arrived", 0) + 1
            if entry["_arrived"] >= entry["gate"]:
                gate.set()
            try:
                await asyncio.wait_for(gate.wait(), 10)
            except asyncio.TimeoutError:
                pass

    async def begin(self, src, request, kind, path):
        """Logs the request and applies the script entry that matches it, if any: its delay or
        gate, and a dropped connection. Returns the log entry and the script entry."""
        entry = await self.log(src, request, kind)
        script = self.take_script(src, request.method, path)
        if script:
            entry["scripted"] = True
            await self.hold(script)
            if script.get("drop"):
                request.transport.abort()
                raise asyncio.CancelledError()
        return entry, script

    @staticmethod
    def scripted_response(entry):
        headers = dict(entry.get("headers") or {})
        status = entry.get("status", 200)
        if "json" in entry:
            body = json.dumps(entry["json"], ensure_ascii=False).encode()
            headers.setdefault("Content-Type", "application/json; charset=utf-8")
        elif "body_b64" in entry:
            body = base64.b64decode(entry["body_b64"])
        else:
            body = entry.get("body", "").encode()
        return web.Response(status=status, body=body, headers=headers)

    @staticmethod
    def has_answer(entry):
        return any(k in entry for k in ("status", "json", "body", "body_b64"))

    # ---- the service ----

    async def handle(self, request):
        parts = request.raw_path.split("?", 1)[0].split("/")
        if len(parts) < 3 or not parts[1]:
            return web.json_response({"detail": "not found"}, status=404)
        src = self.source(parts[1])
        path = "/" + "/".join(parts[2:])
        if path == "/ws" and request.method == "GET" and \
                request.headers.get("Upgrade", "").lower() == "websocket":
            return await self.websocket(src, request)
        entry, script = await self.begin(src, request, "http", path)
        if script:
            if script.get("truncate"):
                body = (script.get("body") or '{"partial": tru').encode()
                resp = web.StreamResponse(status=script.get("status", 200))
                resp.content_length = len(body) + 100
                resp.content_type = "application/json"
                await resp.prepare(request)
                await resp.write(body)
                entry["status"] = resp.status
                request.transport.close()
                return resp
            if self.has_answer(script):
                resp = self.scripted_response(script)
                entry["status"] = resp.status
                return resp
        try:
            resp = await self.route(src, request, path)
        except web.HTTPException as e:
            resp = e
        entry["status"] = resp.status
        return resp

    @staticmethod
    def segments(path):
        from urllib.parse import unquote
        return [unquote(p) for p in path.strip("/").split("/")]

    async def route(self, src, request, path):
        m = request.method
        seg = self.segments(path)
        q = request.rel_url.query
        host = "http://" + request.host + "/" + src.name
        if seg[0] == "files" and m == "GET" and len(seg) == 2:
            return self.file(src, seg[1])
        if seg[0] == "web":
            return self.web_page(src, request)
        if seg[0] == "auth":
            if path == "/auth/esign/challenge" and m == "POST":
                return await self.esign_challenge(src, request)
            if path == "/auth/esign/verify" and m == "POST":
                return await self.esign_verify(src, request)
            return web.json_response({"detail": "not found"}, status=404)
        if seg[0] != "api":
            return web.json_response({"detail": "not found"}, status=404)
        seg = seg[1:]
        # Public endpoints.
        if seg == ["device-link", "start"] and m == "POST":
            return await self.link_start(src, request, host)
        if seg == ["device-link", "status"] and m == "GET":
            return self.link_status(src, request)
        if seg == ["device-link", "from-esign"] and m == "POST":
            return await self.link_from_esign(src, request)
        if seg == ["auth", "refresh"] and m == "POST":
            return await self.refresh(src, request)
        if seg == ["client", "error"] and m == "POST":
            src.client_errors.append((await request.read()).decode("utf-8", "replace"))
            return web.json_response({"id": src.next_id("err")}, status=201)
        # Everything else needs a valid access token.
        session = src.session_for_access(self.bearer(request))
        if session is None:
            return web.json_response(ERR_INVALID_TOKEN, status=401)
        session["last_active_at"] = now_iso()
        if seg == ["me", "desk", "summary"] and m == "GET":
            return self.summary(src, request)
        if seg == ["me", "envelopes"] and m == "GET":
            return self.envelopes(src, q)
        if len(seg) == 2 and seg[0] == "envelopes" and m == "GET":
            detail = src.data["details"].get(seg[1])
            if detail is None:
                return web.json_response({"detail": "errors_envelope_not_found",
                                          "code": "ENVELOPE_NOT_FOUND"}, status=404)
            return web.json_response(detail)
        if len(seg) == 3 and seg[0] == "envelopes" and seg[2] == "package" and m == "GET":
            return self.package(src, seg[1], host)
        if seg == ["events"] and m == "GET":
            return self.events(src, q)
        if seg == ["linked-devices"] and m == "GET":
            return self.devices(src, session)
        if len(seg) == 2 and seg[0] == "linked-devices" and m == "DELETE":
            if src.sessions.pop(seg[1], None) is None:
                return web.json_response({"detail": "not found", "code": "NOT_FOUND"},
                                         status=404)
            return web.Response(status=204)
        if seg == ["support", "tickets"] and m == "POST":
            return await self.open_ticket(src, request)
        if seg == ["support", "tickets"] and m == "GET":
            rows = [{k: t.get(k) for k in ("id", "category", "subject", "status",
                                           "created_at", "updated_at")}
                    | {"has_reply": bool(t.get("admin_reply"))} for t in src.tickets]
            return web.json_response(rows)
        if len(seg) == 3 and seg[:2] == ["support", "tickets"] and m == "GET":
            for t in src.tickets:
                if t["id"] == seg[2]:
                    return web.json_response(t)
            return web.json_response({"detail": "not found", "code": "NOT_FOUND"}, status=404)
        if seg == ["media", "image"] and m == "POST":
            return await self.upload(src, request, host)
        return web.json_response({"detail": "not found", "code": "NOT_FOUND"}, status=404)

    # ---- tokens ----

    async def refresh(self, src, request):
        try:
            body = json.loads(await request.read())
        except ValueError:
            return web.json_response({"detail": "bad request", "code": "BAD_REQUEST"},
                                     status=400)
        given = body.get("refresh_token") if isinstance(body, dict) else None
        for s in src.sessions.values():
            if given and s["refresh"] == given:
                s["access"], s["refresh"], s["access_valid"] = token("at"), token("rt"), True
                return web.json_response(src.pair(s))
        return web.json_response(ERR_REVOKED, status=401)

    # ---- device link ----

    async def link_start(self, src, request, host):
        try:
            body = json.loads(await request.read())
        except ValueError:
            body = {}
        cfg = src.data.get("link", {})
        link = {"token": cfg.get("token") or secrets.token_urlsafe(24),
                "binding": body.get("binding") if isinstance(body, dict) else None,
                "device": body if isinstance(body, dict) else {},
                "match_code": "%03d-%03d" % (secrets.randbelow(1000), secrets.randbelow(1000)),
                "expires_at": time.time() + cfg.get("expires_in", 600),
                "status": "pending", "tokens": None}
        src.links.append(link)
        from urllib.parse import quote
        return web.json_response({
            "token": link["token"],
            "approve_url": host + "/web/link?token=" + quote(link["token"], safe=""),
            "match_code": link["match_code"], "expires_in": cfg.get("expires_in", 600),
            "interval": cfg.get("interval", 3)})

    def link_status(self, src, request):
        given = request.rel_url.query.get("token")
        for link in src.links:
            if link["token"] != given:
                continue
            if (link["binding"] or "") != request.headers.get("X-Link-Binding", ""):
                return web.json_response({"detail": "errors_link_binding",
                                          "code": "LINK_BINDING_MISMATCH"}, status=403)
            if link["status"] == "pending" and time.time() >= link["expires_at"]:
                link["status"] = "expired"
            out = {"status": link["status"]}
            if link["status"] == "approved":
                out["tokens"] = link["tokens"]
                out["account"] = src.data["account"]
            return web.json_response(out)
        return web.json_response({"detail": "errors_link_not_found", "code": "LINK_NOT_FOUND"},
                                 status=404)

    def decide_link(self, src, token_text, approve):
        pending = [l for l in src.links if l["status"] == "pending"
                   and (token_text is None or l["token"] == token_text)]
        if not pending:
            return None
        link = pending[-1]
        if approve:
            d = link["device"]
            s = src.new_session(d.get("device_name") or "Linked device",
                                d.get("platform") or "linux",
                                d.get("device_kind") or "esign_desktop")
            link["status"], link["tokens"] = "approved", src.pair(s)
        else:
            link["status"] = "rejected"
        return link

    def web_page(self, src, request):
        tok = request.rel_url.query.get("token", "")
        for link in src.links:
            if link["token"] == tok:
                return web.Response(text="<html><body><p>%s</p></body></html>"
                                    % link["match_code"], content_type="text/html")
        return web.Response(text="<html><body>desk</body></html>", content_type="text/html")

    # ---- card sign-in ----

    async def esign_challenge(self, src, request):
        rid = str(uuid.uuid4())
        # 32 random bytes, but never one whole DER element (a SEQUENCE header announcing 31 bytes
        # with 30 to follow): the client refuses to sign such a challenge, and a random one is
        # a whole element about once in 300 draws, which made card tests fail by chance.
        src.challenges[rid] = base64.b64encode(b"\x30\x1f" + secrets.token_bytes(30)).decode()
        return web.json_response({"request_id": rid, "challenge": src.challenges[rid]})

    async def esign_verify(self, src, request):
        try:
            body = json.loads(await request.read())
        except ValueError:
            body = None
        if not isinstance(body, dict) or body.get("request_id") not in src.challenges:
            return web.json_response({"detail": "errors_esign_unknown_request",
                                      "code": "ESIGN_UNKNOWN_REQUEST"}, status=400)
        del src.challenges[body["request_id"]]
        if body.get("certificate") not in src.data.get("esign_accounts", {}):
            return web.json_response({"detail": "errors_esign_no_account",
                                      "code": "ESIGN_NO_ACCOUNT"}, status=404)
        access = token("card-at")
        src.card_sessions[access] = body["certificate"]
        return web.json_response({"access_token": access, "refresh_token": token("card-rt"),
                                  "token_type": "Bearer", "user_id": "u-1", "expires_in": 300,
                                  "session_id": src.next_id("card")})

    async def link_from_esign(self, src, request):
        if self.bearer(request) not in src.card_sessions:
            return web.json_response(ERR_INVALID_TOKEN, status=401)
        try:
            body = json.loads(await request.read())
        except ValueError:
            body = {}
        body = body if isinstance(body, dict) else {}
        s = src.new_session(body.get("device_name") or "Card device",
                            body.get("platform") or "linux")
        return web.json_response(src.pair(s))

    # ---- desk ----

    def summary(self, src, request):
        body = json.dumps(src.data["summary"], ensure_ascii=False).encode()
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
        if request.headers.get("If-None-Match") == etag:
            return web.Response(status=304, headers={"ETag": etag})
        return web.Response(body=body, headers={"ETag": etag},
                            content_type="application/json", charset="utf-8")

    def envelopes(self, src, q):
        box = q.get("box")
        if box not in src.data["boxes"]:
            return web.json_response({"detail": "errors_bad_box", "code": "BAD_BOX"},
                                     status=400)
        items = src.data["boxes"][box]
        if q.get("role") and q["role"] != "all":
            items = [e for e in items if e.get("my_role", q["role"]) == q["role"]]
        if q.get("q"):
            needle = q["q"].casefold()
            items = [e for e in items if needle in (e.get("title") or "").casefold()
                     or needle in ((e.get("sender") or {}).get("name") or "").casefold()]
        try:
            page = max(1, int(q.get("page", "1")))
            size = max(1, int(q.get("page_size", "25")))
        except ValueError:
            return web.json_response({"detail": "bad paging", "code": "BAD_REQUEST"},
                                     status=400)
        return web.json_response({"items": items[(page - 1) * size:page * size],
                                  "total": len(items), "page": page, "page_size": size})

    def package_bytes(self, src, eid):
        p = src.data["packages"].get(eid)
        if p is None:
            return None, None
        data = base64.b64decode(p["content_b64"]) if "content_b64" in p \
            else p.get("text", "").encode()
        return p, data

    def package(self, src, eid, host):
        p, data = self.package_bytes(src, eid)
        if p is None:
            return web.json_response({"detail": "errors_package_not_ready",
                                      "code": "PACKAGE_NOT_READY"}, status=404)
        from urllib.parse import quote
        return web.json_response({
            "url": p.get("url") or host + "/files/" + quote(eid, safe="") + ".zip",
            "expires_at": now_iso(600),
            "sha256": p.get("sha256") or hashlib.sha256(data).hexdigest(),
            "size": len(data),
            "contents": p.get("contents") or []})

    def file(self, src, name):
        if name.endswith(".zip"):
            p, data = self.package_bytes(src, name[:-4])
            if p is not None:
                return web.Response(body=data, content_type="application/zip")
        return web.Response(status=404, text="not found")

    def events(self, src, q):
        try:
            after = int(q.get("after", "0"))
        except ValueError:
            return web.json_response({"detail": "bad cursor", "code": "BAD_REQUEST"},
                                     status=400)
        if after < src.data.get("events_floor", 0):
            return web.json_response({"detail": "errors_events_expired",
                                      "code": "EVENTS_EXPIRED"}, status=410)
        items = [e for e in src.data["events"] if e.get("seq", 0) > after]
        return web.json_response({"items": items[:100], "has_more": len(items) > 100})

    def devices(self, src, current):
        devices = [{"id": s["device_id"], "device_name": s["device_name"],
                    "device_kind": s["device_kind"], "platform": s["platform"],
                    "city": s["city"], "linked_at": s["linked_at"],
                    "last_active_at": s["last_active_at"], "is_primary": s["is_primary"],
                    "current": s is current} for s in src.sessions.values()]
        return web.json_response({"devices": devices, "linked_count": len(devices),
                                  "max_linked": src.data.get("max_linked", 5)})

    async def open_ticket(self, src, request):
        try:
            body = json.loads(await request.read())
        except ValueError:
            body = None
        if not isinstance(body, dict) or not body.get("subject") or not body.get("body"):
            return web.json_response({"detail": "errors_support_invalid",
                                      "code": "VALIDATION_FAILED"}, status=422)
        t = {"id": src.next_id("T"), "category": body.get("category"),
             "subject": body.get("subject"), "body": body.get("body"), "status": "open",
             "lang": body.get("lang"), "attachment_media_id": body.get("attachment_media_id"),
             "admin_reply": None, "created_at": now_iso(), "updated_at": now_iso(),
             "replied_at": None, "client_context": body.get("client_context")}
        src.tickets.append(t)
        return web.json_response({k: v for k, v in t.items() if k != "client_context"},
                                 status=201)

    async def upload(self, src, request, host):
        raw = await request.read()
        ctype = request.headers.get("Content-Type", "")
        boundary = None
        for param in ctype.split(";")[1:]:
            name, _, value = param.strip().partition("=")
            if name.lower() == "boundary":
                boundary = value.strip('"')
        if not ctype.lower().startswith("multipart/form-data") or not boundary:
            return web.json_response({"detail": "errors_media_bad_form", "code": "BAD_FORM"},
                                     status=400)
        delimiter = b"--" + boundary.encode()
        pieces = raw.split(delimiter)
        if len(pieces) < 3 or not pieces[-1].startswith(b"--"):
            return web.json_response({"detail": "errors_media_bad_form", "code": "BAD_FORM"},
                                     status=400)
        part = pieces[1]
        head, _, data = part.partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        if len(data) > MAX_IMAGE:
            return web.json_response({"detail": "errors_media_too_large", "code": "TOO_LARGE"},
                                     status=413)
        media = {"id": src.next_id("m"), "size": len(data),
                 "head": head.decode("utf-8", "replace"),
                 "sha256": hashlib.sha256(data).hexdigest()}
        src.media.append(media)
        return web.json_response({"id": media["id"], "url": host + "/files/" + media["id"]},
                                 status=201)

    # ---- event stream ----

    async def websocket(self, src, request):
        entry, script = await self.begin(src, request, "ws", "/ws")
        if script:
            if "status" in script:
                entry["status"] = script["status"]
                return self.scripted_response(script)
        ws = web.WebSocketResponse(autoping=False, max_msg_size=4 * 1024 * 1024)
        await ws.prepare(request)
        entry["status"] = 101
        self.socket_counter += 1
        conn = {"id": self.socket_counter, "token": self.bearer(request), "open": True,
                "pings": 0, "client_close_code": None, "server_close_code": None,
                "messages_from_client": [], "ws": ws}
        src.sockets.append(conn)
        if script and script.get("ws_drop"):
            conn["open"] = False
            request.transport.abort()
            return ws
        close_code = None
        if script and script.get("ws_close"):
            close_code = script["ws_close"]
        elif src.session_for_access(conn["token"]) is None:
            close_code = 4401
        if close_code is not None:
            conn["server_close_code"] = close_code
            await ws.close(code=close_code)
            conn["open"] = False
            return ws
        async for msg in ws:
            if msg.type == WSMsgType.PING:
                conn["pings"] += 1
                if script and script.get("ws_deaf"):
                    continue
                try:
                    await ws.pong(msg.data)
                except ConnectionError:
                    pass  # the client has gone meanwhile; its close is read next
            elif msg.type == WSMsgType.TEXT:
                conn["messages_from_client"].append(msg.data)
            elif msg.type == WSMsgType.BINARY:
                conn["messages_from_client"].append(base64.b64encode(msg.data).decode())
        conn["open"] = False
        if conn["server_close_code"] is not None:
            # Closed through the control interface: finish that close here, before aiohttp's
            # own end of the handler could close with 1000 first.
            await ws.close(code=conn["server_close_code"])
        elif conn["client_close_code"] is None:
            conn["client_close_code"] = ws.close_code
        return ws

    # ---- control ----

    async def control(self, request):
        parts = [p for p in request.path.split("/") if p][1:]
        m = request.method
        body = {}
        if request.can_read_body:
            try:
                body = json.loads(await request.read() or b"{}")
            except ValueError:
                return web.json_response({"error": "control body is not JSON"}, status=400)
        if parts == ["reset"] and m == "POST":
            for src in self.sources.values():
                for conn in src.sockets:
                    if conn["open"]:
                        conn["server_close_code"] = 1001
                        await conn["ws"].close(code=1001)
            self.sources = {}
            return web.json_response({"ok": True})
        if not parts:
            return web.json_response({"error": "unknown control call"}, status=404)
        src = self.source(parts[0])
        what = parts[1:]
        if what == ["session"] and m == "POST":
            s = src.new_session(body.get("device_name", "Test device"),
                                body.get("platform", "linux"))
            return web.json_response({"access_token": s["access"],
                                      "refresh_token": s["refresh"],
                                      "device_id": s["device_id"]})
        if what == ["expire"] and m == "POST":
            for s in src.sessions.values():
                if body.get("access", True):
                    s["access_valid"] = False
                if body.get("refresh", False):
                    s["refresh"] = token("rt-dead")
            return web.json_response({"ok": True})
        if what == ["state"]:
            if m == "POST":
                src.data.update(body)
            return web.json_response(src.data)
        if what == ["script"] and m == "POST":
            if not body.get("path"):
                return web.json_response({"error": "a script needs a path"}, status=400)
            src.scripts.append(body)
            return web.json_response({"ok": True, "pending": len(src.scripts)})
        if what == ["requests"]:
            if m == "DELETE":
                src.requests = []
                return web.json_response({"ok": True})
            return web.json_response(src.requests)
        if what in (["link", "approve"], ["link", "reject"]) and m == "POST":
            link = self.decide_link(src, body.get("token"), what[1] == "approve")
            if link is None:
                return web.json_response({"error": "no pending link"}, status=404)
            return web.json_response({"token": link["token"], "status": link["status"],
                                      "tokens": link["tokens"]})
        if what == ["records"] and m == "GET":
            return web.json_response({
                "tickets": src.tickets, "media": src.media, "client_errors": src.client_errors,
                "devices": [{k: v for k, v in s.items()} for s in src.sessions.values()],
                "links": [{k: v for k, v in l.items()} for l in src.links]})
        if what == ["ws"] and m == "GET":
            return web.json_response([{k: v for k, v in c.items() if k != "ws"}
                                      for c in src.sockets])
        if what == ["ws", "send"] and m == "POST":
            sent = 0
            for conn in src.sockets:
                # A socket whose close has begun (the client's close frame is in) takes no more.
                if not conn["open"] or conn["ws"].closed:
                    continue
                try:
                    if "json" in body:
                        await conn["ws"].send_str(json.dumps(body["json"], ensure_ascii=False))
                    elif "text" in body:
                        await conn["ws"].send_str(body["text"])
                    elif "binary_b64" in body:
                        await conn["ws"].send_bytes(base64.b64decode(body["binary_b64"]))
                except ConnectionError:
                    continue
                sent += 1
            return web.json_response({"sent": sent})
        if what == ["ws", "burst"] and m == "POST":
            count = int(body.get("count", 0))
            seq = int(body.get("first_seq", 1))
            kind = body.get("type", "envelope.completed")
            sent = 0
            for conn in src.sockets:
                if not conn["open"] or conn["ws"].closed:
                    continue
                try:
                    for i in range(count):
                        await conn["ws"].send_str(json.dumps(
                            {"seq": seq + i, "type": kind,
                             "envelope": {"id": "env-%d" % (seq + i), "title": "Zarf %d" % i,
                                          "status": "completed"}}))
                except ConnectionError:
                    continue
                sent += 1
            return web.json_response({"sent": sent})
        if what == ["ws", "close"] and m == "POST":
            closed = 0
            for conn in src.sockets:
                if conn["open"]:
                    conn["server_close_code"] = body.get("code", 1000)
                    await conn["ws"].close(code=body.get("code", 1000))
                    closed += 1
            return web.json_response({"closed": closed})
        return web.json_response({"error": "unknown control call"}, status=404)


async def main():
    fake = FakeDesk()
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("*", "/_control/{tail:.*}", fake.control)
    app.router.add_route("*", "/{tail:.*}", fake.handle)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("ready %d" % port, flush=True)

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    # Standard input closing means the test process is gone: never outlive it.
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not sys.stdin.buffer.read1(4096)
                    else None)
    await stop.wait()
    await runner.cleanup()


if __name__ == "__main__":
    import logging
    logging.basicConfig(level=logging.CRITICAL)
    asyncio.run(main())
