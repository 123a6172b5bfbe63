#!/usr/bin/python3
"""Checks VTIMEZONE definitions against the system's zone database, read by
python-icalendar (the definition) and Python's zoneinfo (the database).

Reads one JSON object a line, {"tzid": name, "text": VTIMEZONE text}, and
writes one line per zone: "ok", or the first instants (UTC, YYYY-MM-DD
HH:MM) at which the definition's clocks read otherwise than the database's.
The years 2026 to 2035 are compared: each noon, and every half hour of the
days around each change of the clocks.
"""
import datetime
import json
import sys
import zoneinfo

import icalendar

UTC = datetime.timezone.utc
DAY = datetime.timedelta(days=1)
HALF_HOUR = datetime.timedelta(minutes=30)


def instants(zone):
    day = datetime.datetime(2026, 1, 1, tzinfo=UTC)
    while day.year < 2036:
        if day.astimezone(zone).utcoffset() == (day + DAY).astimezone(zone).utcoffset():
            yield day + 24 * HALF_HOUR
        else:
            for n in range(-48, 96):
                yield day + n * HALF_HOUR
        day += DAY


def check(tzid, text):
    calendar = icalendar.Calendar.from_ical("BEGIN:VCALENDAR\r\n" + text + "END:VCALENDAR\r\n")
    defined = calendar.walk("VTIMEZONE")[0].to_tz()
    database = zoneinfo.ZoneInfo(tzid)
    wrong = []
    for instant in instants(database):
        want = instant.astimezone(database)
        got = instant.astimezone(defined)
        if got.replace(tzinfo=None) != want.replace(tzinfo=None) or got.utcoffset() != want.utcoffset():
            wrong.append(instant.strftime("%Y-%m-%d %H:%M"))
    return " ".join(wrong[:3]) if wrong else "ok"


for line in sys.stdin:
    zone = json.loads(line)
    print(check(zone["tzid"], zone["text"]))
