#!/usr/bin/env python3
"""Compares the generator's output on testdata/golden.json with testdata/expected
and checks that it refuses what it cannot generate.

  golden_test.py           compare
  golden_test.py --update  rewrite testdata/expected from the current generator
"""

import difflib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "apigen.py")
DOC = os.path.join(HERE, "testdata", "golden.json")
EXPECTED = os.path.join(HERE, "testdata", "expected")
RUNS = {
    "models": ["--chunks", "2", "--namespace", "apigen_golden", "--include-prefix", "tools/apigen/golden"],
    "embed": [],
}


def run(mode, doc, out, extra):
    return subprocess.run([sys.executable, GEN, mode, "--doc", doc, "--out", out] + extra,
                          capture_output=True, text=True)


def read_tree(d):
    out = {}
    for name in sorted(os.listdir(d)):
        with open(os.path.join(d, name), encoding="utf-8") as f:
            out[name] = f.read()
    return out


def compare(update):
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for mode, extra in RUNS.items():
            out = os.path.join(tmp, mode)
            r = run(mode, DOC, out, extra)
            if r.returncode != 0:
                print("apigen %s failed:\n%s" % (mode, r.stderr))
                failures += 1
                continue
            want_dir = os.path.join(EXPECTED, mode)
            if update:
                shutil.rmtree(want_dir, ignore_errors=True)
                shutil.copytree(out, want_dir)
                continue
            got, want = read_tree(out), read_tree(want_dir)
            for name in sorted(set(got) | set(want)):
                if name not in got:
                    print("%s/%s: expected but not generated" % (mode, name))
                    failures += 1
                elif name not in want:
                    print("%s/%s: generated but not expected" % (mode, name))
                    failures += 1
                elif got[name] != want[name]:
                    print("%s/%s differs:" % (mode, name))
                    sys.stdout.writelines(difflib.unified_diff(
                        want[name].splitlines(True), got[name].splitlines(True), "expected", "generated"))
                    failures += 1
    return failures


# Documents the generator must refuse, with a part of its message.
REFUSED = [
    ({"A": {"type": "object", "properties": {"a": {"type": "string", "maxLength": 3}}}}, "'maxLength' is not supported"),
    ({"A": {"type": "object", "properties": {"a": {"type": "string", "format": "uuid"}}}}, "format 'uuid'"),
    ({"A": {"type": "object", "properties": {"a": {"$ref": "#/definitions/B"}}}}, "names no definition"),
    ({"A": {"type": "object", "properties": {"user_id": {"type": "string"}, "userId": {"type": "string"}}}}, "both give the field UserID"),
    ({"A": {"type": "object", "properties": {"validate": {"type": "string"}}}}, "cannot be used"),
    ({"A": {"type": "object", "properties": {"x": {"$ref": "#/definitions/B"}}},
      "B": {"type": "object", "properties": {"y": {"$ref": "#/definitions/A"}}}}, "cycle"),
    ({"A": {"type": "object", "x-property-order": ["a"], "properties": {"a": {"type": "string"}, "b": {"type": "string"}}}}, "x-property-order"),
    ({"A": {"type": "integer", "enum": [1, 2]}}, "a definition must be"),
]


def refusals():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (defs, want) in enumerate(REFUSED):
            doc = os.path.join(tmp, "doc%d.json" % i)
            with open(doc, "w") as f:
                json.dump({"swagger": "2.0", "paths": {}, "definitions": defs}, f)
            r = run("models", doc, os.path.join(tmp, "out%d" % i), [])
            if r.returncode == 0 or want not in r.stderr:
                print("document %d: want a refusal naming %r, got rc=%d %s" % (i, want, r.returncode, r.stderr))
                failures += 1
    return failures


def main():
    update = "--update" in sys.argv[1:]
    failures = compare(update)
    if not update:
        failures += refusals()
    if failures:
        print("%d failure(s)" % failures)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
