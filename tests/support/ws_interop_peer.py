#!/usr/bin/python3
"""An independent WebSocket server (python3-websockets) for interop tests.

Listens on 127.0.0.1 on a free port and writes "PORT <n>" to stderr. What
each connection does depends on the request path:

  /echo              sends every binary message back unchanged
  /ping              pings the client, then sends the binary message
                     b"pong-ok" once the pong came (b"pong-missing" after 5 s)
  /close/<code>/<r>  closes at once with status <code> and reason <r>
  /await-close       waits for the client's close and writes
                     "closed <code> <reason>" to stderr
"""

import asyncio
import ctypes
import os
import signal
import sys

import websockets


def end_with_parent():
    """Ends this server when the test that started it dies, killed or not."""
    parent = os.getppid()
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        sys.exit(0)


async def handler(ws, path=None):
    path = ws.path
    if path == "/echo":
        async for message in ws:
            if isinstance(message, bytes):
                await ws.send(message)
    elif path == "/ping":
        waiter = await ws.ping(b"from-server")
        try:
            await asyncio.wait_for(waiter, 5)
            await ws.send(b"pong-ok")
        except asyncio.TimeoutError:
            await ws.send(b"pong-missing")
        await ws.wait_closed()
    elif path.startswith("/close/"):
        _, _, code, reason = path.split("/", 3)
        await ws.close(code=int(code), reason=reason)
    elif path == "/await-close":
        await ws.wait_closed()
        print("closed %d %s" % (ws.close_code, ws.close_reason), file=sys.stderr, flush=True)
    else:
        await ws.close(code=1008, reason="unknown path")


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                ping_interval=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, file=sys.stderr, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    end_with_parent()
    asyncio.run(main())
