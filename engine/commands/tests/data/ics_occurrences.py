#!/usr/bin/python3
"""The occurrences of iCalendar resources as another calendar program shows them.

Reads one resource a line, as a JSON string, and writes one JSON array a
line: the start of every occurrence of its events, ascending, as the wall
clock of its own zone in ISO form with a "Z" ("2027-03-02T14:00:00Z", as
the engine lists wall clocks), followed by a blank and the occurrence's
SUMMARY. Each series is expanded
by python-icalendar and dateutil: its RRULE and RDATEs from DTSTART, less
its EXDATEs; an override (RECURRENCE-ID) stands in for the occurrence it
names, with its own start and summary, or for none when it is cancelled;
an override of no occurrence of its series shows on its own.
"""
import datetime
import json
import sys

import icalendar
from dateutil import rrule


def instants(prop):
    """The instants of a DATE-TIME list property (or list of them)."""
    if prop is None:
        return []
    out = []
    for dates in prop if isinstance(prop, list) else [prop]:
        out.extend(d.dt for d in dates.dts)
    return out


def occurrences(text):
    calendar = icalendar.Calendar.from_ical(text)
    masters, overrides = {}, {}
    for event in calendar.walk("VEVENT"):
        uid = str(event["UID"])
        if "RECURRENCE-ID" in event:
            overrides.setdefault(uid, {})[event["RECURRENCE-ID"].dt] = event
        else:
            masters[uid] = event
    shown = []
    for uid, master in masters.items():
        start = master["DTSTART"].dt
        starts = [start]
        if "RRULE" in master:
            rule = master["RRULE"].to_ical().decode()
            starts = list(rrule.rrulestr(rule, dtstart=start))
        starts = sorted(set(starts + instants(master.get("RDATE"))))
        excluded = set(instants(master.get("EXDATE")))
        replaced = overrides.get(uid, {})
        for t in starts:
            if t in excluded:
                continue
            event = replaced.pop(t, master)
            if str(event.get("STATUS", "")).upper() == "CANCELLED":
                continue
            shown.append((event["DTSTART"].dt if event is not master else t, str(event.get("SUMMARY", ""))))
    for left in overrides.values():
        for event in left.values():
            if str(event.get("STATUS", "")).upper() != "CANCELLED":
                shown.append((event["DTSTART"].dt, str(event.get("SUMMARY", ""))))
    shown.sort(key=lambda s: s[0])
    return [t.strftime("%Y-%m-%dT%H:%M:%SZ") + " " + summary for t, summary in shown]


for line in sys.stdin:
    print(json.dumps(occurrences(json.loads(line))))
