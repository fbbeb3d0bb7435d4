#!/usr/bin/python3
"""Parses the fleet integrations (YAML, XML) and checks them against rkscan's own events:

  integrations_check.py INTEGRATIONS COMMAND...

COMMAND OUTPUT writes sample events (as for ecs_check.py). The Velociraptor artifact must
run rkscan in the ECS form and parse each line; the Wazuh rules may name only fields the
events have, and every sample event must reach the rule meant for it (the rules' field
matching done here with Python's regular expressions, which agree with Wazuh's on these
plain patterns); the wodle, the localfile block and the Elastic inputs must name one file.
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import yaml

import ecs_check

OUTPUT_FILE = r"C:\ProgramData\Holmvik\rkscan.ndjson"


def artifact(folder):
    path = os.path.join(folder, "velociraptor", "Custom.Holmvik.RootkitScan.yaml")
    with open(path, encoding="utf-8") as f:
        document = yaml.safe_load(f)
    for key in ("name", "description", "tools", "parameters", "sources"):
        assert key in document, "artifact: no %s" % key
    assert document.get("type") == "CLIENT"
    names = set()
    for tool in document["tools"]:
        assert {"name", "url", "serve_locally", "expected_hash"} <= set(tool), tool
        assert tool["serve_locally"] is True, tool
        names.add(tool["name"])
    query = document["sources"][0]["query"]
    for name in names:
        assert 'ToolName="%s"' % name in query, "artifact: tool %s is never fetched" % name
    for needed in ("Artifact.Generic.Utils.FetchBinary", "execve(", "parse_json(", "ReturnCode"):
        assert needed in query, "artifact: the query lacks %s" % needed
    return document, command_line(document)


def command_line(document):
    """The argv of the artifact's execve call, as a list of its VQL items."""
    query = document["sources"][0]["query"]
    match = re.search(r"argv=\[([^\]]*)\]", query)
    assert match, "artifact: no argv list"
    items = [item.strip() for item in match.group(1).split(",")]
    parameters = {p["name"] for p in document["parameters"]}
    for item in items[1:]:
        assert item.startswith('"') or item in parameters, "artifact: argv item %s is neither text nor a parameter" % item
    assert items[1:4] == ['"--format"', '"ecs"', '"--no-progress"'], items
    return items


def schema_fields(schema, prefix=""):
    """Dotted names of every field the schema allows; rkscan.* is open."""
    fields = set()
    for name, sub in schema.get("properties", {}).items():
        full = prefix + name
        fields.add(full)
        fields |= schema_fields(sub, full + ".")
    return fields


def known(field, fields):
    return field in fields or field.startswith("rkscan.")


def flatten(event, prefix=""):
    flat = {}
    for key, value in event.items():
        if isinstance(value, dict):
            flat.update(flatten(value, prefix + key + "."))
        else:
            flat[prefix + key] = value
    return flat


class Rules:
    def __init__(self, path, fields):
        with open(path, encoding="utf-8") as f:
            root = ET.fromstring("<rules>" + f.read() + "</rules>")
        self.rules = []
        ids = set()
        for rule in root.iter("rule"):
            number = int(rule.get("id"))
            assert 100000 <= number <= 120000, "rule %d is outside the local range" % number
            assert number not in ids, "rule %d twice" % number
            ids.add(number)
            level = int(rule.get("level"))
            assert 0 <= level <= 16
            matches = []
            for field in rule.findall("field"):
                assert known(field.get("name"), fields), "rule %d matches %s, which no event has" % (number, field.get("name"))
                matches.append((field.get("name"), re.compile(field.text)))
            description = rule.findtext("description")
            assert description, "rule %d has no description" % number
            for used in re.findall(r"\$\(([^)]+)\)", description):
                assert known(used, fields), "rule %d shows %s, which no event has" % (number, used)
            parent = rule.findtext("if_sid")
            self.rules.append({"id": number, "level": level, "parent": int(parent) if parent else None,
                               "json": rule.findtext("decoded_as") == "json", "fields": matches})
        roots = [r for r in self.rules if r["parent"] is None]
        assert len(roots) == 1 and roots[0]["json"], "one base rule, decoded as JSON"

    def _matches(self, rule, flat):
        for name, pattern in rule["fields"]:
            value = flat.get(name)
            if value is None or not pattern.search(str(value)):
                return False
        return True

    def match(self, event):
        """The rule an event ends at: the base rule, then the first matching child, and so on."""
        flat = flatten(event)
        current = next(r for r in self.rules if r["parent"] is None)
        if not self._matches(current, flat):
            return None
        while True:
            child = next((r for r in self.rules if r["parent"] == current["id"] and self._matches(r, flat)), None)
            if child is None:
                return current
            current = child


def wazuh(folder, fields, events):
    rules = Rules(os.path.join(folder, "wazuh", "holmvik_rkscan_rules.xml"), fields)
    expected = {"hidden-file": 100701, "hidden-process": 100702, "hook": 100703, "hidden-registry": 100708,
                "hidden-service": 100709, "view-unavailable": 100711}
    for event in events:
        rule = rules.match(event)
        assert rule, "no rule matches %s" % event["message"]
        if event["event"]["kind"] == "alert":
            assert rule["id"] == expected[event["rule"]["category"]], (rule["id"], event["message"])
            assert rule["level"] >= 10
        elif event["event"]["dataset"] == "rkscan.coverage":
            assert rule["id"] == (100707 if event["event"]["action"] == "process-not-scanned" else 100710), (
                rule["id"], event["message"])
        else:
            assert rule["id"] == (100705 if event["event"]["outcome"] == "success" else 100706), (rule["id"], event["message"])
    # An alert of a kind the rules do not name is still raised.
    alert = next(e for e in events if e["event"]["kind"] == "alert")
    assert rules.match(dict(alert, rule=dict(alert["rule"], category="some-new-kind")))["id"] == 100704

    conf = ET.parse(os.path.join(folder, "wazuh", "agent-ossec.conf.xml")).getroot()
    wodle = conf.find("wodle[@name='command']")
    assert wodle is not None
    for option in ("command", "interval", "run_on_start", "timeout", "verify_sha256", "tag"):
        assert wodle.findtext(option), "wodle: no %s" % option
    command = wodle.findtext("command")
    assert "--format ecs" in command and "--output " + OUTPUT_FILE in command, command
    localfile = conf.find("localfile")
    assert localfile.findtext("location") == OUTPUT_FILE and localfile.findtext("log_format") == "json"


def elastic(folder):
    with open(os.path.join(folder, "elastic", "filebeat-rkscan.yml"), encoding="utf-8") as f:
        beat = yaml.safe_load(f)
    with open(os.path.join(folder, "elastic", "elastic-agent-rkscan.yml"), encoding="utf-8") as f:
        agent = yaml.safe_load(f)
    inputs = [beat["filebeat.inputs"][0], agent["inputs"][0]["streams"][0]]
    assert beat["filebeat.inputs"][0]["type"] == "filestream" and agent["inputs"][0]["type"] == "filestream"
    for stream in inputs:
        assert stream["paths"] == [OUTPUT_FILE], stream["paths"]
        ndjson = stream["parsers"][0]["ndjson"]
        assert ndjson["target"] == "" and ndjson["overwrite_keys"] is True and ndjson["expand_keys"] is True


def main():
    folder, command = sys.argv[1], sys.argv[2:]
    validator = ecs_check.load_schema()
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as scratch:
        output = os.path.join(scratch, "samples.ndjson")
        subprocess.run(command + [os.path.relpath(output)], check=True, timeout=300)
        with open(output, "rb") as f:
            events = ecs_check.check(f.read(), "samples", validator)
    fields = schema_fields(validator.schema)
    artifact(folder)
    wazuh(folder, fields, events)
    elastic(folder)
    for readme in ("velociraptor", "wazuh", "elastic"):
        assert os.path.getsize(os.path.join(folder, readme, "README.md")) > 0
    print("integrations parse; %d sample events reach their Wazuh rules" % len(events))


if __name__ == "__main__":
    main()
