#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A plain XMPP client for the demo: logs in as USER@localhost with PASSWORD on 127.0.0.1:PORT
(no TLS, SASL PLAIN: a loopback server only), sends its presence, then works through its steps in
order and prints one line for each:

    expect:FROM:TEXT      wait for a chat from FROM (a bare Jabber ID) whose text is TEXT
    send:TO:TEXT          send the chat TEXT to TO
    presence:FROM:SHOW    wait for a presence of FROM with this show (available, away, xa, dnd)

It prints every chat and presence it gets. Afterwards it stays connected until it is stopped (Ctrl+C
ends it quietly, with status 130) or the server closes the stream (status 1). What others send is
printed with control characters written as \\xHH."""
import base64
import socket
import sys
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape, quoteattr

DOMAIN = "localhost"


def printable(text):
    """The text with its control characters escaped, so that a message cannot drive the terminal."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


def local(tag):
    return tag.rsplit("}", 1)[-1]


class Stream:
    """One XML stream on the socket: yields its stanzas (the children of the stream element)."""

    def __init__(self, sock):
        self.sock = sock
        self.open()

    def open(self):
        self.parser = ElementTree.XMLPullParser(events=("start", "end"))
        self.depth = 0
        self.sock.sendall(f"<?xml version='1.0'?><stream:stream to='{DOMAIN}' xmlns='jabber:client' "
                          "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>".encode())

    def stanzas(self):
        while True:
            data = self.sock.recv(4096)
            if not data:
                return
            self.parser.feed(data)
            for event, element in self.parser.read_events():
                if event == "start":
                    self.depth += 1
                    continue
                self.depth -= 1
                if self.depth == 1:
                    yield element


def main():
    port, user, password, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    # The time limit is for logging in only: afterwards the client waits as long as it takes.
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    stream = Stream(sock)
    stanzas = stream.stanzas()
    logged_in = False
    for stanza in stanzas:
        name = local(stanza.tag)
        if name == "features":
            plain = base64.b64encode(f"\0{user}\0{password}".encode()).decode()
            sock.sendall(f"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>"
                         f"{plain}</auth>".encode())
        elif name == "success":
            # After authentication the stream starts over.
            stream.open()
            stanzas = stream.stanzas()
            break
        elif name == "failure":
            print(f"{user}: the server refused the password", flush=True)
            return 1
    for stanza in stanzas:
        name = local(stanza.tag)
        sender = stanza.get("from", "").split("/", 1)[0]
        if name == "features" and not logged_in and \
                stanza.find("{urn:ietf:params:xml:ns:xmpp-bind}bind") is not None:
            sock.sendall(b"<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                         b"<resource>demo</resource></bind></iq>")
        elif name == "iq" and stanza.get("id") == "bind" and stanza.get("type") == "result":
            logged_in = True
            sock.settimeout(None)
            sock.sendall(b"<presence/>")
            print(f"{user}: logged in", flush=True)
        elif name == "message":
            body = stanza.find("{jabber:client}body")
            if body is None:
                continue
            text = body.text or ""
            print(f"{user} got from {printable(sender)}: {printable(text)}", flush=True)
            if steps and steps[0] == f"expect:{sender}:{text}":
                steps.pop(0)
        elif name == "presence" and sender and sender != f"{user}@{DOMAIN}":
            show = "offline" if stanza.get("type") == "unavailable" else \
                (stanza.findtext("{jabber:client}show") or "available")
            status = stanza.findtext("{jabber:client}status") or ""
            print(f"{user} sees {printable(sender)}: {printable(show)} {printable(status)}".rstrip(),
                  flush=True)
            if steps and steps[0] == f"presence:{sender}:{show}":
                steps.pop(0)
        while logged_in and steps and steps[0].startswith("send:"):
            _, to, text = steps.pop(0).split(":", 2)
            sock.sendall(f"<message to={quoteattr(to)} type='chat'><body>{escape(text)}</body>"
                         "</message>".encode())
            print(f"{user} sent to {to}: {text}", flush=True)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ElementTree.ParseError as error:
        print(f"the server sent what is not XML: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        # Ctrl+C is how the client is meant to end: no traceback, the shell's status for it.
        sys.exit(130)
