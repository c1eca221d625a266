#!/usr/bin/env python3
"""Live terminal view of what the agent delivers in the demo.

Reads, once a second, the observations the aggregator stand-in wrote (one line each:
"via=unix host=42 ts=... name=... value=... kind=g") and the requests the API stand-in recorded
(one JSON object per line), and redraws one screen: headline metrics, the last events, the
check-ins and the features. Ctrl-C ends it; the demo script stops everything else.
"""
import json
import os
import subprocess
import sys
import time

AGGR, API, REDIS_CLI_ARGS = sys.argv[1], sys.argv[2], sys.argv[3:]


class Tail:
    """Reads the lines appended to a file since the last call."""

    def __init__(self, path):
        self.path, self.offset, self.partial = path, 0, ""

    def lines(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return []
        data = self.partial + data
        parts = data.split("\n")
        self.partial = parts.pop()
        return parts


def parse_observation(line):
    fields = dict(p.split("=", 1) for p in line.split(" ") if "=" in p)
    return fields.get("ts"), fields.get("name"), fields.get("value"), fields.get("kind")


class View:
    def __init__(self):
        self.metrics = {}  # name -> (ts, value)
        self.previous_total = None  # (ts, total_commands_processed)
        self.ops_per_sec = None
        self.observations = 0
        self.seconds = set()
        self.events = []
        self.checkins = {}
        self.features = {}
        self.requests = {}
        self.variable_uploads = 0

    def take_observation(self, line):
        ts, name, value, _ = parse_observation(line)
        if not name:
            return
        self.observations += 1
        if ts and ts != "-":
            self.seconds.add(ts)
        if name == "redis.status.total_commands_processed":
            total = float(value)
            if self.previous_total and ts != self.previous_total[0]:
                dt = int(ts) - int(self.previous_total[0])
                if dt > 0:
                    self.ops_per_sec = (total - self.previous_total[1]) / dt
            self.previous_total = (ts, total)
        self.metrics[name] = (ts, value)

    def take_request(self, line):
        try:
            rec = json.loads(line)
        except ValueError:
            return
        path, body = rec.get("path", ""), rec.get("json")
        key = f'{rec.get("method")} {path.split("/api", 1)[-1]}'
        self.requests[key] = self.requests.get(key, 0) + 1
        if path.endswith("/events") and isinstance(body, dict):
            self.events.append(body)
            self.events = self.events[-6:]
        elif path.endswith("/checkin") and isinstance(body, dict):
            for task in body.get("tasks") or body.get("Tasks") or []:
                if isinstance(task, dict):
                    name = task.get("name") or task.get("Name")
                    self.checkins[name] = task.get("status") or task.get("Status")
        elif path.endswith("/features") and isinstance(body, list):
            for feature in body:
                if isinstance(feature, dict):
                    self.features[feature.get("name")] = feature.get("state")
        elif path.endswith("/variables"):
            self.variable_uploads += 1

    def metric(self, name, scale=1.0, unit=""):
        got = self.metrics.get("redis.status." + name)
        if not got:
            return "-"
        return f"{float(got[1]) / scale:,.1f}{unit}"


def key_count():
    try:
        out = subprocess.run(["redis-cli", *REDIS_CLI_ARGS, "dbsize"], capture_output=True,
                             text=True, timeout=1).stdout.strip()
        return out or "-"
    except (OSError, subprocess.SubprocessError):
        return "-"


def render(v):
    ops = "-" if v.ops_per_sec is None else f"{v.ops_per_sec:,.0f}"
    lines = [
        "pd-redis-metrics demo  (Ctrl-C stops everything)",
        "",
        "At the aggregator stand-in",
        f"  commands/s {ops:>12}   connected clients {v.metric('connected_clients'):>8}",
        f"  used memory {v.metric('used_memory', 1048576, ' MiB'):>11}   keys (redis-cli dbsize) "
        f"{key_count():>6}",
        f"  {v.observations} observations over {len(v.seconds)} seconds",
        "",
        "Last events at the API stand-in",
    ]
    for e in v.events or [{}]:
        if e:
            lines.append(f"  {e.get('type', '?')}: {e.get('message', '')[:90]}")
        else:
            lines.append("  (none yet)")
    lines.append("")
    lines.append(f"Check-ins  {len(v.checkins)} tasks, variables uploaded {v.variable_uploads}x")
    for name in sorted(v.checkins):
        lines.append(f"  {name:<32} {v.checkins[name]}")
    lines.append("Features")
    for name in sorted(v.features):
        lines.append(f"  {name:<32} {v.features[name]}")
    lines.append("Requests  " + ", ".join(f"{k} x{n}" for k, n in sorted(v.requests.items())))
    return "\n".join(lines)


def main():
    view, aggr, api = View(), Tail(AGGR), Tail(API)
    clear = "\033[H\033[2J" if os.isatty(1) else ""
    while True:
        for line in aggr.lines():
            view.take_observation(line)
        for line in api.lines():
            view.take_request(line)
        sys.stdout.write(clear + render(view) + "\n")
        sys.stdout.flush()
        time.sleep(1)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
