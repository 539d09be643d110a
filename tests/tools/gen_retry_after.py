#!/usr/bin/env python3
"""Golden table of Retry-After values: what Python's float(), time.strptime and
email.utils make of each header value, against a fixed current time.

Writes tests/fixtures/retry_after/values.json: a list of {"value", "expected"} where
expected is the whole seconds to wait (null when the value is unusable)."""
import calendar
import datetime
import email.utils
import json
import math
import pathlib
import random

NOW = 1_780_000_000.25  # a fixed "current time" with a sub-second part
FORMAT = "%a, %d %b %Y %H:%M:%S GMT"


def expected(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        number = None
    if number is not None:
        if not math.isfinite(number):
            return None
        return max(math.ceil(number), 0)
    if not isinstance(value, str):
        return None
    try:
        parsed = datetime.datetime.strptime(value, FORMAT).replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        return None
    delta = parsed.timestamp() - NOW
    return max(math.ceil(delta), 0)


def main():
    rng = random.Random(7)
    values = [
        "120", "0", "-3", "1.2", "1e3", " 5 ", "1_000", "1__0", "_1", "0x10", "inf", "-inf",
        "nan", "Infinity", "1e400", "", "   ", "abc", "5s", "+7", ".5", "5.", "1e", "1e+2",
        "99999999999999999999999",
        "Sun, 06 Nov 1994 08:49:37 GMT",  # in the past
        "sunday, 06-Nov-94 08:49:37 GMT",  # obsolete RFC 850 form
        "Sun Nov  6 08:49:37 1994",  # asctime form
        "Wed, 21 Oct 2026 07:28:00 UTC",
        " Wed, 21 Oct 2026 07:28:00 GMT",
        "Wed, 21 Oct 2026 07:28:00 GMT ",
        "wed, 21 oct 2026 07:28:00 gmt",
        "Mon, 30 Feb 2027 10:00:00 GMT",
        "Mon, 29 Feb 2028 10:00:00 GMT",
        "Mon, 01 Mar 2027 10:00:60 GMT",
        "Mon,  1 Mar 2027 1:2:3 GMT",
        "Mon,\t1   Mar 2027 10:00:00\tGMT",
        "Fri, 01 Mar 0000 10:00:00 GMT",
        "Xyz, 01 Mar 2027 10:00:00 GMT",
    ]
    # Dates as servers write them (email.utils), around the fixed current time.
    for _ in range(40):
        offset = rng.uniform(-5 * 86400, 400 * 86400)
        when = datetime.datetime.fromtimestamp(NOW + offset, datetime.timezone.utc)
        values.append(email.utils.format_datetime(when, usegmt=True))
    # The present second itself waits nothing.
    values.append(email.utils.formatdate(math.floor(NOW), usegmt=True))
    cases = [{"value": v, "expected": expected(v)} for v in values]
    out = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "retry_after" / "values.json"
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"now": NOW, "cases": cases}, indent=1) + "\n")


if __name__ == "__main__":
    main()
