#!/usr/bin/python3
"""Local smoke test: bytes across the whole path, desktop to adbd and back.

Usage: smoke.py PATH-TO-VARNOD

Starts, all on 127.0.0.1: a relay (python3-websockets, the one the
end-to-end tests use) and an adbd stand-in; runs the daemon against them;
plays the desktop peer: sends 1 MiB through the relay, adbd checks it and
answers with 1 MiB of its own, which the desktop checks; then the desktop
leaves and the daemon must log a clean end. Prints what happened and exits
with 0 when every byte crossed unchanged, 1 otherwise. Whatever happens, the
daemon is stopped before it returns.
"""

import asyncio
import ctypes
import hashlib
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ws_relay_peer  # noqa: E402

SESSION = "smoke"
TOKEN = "smoke-token"
SIZE = 1 << 20
DEADLINE = 30  # seconds for the whole run


def say(text):
    print(text, flush=True)


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def die_with_parent():
    # The daemon goes when this script goes, however it goes.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class SmokeFailure(Exception):
    pass


class Daemon:
    def __init__(self):
        self.proc = None
        self.lines = []
        self.changed = asyncio.Condition()

    async def start(self, binary, env):
        self.proc = await asyncio.create_subprocess_exec(
            binary, env=env, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE,
            preexec_fn=die_with_parent)
        asyncio.ensure_future(self._read())

    async def _read(self):
        while True:
            line = await self.proc.stderr.readline()
            if not line:
                break
            text = line.decode(errors="replace").rstrip("\n")
            say("  daemon | " + text)
            async with self.changed:
                self.lines.append(text)
                self.changed.notify_all()
        await self.proc.wait()
        async with self.changed:
            self.changed.notify_all()

    async def wait_for(self, message):
        """Waits for a log line that ends with message. A session that ends
        with an error first, or a daemon that exits, fails the run."""
        def seen():
            return (any(l.endswith(message) for l in self.lines)
                    or any(" tunnel ended: " in l for l in self.lines)
                    or self.proc.returncode is not None)
        async with self.changed:
            await self.changed.wait_for(seen)
        if not any(l.endswith(message) for l in self.lines):
            raise SmokeFailure("the daemon did not get to %r" % message)

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()


async def run(binary):
    ws_relay_peer.log = lambda *words: say("  relay  | " + " ".join(words))
    down = b"CNXN" + os.urandom(SIZE - 4)  # desktop to adbd
    up = os.urandom(SIZE)  # adbd to desktop
    adbd_got = asyncio.get_running_loop().create_future()

    async def adbd(reader, writer):
        try:
            data = await reader.readexactly(len(down))
        except asyncio.IncompleteReadError as e:
            data = e.partial
        if not adbd_got.done():
            adbd_got.set_result(data)
        writer.write(up)
        await writer.drain()
        await reader.read()  # until the daemon ends its side
        writer.close()

    ws_server, tcp_server, ws_port, desktop_port = await ws_relay_peer.serve(SESSION, TOKEN)
    adbd_server = await asyncio.start_server(adbd, "127.0.0.1", 0)
    adbd_addr = "127.0.0.1:%d" % adbd_server.sockets[0].getsockname()[1]
    say("relay at ws://127.0.0.1:%d/tunnel, desktop peer port %d, adbd stand-in at %s"
        % (ws_port, desktop_port, adbd_addr))

    daemon = Daemon()
    ok = True
    try:
        await daemon.start(binary, {
            "RELAY_URL": "ws://127.0.0.1:%d/tunnel" % ws_port,
            "RELAY_SESSION": SESSION,
            "RELAY_TOKEN": TOKEN,
            "RELAY_LOCAL_ADDR": adbd_addr,
        })
        await daemon.wait_for("connected to relay, waiting for desktop peer")

        reader, writer = await asyncio.open_connection("127.0.0.1", desktop_port)
        writer.write(down)
        await writer.drain()
        got_up = await reader.readexactly(len(up))
        got_down = await adbd_got

        for name, sent, got in (("desktop -> adbd", down, got_down),
                                ("adbd -> desktop", up, got_up)):
            same = sent == got
            ok = ok and same
            say("%s: sent %d bytes (sha256 %s), received %d bytes (sha256 %s): %s"
                % (name, len(sent), digest(sent), len(got), digest(got),
                   "OK" if same else "DIFFERENT"))

        # The desktop leaves: the relay closes the tunnel, a clean end.
        writer.close()
        await daemon.wait_for("tunnel closed cleanly")
        say("session end: clean")
    finally:
        await daemon.stop()
        ws_server.close()
        tcp_server.close()
        adbd_server.close()
    return ok


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: smoke.py PATH-TO-VARNOD")
    try:
        ok = asyncio.run(asyncio.wait_for(run(sys.argv[1]), DEADLINE))
    except asyncio.TimeoutError:
        say("smoke test: no result within %d s" % DEADLINE)
        ok = False
    except (SmokeFailure, OSError, asyncio.IncompleteReadError) as e:
        say("smoke test: %s" % e)
        ok = False
    say("smoke test " + ("PASSED" if ok else "FAILED"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
