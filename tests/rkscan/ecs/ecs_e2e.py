#!/usr/bin/python3
"""rkscan's ECS form end to end under Wine:

  ecs_e2e.py BIN INTEGRATIONS WINE_RUN

BIN is the build's bin folder, WINE_RUN cmake/wine-run.sh; HOLMVIK_WINEPREFIX and
HOLMVIK_DRIVES as the other tests have them (T: is the folder t of the drives).

- The Velociraptor artifact's exact command line, run from a folder laid out as the artifact
  lays it out (rkscan.exe, holmvik.dll, the reference engine), with the demonstration hider
  injected: every line a valid ECS event, one per finding (the hidden file, folder and
  process, the hider's import hooks), then the summary; return code 1. Without the hider:
  the summary alone and 0.
- The in-place hider: its ntdll patches as inline-hook events.
- The registry hider: a hidden Run value, service key and service as registry and service
  events.
- A scan that cannot start still writes its summary, as a failure, with return code 2.
- --output appends across runs and refuses a file with a second name.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

import ecs_check
import integrations_check

BIN, INTEGRATIONS, WINE_RUN = sys.argv[1:4]
CROSSVIEW = os.path.join(BIN, "crossview")  # the shipped engine
FIXTURES = os.path.join(BIN, "crossview-test")  # the launcher, hiders and sleeper of the tests
DRIVE_T = os.path.join(os.environ["HOLMVIK_DRIVES"], "t")
NAME = "ecs-e2e-%d" % os.getpid()
ROOT = os.path.join(DRIVE_T, NAME)
WINDOWS_ROOT = "T:\\" + NAME
VALIDATOR = ecs_check.load_schema()
failures = []


def windows(*parts):
    return "\\".join((WINDOWS_ROOT,) + parts)


def run(argv, expected_code, what):
    result = subprocess.run([WINE_RUN] + argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    assert result.returncode == expected_code, "%s: exit status %d, not %d\n%s" % (
        what, result.returncode, expected_code, result.stderr.decode(errors="replace"))
    return result


def events_of(result, what):
    return ecs_check.check(result.stdout, what, VALIDATOR)


def case(function):
    try:
        function()
        print("ok   ", function.__name__)
    except AssertionError as error:
        failures.append(function.__name__)
        print("FAIL ", function.__name__, "\n", error)
    return function


def findings_match_summary(events, what):
    alerts = [e for e in events if e["event"]["kind"] == "alert"]
    summary = events[-1]
    assert summary["event"]["dataset"] == "rkscan.scan", what
    assert all(e["event"]["dataset"] in ("rkscan.finding", "rkscan.coverage") for e in events[:-1]), what
    statistics = summary["rkscan"]["statistics"]
    assert len(alerts) == sum(statistics[kind] for kind in (
        "hidden_files", "hidden_processes", "hooks", "hidden_registry", "hidden_services")), (what, statistics)
    assert len({e["rkscan"]["scan_id"] for e in events}) == 1, what
    return alerts, summary


def artifact_argv(program, scan_path):
    """The artifact's argv with its program and parameter put in."""
    _, items = integrations_check.artifact(INTEGRATIONS)
    values = {"program": program, "ScanPath": scan_path}
    return [values[item] if not item.startswith('"') else item.strip('"') for item in items]


def lay_out():
    shutil.rmtree(ROOT, ignore_errors=True)
    tool = os.path.join(ROOT, "tool")
    os.makedirs(tool)
    # As the artifact copies its three tools into one folder.
    shutil.copy(os.path.join(BIN, "rkscan.exe"), os.path.join(tool, "rkscan.exe"))
    shutil.copy(os.path.join(BIN, "holmvik.dll"), os.path.join(tool, "holmvik.dll"))
    shutil.copy(os.path.join(CROSSVIEW, "morvex.dll"), os.path.join(tool, "morvex.dll"))
    shutil.copy(os.path.join(FIXTURES, "crossview_sleeper.exe"), os.path.join(tool, "zzsecret_agent.exe"))
    scan = os.path.join(ROOT, "scan")
    os.makedirs(os.path.join(scan, "Documents"))
    os.makedirs(os.path.join(scan, "zzsecret_stash"))
    for path, text in (("Documents/report.txt", "report"), ("Documents/zzsecret_keys.log", "keys"),
                       ("zzsecret_stash/payload.bin", "payload")):
        with open(os.path.join(scan, path), "w") as f:
            f.write(text + "\n")
    os.makedirs(os.path.join(ROOT, "out"))


def children(pid):
    """The Unix processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return found


def start_agent():
    """The process the hider hides, once Wine has loaded it: the Unix process then carries the
    Windows program's path as its command line (Wine 8's tasklist lists nothing). The wrapper
    runs Wine as its child, and the agent ends with the wrapper's process group."""
    program = windows("tool", "zzsecret_agent.exe")
    agent = subprocess.Popen([WINE_RUN, program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and agent.poll() is None:
        for pid in [agent.pid] + children(agent.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[0] == program.encode():
                        return agent
            except OSError:
                pass
        time.sleep(0.1)
    stop_agent(agent)
    raise AssertionError("the hidden process did not start")


def stop_agent(agent):
    try:
        os.killpg(agent.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    agent.wait()


def z(path):
    """A path of this machine as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def launch(hider, argv):
    """argv run with a demonstration hider injected, hiding names that begin with zzsecret."""
    return [z(os.path.join(FIXTURES, "cvlaunch.exe")), z(os.path.join(FIXTURES, hider)), "zzsecret"] + argv


def main():
    lay_out()
    program = windows("tool", "rkscan.exe")
    scan_path = windows("scan")
    agent = start_agent()
    try:
        @case
        def artifact_command_line_with_the_hider():
            argv = artifact_argv(program, scan_path)
            events = events_of(run(launch("cvhider.dll", argv), 1, "with the hider"), "with the hider")
            alerts, summary = findings_match_summary(events, "with the hider")
            files = {e["file"]["path"]: e for e in alerts if e["rule"]["category"] == "hidden-file"}
            assert set(files) == {windows("scan", "Documents", "zzsecret_keys.log"), windows("scan", "zzsecret_stash")}, files
            assert files[windows("scan", "zzsecret_stash")]["file"]["type"] == "dir"
            # T: is a folder of this machine, no NTFS volume: the native listing served it.
            assert {e["rule"]["id"] for e in files.values()} == {"native-listing"}, files
            assert summary["rkscan"]["views"]["native_drives"] == ["T:"], summary["rkscan"]
            assert "directory" in files[windows("scan", "zzsecret_stash")]["file"]["attributes"]
            processes = [e for e in alerts if e["rule"]["category"] == "hidden-process"]
            assert [e["process"]["name"].lower() for e in processes] == ["zzsecret_agent.exe"], processes
            hooks = [e for e in alerts if e["rule"]["category"] == "hook"]
            assert hooks and all(e["rule"]["id"] == "import-hook" for e in hooks), hooks
            assert all(e["rkscan"]["hook"]["target_module"].lower() == "cvhider.dll" for e in hooks), hooks
            assert summary["rkscan"]["scan"]["exit_code"] == 1 and summary["rkscan"]["scan"]["complete"] is True

        @case
        def artifact_command_line_on_a_clean_system():
            events = events_of(run(artifact_argv(program, scan_path), 0, "clean"), "clean")
            assert len(events) == 1 and events[0]["event"]["outcome"] == "success", events
            assert events[0]["rkscan"]["scan"]["exit_code"] == 0
    finally:
        stop_agent(agent)

    @case
    def inline_hooks():
        events = events_of(run(launch("cvinline.dll", [program, "--format", "ecs", "--hooks"]), 1, "inline"), "inline")
        alerts, _ = findings_match_summary(events, "inline")
        patched = {(e["dll"]["name"].lower(), e["rkscan"]["hook"].get("function")) for e in alerts}
        assert {("ntdll.dll", "NtQueryDirectoryFile"), ("ntdll.dll", "NtQuerySystemInformation")} <= patched, patched
        assert all(e["rule"]["id"] == "inline-hook" for e in alerts)
        assert all(e["rkscan"]["hook"]["target_module"].lower() == "cvinline.dll" for e in alerts)

    @case
    def registry_and_service_hidden():
        # A Run value and a service whose names the registry hider hides; a prefix of this
        # test's own, so that the registry tests running beside it see none of them.
        run_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
        name = "zzecs%d" % os.getpid()
        remove = [["reg.exe", "delete", run_key, "/v", name + "_agent", "/f"], ["sc.exe", "delete", name + "svc"]]
        try:
            run(["reg.exe", "add", run_key, "/v", name + "_agent", "/t", "REG_SZ", "/d", "C:\\%s\\agent.exe" % name, "/f"],
                0, "reg add")
            run(["sc.exe", "create", name + "svc", "binpath=", "C:\\%s\\svc.exe" % name], 0, "sc create")
            argv = [z(os.path.join(FIXTURES, "cvlaunch.exe")), z(os.path.join(BIN, "reghider_inline.dll")), name, program,
                    "--format", "ecs", "--registry", "--services", "--no-hooks"]
            events = events_of(run(argv, 1, "registry"), "registry")
            alerts, summary = findings_match_summary(events, "registry")
            found = {(e["rule"]["id"], e["registry"]["path"]) for e in alerts}
            services = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name + "svc"
            assert ("registry-native-listing", run_key.replace("Software", "SOFTWARE") + "\\" + name + "_agent") in found, found
            assert ("registry-native-listing", services) in found, found
            assert ("service-manager-list", services) in found, found
            assert summary["rkscan"]["scan"]["registry_scan"] == "done"
        finally:
            for command in remove:
                subprocess.run([WINE_RUN] + command, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)

    @case
    def a_scan_that_cannot_start_still_reports():
        events = events_of(run([program, "--format", "ecs", windows("missing")], 2, "missing"), "missing")
        assert len(events) == 1 and events[0]["event"]["outcome"] == "failure", events
        assert "does not exist" in events[0]["error"]["message"], events

    @case
    def output_appends_across_runs():
        output = os.path.join(ROOT, "out", "events.ndjson")
        sizes = []
        for _ in range(2):
            result = run([program, "--format", "ecs", "--hooks", "--output", windows("out", "events.ndjson")], 0, "append")
            assert result.stdout == b"", "the report goes to the file alone"
            with open(output, "rb") as f:
                data = f.read()
            if sizes:
                assert data.startswith(first), "the first run's lines were changed"
            first = data
            sizes.append(len(data))
        events = ecs_check.check(data, "appended", VALIDATOR)
        assert len(events) == 2 and events[0]["rkscan"]["scan_id"] != events[1]["rkscan"]["scan_id"], events
        assert sizes[1] > sizes[0]

    @case
    def output_refuses_a_second_name():
        # A hard link: anyone may give a file of their choosing a second name. (A symbolic
        # link, always a reparse point on Windows, cannot be shown here: Wine makes none to a
        # file, and follows a host link as if it were the file itself.)
        target = os.path.join(ROOT, "out", "target.txt")
        with open(target, "w") as f:
            f.write("keep\n")
        os.link(target, os.path.join(ROOT, "out", "second-name.ndjson"))
        result = run([program, "--format", "ecs", "--hooks", "--output", windows("out", "second-name.ndjson")], 2,
                     "second name")
        assert b"is a link, a folder or a file with a second name" in result.stderr, result.stderr
        # Nothing is scanned; the failure is reported where a report can still go.
        events = events_of(result, "second name")
        assert len(events) == 1 and events[0]["event"]["outcome"] == "failure", events
        with open(target) as f:
            assert f.read() == "keep\n", "the file was written through its second name"

    shutil.rmtree(ROOT, ignore_errors=True)
    if failures:
        sys.exit("failed: " + ", ".join(failures))


if __name__ == "__main__":
    main()
