#!/usr/bin/python3
"""The random differential test: cases from the seeded generator run through
the model and the real binary, compared byte for byte (standard output,
standard error, both on one pipe, the status, the three outputs and their
modes, the plan record and the lock, and no stray file beside them).

  difftest.py [--seeds S,S,...] [--cases N] [--jobs J] [--replay SEED:INDEX]
              [--shrink] [--time-limit SECONDS]

The binary and the preload library come from --binary/--preload, or from
DRAVELIN_TEST_BINARY/DRAVELIN_TEST_PRELOAD as every black-box test takes
them; DRAVELIN_TEST_EMULATOR runs a foreign build through the emulator
launcher (--launcher), with --emulator-cases cases a seed.  The default
seeds are a fixed list plus one from the date.  A failure prints its seed,
its index and the case; --replay SEED:INDEX --shrink makes it small.
"""

import argparse
import datetime
import json
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import dravelin_model  # noqa: E402

FIXED_SEEDS = ["1", "2", "3"]


def expected_of(case):
    """The model's outcome in the runner's form."""
    m = dravelin_model.run(case)
    return {
        "stdout": "".join(t for s, t in m["events"] if s == 1),
        "stderr": "".join(t for s, t in m["events"] if s == 2),
        "merged": "".join(t for s, t in m["events"]),
        "status": m["status"],
        "merged_status": m["status"],
        "files": m["files"],
        "strays": [],
    }


def differences(expected, actual):
    """The names of what differs, in a fixed order."""
    names = []
    for key in ("stdout", "stderr", "merged", "status", "merged_status", "strays"):
        if expected[key] != actual.get(key):
            names.append(key)
    for name in ("table", "script", "image", "plan", "lock"):
        if expected["files"].get(name) != actual["files"].get(name):
            names.append(name)
    return names


def describe(case, expected, actual, diff):
    lines = ["case: " + json.dumps(case, ensure_ascii=True)]
    for key in diff:
        if key in ("table", "script", "image", "plan", "lock"):
            e, a = expected["files"].get(key), actual["files"].get(key)
        else:
            e, a = expected[key], actual.get(key)
        lines.append("  %s:\n    model: %s\n    tool:  %s"
                     % (key, json.dumps(e, ensure_ascii=True), json.dumps(a, ensure_ascii=True)))
    return "\n".join(lines)


_sandbox = None


def _init(binary, preload, emulator, launcher):
    global _sandbox
    import sandbox
    _sandbox = sandbox.Sandbox(binary, preload, emulator, launcher)


def _check(job):
    seed, index, case = job
    if case is None:
        case = cases.case(seed, index)
    expected = expected_of(case)
    actual = _sandbox.run(case)
    diff = differences(expected, actual)
    if not diff:
        return None
    return seed, index, case, diff, describe(case, expected, actual, diff)


def tool_paths(args):
    binary = args.binary or os.environ.get("DRAVELIN_TEST_BINARY")
    preload = os.environ.get("DRAVELIN_TEST_PRELOAD") or args.preload
    if os.environ.get("DRAVELIN_TEST_BINARY"):
        binary = os.environ["DRAVELIN_TEST_BINARY"]
    return binary, preload, os.environ.get("DRAVELIN_TEST_EMULATOR", ""), args.launcher


def shrink(pool, seed, index, case, diff):
    """Makes a failing case smaller while it fails the same way (the same
    things differ)."""
    def fails_same(candidate):
        result = pool.apply(_check, ((seed, index, candidate),))
        return result is not None and result[3] == diff

    def candidates(c):
        for i in range(len(c["args"])):
            yield dict(c, args=c["args"][:i] + c["args"][i + 1:])
        for key, simple in (("qvprimary", None), ("umask", 0o22), ("table", None),
                            ("script", None), ("stdout", "pipe"), ("image_mode", 0o644), ("image_owner", 0),
                            ("image_group", 0)):
            if c.get(key) != simple:
                yield dict(c, **{key: simple})
        image = c.get("image")
        if isinstance(image, str) and image != "directory" and image != "\0" * len(image):
            yield dict(c, image="\0" * len(image))
        if image is not None and image != "\0" * 512:
            yield dict(c, image="\0" * 512)
        dev = c["device"]
        for key, simple in (("sector_size", None), ("size", None), ("geometry", [255, 63, 1000, 0])):
            if dev.get(key) != simple:
                yield dict(c, device=dict(dev, **{key: simple}))
        settings = c.get("settings")
        if isinstance(settings, str) and settings != "directory":
            lines = settings.splitlines(True)
            for i in range(len(lines)):
                yield dict(c, settings="".join(lines[:i] + lines[i + 1:]))
            for i in range(len(settings)):
                yield dict(c, settings=settings[:i] + settings[i + 1:])

    changed = True
    while changed:
        changed = False
        for candidate in candidates(case):
            if fails_same(candidate):
                case = candidate
                changed = True
                break
    return case


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--preload")
    parser.add_argument("--launcher", default="")
    parser.add_argument("--seeds")
    parser.add_argument("--cases", type=int, default=800)
    parser.add_argument("--emulator-cases", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--replay")
    parser.add_argument("--shrink", action="store_true")
    parser.add_argument("--max-failures", type=int, default=5)
    args = parser.parse_args()
    binary, preload, emulator, launcher = tool_paths(args)
    if os.geteuid() != 0:
        # The runs need a mount namespace of root's own.
        print("difftest: skipped: the runs need root for their mount namespace")
        sys.exit(1 if os.environ.get("DRAVELIN_TEST_NO_SKIP") == "1" else 77)
    if not binary or not preload:
        sys.exit("difftest: no binary or preload library (--binary, --preload)")

    if args.replay:
        seed, _, index = args.replay.rpartition(":")
        jobs = [(seed, int(index), None)]
    else:
        seeds = args.seeds.split(",") if args.seeds else \
            FIXED_SEEDS + [datetime.date.today().strftime("%Y%m%d")]
        count = args.emulator_cases if emulator else args.cases
        jobs = [(seed, i, None) for seed in seeds for i in range(count)]

    start = time.monotonic()
    failures = []
    with multiprocessing.Pool(args.jobs, _init, (binary, preload, emulator, launcher)) as pool:
        for result in pool.imap_unordered(_check, jobs, chunksize=16):
            if result is not None:
                failures.append(result)
                if len(failures) >= args.max_failures and not args.replay:
                    break
        for seed, index, case, diff, text in sorted(failures, key=lambda f: (f[0], f[1]))[:5]:
            print("FAIL seed %s index %d (scripts/model-check %s:%d): %s\n%s"
                  % (seed, index, seed, index, ", ".join(diff), text))
        if args.shrink and failures:
            seed, index, case, diff, _ = failures[0]
            small = shrink(pool, seed, index, case, diff)
            again = pool.apply(_check, ((seed, index, small),))
            print("SHRUNK to a case that fails the same way:\n%s" % (again[4] if again else ""))
    elapsed = time.monotonic() - start
    print("difftest: %d cases, %d failed, %.1f s" % (len(jobs), len(failures), elapsed))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
