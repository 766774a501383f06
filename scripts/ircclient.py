#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A plain IRC client for the demo: logs in as NICK on 127.0.0.1:PORT, then works through its steps
in order and prints one line for each:

    expect:FROM:TEXT   wait for a PRIVMSG from FROM whose text is TEXT
    send:TO:TEXT       send TEXT to TO

Afterwards it stays connected (answering the server's PINGs) until it is stopped (Ctrl+C ends it
quietly, with status 130) or the server closes the connection (status 1). What others send is printed with control characters written as \\xHH."""
import socket
import sys


def printable(text):
    """The text with its control characters escaped, so that a message cannot drive the terminal."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


def main():
    port, nick, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    # The time limit is for connecting only: an idle client waits for the server as long as it
    # takes, and answers its PINGs.
    irc = socket.create_connection(("127.0.0.1", port), timeout=30)
    irc.settimeout(None)
    irc.sendall(f"NICK {nick}\r\nUSER {nick} 0 * :{nick}\r\n".encode())
    welcomed = False
    buffered = b""
    while True:
        data = irc.recv(4096)
        if not data:
            return 1
        buffered += data
        while b"\r\n" in buffered:
            raw, buffered = buffered.split(b"\r\n", 1)
            line = raw.decode("utf-8", "replace")
            words = line.split(" ", 3)
            if line.startswith("PING "):
                irc.sendall(f"PONG {line[5:]}\r\n".encode())
            elif len(words) > 1 and words[1] == "001":
                welcomed = True
                print(f"{nick}: logged in", flush=True)
            elif len(words) == 4 and words[1] == "PRIVMSG":
                sender = words[0][1:].split("!", 1)[0]
                text = words[3][1:] if words[3].startswith(":") else words[3]
                print(f"{nick} got from {printable(sender)}: {printable(text)}", flush=True)
                if steps and steps[0] == f"expect:{sender}:{text}":
                    steps.pop(0)
            while welcomed and steps and steps[0].startswith("send:"):
                _, to, text = steps.pop(0).split(":", 2)
                irc.sendall(f"PRIVMSG {to} :{text}\r\n".encode())
                print(f"{nick} sent to {to}: {text}", flush=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Ctrl+C is how the client is meant to end: no traceback, the shell's status for it.
        sys.exit(130)
