#!/usr/bin/env python3
"""A slow link between stations and a file server's socket.

Listens on LISTEN (a Unix socket) and, for each station that connects,
opens a connection to SERVER; every chunk of bytes either side sends is
passed on DELAY_MS milliseconds after it arrived, in order, as a link with
that latency would. Runs until killed.

Usage: slow_link.py LISTEN SERVER DELAY_MS
"""
import os
import selectors
import socket
import sys
import time


def main():
    listen_path, server_path, delay_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
    delay = delay_ms / 1000.0
    try:
        os.unlink(listen_path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(listen_path)
    listener.listen(16)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    # Each end: the socket, its peer and the chunks due to the peer, with
    # the time each is due.
    queues = {}
    peers = {}

    def close_pair(s):
        for end in (s, peers.get(s)):
            if end is None or end not in peers:
                continue
            try:
                sel.unregister(end)
            except (KeyError, ValueError):
                pass
            end.close()
            peers.pop(end, None)
            queues.pop(end, None)

    while True:
        now = time.monotonic()
        due = [q[0][0] for q in queues.values() if q]
        timeout = max(0.0, min(due) - now) if due else None
        for key, _ in sel.select(timeout):
            s = key.fileobj
            if s is listener:
                station, _ = listener.accept()
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    server.connect(server_path)
                except OSError:
                    station.close()
                    server.close()
                    continue
                for end, other in ((station, server), (server, station)):
                    peers[end] = other
                    queues[end] = []
                    sel.register(end, selectors.EVENT_READ, None)
                continue
            if s not in peers:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                # The end is passed on once what came before it has been.
                queues[peers[s]].append((time.monotonic() + delay, None))
                sel.unregister(s)
                continue
            queues[peers[s]].append((time.monotonic() + delay, data))
        now = time.monotonic()
        for end in list(queues):
            q = queues.get(end)
            while q and q[0][0] <= now:
                _, data = q.pop(0)
                if data is None:
                    close_pair(end)
                    break
                try:
                    end.sendall(data)
                except OSError:
                    close_pair(end)
                    break


if __name__ == "__main__":
    main()
