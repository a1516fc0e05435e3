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
OPS_DOC = os.path.join(HERE, "testdata", "operations.json")
CLIENT_DOC = os.path.join(HERE, "testdata", "client.json")
EXPECTED = os.path.join(HERE, "testdata", "expected")
# Directory under expected, mode, document, arguments.
RUNS = [
    ("models", "models", DOC, ["--chunks", "2", "--namespace", "apigen_golden",
                               "--include-prefix", "tools/apigen/golden"]),
    ("embed", "embed", DOC, []),
    ("operations", "operations", OPS_DOC, ["--chunks", "2", "--namespace", "apigen_ops_models",
                                           "--include-prefix", "tools/apigen/ops_models",
                                           "--ops-namespace", "apigen_ops",
                                           "--ops-include-prefix", "tools/apigen/ops"]),
    ("operations_embed", "embed", OPS_DOC, []),
    ("client_models", "models", CLIENT_DOC, ["--chunks", "1", "--namespace", "apigen_client_models",
                                             "--include-prefix", "tools/apigen/client_models"]),
    ("client", "client", CLIENT_DOC, ["--chunks", "2", "--namespace", "apigen_client_models",
                                      "--include-prefix", "tools/apigen/client_models",
                                      "--ops-namespace", "apigen_client", "--ops-include-prefix", "tools/apigen/client"]),
]


def run(mode, doc, out, extra):
    return subprocess.run([sys.executable, GEN, mode, "--doc", doc, "--out", out] + extra,
                          capture_output=True, text=True)


def read_tree(d):
    out = {}
    for root, _, names in os.walk(d):
        for name in names:
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                out[os.path.relpath(path, d)] = f.read()
    return out


def compare(update):
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for label, mode, doc, extra in RUNS:
            out = os.path.join(tmp, label)
            r = run(mode, doc, out, extra)
            if r.returncode != 0:
                print("apigen %s failed:\n%s" % (label, r.stderr))
                failures += 1
                continue
            want_dir = os.path.join(EXPECTED, label)
            if update:
                shutil.rmtree(want_dir, ignore_errors=True)
                shutil.copytree(out, want_dir)
                continue
            got, want = read_tree(out), read_tree(want_dir)
            for name in sorted(set(got) | set(want)):
                if name not in got:
                    print("%s/%s: expected but not generated" % (label, name))
                    failures += 1
                elif name not in want:
                    print("%s/%s: generated but not expected" % (label, name))
                    failures += 1
                elif got[name] != want[name]:
                    print("%s/%s differs:" % (label, name))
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
    # Enumerations hold one kind of value: texts, or integers on an integer.
    ({"A": {"type": "object", "properties": {"a": {"type": "integer", "enum": [1, "2"]}}}}, "integers only"),
    ({"A": {"type": "object", "properties": {"a": {"type": "integer", "enum": [1, 2.5]}}}}, "integers only"),
    ({"A": {"type": "object", "properties": {"a": {"type": "string", "enum": ["a", 1]}}}}, "texts only"),
    ({"A": {"type": "object", "properties": {"a": {"type": "number", "enum": [1.5]}}}}, "texts or integers only"),
    ({"A": {"type": "object", "properties": {"a": {"type": "array", "items": {"type": "integer", "enum": [1]}}}}},
     "list elements holds texts only"),
    ({"A": {"type": "object", "properties": {"a": {"type": "integer", "format": "int32", "enum": [2147483648]}}}},
     "does not fit int32"),
]


def op(tag, params, op_id="Op"):
    return {"/x": {"get": {"tags": [tag], "operationId": op_id, "parameters": params,
                           "responses": {"200": {"description": "OK"}}}}}


QUERY = {"in": "query", "type": "string"}
# Operations the generator must refuse, with a part of its message.
REFUSED_OPS = [
    (op("user_radidi", [dict(QUERY, name="Zed"), dict(QUERY, name="alpha")]), "differs from the field order"),
    (op("nfc", [{"name": "n", "in": "query", "type": "number"}]), "of type 'number' is not supported"),
    (op("nfc", [dict(QUERY, name="a", maxLength=2)]), "'maxLength' is not supported"),
    (op("nfc", [{"name": "l", "in": "query", "type": "array", "items": {"type": "integer"}}]), "lists of texts"),
    (op("nfc", [dict(QUERY, name="user_id"), dict(QUERY, name="userId")]), "both give the field UserID"),
    (op("nfc", [], op_id=""), "without an operationId"),
]


def two_ops(first, second=None):
    """Two operations of the groups nfc and device; first and second add to each."""
    ops = {}
    for path, tag, op_id, extra in (("/a", "nfc", "A", first), ("/b", "device", "B", second or {})):
        o = {"tags": [tag], "operationId": op_id, "parameters": [],
             "responses": {"200": {"description": "OK"}, "400": {"description": "Bad"}}}
        o.update(extra)
        ops[path] = {"get": o}
    return ops


# The responder extensions, each naming nothing it could mean.
REFUSED_OPS += [
    (two_ops({"x-responders-of": "Nope"}), "x-responders-of 'Nope' names no other operation"),
    (two_ops({"x-responders-of": "A"}), "x-responders-of 'A' names no other operation"),
    (two_ops({"x-responders-of": "B"}, {"x-responders-of": "A"}), "names an operation without responders"),
    (two_ops({"x-responder-group": "nope"}), "x-responder-group 'nope' names no other group"),
    (two_ops({"x-responder-group": "nfc"}), "x-responder-group 'nfc' names no other group"),
    (two_ops({}, {"x-responder-group": "nfc", "operationId": "A"}), "nfc::AOK is also made by"),
    (two_ops({"responses": {"404": {"description": "x", "x-no-responder": True}}}),
     "x-no-responder names no error responder"),
    (two_ops({"responses": {"400": {"description": "x", "x-no-responder": "yes"}}}),
     "x-no-responder must be true or false"),
]


ANSWER = {"200": {"description": "OK", "schema": {"$ref": "#/definitions/A"}}}
A_DEF = {"A": {"type": "object", "properties": {"value": {"type": "string"}}}}


def client_op(params=(), responses=None, **extra):
    o = {"tags": ["g"], "operationId": "Op", "parameters": list(params), "responses": responses or ANSWER}
    o.update(extra)
    return {"/x/{id}": {"post": o}}


# What the client generator must refuse, with a part of its message.
REFUSED_CLIENT = [
    (client_op([{"name": "id", "in": "path", "type": "string", "required": True}]), "not supported by the client"),
    (client_op([{"name": "h", "in": "header", "type": "string"}]), "not supported by the client"),
    (client_op(consumes=["text/plain"]), "application/json only"),
    (client_op(schemes=["https"]), "plain http only"),
    (client_op(responses={"200": {"description": "OK"}}), "answer record of status 200"),
    (client_op([{"name": "b", "in": "body", "schema": {"type": "string"}}]), "a body record or a list of records only"),
    (client_op([{"name": "b", "in": "body", "schema": {"type": "array", "items": {"type": "string"}}}]),
     "a body record or a list of records only"),
]


def refusals():
    failures = 0
    cases = [({"swagger": "2.0", "paths": {}, "definitions": d}, "models", w) for d, w in REFUSED]
    cases += [({"swagger": "2.0", "paths": p, "definitions": {}}, "operations", w) for p, w in REFUSED_OPS]
    cases += [({"swagger": "2.0", "paths": p, "definitions": A_DEF}, "client", w) for p, w in REFUSED_CLIENT]
    with tempfile.TemporaryDirectory() as tmp:
        for i, (content, mode, want) in enumerate(cases):
            doc = os.path.join(tmp, "doc%d.json" % i)
            with open(doc, "w") as f:
                json.dump(content, f)
            r = run(mode, doc, os.path.join(tmp, "out%d" % i), [])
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
