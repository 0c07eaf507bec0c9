#!/usr/bin/env python3
"""Holds COUNT idle TCP connections to 127.0.0.1:PORT open for SECONDS, from many loopback
addresses (100 a address), opening a new one whenever the server drops one. Prints "ready"
once all are open, and at the end how many the server dropped."""
import resource
import selectors
import socket
import sys
import time

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(index):
    sock = socket.socket()
    sock.bind((f"127.0.3.{index // 100 + 1}", 0))
    sock.connect(("127.0.0.1", port))
    sock.setblocking(False)
    return sock


selector = selectors.DefaultSelector()
for index in range(count):
    selector.register(connect(index), selectors.EVENT_READ, index)
print("ready", flush=True)
dropped = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for key, _ in selector.select(timeout=0.5):
        selector.unregister(key.fileobj)
        key.fileobj.close()
        dropped += 1
        selector.register(connect(key.data), selectors.EVENT_READ, key.data)
print(f"dropped {dropped}", flush=True)
