"""Times drawsmith.extract_requirements against its plain-Python rendering, side by side.

Run with any of the project's interpreters, after building:

    .venv/3.13/bin/python bench/bench_extract.py [--repeat N] [--budget SECONDS]

Prints, per prompt, the median time per call of each implementation over N timeit repeats,
their spread (min-max) and the ratio of the medians, native / plain.
"""

import argparse
import random
import statistics
import sys
import timeit

import drawsmith  # noqa: E402
from zem_twin.drawsmith import extract_requirements as plain  # noqa: E402

native = drawsmith.extract_requirements

SMALL = (
    "You are an illustrator.\n"
    "# Context\n"
    "Draw a red fox sitting in fresh snow at dusk.\n"
    "## Style\n"
    "\n"
    "  Watercolour, soft light, muted palette  \n"
    "Keep the background simple.\n"
    "## Size\n"
    "Square, 1024 pixels.\n"
    "# Instruction\n"
    "Answer with one image only, no commentary.\n"
)

WORDS = (
    "the a fox snow red light soft colour brush canvas sky river mountain tree shadow morning "
    "detailed warm cold wide narrow portrait landscape ink paper texture"
).split()


def large_prompt(size=1_000_000, seed=7):
    """About `size` characters of task prompt: a preamble, a context marker, many lines of
    description with some "##" headings and blank lines, an instruction marker near the end."""
    rng = random.Random(seed)
    lines = ["You are an illustrator.", "Follow the brief below.", "# Context"]
    total = sum(map(len, lines))
    while total < size * 0.95:
        roll = rng.random()
        if roll < 0.08:
            line = ""
        elif roll < 0.13:
            line = f"## Part {len(lines)}"
        elif roll < 0.16:
            line = "  " + " ".join(rng.choices(WORDS, k=rng.randint(2, 6))) + "  "
        else:
            line = " ".join(rng.choices(WORDS, k=rng.randint(4, 18))).capitalize() + "."
        lines.append(line)
        total += len(line) + 1
    lines.append("# Instruction")
    while total < size:
        line = " ".join(rng.choices(WORDS, k=12))
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines)


def per_call_times(function, prompt, repeat, budget):
    """Seconds per call for each of `repeat` timeit runs, each about `budget` seconds long."""
    timer = timeit.Timer(lambda: function(prompt))
    number, elapsed = timer.autorange()
    number = max(1, int(number * budget / max(elapsed, 1e-9)))
    return [t / number for t in timer.repeat(repeat=repeat, number=number)]


def show(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.2f} ns"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9, help="timeit repeats per measurement")
    parser.add_argument("--budget", type=float, default=0.1, help="seconds per repeat")
    args = parser.parse_args()

    prompts = [("small", SMALL), ("1 MB", large_prompt())]
    print(f"Python {sys.version.split()[0]}, {args.repeat} repeats of ~{args.budget:g} s each")
    header = f"{'prompt':>7} {'chars':>9}  {'impl':<6} {'median':>10}  {'spread (min-max)':>21}"
    print(header + f"  {'native/plain':>12}")
    for name, prompt in prompts:
        expected = plain(prompt)
        assert native(prompt) == expected, f"results differ on the {name} prompt"
        # Interleaved so drift in machine load hits both alike.
        runs = {"native": [], "plain": []}
        for _ in range(args.repeat):
            for impl, function in (("native", native), ("plain", plain)):
                runs[impl] += per_call_times(function, prompt, 1, args.budget)
        medians = {impl: statistics.median(times) for impl, times in runs.items()}
        for impl, times in runs.items():
            spread = f"{show(min(times))} - {show(max(times))}"
            ratio = f"{medians['native'] / medians['plain']:12.2f}" if impl == "native" else ""
            median = show(medians[impl])
            print(f"{name:>7} {len(prompt):>9}  {impl:<6} {median:>10}  {spread:>21}  {ratio}")


if __name__ == "__main__":
    main()
