#!/usr/bin/python3
"""Checks the fake desk's event stream and control interface with aiohttp's own websocket
client, so the tests built on them can trust it: a valid token is accepted and gets what the
control pushes (text, JSON, binary), pings are answered and counted, the client's close code is
recorded, a refused token is closed with 4401, scripts refuse an upgrade or close it with a code,
a reset closes every socket, and the requests log the upgrade. Exits 0 when all holds."""

import asyncio
import json
import os
import subprocess
import sys

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))


async def control(http, base, method, path, body=None):
    async with http.request(method, base + "/_control/" + path, json=body) as r:
        assert r.status == 200, (path, r.status, await r.text())
        return await r.json()


async def main(port):
    base = "http://127.0.0.1:%d" % port
    ws_url = "ws://127.0.0.1:%d/tavremul/ws" % port
    async with aiohttp.ClientSession() as http:
        await control(http, base, "POST", "reset", {})
        session = await control(http, base, "POST", "tavremul/session", {})
        auth = {"Authorization": "Bearer " + session["access_token"]}

        # Accepted: pushed messages arrive; pings are answered and counted.
        async with http.ws_connect(ws_url, headers=auth, autoping=False) as ws:
            await ws.ping(b"p")
            msg = await ws.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.PONG, msg
            sent = await control(http, base, "POST", "tavremul/ws/send",
                                 {"json": {"seq": 43, "type": "desk.summary"}})
            assert sent == {"sent": 1}, sent
            msg = await ws.receive(timeout=5)
            assert json.loads(msg.data) == {"seq": 43, "type": "desk.summary"}, msg
            await control(http, base, "POST", "tavremul/ws/send", {"binary_b64": "e30="})
            msg = await ws.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.BINARY and msg.data == b"{}", msg
            await ws.close(code=1001)
        conns = await control(http, base, "GET", "tavremul/ws")
        assert conns[0]["token"] == session["access_token"], conns
        assert conns[0]["pings"] == 1 and conns[0]["client_close_code"] == 1001, conns

        # A refused token: accepted, then closed with 4401.
        async with http.ws_connect(ws_url, headers={"Authorization": "Bearer nope"}) as ws:
            msg = await ws.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 4401, msg

        # Scripts: an upgrade refused with a status, one closed with a code right after opening.
        await control(http, base, "POST", "tavremul/script", {"path": "/ws", "status": 503})
        try:
            await http.ws_connect(ws_url, headers=auth)
            raise AssertionError("upgrade not refused")
        except aiohttp.WSServerHandshakeError as e:
            assert e.status == 503, e
        await control(http, base, "POST", "tavremul/script", {"path": "/ws", "ws_close": 1000})
        async with http.ws_connect(ws_url, headers=auth) as ws:
            msg = await ws.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 1000, msg
        # One accepted and then dropped: no close frame, the connection just ends.
        await control(http, base, "POST", "tavremul/script", {"path": "/ws", "ws_drop": True})
        async with http.ws_connect(ws_url, headers=auth) as ws:
            msg = await ws.receive(timeout=5)
            assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR), msg
            assert ws.close_code in (None, 1006), ws.close_code

        # The control's close, and a reset, end open sockets.
        async with http.ws_connect(ws_url, headers=auth) as ws:
            closed = await control(http, base, "POST", "tavremul/ws/close", {"code": 4401})
            assert closed == {"closed": 1}, closed
            msg = await ws.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 4401, msg
        async with http.ws_connect(ws_url, headers=auth) as ws:
            await control(http, base, "POST", "reset", {})
            msg = await ws.receive(timeout=5)
            assert msg.type == aiohttp.WSMsgType.CLOSE, msg

        # Every upgrade was logged with its headers.
        session = await control(http, base, "POST", "tavremul/session", {})
        async with http.ws_connect(ws_url, headers={"Authorization": "Bearer " +
                                                    session["access_token"]}):
            pass
        log = await control(http, base, "GET", "tavremul/requests")
        assert [r["kind"] for r in log] == ["ws"] and log[0]["path"] == "/ws", log
        assert log[0]["token"] == session["access_token"] and log[0]["status"] == 101, log


def run():
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_desk.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode()
        assert line.startswith("ready "), line
        asyncio.run(main(int(line.split()[1])))
    finally:
        server.stdin.close()  # the fake ends when its input closes
        server.wait(timeout=10)
    print("fake desk: event stream and control interface behave")


if __name__ == "__main__":
    run()
