#!/usr/bin/python3
"""Checks rkscan's ECS lines: strict UTF-8, one whole JSON object a line ended by a line
feed alone, every event valid against ecs_event.schema.json.

  ecs_check.py samples COMMAND...   runs COMMAND OUTPUT (the sample writer) and checks OUTPUT,
                                    after making sure the schema rejects broken events
"""
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))


def load_schema():
    with open(os.path.join(HERE, "ecs_event.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def _no_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)


def parse_lines(data, source):
    """The events of NDJSON bytes; raises AssertionError naming the first fault."""
    assert isinstance(data, bytes), source
    assert data.endswith(b"\n"), "%s: the last line has no line feed" % source
    assert b"\r" not in data, "%s: a carriage return (lines end in a line feed alone)" % source
    text = data.decode("utf-8")  # strict: malformed UTF-8 raises
    events = []
    for number, line in enumerate(text.split("\n")[:-1], 1):
        assert line, "%s:%d: empty line" % (source, number)
        event = json.loads(line, object_pairs_hook=_no_duplicates)
        assert isinstance(event, dict), "%s:%d: not an object" % (source, number)
        events.append(event)
    return events


def check(data, source, validator=None):
    validator = validator or load_schema()
    events = parse_lines(data, source)
    for number, event in enumerate(events, 1):
        errors = sorted(validator.iter_errors(event), key=lambda e: list(e.path))
        assert not errors, "%s:%d: %s at %s\n%s" % (
            source, number, errors[0].message, "/".join(map(str, errors[0].path)), json.dumps(event)[:2000])
    return events


def _broken(events):
    """Copies of valid events, each with one fault the schema must catch."""
    alert = next(e for e in events if e["event"]["kind"] == "alert")
    summary = next(e for e in events if e["event"]["dataset"] == "rkscan.scan")
    coverage = next(e for e in events if e["event"].get("action") == "process-not-scanned")
    registry = next(e for e in events if "registry" in e and "value" in e["registry"])

    def changed(event, change):
        copy = json.loads(json.dumps(event))
        change(copy)
        return copy

    return {
        "no @timestamp": changed(alert, lambda e: e.pop("@timestamp")),
        "local time": changed(alert, lambda e: e.update({"@timestamp": "2027-01-02T08:56:58+01:00"})),
        "no ecs.version": changed(alert, lambda e: e["ecs"].pop("version")),
        "unknown kind": changed(alert, lambda e: e["event"].update(kind="finding")),
        "unknown category": changed(alert, lambda e: e["event"].update(category=["rootkit"])),
        "category as a string": changed(alert, lambda e: e["event"].update(category="malware")),
        "type not expected for malware": changed(alert, lambda e: e["event"].update(type=["creation"])),
        "alert without a rule": changed(alert, lambda e: e.pop("rule")),
        "alert without its technique": changed(alert, lambda e: e.pop("threat")),
        "dataset of another module": changed(alert, lambda e: e["event"].update(dataset="other.finding")),
        "pid as a string": changed(alert, lambda e: e.update(process={"pid": "42", "name": "x.exe"})),
        "a field ECS does not have": changed(alert, lambda e: e.update(hidden={"path": "x"})),
        "summary without its duration": changed(summary, lambda e: e["event"].pop("duration")),
        "summary with a rule": changed(summary, lambda e: e.update(rule={"id": "x", "name": "y"})),
        "unknown outcome": changed(summary, lambda e: e["event"].update(outcome="partial")),
        "coverage event without its process": changed(coverage, lambda e: e.pop("process")),
        "coverage event of another dataset": changed(coverage, lambda e: e["event"].update(dataset="rkscan.other")),
        "registry type ECS does not name": changed(registry, lambda e: e["registry"]["data"].update(type="REG_TEXT")),
        "registry without its hive": changed(registry, lambda e: e["registry"].pop("hive")),
    }


def check_samples(command):
    validator = load_schema()
    # In the working folder, so that the path means the same to a program run under Wine.
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
        output = os.path.join(folder, "samples.ndjson")
        subprocess.run(command + [os.path.relpath(output)], check=True, timeout=300)
        with open(output, "rb") as f:
            data = f.read()
    events = check(data, "samples", validator)
    kinds = {(e["event"]["kind"], e.get("rule", {}).get("id")) for e in events}
    for wanted in [("alert", "cross-view"), ("alert", "process-views"), ("alert", "inline-hook"),
                   ("alert", "import-hook"), ("alert", "registry-native-listing"),
                   ("alert", "registry-unreachable-name"), ("alert", "service-manager-list"), ("alert", "raw-index"),
                   ("alert", "native-listing"), ("alert", "view-denied"), ("event", None)]:
        assert wanted in kinds, "no sample event of %r" % (wanted,)
    for fault, event in _broken(events).items():
        assert not validator.is_valid(event), "the schema let through an event with %s" % fault
    print("%d sample events valid; %d broken ones rejected" % (len(events), len(_broken(events))))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "samples":
        check_samples(sys.argv[2:])
    else:
        sys.exit(__doc__)
