#!/usr/bin/python3
"""A relay built on python3-websockets, an independent WebSocket server.

Usage: ws_relay_peer.py SESSION TOKEN

Listens on 127.0.0.1 on two free ports and writes "PORTS <ws> <tcp>" to
stderr:
  <ws>   the relay's WebSocket endpoint for the device, at /tunnel. A device is
         let in only with the query parameters role=device and
         session=SESSION and the request header "Authorization: Bearer
         TOKEN"; otherwise the upgrade is refused with 403 (404 for another
         path).
  <tcp>  where the desktop peer connects, over plain TCP.

Each device connection is paired with the next desktop connection. Bytes from
the desktop go to the device as binary messages; binary messages from the
device go to the desktop. When the desktop ends its side, the relay closes the
WebSocket with status 1000; when the device's WebSocket ends, the desktop's
connection is closed. Events go to stderr, one a line: "refused <why>",
"device connected", "desktop connected", "device closed <code> <reason>".

Also importable: serve() runs the same relay inside another asyncio program
(scripts/smoke).
"""

import asyncio
import http
import sys
import urllib.parse

import websockets


def log(*words):
    print(*words, file=sys.stderr, flush=True)


async def _desktop_to_device(reader, ws):
    while True:
        data = await reader.read(65536)
        if not data:
            break
        await ws.send(data)
    await ws.close(code=1000)


async def _device_to_desktop(ws, writer):
    try:
        async for message in ws:
            if isinstance(message, bytes):
                writer.write(message)
                await writer.drain()
    except websockets.ConnectionClosed:
        pass
    log("device closed %s %s" % (ws.close_code, ws.close_reason or ""))
    writer.close()


async def serve(session, token):
    """Starts the relay; returns (ws_server, tcp_server, ws_port, tcp_port)."""
    desktops = asyncio.Queue()

    def check(path, headers):
        url = urllib.parse.urlsplit(path)
        if url.path != "/tunnel":
            log("refused path %s" % url.path)
            return http.HTTPStatus.NOT_FOUND, [], b""
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if query.get("role") != ["device"] or query.get("session") != [session]:
            log("refused query %s" % url.query)
            return http.HTTPStatus.FORBIDDEN, [], b""
        if headers.get_all("Authorization") != ["Bearer " + token]:
            log("refused authorization")
            return http.HTTPStatus.FORBIDDEN, [], b""
        return None

    async def device(ws, path=None):
        log("device connected")
        reader, writer = await desktops.get()
        log("desktop connected")
        pumps = [
            asyncio.ensure_future(_desktop_to_device(reader, ws)),
            asyncio.ensure_future(_device_to_desktop(ws, writer)),
        ]
        # Each pump ends by ending the other side; the second one then ends
        # on its own.
        await asyncio.gather(*pumps, return_exceptions=True)

    async def desktop(reader, writer):
        await desktops.put((reader, writer))

    ws_server = await websockets.serve(
        device, "127.0.0.1", 0, process_request=check, max_size=None,
        ping_interval=None, compression=None)
    tcp_server = await asyncio.start_server(desktop, "127.0.0.1", 0)
    ws_port = ws_server.sockets[0].getsockname()[1]
    tcp_port = tcp_server.sockets[0].getsockname()[1]
    return ws_server, tcp_server, ws_port, tcp_port


async def main(session, token):
    _, _, ws_port, tcp_port = await serve(session, token)
    log("PORTS %d %d" % (ws_port, tcp_port))
    await asyncio.Future()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: ws_relay_peer.py SESSION TOKEN")
    asyncio.run(main(sys.argv[1], sys.argv[2]))
