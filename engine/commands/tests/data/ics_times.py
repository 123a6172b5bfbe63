#!/usr/bin/python3
"""The times of iCalendar resources as python-icalendar reads them.

Reads one resource a line, as a JSON string, and writes one JSON object a
line: "zones", the TZIDs the resource's VTIMEZONEs define, and "events",
one object per VEVENT in order with "uid", and "start", "end",
"recurrence_id" and "exdates" where it has them. A time is a date
("2027-06-03"), a UTC or floating date-time in ISO form, or, with a TZID,
its wall clock with the offset the resource's own VTIMEZONE gives it
("2027-06-01T09:00:00+08:00"), or followed by " undefined" when the
resource defines no such zone.
"""
import datetime
import json
import sys

import icalendar


def time_text(prop, zones):
    value = prop.dt
    if not isinstance(value, datetime.datetime):
        return value.isoformat()
    tzid = prop.params.get("TZID")
    if tzid is None:
        return value.isoformat()
    wall = value.replace(tzinfo=None)
    if tzid not in zones:
        return wall.isoformat() + " undefined"
    return zones[tzid].localize(wall).isoformat()


def exdates(component, zones):
    found = component.get("EXDATE")
    if found is None:
        return None
    lists = found if isinstance(found, list) else [found]
    out = []
    for dates in lists:
        for prop in dates.dts:
            prop.params = dates.params
            out.append(time_text(prop, zones))
    return out


def describe(text):
    calendar = icalendar.Calendar.from_ical(text)
    zones = {str(z["TZID"]): z.to_tz() for z in calendar.walk("VTIMEZONE")}
    events = []
    for component in calendar.walk("VEVENT"):
        event = {"uid": str(component["UID"])}
        for key, name in (("start", "DTSTART"), ("end", "DTEND"), ("recurrence_id", "RECURRENCE-ID")):
            if name in component:
                event[key] = time_text(component[name], zones)
        listed = exdates(component, zones)
        if listed is not None:
            event["exdates"] = listed
        events.append(event)
    return {"zones": sorted(zones), "events": events}


for line in sys.stdin:
    print(json.dumps(describe(json.loads(line))))
