"""Record searches of the recorder's HTTP API, answered from its catalogue.

"/API/Playback/SearchMonth/Get": {"data": {"channel": [names] (empty: all), "start_date":
"MM/DD/YYYY", "stream_type", "search_type"}} gives "is_has_rec" (one 0/1 per day of that
month) and "record_type" (the type of the day's first recording, else 0).

"/API/Playback/SearchRecord/Search": {"data": {"channel": [name], "start_date",
"start_time", "end_date", "end_time", "record_type", ...}} gives "record": [[items]], the
channel's recordings that overlap the interval in start order; a record type other than 0
and 0xFFFFFFFF keeps those whose type shares a bit with it.

Each request body is read with json and logged as {"search": target, "request": body}
(or {"search": target, "unreadable": text}); a body json cannot read is answered 400.
"""

import calendar
import json
import time

from . import catalogue

MONTH_TARGET = "/API/Playback/SearchMonth/Get"
DAY_TARGET = "/API/Playback/SearchRecord/Search"


def when(date, clock):
    month, day, year = (int(x) for x in date.split("/"))
    hour, minute, second = (int(x) for x in clock.split(":"))
    return calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))


def utc_parts(seconds):
    t = time.gmtime(seconds)
    return "%02d/%02d/%04d" % (t.tm_mon, t.tm_mday, t.tm_year), "%02d:%02d:%02d" % (t.tm_hour, t.tm_min, t.tm_sec)


def month_answer(cfg, data):
    month, _day, year = (int(x) for x in data["start_date"].split("/"))
    names = data.get("channel") or []
    days = calendar.monthrange(year, month)[1]
    has, types = [0] * days, [0] * days
    for rec in sorted(catalogue.recordings(cfg), key=lambda r: r.start):
        if names and rec.channel not in names:
            continue
        t = time.gmtime(rec.start)
        if t.tm_year != year or t.tm_mon != month:
            continue
        if not has[t.tm_mday - 1]:
            has[t.tm_mday - 1] = 1
            types[t.tm_mday - 1] = rec.spec.get("record_type", 0)
    return {"result": "success", "data": {"is_has_rec": has, "record_type": types}}


def day_item(rec):
    start_date, start_time = utc_parts(rec.start)
    end_date, end_time = utc_parts(rec.end)
    item = {"start_date": start_date, "start_time": start_time, "end_date": end_date, "end_time": end_time,
            "record_type": rec.spec.get("record_type", 0), "size": rec.size,
            "record_id": rec.spec.get("record_id", 0), "disk_event_id": rec.spec.get("disk_event_id", 0)}
    for key in ("record_type_ex", "lock", "new_record_type", "dst_flag", "record_type_arr"):
        if key in rec.spec:
            item[key] = rec.spec[key]
    return item


def day_answer(cfg, data):
    name = (data.get("channel") or [None])[0]
    begin = when(data["start_date"], data["start_time"])
    end = when(data["end_date"], data["end_time"])
    wanted = data.get("record_type", 0)
    items = []
    for rec in sorted(catalogue.recordings(cfg), key=lambda r: r.start):
        if rec.channel != name or not rec.overlaps(begin, end):
            continue
        if wanted not in (0, 0xFFFFFFFF) and not (rec.spec.get("record_type", 0) & wanted):
            continue
        items.append(day_item(rec))
    return {"result": "success", "data": {"record": [items]}}


def answer(state, target, body):
    """(status, reply) for a search target, None for any other."""
    if target not in (MONTH_TARGET, DAY_TARGET):
        return None
    text = body.decode("utf-8", errors="replace")
    try:
        request = json.loads(body)
        data = request["data"]
    except (ValueError, KeyError, TypeError):
        state.log({"search": target, "unreadable": text})
        return 400, {"result": "failed", "error_code": "bad_request"}
    state.log({"search": target, "request": request})
    cfg = {"catalogue": state.get("catalogue")}
    if target == MONTH_TARGET:
        return 200, month_answer(cfg, data)
    return 200, day_answer(cfg, data)
