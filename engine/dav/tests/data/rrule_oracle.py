#!/usr/bin/python3
"""Expected occurrences of recurring events, worked out by python-dateutil.

Reads one series a line: DTSTART, RRULE, EXDATEs, RDATEs (comma-separated),
window start and end, separated by tabs. Writes one line per series: the
starts of the occurrences overlapping the window, ascending, as
YYYYMMDDTHHMMSS separated by spaces.

The expansion follows the engine's conventions where they differ from
dateutil's: the series start always counts as the first occurrence (and
towards COUNT), whether or not the rule would give it; every time is a
wall-clock value, so a trailing Z is dropped; a timed occurrence lasts an
hour, an all-day one a day.
"""
import datetime
import sys

from dateutil.rrule import rrulestr


def parse(text):
    text = text.rstrip("Z")
    if "T" in text:
        return datetime.datetime.strptime(text, "%Y%m%dT%H%M%S")
    return datetime.datetime.strptime(text, "%Y%m%d")


def times(field):
    return {parse(t) for t in field.split(",") if t}


def expand(dtstart, rule, exdates, rdates, window_from, window_to):
    start = parse(dtstart)
    parts = [p for p in rule.split(";") if p]
    count = None
    kept = []
    for p in parts:
        key, _, value = p.partition("=")
        if key.upper() == "COUNT":
            count = int(value)
        elif key.upper() == "UNTIL":
            kept.append("UNTIL=" + value.rstrip("Z"))
        else:
            kept.append(p)
    starts = [start]
    for t in rrulestr(";".join(kept), dtstart=start):
        if count is not None and len(starts) >= count:
            break
        if t >= window_to:
            break
        if t > start:
            starts.append(t)
    duration = datetime.timedelta(days=1) if "T" not in dtstart else datetime.timedelta(hours=1)
    chosen = (set(starts) | times(rdates)) - times(exdates)
    return [t for t in sorted(chosen) if t < window_to and t + duration > window_from]


for line in sys.stdin:
    fields = line.rstrip("\n").split("\t")
    dtstart, rule, exdates, rdates, window_from, window_to = fields
    found = expand(dtstart, rule, exdates, rdates, parse(window_from), parse(window_to))
    print(" ".join(t.strftime("%Y%m%dT%H%M%S") for t in found))
