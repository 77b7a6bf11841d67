#!/usr/bin/env python3
"""Summarises a pelmard event log (the file VORLANE_EVENT_LOG names).

    scripts/analyze-pelmard.py [LOG]      LOG defaults to standard input ("-" too)

Prints the number of events of each kind, rejected uploads by reason, /get requests by
client mailbox, evictions by cause, peering changes and sync rounds per peer, the store's
size against its limit over time, and every gap of more than two heartbeat intervals
between PN_STORE lines (the node writes one per store maintenance, every 8 minutes, so a
longer gap means it was stalled or down). Lines that are cut, garbled or no event-log lines
at all are counted and skipped.

Each line is "KIND node=LABEL key=value ... t=MS", t being milliseconds since the writing
process set up its logging; t going back means another run of the node (or another
process) took over the file. A process's threads stamp their lines before they queue them,
so on a busy host a line may follow one stamped a little later: t going back by at most
REORDER_MS stays in the same run.
"""

import argparse
import re
import sys
from collections import Counter, defaultdict

HEARTBEAT_MS = 480_000
# How far a line's time stamp may fall behind the latest of its run and still be of that
# run: longer than a logging thread is held between stamping a line and queueing it, shorter
# than a run of the node.
REORDER_MS = 2_000
STORE_ROWS = 20

KIND = re.compile(r"[A-Z][A-Z0-9_]*\Z")
KEY = re.compile(r"[a-z_][a-z0-9_]*\Z")
HEX32 = re.compile(r"[0-9a-f]{32}\Z")

# The fields each PN_* kind carries; a line without them, or with numbers that do not read,
# is counted as bad.
REQUIRED = {
    "PN_ACCEPT": ("tid", "dst", "bytes", "value", "dup", "via"),
    "PN_REJECT": ("reason", "via"),
    "PN_GET": ("dst", "form", "count", "bytes", "purged"),
    "PN_EVICT": ("tid", "bytes", "age_s", "reason"),
    "PN_PEER": ("peer", "action", "reason"),
    "PN_OFFER": ("peer", "dir", "offered", "wanted"),
    "PN_SYNC": ("peer", "dir", "transferred", "bytes", "result"),
    "PN_STORE": ("used", "limit", "count"),
    "PN_MAILBOX": ("src", "bytes"),
}
NUMBERS = {
    "PN_ACCEPT": ("bytes",),
    "PN_GET": ("count", "bytes", "purged"),
    "PN_EVICT": ("bytes", "age_s"),
    "PN_OFFER": ("offered", "wanted"),
    "PN_SYNC": ("transferred", "bytes"),
    "PN_STORE": ("used", "limit", "count"),
    "PN_MAILBOX": ("bytes",),
}
HASHES = {"PN_GET": "dst", "PN_PEER": "peer", "PN_OFFER": "peer", "PN_SYNC": "peer"}


def parse_line(text):
    """(kind, node, fields, t) of one event-log line, or None when it is not one."""
    tokens = text.split(" ")
    if len(tokens) < 2 or not KIND.match(tokens[0]):
        return None
    kind = tokens[0]
    # The time stamp closes every line (an event may have a field "t" of its own before it);
    # a line cut short lacks it.
    name, eq, stamp = tokens[-1].partition("=")
    if name != "t" or not stamp.isdigit():
        return None
    t = int(stamp)
    fields = {}
    for token in tokens[1:-1]:
        key, eq, value = token.partition("=")
        if not eq or not KEY.match(key) or key in fields:
            return None
        fields[key] = value
    node = fields.pop("node", None)
    if kind in REQUIRED:
        if any(name not in fields for name in REQUIRED[kind]):
            return None
        for name in NUMBERS.get(kind, ()):
            if not fields[name].isdigit():
                return None
            fields[name] = int(fields[name])
        if kind in HASHES and not HEX32.match(fields[HASHES[kind]]):
            return None
    return kind, node, fields, t


def clock(ms):
    """Milliseconds since a run began, as h:mm:ss."""
    s = ms // 1000
    return f"{s // 3600}:{s // 60 % 60:02}:{s % 60:02}"


def size(n):
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if n < 1000 or unit == "TB":
            return f"{n} {unit}" if unit == "B" else f"{n:.2f} {unit}"
        n /= 1000
    return str(n)


def short(h):
    return f"<{h}>"


class Summary:
    def __init__(self):
        self.lines = 0
        self.bad = 0
        self.kinds = Counter()
        self.nodes = Counter()
        self.accepted = Counter()  # via -> count
        self.accepted_bytes = Counter()
        self.duplicates = 0
        self.rejected = Counter()  # (reason, via) -> count
        self.gets = defaultdict(lambda: {"list": 0, "fetch": 0, "messages": 0, "bytes": 0,
                                         "purged": 0})
        self.evictions = Counter()
        self.evicted_bytes = Counter()
        self.peer_changes = defaultdict(Counter)  # peer -> (action, reason) -> count
        self.sync = defaultdict(lambda: defaultdict(int))  # peer -> counter -> value
        self.sync_failures = defaultdict(Counter)  # peer -> word -> count
        # Per node label: the runs, each a list of (t, used, limit, count) of its PN_STORE lines.
        self.stores = defaultdict(lambda: [[]])
        self.last_t = {}
        self.runs = Counter()

    def add(self, raw):
        self.lines += 1
        text = raw.decode("utf-8", errors="replace").rstrip("\r\n")
        parsed = parse_line(text)
        if parsed is None:
            self.bad += 1
            return
        kind, node, f, t = parsed
        self.kinds[kind] += 1
        label = node if node is not None else "?"
        if node is not None:
            self.nodes[node] += 1
            if node not in self.last_t:
                self.runs[node] = 1
                self.last_t[node] = t
            elif t + REORDER_MS < self.last_t[node]:
                self.runs[node] += 1
                self.stores[node].append([])
                self.last_t[node] = t
            else:
                self.last_t[node] = max(self.last_t[node], t)
        if kind == "PN_ACCEPT":
            self.accepted[f["via"]] += 1
            self.accepted_bytes[f["via"]] += f["bytes"]
            if f["dup"] == "true":
                self.duplicates += 1
        elif kind == "PN_REJECT":
            self.rejected[(f["reason"], f["via"])] += 1
        elif kind == "PN_GET":
            g = self.gets[f["dst"]]
            g[f["form"] if f["form"] in ("list", "fetch") else "list"] += 1
            if f["form"] == "fetch":
                g["messages"] += f["count"]
                g["bytes"] += f["bytes"]
                g["purged"] += f["purged"]
        elif kind == "PN_EVICT":
            self.evictions[f["reason"]] += 1
            self.evicted_bytes[f["reason"]] += f["bytes"]
        elif kind == "PN_PEER":
            self.peer_changes[f["peer"]][(f["action"], f["reason"])] += 1
        elif kind == "PN_OFFER":
            s = self.sync[f["peer"]]
            s[f"offers_{f['dir']}"] += 1
            s[f"offered_{f['dir']}"] += f["offered"]
            s[f"wanted_{f['dir']}"] += f["wanted"]
        elif kind == "PN_SYNC":
            s = self.sync[f["peer"]]
            if f["result"] == "ok":
                s[f"ok_{f['dir']}"] += 1
                s[f"messages_{f['dir']}"] += f["transferred"]
                s[f"bytes_{f['dir']}"] += f["bytes"]
            else:
                s[f"failed_{f['dir']}"] += 1
                self.sync_failures[f["peer"]][f"{f['dir']} {f['result']}"] += 1
        elif kind == "PN_STORE":
            self.stores[label][-1].append((t, f["used"], f["limit"], f["count"]))

    def report(self, name, out):
        w = out.write
        w(f"pelmard event log: {name}\n")
        w(f"{self.lines} line(s): {self.lines - self.bad} event(s), "
          f"{self.bad} bad or foreign line(s) skipped\n")
        if self.nodes:
            w("nodes: " + ", ".join(f"{n or '(empty)'} ({self.runs[n]} run(s))"
                                    for n in sorted(self.nodes)) + "\n")

        w("\nEvents by kind\n")
        for kind, n in sorted(self.kinds.items(), key=lambda kv: (-kv[1], kv[0])):
            w(f"  {kind:<28} {n}\n")
        if not self.kinds:
            w("  none\n")

        w("\nUploads\n")
        total = sum(self.accepted.values())
        w(f"  accepted: {total} ({self.duplicates} duplicate(s))\n")
        for via in sorted(self.accepted):
            w(f"    via {via:<10} {self.accepted[via]}, {size(self.accepted_bytes[via])}\n")
        w(f"  rejected: {sum(self.rejected.values())}\n")
        for (reason, via), n in sorted(self.rejected.items(), key=lambda kv: (-kv[1], kv[0])):
            w(f"    {reason} (via {via}): {n}\n")

        w("\n/get requests by client\n")
        for dst, g in sorted(self.gets.items(), key=lambda kv: kv[0]):
            w(f"  {short(dst)}: {g['list']} list, {g['fetch']} fetch, {g['messages']} "
              f"message(s) served, {size(g['bytes'])}, {g['purged']} purged\n")
        if not self.gets:
            w("  none\n")

        w("\nEvictions by cause\n")
        for reason, n in sorted(self.evictions.items()):
            w(f"  {reason}: {n}, {size(self.evicted_bytes[reason])}\n")
        if not self.evictions:
            w("  none\n")

        w("\nPeering changes\n")
        for peer, changes in sorted(self.peer_changes.items()):
            parts = ", ".join(f"{action} ({reason}) x{n}"
                              for (action, reason), n in sorted(changes.items()))
            w(f"  {short(peer)}: {parts}\n")
        if not self.peer_changes:
            w("  none\n")

        w("\nSync rounds per peer\n")
        for peer, s in sorted(self.sync.items()):
            w(f"  {short(peer)}\n")
            w(f"    out: {s['offers_out']} offer(s), {s['offered_out']} offered, "
              f"{s['wanted_out']} wanted; {s['ok_out']} sent ({s['messages_out']} message(s), "
              f"{size(s['bytes_out'])}); {s['failed_out']} failed\n")
            if s["offers_in"] or s["ok_in"] or s["failed_in"]:
                w(f"    in:  {s['offers_in']} offer(s), {s['offered_in']} offered, "
                  f"{s['wanted_in']} wanted; {s['ok_in']} received ({s['messages_in']} "
                  f"message(s), {size(s['bytes_in'])}); {s['failed_in']} failed\n")
            failures = self.sync_failures.get(peer)
            if failures:
                w("    failures: " + ", ".join(f"{word} x{n}"
                                               for word, n in sorted(failures.items())) + "\n")
        if not self.sync:
            w("  none\n")

        w("\nStore size against its limit\n")
        rows = [(node, run, row) for node, runs in sorted(self.stores.items())
                for run, series in enumerate(runs, 1) for row in series]
        if not rows:
            w("  no PN_STORE lines\n")
        else:
            peak = max(rows, key=lambda r: r[2][1])
            shown = rows
            if len(rows) > STORE_ROWS:
                step = (len(rows) - 1) / (STORE_ROWS - 1)
                shown = [rows[round(i * step)] for i in range(STORE_ROWS)]
                w(f"  {STORE_ROWS} of {len(rows)} PN_STORE lines, evenly spaced\n")
            for node, run, (t, used, limit, count) in shown:
                w(f"  {node} run {run} at {clock(t)}: {size(used)} of {size(limit)} "
                  f"({percent(used, limit)}), {count} message(s)\n")
            node, run, (t, used, limit, count) = peak
            w(f"  peak: {size(used)} of {size(limit)} ({percent(used, limit)}), {node} run "
              f"{run} at {clock(t)}\n")

        w(f"\nHeartbeat gaps (more than {2 * HEARTBEAT_MS // 1000} s between PN_STORE lines)\n")
        gaps = 0
        for node, runs in sorted(self.stores.items()):
            for run, series in enumerate(runs, 1):
                for (a, *_), (b, *_) in zip(series, series[1:]):
                    if b - a > 2 * HEARTBEAT_MS:
                        gaps += 1
                        w(f"  {node} run {run}: {(b - a) // 1000} s from {clock(a)} to "
                          f"{clock(b)}\n")
        if not gaps:
            w("  none\n")


def percent(used, limit):
    return f"{100 * used / limit:.1f}%" if limit else "no limit"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Summarises a pelmard event log.")
    parser.add_argument("log", nargs="?", default="-",
                        help="the event log file (default: standard input)")
    args = parser.parse_args(argv)
    summary = Summary()
    if args.log == "-":
        for raw in sys.stdin.buffer:
            summary.add(raw)
        name = "standard input"
    else:
        try:
            with open(args.log, "rb") as f:
                for raw in f:
                    summary.add(raw)
        except OSError as e:
            print(f"analyze-pelmard: {args.log}: {e.strerror}", file=sys.stderr)
            return 1
        name = args.log
    summary.report(name, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
