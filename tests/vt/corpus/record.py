#!/usr/bin/env python3
"""Records what a program writes to an 80x24 terminal into a file.

usage: record.py OUT [--keys KEYS] [--wait SECONDS] -- COMMAND...

The program runs in a pseudo terminal of 80 columns and 24 rows with TERM=xterm-256color.
KEYS (with Python escapes, e.g. ':q!\\r') are typed one at a time, each once the program has
been quiet for WAIT seconds or 3 seconds have passed since the last one (for programs that keep
redrawing); recording stops when the program exits.
"""
import argparse, fcntl, os, pty, select, struct, sys, termios, time

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("--keys", default="")
ap.add_argument("--wait", type=float, default=1.0)
ap.add_argument("cmd", nargs=argparse.REMAINDER)
a = ap.parse_args()
cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd

pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(sys.stdout.fileno(), termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    env = dict(os.environ, TERM="xterm-256color", COLUMNS="80", LINES="24", LANG="C.UTF-8")
    os.execvpe(cmd[0], cmd, env)

keys = a.keys.encode().decode("unicode_escape").encode("utf-8")
out = bytearray()
last = typed = time.time()
while True:
    r, _, _ = select.select([fd], [], [], 0.1)
    if r:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
        last = time.time()
    if keys and (time.time() - last > a.wait or time.time() - typed > 3):
        os.write(fd, keys[:1])
        keys = keys[1:]
        last = typed = time.time()
    if not keys and time.time() - last > 10:
        break
os.waitpid(pid, 0)
open(a.out, "wb").write(out)
