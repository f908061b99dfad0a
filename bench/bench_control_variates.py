"""Control variates: the standard error of an arithmetic Asian with and
without a control, at equal paths (the same paths: the controlled run keeps
the uncontrolled error of its own paths).

    .venv/bin/python bench/bench_control_variates.py [PATHS]

Arithmetic average-price call, 12 monthly fixings, S = K = 100, r = 5%,
q = 1%, sigma = 25%, antithetic GBM paths. Controls: the geometric Asian on
the same fixings (closed form) and the European call at expiry
(Black-Scholes). Prints, per control, the two standard errors, their ratio
(the variance falls by its square) and the time of each run.
"""

from __future__ import annotations

import sys
import time

from morvik import FlatMarket, monte_carlo
from morvik import products as P
from morvik.models import geometric_asian
from morvik.pricing import ControlVariate

MONTHS = [k / 12 for k in range(1, 13)]


def measure(paths: int = 20_000) -> list[dict[str, float | str]]:
    m = FlatMarket(paths=paths, dividend=0.01, vol=0.25)
    fixings = [m.time(t) for t in MONTHS]
    target = P.asian_option(m.asset, fixings, 100.0)
    controls = {
        "geometric Asian": ControlVariate(
            P.asian_option(m.asset, fixings, 100.0, average="geometric"),
            geometric_asian(m.spot, 100.0, MONTHS, 1.0, rate=m.rate, vol=m.vol, dividend=m.dividend)),
        "European call": ControlVariate(P.european_option(m.asset, m.time(1.0), 100.0),
                                        m.black_scholes(1.0).price(100.0)),
    }
    monte_carlo(target, m.dataset("mc"), m.simulator(), progress=False)  # warm-up
    start = time.perf_counter()
    plain = monte_carlo(target, m.dataset("mc"), m.simulator(), progress=False)
    plain_seconds = time.perf_counter() - start
    out: list[dict[str, float | str]] = []
    for name, control in controls.items():
        start = time.perf_counter()
        result = monte_carlo(target, m.dataset("mc"), m.simulator(), control=control, progress=False)
        seconds = time.perf_counter() - start
        assert result.uncontrolled_std_error is not None
        out.append({"control": name, "paths": paths, "price": result.price, "plain_price": plain.price,
                    "std_error": result.std_error, "plain_std_error": result.uncontrolled_std_error,
                    "ratio": result.uncontrolled_std_error / result.std_error,
                    "beta": result.control_beta or 0.0, "seconds": seconds, "plain_seconds": plain_seconds})
    return out


def main() -> None:
    paths = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    for r in measure(paths):
        print(f"{r['control']:16} price {r['price']:.5f} ± {r['std_error']:.5f}  without: {r['plain_price']:.5f} ± "
              f"{r['plain_std_error']:.5f}  error ratio {r['ratio']:.1f}x (variance {r['ratio'] ** 2:.0f}x)  "
              f"beta {r['beta']:.3f}  {r['seconds'] * 1e3:.0f} ms vs {r['plain_seconds'] * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
