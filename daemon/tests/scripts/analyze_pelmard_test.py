#!/usr/bin/env python3
"""scripts/analyze-pelmard.py on a log with every kind it summarises, a restart, heartbeat
gaps, and lines that are cut, garbled or not event-log lines at all."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                      "analyze-pelmard.py")

A = "a" * 32
B = "b" * 32
M1 = "1" * 32
M2 = "2" * 32
TID = "f" * 64

GOOD = [
    f"PN_STORE node=local count=0 limit=500000000 used=0 t=10",
    f"PN_ACCEPT node=local bytes=120 dst={M1} dup=false tid={TID} value=0 via=packet t=20",
    f"PN_ACCEPT node=local bytes=900 dst={M1} dup=false tid={TID} value=8 via=resource t=21",
    f"PN_ACCEPT node=local bytes=900 dst={M1} dup=true tid={TID} value=8 via=resource t=22",
    f"PN_ACCEPT node=local bytes=300 dst={M2} dup=false tid={TID} value=0 via=sync t=23",
    "PN_REJECT node=local reason=invalid_stamp via=resource t=24",
    "PN_REJECT node=local reason=invalid_stamp via=resource t=25",
    "PN_REJECT node=local reason=malformed via=packet t=26",
    f"PN_GET node=local bytes=0 count=2 dst={M1} form=list purged=0 t=30",
    f"PN_GET node=local bytes=1020 count=2 dst={M1} form=fetch purged=1 t=31",
    f"PN_GET node=local bytes=0 count=0 dst={M2} form=list purged=0 t=32",
    f"PN_EVICT node=local age_s=10 bytes=900 reason=displaced tid={TID} t=40",
    f"PN_EVICT node=local age_s=11 bytes=100 reason=displaced tid={TID} t=41",
    f"PN_EVICT node=local age_s=2592001 bytes=50 reason=expired tid={TID} t=42",
    f"PN_PEER node=local action=add peer={B} reason=announce t=50",
    f"PN_PEER node=local action=refresh peer={B} reason=announce t=51",
    f"PN_PEER node=local action=drop peer={A} reason=control t=52",
    f"PN_OFFER node=local dir=out offered=3 peer={B} wanted=2 t=60",
    f"PN_SYNC node=local bytes=1200 dir=out peer={B} result=ok transferred=2 t=61",
    f"PN_SYNC node=local bytes=0 dir=out peer={B} result=timeout transferred=0 t=62",
    f"PN_OFFER node=local dir=in offered=4 peer={A} wanted=1 t=63",
    f"PN_SYNC node=local bytes=300 dir=in peer={A} result=ok transferred=1 t=64",
    f"PN_MAILBOX node=local bytes=12 src={M2} t=70",
    "PKT_RX node=local dst=ab12 hops=2 iface=tcp_0 len=60 ph=cd34 type=Data t=80",
    "EVENT_FIELD_VIOLATION event=PKT_RX field=reason value_problem=whitespace caller=x.cpp:1 "
    "t=81",
    "EVENT_LOG_DROPPED node=local n=3 t=82",
    # A field of its own named t, before the time stamp.
    "RESOURCE_RW node=local outst=None rate=0 rh=ab round=1 t=5 window=4 wmax=10 t=83",
    # Heartbeats: on time, then one 1540 s late.
    f"PN_STORE node=local count=3 limit=500000000 used=1320 t=480010",
    f"PN_STORE node=local count=3 limit=500000000 used=1320 t=960010",
    f"PN_STORE node=local count=4 limit=500000000 used=250000000 t=2500010",
    # A restart: the time stamps begin again.
    f"PN_STORE node=local count=4 limit=500000000 used=1620 t=5",
    f"PN_STORE node=local count=4 limit=500000000 used=1620 t=1500005",
]

BAD = [
    b"PN_ACCEPT node=local bytes=120 dst=" + M1.encode() + b" dup=false tid=ab",  # cut
    b"PN_STORE node=local count=3 limit=500000000 used=13",  # cut
    b"\xff\xfe\x00garbage \x9c=\x01",
    b"2026-01-01T00:00:00.000000Z  INFO pelmard::engine: stored message 0011223344556677",
    b"",
    b"PN_ACCEPT node=local bytes=120 dst=" + M1.encode() + b" dup=false tid=" + TID.encode()
    + b" value=0 t=90",  # no via
    b"PN_GET node=local bytes=0 count=two dst=" + M1.encode() + b" form=list purged=0 t=91",
    b"PN_PEER node=local action=add peer=xyz reason=announce t=92",
    b"PN_REJECT node=local reason=malformed reason=again via=packet t=93",
    b"PN_REJECT node=local reason=malformed via=packet t=9x",
]


def log_bytes():
    lines = [g.encode() for g in GOOD]
    # The bad lines in between the good ones, as a crash or a second writer would leave them.
    out = []
    for i, line in enumerate(lines):
        out.append(line)
        if i < len(BAD):
            out.append(BAD[i])
    return b"\n".join(out) + b"\n"


def run(args, stdin=None):
    return subprocess.run([sys.executable, SCRIPT] + args, input=stdin, capture_output=True,
                          check=False)


class AnalyzePelmard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "events.log")
        with open(cls.path, "wb") as f:
            f.write(log_bytes())
        cls.result = run([cls.path])
        cls.out = cls.result.stdout.decode()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def assertLines(self, *lines):
        for line in lines:
            self.assertIn(line + "\n", self.out)

    def test_counts_and_skips(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stderr, b"")
        self.assertLines(f"{len(GOOD) + len(BAD)} line(s): {len(GOOD)} event(s), "
                         f"{len(BAD)} bad or foreign line(s) skipped",
                         "nodes: local (2 run(s))")

    def test_sections(self):
        self.assertLines(
            "  PN_STORE                     6",
            "  PN_ACCEPT                    4",
            "  EVENT_FIELD_VIOLATION        1",
            "  PKT_RX                       1",
            "  RESOURCE_RW                  1",
            "  accepted: 4 (1 duplicate(s))",
            "    via resource   2, 1.80 KB",
            "    via sync       1, 300 B",
            "  rejected: 3",
            "    invalid_stamp (via resource): 2",
            "    malformed (via packet): 1",
            f"  <{M1}>: 1 list, 1 fetch, 2 message(s) served, 1.02 KB, 1 purged",
            f"  <{M2}>: 1 list, 0 fetch, 0 message(s) served, 0 B, 0 purged",
            "  displaced: 2, 1.00 KB",
            "  expired: 1, 50 B",
            f"  <{A}>: drop (control) x1",
            f"  <{B}>: add (announce) x1, refresh (announce) x1",
            f"  <{B}>",
            "    out: 1 offer(s), 3 offered, 2 wanted; 1 sent (2 message(s), 1.20 KB); 1 failed",
            "    failures: out timeout x1",
            "    in:  1 offer(s), 4 offered, 1 wanted; 1 received (1 message(s), 300 B); "
            "0 failed",
        )

    def test_store_and_heartbeat_gaps(self):
        self.assertLines(
            "  local run 1 at 0:00:00: 0 B of 500.00 MB (0.0%), 0 message(s)",
            "  local run 1 at 0:41:40: 250.00 MB of 500.00 MB (50.0%), 4 message(s)",
            "  local run 2 at 0:25:00: 1.62 KB of 500.00 MB (0.0%), 4 message(s)",
            "  peak: 250.00 MB of 500.00 MB (50.0%), local run 1 at 0:41:40",
            "  local run 1: 1540 s from 0:16:00 to 0:41:40",
            "  local run 2: 1500 s from 0:00:00 to 0:25:00",
        )
        gaps = self.out.split("Heartbeat gaps")[1]
        self.assertEqual(gaps.count(" s from "), 2)

    def test_standard_input(self):
        piped = run([], stdin=log_bytes())
        self.assertEqual(piped.returncode, 0)
        body = piped.stdout.decode()
        self.assertTrue(body.startswith("pelmard event log: standard input\n"))
        self.assertEqual(body.split("\n", 1)[1], self.out.split("\n", 1)[1])

    def test_lines_queued_out_of_order_stay_in_their_run(self):
        # Two threads of one run, each line queued a little after it was stamped; then a
        # restart that lived 2.5 s before it.
        lines = [
            "PN_STORE node=local count=0 limit=500000000 used=0 t=10",
            "PKT_RX node=local dst=ab12 hops=2 iface=tcp_0 len=60 ph=cd34 type=Data t=2500",
            "CORE_STALL node=local ms=300 t=2200",
            "PKT_RX node=local dst=ab12 hops=2 iface=tcp_0 len=60 ph=cd34 type=Data t=2501",
            "PN_STORE node=local count=0 limit=500000000 used=0 t=499",
            "PKT_RX node=local dst=ab12 hops=2 iface=tcp_0 len=60 ph=cd34 type=Data t=600",
        ]
        out = run([], stdin=("\n".join(lines) + "\n").encode())
        self.assertEqual(out.returncode, 0)
        body = out.stdout.decode()
        self.assertIn("nodes: local (2 run(s))\n", body)
        self.assertIn("  local run 2 at 0:00:00: 0 B of 500.00 MB (0.0%), 0 message(s)\n", body)

    def test_unreadable_file_and_empty_log(self):
        missing = run([os.path.join(self.dir.name, "missing")])
        self.assertEqual(missing.returncode, 1)
        self.assertIn(b"No such file or directory", missing.stderr)
        empty = run([], stdin=b"")
        self.assertEqual(empty.returncode, 0)
        self.assertIn(b"0 line(s): 0 event(s), 0 bad or foreign line(s) skipped\n",
                      empty.stdout)
        self.assertIn(b"  no PN_STORE lines\n", empty.stdout)


if __name__ == "__main__":
    unittest.main()
