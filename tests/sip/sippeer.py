#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""A small SIP peer over UDP on 127.0.0.1, for tests and the demo.

It is registrar, outbound proxy and far end at once: a SIP client configured with this peer as
its proxy sends every request here. It answers REGISTER with 200 OK, answers or declines INVITEs
as it is told, accepts MESSAGE, and can send a MESSAGE or an INVITE to the registered client.

Standard output: "ready <port>" once the socket is bound, then one line per event:
  REGISTER <address-of-record> <expires>
  INVITE <from> <to>            an INVITE arrived (a repeat of the same transaction is not shown)
  ACK | BYE | CANCEL <call-id>
  MESSAGE <from> <text>
  RESPONSE <code> <method>      the answer to a request this peer sent
  OPTIONS
Standard input, one command per line:
  invite-policy answer|ring|busy|decline|ignore
                 what to do with the next INVITEs: 200 OK with SDP, 180 and wait, 486, 603, nothing
  answer | decline          answer (200 OK) or decline (603) the INVITE that is ringing
  bye                       hang up the answered call from this side
  message <user> <text>     sends a MESSAGE from sip:<user>@127.0.0.1:<port> to the client
  invite <user>             calls the client from sip:<user>@127.0.0.1:<port>
  cancel                    cancels the INVITE this peer sent, before it is answered
  quit
Each command is answered on standard output with "ok" once it has been carried out, or with
"error <why>" (the peer goes on).
"""

import argparse
import random
import re
import selectors
import socket
import sys

HOST = "127.0.0.1"


def emit(line):
    print(line, flush=True)


def token():
    return "%08x" % random.getrandbits(32)


class Message:
    """One SIP request or response: start line, headers in order (names as sent), body."""

    def __init__(self, start, headers, body):
        self.start = start
        self.headers = headers
        self.body = body

    @classmethod
    def parse(cls, data):
        text = data.decode("utf-8", "replace")
        head, _, body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        headers = []
        for line in lines[1:]:
            if line[:1] in (" ", "\t") and headers:
                headers[-1] = (headers[-1][0], headers[-1][1] + " " + line.strip())
            elif ":" in line:
                name, _, value = line.partition(":")
                headers.append((name.strip(), value.strip()))
        return cls(lines[0], headers, body)

    COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "m": "contact",
               "l": "content-length", "c": "content-type"}

    def all(self, name):
        name = name.lower()
        return [v for n, v in self.headers if self.COMPACT.get(n.lower(), n.lower()) == name]

    def get(self, name, default=""):
        values = self.all(name)
        return values[0] if values else default

    @property
    def is_request(self):
        return not self.start.startswith("SIP/")

    @property
    def method(self):
        if self.is_request:
            return self.start.split(" ", 1)[0]
        return self.get("cseq").split()[-1]

    @property
    def code(self):
        return int(self.start.split()[1])


def serialize(start, headers, body=""):
    lines = [start] + ["%s: %s" % h for h in headers]
    lines.append("Content-Length: %d" % len(body.encode()))
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def uri_of(value):
    """The URI in a From/To/Contact value: inside <>, or up to the first ';'."""
    match = re.search(r"<([^>]*)>", value)
    return match.group(1) if match else value.split(";")[0].strip()


def sdp(port):
    return ("v=0\r\no=peer 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" % (HOST, HOST, port))


class Peer:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, port))
        self.port = self.sock.getsockname()[1]
        self.policy = "answer"
        self.client = None        # (host, port) the registered client sends from
        self.client_contact = None  # its Contact URI
        self.client_aor = None
        self.ringing = None       # (request, source, to-tag): an INVITE waiting for answer/decline
        self.dialog = None        # the answered call: dict of call-id, tags, uris, cseq, ...
        self.sent_invite = None   # the INVITE this peer sent, while unanswered
        self.seen = set()         # INVITE transactions already shown
        self.cseq = 1

    # Sending

    def send(self, data, target):
        self.sock.sendto(data, target)

    def respond(self, request, source, code, reason, extra=(), body="", to_tag=None):
        headers = [("Via", v) for v in request.all("via")]
        to = request.get("to")
        if ";tag=" not in to:
            to += ";tag=" + (to_tag or token())
        headers += [("From", request.get("from")), ("To", to),
                    ("Call-ID", request.get("call-id")), ("CSeq", request.get("cseq"))]
        headers += list(extra)
        self.send(serialize("SIP/2.0 %d %s" % (code, reason), headers, body), source)

    def request(self, method, from_user, extra=(), body="", dialog=None):
        if not self.client:
            raise RuntimeError("no client has registered")
        branch = "z9hG4bK" + token()
        via = "SIP/2.0/UDP %s:%d;branch=%s;rport" % (HOST, self.port, branch)
        if dialog:
            target, from_value, to_value = dialog["remote_target"], dialog["local"], dialog["remote"]
            call_id = dialog["call_id"]
            dialog["cseq"] += 1
            cseq = dialog["cseq"]
        else:
            target = self.client_contact
            from_value = "<sip:%s@%s:%d>;tag=%s" % (from_user, HOST, self.port, token())
            to_value = "<%s>" % self.client_aor
            call_id = token() + "@" + HOST
            self.cseq += 1
            cseq = self.cseq
        headers = [("Via", via), ("Max-Forwards", "70"), ("From", from_value), ("To", to_value),
                   ("Call-ID", call_id), ("CSeq", "%d %s" % (cseq, method))]
        headers += list(extra)
        data = serialize("%s %s SIP/2.0" % (method, target), headers, body)
        self.send(data, self.client)
        return {"call_id": call_id, "from": from_value, "to": to_value, "cseq": cseq,
                "via": via, "target": target, "data": data}

    # Receiving

    def handle(self, data, source):
        try:
            message = Message.parse(data)
        except (IndexError, ValueError):
            return
        if message.is_request:
            self.handle_request(message, source)
        else:
            self.handle_response(message, source)

    def handle_request(self, request, source):
        method = request.method
        if method == "REGISTER":
            contact = request.get("contact")
            expires = request.get("expires") or "3600"
            match = re.search(r"expires=(\d+)", contact)
            if match:
                expires = match.group(1)
            self.client = source
            self.client_aor = uri_of(request.get("to"))
            if int(expires) > 0:
                self.client_contact = uri_of(contact)
            emit("REGISTER %s %s" % (self.client_aor, expires))
            extra = [("Expires", expires)]
            if contact and contact != "*":
                extra.append(("Contact", "%s;expires=%s" % (contact, expires)))
            self.respond(request, source, 200, "OK", extra)
        elif method == "OPTIONS":
            emit("OPTIONS")
            self.respond(request, source, 200, "OK", [("Allow", "INVITE, ACK, BYE, CANCEL, "
                                                               "OPTIONS, MESSAGE")])
        elif method == "MESSAGE":
            emit("MESSAGE %s %s" % (uri_of(request.get("from")), request.body))
            self.respond(request, source, 200, "OK")
        elif method == "INVITE":
            self.handle_invite(request, source)
        elif method == "ACK":
            emit("ACK")
        elif method == "BYE":
            emit("BYE %s" % request.get("call-id"))
            self.respond(request, source, 200, "OK")
            self.dialog = None
        elif method == "CANCEL":
            emit("CANCEL %s" % request.get("call-id"))
            self.respond(request, source, 200, "OK")
            if self.ringing and self.ringing[0].get("call-id") == request.get("call-id"):
                invite, invite_source, tag = self.ringing
                self.respond(invite, invite_source, 487, "Request Terminated", to_tag=tag)
                self.ringing = None
        else:
            self.respond(request, source, 501, "Not Implemented")

    def handle_invite(self, request, source):
        key = (request.get("call-id"), request.get("cseq"))
        repeat = key in self.seen
        self.seen.add(key)
        if not repeat:
            emit("INVITE %s %s" % (uri_of(request.get("from")), uri_of(request.get("to"))))
        if self.dialog and self.dialog["call_id"] == request.get("call-id"):
            # A re-INVITE within the answered call: accept it as it is.
            self.respond(request, source, 200, "OK", self.answer_headers(),
                         sdp(40020), to_tag=self.dialog["local_tag"])
            return
        if repeat and self.ringing is None and self.dialog is None:
            return
        policy = self.policy
        if policy == "ignore":
            return
        if policy == "busy":
            self.respond(request, source, 486, "Busy Here")
        elif policy == "decline":
            self.respond(request, source, 603, "Decline")
        else:
            tag = token()
            self.respond(request, source, 100, "Trying")
            self.respond(request, source, 180, "Ringing", to_tag=tag)
            self.ringing = (request, source, tag)
            if policy == "answer":
                self.answer()

    def answer_headers(self):
        return [("Contact", "<sip:peer@%s:%d>" % (HOST, self.port)),
                ("Content-Type", "application/sdp")]

    def answer(self):
        if not self.ringing:
            raise RuntimeError("no INVITE is ringing")
        request, source, tag = self.ringing
        self.ringing = None
        self.respond(request, source, 200, "OK", self.answer_headers(), sdp(40020), to_tag=tag)
        self.dialog = {"call_id": request.get("call-id"), "local_tag": tag,
                       "local": request.get("to") + ";tag=" + tag, "remote": request.get("from"),
                       "remote_target": uri_of(request.get("contact")) or self.client_contact,
                       "cseq": 100}

    def decline(self):
        if not self.ringing:
            raise RuntimeError("no INVITE is ringing")
        request, source, tag = self.ringing
        self.ringing = None
        self.respond(request, source, 603, "Decline", to_tag=tag)

    def handle_response(self, response, source):
        method = response.method
        code = response.code
        if code >= 200 or method != "INVITE":
            emit("RESPONSE %d %s" % (code, method))
        if method != "INVITE" or not self.sent_invite:
            return
        sent = self.sent_invite
        if code >= 200:
            # Every final answer to an INVITE is acknowledged; a 2xx starts the call.
            to = response.get("to")
            target = uri_of(response.get("contact")) or sent["target"]
            via = "SIP/2.0/UDP %s:%d;branch=z9hG4bK%s;rport" % (HOST, self.port, token())
            if code >= 300:
                via = sent["via"]
                target = sent["target"]
            headers = [("Via", via), ("Max-Forwards", "70"), ("From", sent["from"]), ("To", to),
                       ("Call-ID", sent["call_id"]), ("CSeq", "%d ACK" % sent["cseq"])]
            self.send(serialize("ACK %s SIP/2.0" % target, headers), source)
            self.sent_invite = None
            if code < 300:
                self.dialog = {"call_id": sent["call_id"], "local": sent["from"], "remote": to,
                               "remote_target": target, "cseq": sent["cseq"],
                               "local_tag": sent["from"].split(";tag=")[-1]}

    # Commands

    def command(self, line):
        words = line.split(None, 2)
        if not words:
            return True
        name = words[0]
        if name == "quit":
            return False
        if name == "invite-policy" and len(words) == 2 and words[1] in (
                "answer", "ring", "busy", "decline", "ignore"):
            self.policy = words[1]
        elif name == "answer":
            self.answer()
        elif name == "decline":
            self.decline()
        elif name == "bye":
            if not self.dialog:
                raise RuntimeError("no call is up")
            self.request("BYE", None, dialog=self.dialog)
            self.dialog = None
        elif name == "message" and len(words) == 3:
            self.request("MESSAGE", words[1], [("Content-Type", "text/plain")], words[2])
        elif name == "invite" and len(words) == 2:
            contact = [("Contact", "<sip:%s@%s:%d>" % (words[1], HOST, self.port)),
                       ("Content-Type", "application/sdp")]
            self.sent_invite = self.request("INVITE", words[1], contact, sdp(40030))
        elif name == "cancel":
            sent = self.sent_invite
            if not sent:
                raise RuntimeError("no INVITE is unanswered")
            headers = [("Via", sent["via"]), ("Max-Forwards", "70"), ("From", sent["from"]),
                       ("To", sent["to"]), ("Call-ID", sent["call_id"]),
                       ("CSeq", "%d CANCEL" % sent["cseq"])]
            self.send(serialize("CANCEL %s SIP/2.0" % sent["target"], headers), self.client)
        else:
            raise RuntimeError("unknown command: " + line)
        return True


def main():
    parser = argparse.ArgumentParser(description="A small SIP peer on 127.0.0.1 for tests.")
    parser.add_argument("--port", type=int, default=0, help="UDP port (default: a free one)")
    parser.add_argument("--version", action="version", version="sippeer 1.0")
    args = parser.parse_args()

    peer = Peer(args.port)
    emit("ready %d" % peer.port)
    selector = selectors.DefaultSelector()
    selector.register(peer.sock, selectors.EVENT_READ)
    selector.register(sys.stdin, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            if key.fileobj is peer.sock:
                data, source = peer.sock.recvfrom(65535)
                peer.handle(data, source)
                continue
            line = sys.stdin.readline()
            if not line:
                return 0
            try:
                if not peer.command(line.strip()):
                    return 0
                emit("ok")
            except RuntimeError as error:
                emit("error %s" % error)


if __name__ == "__main__":
    sys.exit(main())
