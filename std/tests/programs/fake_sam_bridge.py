#!/usr/bin/env python3
"""A SAM bridge for the I2P tests: enough of the SAM 3.1 text protocol to open sessions, look
names up and join streams between sessions of this one bridge, with scripted faults.

Started as `fake_sam_bridge.py [PORT]` (0 or none: a port of the kernel's choice). It prints
"port N" once it listens, then reads control lines on standard input and answers each with one
line ("ok" unless the command says otherwise):

  fault VERB KIND [COUNT]  the next COUNT replies (default 1, "always" for all) to commands
                           whose first word is VERB (HELLO, SESSION, NAMING, STREAM) misbehave:
                           silence (no reply), invalid_key (RESULT=INVALID_KEY), close_mid_line
                           (half a line, then the connection closed), long_line (a reply line
                           of 8193 bytes), garbled (one word only)
  clear                    forgets every fault
  name NAME VALUE          NAMING LOOKUP of NAME answers VALUE
  accept_line TEXT         the next accepted stream is announced by TEXT instead of the
                           connecting side's destination
  seen TEXT                answers how many command lines held TEXT
  sessions                 answers the number of open sessions
  dest ID                  answers the public destination (Base64) of session ID, or "none"
  linger SECONDS [MODE]    how long a closed session's destination is kept (default 5; "hold"
                           keeps it until "release"), and what a SESSION CREATE with its key
                           gets meanwhile: MODE hand_back (the default) or duplicate
  lingering                answers how many closed sessions' destinations wait for their
                           clean-up
  release                  runs every clean-up still waiting now; answers how many ran
  quit                     ends the bridge

Sessions: SESSION CREATE with DESTINATION=TRANSIENT gets a generated private key blob whose
public part is a 394-byte destination (certificate type 5, length 7); with a given key the key
must decode to a whole destination, else RESULT=INVALID_KEY. Closing a session's connection
ends the session. STREAM ACCEPT parks the connection until a STREAM CONNECT names the session's
destination; the accepting side then gets the connecting side's destination as one line, and
from then on the two connections carry raw bytes both ways.

A closed session's destination is cleaned up as i2pd 2.45.1 (Debian 12's, and every release up
to 2.61.0) does it: the destination is kept for 5 s after the session's connection closed, a
SESSION CREATE with its key meanwhile gets RESULT=OK and that same destination back, and when the
5 s are up the destination is stopped all the same, whoever holds it now: its session lives on,
but its streams end, a STREAM CONNECT to it is refused with CANT_REACH_PEER and its STREAM
ACCEPT waits stay silent for ever. In the mode "duplicate" the bridge answers such a SESSION CREATE with
RESULT=DUPLICATED_DEST instead, as i2pd's later development does; a SESSION CREATE with the key
of a destination that a live session holds gets that answer in either mode.
"""

import base64
import hashlib
import os
import socket
import sys
import threading
import time

ALT = b"-~"
lock = threading.Lock()
faults = {}          # verb -> [kind, remaining count (-1: always)]
names = {}           # name -> destination text
sessions = {}        # id -> {"conn", "public", "acceptors": [conn]}
seen_lines = []
accept_override = []
linger = {"seconds": 5.0, "mode": "hand_back"}
lingering = {}       # public destination (Base64) -> the destination kept after its session
cleanups = []        # destinations whose clean-up is still to run


def b64(data):
    return base64.b64encode(data, altchars=ALT).decode()


def unb64(text):
    text = text.replace("+", "-").replace("/", "~").rstrip("=")
    text += "=" * (-len(text) % 4)
    return base64.b64decode(text.encode(), altchars=ALT, validate=True)


def b32(public):
    return base64.b32encode(hashlib.sha256(public).digest()).decode().lower().rstrip("=")


def new_blob():
    public = os.urandom(384) + bytes([5, 0, 7]) + bytes([0, 7, 0, 4, 0, 0, 0])
    return public + os.urandom(32 + 256)


def public_of(blob):
    if len(blob) < 387:
        return None
    size = 387 + (blob[385] << 8 | blob[386])
    return blob[:size] if len(blob) >= size else None


def take_fault(verb):
    with lock:
        f = faults.get(verb)
        if not f:
            return None
        kind, left = f
        if left > 0:
            left -= 1
            if left == 0:
                del faults[verb]
            else:
                f[1] = left
        return kind


def read_line(conn):
    data = bytearray()
    while True:
        b = conn.recv(1)
        if not b:
            return None
        if b == b"\n":
            return data.decode("utf-8", "replace").rstrip("\r")
        data += b


def words_of(line):
    fields = {}
    words = line.split()
    for w in words[2:]:
        k, _, v = w.partition("=")
        fields[k] = v
    return words, fields


def reply(conn, verb, text):
    """Sends `text` as the reply line unless a fault says otherwise; False when the
    connection is to be dropped."""
    kind = take_fault(verb)
    if kind is None:
        conn.sendall((text + "\n").encode())
        return True
    if kind == "silence":
        time.sleep(3600)
        return False
    if kind == "invalid_key":
        topic = text.split()[0]
        conn.sendall(("%s STATUS RESULT=INVALID_KEY\n" % topic).encode())
        return False
    if kind == "close_mid_line":
        conn.sendall(text[: max(1, len(text) // 2)].encode())
        return False
    if kind == "long_line":
        conn.sendall(("%s REPLY RESULT=OK X=" % verb).encode() + b"x" * 8193 + b"\n")
        return False
    if kind == "garbled":
        conn.sendall(b"GARBLED\n")
        return False
    return False


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def join(connector, acceptor, announce):
    acceptor.sendall((announce + "\n").encode())
    threading.Thread(target=pipe, args=(connector, acceptor), daemon=True).start()
    threading.Thread(target=pipe, args=(acceptor, connector), daemon=True).start()


def keep(dest):
    """Keeps a closed session's destination for its clean-up (called under the lock)."""
    lingering[b64(dest["public"])] = dest
    cleanups.append(dest)
    if linger["seconds"] is not None:
        timer = threading.Timer(linger["seconds"], clean_up, args=(dest,))
        timer.daemon = True
        timer.start()


def clean_up(dest):
    """Stops the destination, whether or not a new session took it back; True when it was
    still due."""
    with lock:
        if not any(d is dest for d in cleanups):
            return False
        cleanups[:] = [d for d in cleanups if d is not dest]
        dest["stopped"] = True
        key = b64(dest["public"])
        if lingering.get(key) is dest:
            del lingering[key]
        streams = dest.pop("streams", [])
    for c in streams:
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    return True


def serve(conn):
    session_id = None
    keep_open = False
    try:
        line = read_line(conn)
        if line is None:
            return
        with lock:
            seen_lines.append(line)
        words, fields = words_of(line)
        if not words or words[0] != "HELLO":
            return
        if not reply(conn, "HELLO", "HELLO REPLY RESULT=OK VERSION=3.1"):
            return
        line = read_line(conn)
        if line is None:
            return
        with lock:
            seen_lines.append(line)
        words, fields = words_of(line)
        if len(words) < 2:
            return
        verb = words[0]
        if verb == "SESSION" and words[1] == "CREATE":
            sid = fields.get("ID", "")
            dest = fields.get("DESTINATION", "")
            if dest == "TRANSIENT":
                blob = new_blob()
                generated = " DESTINATION=" + b64(blob)
            else:
                try:
                    blob = unb64(dest)
                except Exception:
                    blob = b""
                generated = ""
            public = public_of(blob)
            if public is None:
                reply(conn, verb, "SESSION STATUS RESULT=INVALID_KEY")
                return
            refusal = None
            with lock:
                key = b64(public)
                if sid in sessions:
                    refusal = "DUPLICATED_ID"
                elif any(b64(s["public"]) == key for s in sessions.values()):
                    refusal = "DUPLICATED_DEST"
                elif key in lingering and linger["mode"] == "duplicate":
                    refusal = "DUPLICATED_DEST"
                else:
                    # A kept destination is handed back, its clean-up still due.
                    dest = lingering.pop(key, None) or {"public": public, "stopped": False}
                    sessions[sid] = {"conn": conn, "public": public, "acceptors": [],
                                     "dest": dest}
            if refusal:
                reply(conn, verb, "SESSION STATUS RESULT=" + refusal)
                return
            session_id = sid
            if not reply(conn, verb, "SESSION STATUS RESULT=OK" + generated):
                return
            # The session lives as long as this connection.
            while conn.recv(4096):
                pass
        elif verb == "NAMING":
            name = fields.get("NAME", "")
            with lock:
                value = names.get(name)
                if value is None and name.endswith(".b32.i2p"):
                    for s in sessions.values():
                        if b32(s["public"]) + ".b32.i2p" == name and not s["dest"]["stopped"]:
                            value = b64(s["public"])
            if value is None:
                reply(conn, verb, "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=%s" % name)
            else:
                reply(conn, verb, "NAMING REPLY RESULT=OK NAME=%s VALUE=%s" % (name, value))
        elif verb == "STREAM" and words[1] == "ACCEPT":
            with lock:
                s = sessions.get(fields.get("ID", ""))
            if s is None:
                reply(conn, verb, "STREAM STATUS RESULT=INVALID_ID")
                return
            if not reply(conn, verb, "STREAM STATUS RESULT=OK"):
                return
            with lock:
                s["acceptors"].append(conn)
            keep_open = True
        elif verb == "STREAM" and words[1] == "CONNECT":
            with lock:
                own = sessions.get(fields.get("ID", ""))
            if own is None:
                reply(conn, verb, "STREAM STATUS RESULT=INVALID_ID")
                return
            wanted = fields.get("DESTINATION", "")
            acceptor = None
            deadline = time.time() + 5
            # A destination of this bridge whose session is between two accepts is waited
            # for a little; any other is unreachable at once.
            while acceptor is None and time.time() < deadline:
                with lock:
                    target = next((s for s in sessions.values()
                                   if b64(s["public"]) == wanted and not s["dest"]["stopped"]),
                                  None)
                    if target is not None and target["acceptors"]:
                        acceptor = target["acceptors"].pop(0)
                    announce = accept_override.pop(0) if acceptor and accept_override else None
                if target is None:
                    break
                if acceptor is None:
                    time.sleep(0.02)
            if acceptor is None:
                reply(conn, verb, "STREAM STATUS RESULT=CANT_REACH_PEER")
                return
            if not reply(conn, verb, "STREAM STATUS RESULT=OK"):
                acceptor.close()
                return
            with lock:
                for d in (own["dest"], target["dest"]):
                    d.setdefault("streams", []).extend((conn, acceptor))
            join(conn, acceptor, announce if announce is not None else b64(own["public"]))
            keep_open = True
    except OSError:
        pass
    finally:
        if session_id is not None:
            with lock:
                s = sessions.pop(session_id, None)
                # A stopped destination is gone at its clean-up: nothing is kept of it.
                if s is not None and not s["dest"]["stopped"]:
                    keep(s["dest"])
            for a in (s or {}).get("acceptors", []):
                try:
                    a.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        if not keep_open:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


def control():
    for raw in sys.stdin:
        parts = raw.strip().split(" ")
        cmd, args = parts[0], parts[1:]
        answer = "ok"
        with lock:
            if cmd == "fault":
                count = -1 if len(args) > 2 and args[2] == "always" else int(args[2]) if len(args) > 2 else 1
                faults[args[0]] = [args[1], count]
            elif cmd == "clear":
                faults.clear()
            elif cmd == "name":
                names[args[0]] = args[1]
            elif cmd == "accept_line":
                accept_override.append(" ".join(args))
            elif cmd == "seen":
                text = " ".join(args)
                answer = str(sum(1 for l in seen_lines if text in l))
            elif cmd == "sessions":
                answer = str(len(sessions))
            elif cmd == "dest":
                s = sessions.get(args[0])
                answer = b64(s["public"]) if s else "none"
            elif cmd == "linger":
                linger["seconds"] = None if args[0] == "hold" else float(args[0])
                linger["mode"] = args[1] if len(args) > 1 else "hand_back"
            elif cmd == "lingering":
                answer = str(len(cleanups))
            elif cmd == "release":
                due = list(cleanups)
                answer = None
            elif cmd == "quit":
                os._exit(0)
            else:
                answer = "unknown command"
        if answer is None:
            # Outside the lock, which each clean-up takes.
            answer = str(sum(1 for d in due if clean_up(d)))
        sys.stdout.write(answer + "\n")
        sys.stdout.flush()
    os._exit(0)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    sys.stdout.write("port %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    threading.Thread(target=control, daemon=True).start()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
