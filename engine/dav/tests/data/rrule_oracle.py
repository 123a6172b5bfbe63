#!/usr/bin/python3
"""Expected occurrences of recurring events, worked out by python-dateutil.

Reads one series a line, fields separated by tabs: DTSTART, RRULE, EXDATEs,
RDATEs (comma-separated), window start and end, the TZID of the start
(empty for none), overrides (comma-separated RECURRENCE-ID=new start), and
the seconds the series was moved by (0 for none). Writes one line per
series: the starts of the occurrences overlapping the window, ascending, as
YYYYMMDDTHHMMSS separated by spaces.

The expansion follows the engine's conventions where they differ from
dateutil's: the series start always counts as the first occurrence (and
towards COUNT), whether or not the rule would give it; times are wall
clocks, of the start's zone when it has one, where a UTC value (UNTIL,
EXDATE, RDATE, RECURRENCE-ID) is that instant on the zone's clocks and
without a zone a trailing Z is dropped; a timed occurrence lasts an hour,
an all-day one a day, an override an hour. A moved series is the series
as it was with every occurrence moved by the same time.
"""
import datetime
import sys

from dateutil import tz
from dateutil.rrule import rrulestr

UTC = datetime.timezone.utc


def wall(text, zone):
    """A value as a wall clock (naive) of a series in zone."""
    utc = text.endswith("Z")
    bare = text.rstrip("Z")
    fmt = "%Y%m%dT%H%M%S" if "T" in bare else "%Y%m%d"
    t = datetime.datetime.strptime(bare, fmt)
    if utc and zone is not None:
        return t.replace(tzinfo=UTC).astimezone(zone).replace(tzinfo=None)
    return t


def walls(field, zone):
    return {wall(t, zone) for t in field.split(",") if t}


def rule_starts(dtstart, rule, zone, until_wall):
    """The rule's starts from dtstart (a wall clock), until until_wall."""
    parts = [p for p in rule.split(";") if p]
    count = None
    kept = []
    for p in parts:
        key, _, value = p.partition("=")
        if key.upper() == "COUNT":
            count = int(value)
        elif key.upper() == "UNTIL" and zone is None:
            kept.append("UNTIL=" + value.rstrip("Z"))
        else:
            kept.append(p)
    # With a zone the start is aware, so dateutil compares a UTC UNTIL as
    # an instant; its occurrences keep the start's wall clock.
    start = dtstart if zone is None else dtstart.replace(tzinfo=zone)
    starts = [dtstart]
    for t in rrulestr(";".join(kept), dtstart=start):
        t = t.replace(tzinfo=None)
        if count is not None and len(starts) >= count:
            break
        if t >= until_wall:
            break
        if t > dtstart:
            starts.append(t)
    return starts


def expand(fields):
    dtstart, rule, exdates, rdates, window_from, window_to, tzid, overrides, shift = fields
    zone = tz.gettz(tzid) if tzid else None
    start = wall(dtstart, zone)
    moved = datetime.timedelta(seconds=int(shift))
    window_from = wall(window_from, None)
    window_to = wall(window_to, None)
    duration = datetime.timedelta(days=1) if "T" not in dtstart else datetime.timedelta(hours=1)

    replaced = {}
    for o in overrides.split(","):
        if o:
            rid, _, new_start = o.partition("=")
            replaced[wall(rid, zone)] = wall(new_start, zone)
    chosen = (set(rule_starts(start, rule, zone, window_to - moved)) | walls(rdates, zone)) - walls(exdates, zone)
    found = [(t + moved, duration) for t in chosen if t not in replaced]
    found += [(t + moved, datetime.timedelta(hours=1)) for t in replaced.values()]
    return sorted(t for t, d in found if t < window_to and t + d > window_from)


for line in sys.stdin:
    found = expand(line.rstrip("\n").split("\t"))
    print(" ".join(t.strftime("%Y%m%dT%H%M%S") for t in found))
