#!/usr/bin/python3
# All-day series as python-dateutil expands them. Each input line is
# "zone<TAB>frequency<TAB>first date<TAB>days<TAB>count"; each output line is
# {"startMs", "endMs", "occurrences": [[startMs, endMs], ...]}: the dates of
# the rule, each from the local midnight that begins it to the local midnight
# `days` later, in milliseconds since 1970-01-01T00:00:00Z.
import json
import sys
from datetime import datetime, timedelta

from dateutil import rrule, tz

FREQUENCIES = {"daily": rrule.DAILY, "weekly": rrule.WEEKLY,
               "monthly": rrule.MONTHLY, "yearly": rrule.YEARLY}


def local_ms(zone, day):
    return int(day.replace(tzinfo=zone).timestamp() * 1000)


for line in sys.stdin:
    name, frequency, first, days, count = line.rstrip("\n").split("\t")
    zone = tz.gettz(name)
    start = datetime.strptime(first, "%Y-%m-%d")
    span = timedelta(days=int(days))
    dates = rrule.rrule(FREQUENCIES[frequency], dtstart=start, count=int(count))
    print(json.dumps({"startMs": local_ms(zone, start), "endMs": local_ms(zone, start + span),
                      "occurrences": [[local_ms(zone, d), local_ms(zone, d + span)] for d in dates]}))
