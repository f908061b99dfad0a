"""Schedules: day counts, business-day rolls, period generation, and the inputs they refuse."""

from __future__ import annotations

import datetime as dt

import pytest

from morvik.market import Calendar, Schedule, ScheduleError, add_tenor, year_fraction
from morvik.times import to_ms

D = dt.date


@pytest.mark.parametrize(("start", "end", "day_count", "expected"), [
    (D(2024, 1, 1), D(2024, 7, 1), "ACT/360", 182 / 360),
    (D(2024, 1, 1), D(2024, 7, 1), "ACT/365F", 182 / 365),
    # 30/360 bond basis: a 31st start is the 30th; an end 31st stays unless the start is a 30th/31st.
    (D(2024, 1, 31), D(2024, 3, 31), "30/360", 60 / 360),
    (D(2024, 1, 15), D(2024, 3, 31), "30/360", 76 / 360),
    (D(2024, 2, 29), D(2025, 2, 28), "30/360", 359 / 360),
    # ACT/ACT (ISDA): each year's days over that year's length, across a leap year.
    (D(2023, 11, 30), D(2025, 5, 31), "ACT/ACT", 32 / 365 + 1 + 150 / 365),
    (D(2024, 3, 1), D(2024, 9, 1), "ACT/ACT", 184 / 366),
    (D(2024, 9, 1), D(2024, 3, 1), "ACT/ACT", -184 / 366),
])
def test_day_counts(start: dt.date, end: dt.date, day_count: str, expected: float) -> None:
    assert year_fraction(start, end, day_count) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize(("calendar", "day", "convention", "expected"), [
    ("WEEKENDS", D(2025, 5, 31), "following", D(2025, 6, 2)),            # Saturday
    ("WEEKENDS", D(2025, 5, 31), "modified_following", D(2025, 5, 30)),  # would leave May
    ("WEEKENDS", D(2025, 5, 31), "preceding", D(2025, 5, 30)),
    ("WEEKENDS", D(2025, 6, 1), "modified_preceding", D(2025, 6, 2)),    # would leave June
    ("WEEKENDS", D(2025, 5, 31), "unadjusted", D(2025, 5, 31)),
    ("NYSE", D(2025, 7, 4), "following", D(2025, 7, 7)),                 # Independence Day, a Friday
    ("ECB", D(2025, 12, 25), "modified_following", D(2025, 12, 29)),     # 25 and 26 December closed
    ("GB-ENG", D(2025, 8, 25), "preceding", D(2025, 8, 22)),             # summer bank holiday
    ("NYSE", D(2025, 7, 7), "preceding", D(2025, 7, 7)),                 # a business day stays
])
def test_business_day_conventions(calendar: str, day: dt.date, convention: str, expected: dt.date) -> None:
    assert Calendar(calendar).adjust(day, convention) == expected


def test_schedule_rolls_back_from_the_end_and_accrues_between_adjusted_dates() -> None:
    # Semiannual from 31 Jan 2025 for 2 years on the NYSE calendar: dates laid
    # back from the end keep the month's end, weekend ends roll back into
    # their month, and a short first period appears when the tenor does not
    # divide the span.
    s = Schedule.from_dates("2025-01-31", "2Y", frequency="semiannual", calendar="NYSE", day_count="30/360")
    ends = [p.end for p in s.periods]
    assert ends == [D(2025, 7, 31), D(2026, 1, 30), D(2026, 7, 31), D(2027, 1, 29)]
    assert s.accruals == pytest.approx([0.5, 0.5, 0.5, 179 / 360])
    assert s.payment_times == [to_ms(d) for d in ends]
    stub = Schedule.from_dates(D(2025, 3, 15), D(2026, 1, 15), frequency=4, convention="unadjusted",
                               day_count="ACT/365F")
    assert [p.start for p in stub.periods] == [D(2025, 3, 15), D(2025, 4, 15), D(2025, 7, 15), D(2025, 10, 15)]
    assert add_tenor(D(2024, 1, 31), "1M") == D(2024, 2, 29)


@pytest.mark.parametrize(("make", "message"), [
    (lambda: Schedule.from_dates(D(2025, 1, 1), D(2024, 1, 1)), "end 2024-01-01 must be after its start 2025-01-01"),
    (lambda: Schedule.from_dates(D(2025, 1, 1), "1Y", calendar="MOON"), "unknown calendar 'MOON'"),
    (lambda: Schedule.from_dates(D(2025, 1, 1), "1Y", convention="nearest"), "unknown convention 'nearest'"),
    (lambda: Schedule.from_dates(D(2025, 1, 1), "1Y", day_count="ACT/364"), "unknown day count 'ACT/364'"),
    (lambda: Schedule.from_dates(D(2025, 1, 1), "1Y", frequency=5), "unknown frequency 5"),
    (lambda: add_tenor(D(2025, 1, 1), "3Q"), "tenor '3Q'"),
    (lambda: Calendar("WEEKENDS").adjust(D(2025, 1, 4), "closest"), "unknown convention 'closest'"),
])
def test_bad_schedules_are_refused_by_name(make, message: str) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(ScheduleError, match=message):
        make()


# Every reader of a tenor takes the same texts: the schedule, a deposit's
# maturity, a pricing time from a flat market. Before they shared one
# reading, " 6M " was a tenor for a schedule and a bad date for a deposit,
# and a deposit took digits of other scripts that a schedule refused.
@pytest.mark.parametrize(("text", "months"), [
    ("6M", 6), (" 6M ", 6), ("6 m", 6), ("1Y", 12), ("-1y", -12),
    ("\u0666M", None), ("M", None), ("6", None), ("6MM", None), ("+6M", None),
])
def test_every_reader_takes_the_same_tenors(text: str, months: int | None) -> None:
    from morvik.market import Deposit, bootstrap_zero_rates
    from morvik.times import is_tenor

    start = D(2025, 1, 15)
    assert is_tenor(text) is (months is not None)
    if months is None:
        with pytest.raises(ScheduleError):
            add_tenor(start, text)
        with pytest.raises(Exception, match="maturity|date"):
            bootstrap_zero_rates(start, [Deposit(text, 0.03)])
        return
    expected = D(2025, 7, 15) if months == 6 else D(2026 if months > 0 else 2024, 1, 15)
    assert add_tenor(start, text) == expected
    if months > 0:
        assert Schedule.from_dates(start, text, frequency=12, convention="unadjusted").periods[-1].end == expected
        bootstrap_zero_rates(start, [Deposit(text, 0.03, convention="unadjusted")])


def test_month_arithmetic_is_relativedeltas_rule() -> None:
    # Month ends, leap days and century years, forwards and back across year ends.
    relativedelta = pytest.importorskip("dateutil.relativedelta").relativedelta
    from morvik.market.schedule import _add_months

    days = [dt.date(2024, 1, 31), dt.date(2024, 2, 29), dt.date(2023, 3, 31), dt.date(1900, 2, 28),
            dt.date(2000, 1, 30), dt.date(2025, 12, 31), dt.date(2025, 6, 15), dt.date(1, 3, 31)]
    for day in days:
        for months in (*range(-25, 26), 120, -1200, 4800):
            try:
                expected = day + relativedelta(months=months)
            except ValueError:
                with pytest.raises(ValueError):
                    _add_months(day, months)
                continue
            assert _add_months(day, months) == expected, (day, months)
