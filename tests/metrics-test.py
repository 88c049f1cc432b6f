#!/usr/bin/env python3
"""The run's Prometheus series read by the real thing: Debian's prometheus scraping a fleet run,
its Pushgateway taking a short run's push, and promtool checking a scrape.

    metrics-test.py fleet|push|plan|in-use|window PROGRAM PRINTER

Exit 0 passed, 1 failed, 77 skipped (only when the Prometheus programs are not installed).
Every process started here is ended here, by its PID; everything listens on loopback, on ports
the kernel picked."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

PROMETHEUS = "/usr/bin/prometheus"
PUSHGATEWAY = "/usr/bin/prometheus-pushgateway"
PROMTOOL = "/usr/bin/promtool"
# Bounds on waits that take well under a second on an idle machine; a loaded one with
# sanitizers may take many times that.
WAIT = 60.0
# The longest a push waits for a gateway's answer (kPushTimeout).
PUSH_TIMEOUT = 5.0

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return ok


def free_port():
    # Bound and released: the next program binds it at once. Its start is retried if another
    # took it meanwhile.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def until(what, test, bound=WAIT, step=0.1):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        got = test()
        if got:
            return got
        time.sleep(step)
    raise TimeoutError(what)


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode()


class Processes:
    """Every process the test starts, ended by PID when it ends."""

    def __init__(self):
        self.started = []

    def start(self, args, out, err, **kw):
        p = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kw)
        self.started.append(p)
        return p

    def end(self):
        for p in self.started:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.started:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def printer(procs, tmp, name, *faults):
    err = os.path.join(tmp, name + ".err")
    with open(err, "w") as f:
        p = procs.start([PRINTER, "--headless", "--tcp", "127.0.0.1:0", *faults], subprocess.DEVNULL, f)
    address = until(name + " listens", lambda: re.search(r"tcp (127\.0\.0\.1:\d+)", open(err).read()))
    return p, "socket://" + address.group(1)


def server(procs, tmp, name, args_for, ready_path):
    """Starts a Prometheus program on a free loopback port; its base URL."""
    for attempt in range(5):
        port = free_port()
        with open(os.path.join(tmp, name + ".log"), "w") as f:
            p = procs.start(args_for(port), subprocess.DEVNULL, f)
        base = "http://127.0.0.1:%d" % port
        try:
            def ready():
                if p.poll() is not None:
                    raise RuntimeError("ended")
                try:
                    get(base + ready_path)
                    return True
                except (urllib.error.URLError, ConnectionError):
                    return False
            until(name + " ready", ready)
            return base
        except RuntimeError:
            continue  # the port was taken meanwhile
    raise RuntimeError(name + " did not start: " + open(os.path.join(tmp, name + ".log")).read())


def records(path):
    return [json.loads(line) for line in open(path) if line.strip()]


def totals_by_port(path):
    return {r["port"]: r for r in records(path) if r["kind"] == "totals"}


def prom_query(base, query):
    body = json.loads(get(base + "/api/v1/query?" + urllib.parse.urlencode({"query": query})))
    return {r["metric"].get("port", ""): float(r["value"][1]) for r in body["data"]["result"]}


def fleet(tmp):
    """Eight printers, one out of paper until it clears by itself; the run soaks them with
    --metrics, every optional thread running, and Prometheus scrapes it each second."""
    procs = Processes()
    try:
        names = []
        for i in range(8):
            faults = ["--paper-out", "--faults-clear-after", "20"] if i == 5 else []
            names.append(printer(procs, tmp, "printer%d" % i, *faults)[1])
        paper_port = names[5]
        metrics_port = free_port()

        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: vantrel\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % metrics_port)
        prom = server(procs, tmp, "prometheus", lambda port: [
            PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "tsdb"),
            "--web.listen-address=127.0.0.1:%d" % port], "/-/ready")

        # A cycle each, an hour apart: once the paper is back every port waits, and the counters
        # stand still for the last scrape to read.
        log, err = os.path.join(tmp, "run.jsonl"), os.path.join(tmp, "run.err")
        args = [PROGRAM, "--job", "batch", "--lines", "3", "--forever", "--interval", "3600",
                "--metrics", "127.0.0.1:%d" % metrics_port, "--log", log,
                "--monitor", os.path.join(tmp, "monitor.jsonl"),
                "--metrics-push", "http://127.0.0.1:%d" % free_port()]  # a gateway that is down
        for n in names:
            args += ["--port", n]
        with open(err, "w") as f:
            run = procs.start(args, subprocess.DEVNULL, f)
        until("the run serves its metrics",
              lambda: run.poll() is not None or "metrics on http://127.0.0.1:%d/metrics" % metrics_port
              in open(err).read())
        check(run.poll() is None, "the run ended at once: " + open(err).read())

        out = until("paper out seen by Prometheus", lambda: (
            lambda got: got if paper_port in got else None)(
                prom_query(prom, 'vantrel_printer_state{state="paper out"} == 1')))
        check(list(out) == [paper_port], "paper out on %s only: %s" % (paper_port, out))
        ready = prom_query(prom, 'vantrel_printer_state{state="ready"} == 1')
        check(sorted(ready) == sorted(set(names) - {paper_port}), "the others ready: %s" % ready)

        scrape = get("http://127.0.0.1:%d/metrics" % metrics_port)
        lint = subprocess.run([PROMTOOL, "check", "metrics"], input=scrape, capture_output=True,
                              text=True)
        check(lint.returncode == 0 and not (lint.stdout + lint.stderr).strip(),
              "promtool check metrics: " + lint.stdout + lint.stderr)
        for series in ["vantrel_jobs_total", "vantrel_cycles_total", "vantrel_bytes_delivered_total",
                       "vantrel_bytes_unsent_total", "vantrel_failures_total", "vantrel_printer_state",
                       "vantrel_drawer_open", "vantrel_status_roundtrip_seconds_bucket",
                       "vantrel_last_ok_timestamp_seconds"]:
            check(series + "{" in scrape, series + " in the scrape")

        # The paper comes back, the printer's cycle succeeds; then one more scrape.
        def paper_ok():
            return any(r["port"] == paper_port and r["ok"] for r in records(log) if r["kind"] == "cycle")
        until("the paper comes back", paper_ok, bound=WAIT + 20)
        after = time.time()
        until("a scrape after the last record",
              lambda: prom_query(prom, 'timestamp(up{job="vantrel"})').get("", 0) > after + 0.5)
        check(prom_query(prom, 'vantrel_printer_state{state="ready"} == 1').keys() == set(names),
              "all ready again")

        # What Prometheus read last; once the run is gone its series go stale.
        jobs = prom_query(prom, "sum by (port) (vantrel_jobs_total)")
        failed = prom_query(prom, 'sum by (port) (vantrel_jobs_total{result="failed"})')
        cycles = prom_query(prom, "sum by (port) (vantrel_cycles_total)")
        delivered = prom_query(prom, "vantrel_bytes_delivered_total")
        unsent = prom_query(prom, "vantrel_bytes_unsent_total")
        reasons = prom_query(prom, "sum by (port) (vantrel_failures_total)")
        paper_outs = prom_query(prom, 'vantrel_failures_total{reason="paper_out"} > 0')
        run.send_signal(signal.SIGTERM)
        status = run.wait(timeout=WAIT)
        check(status == 128 + signal.SIGTERM, "SIGTERM ends the run with 143, not %d: %s"
              % (status, open(err).read()))
        check(open(err).read().count("warning: the Pushgateway") == 1, "one warning for the gateway")

        totals = totals_by_port(log)
        check(sorted(totals) == sorted(names), "a totals record per port")
        for port, t in totals.items():
            check(jobs.get(port) == t["jobs"] == cycles.get(port), "%s jobs %s, log %s" % (port, jobs.get(port), t["jobs"]))
            check(failed.get(port) == t["failed"], "%s failed %s, log %s" % (port, failed.get(port), t["failed"]))
            check(delivered.get(port) == t["bytes"], "%s bytes %s, log %s" % (port, delivered.get(port), t["bytes"]))
            check(unsent.get(port) == t.get("unsent", 0), "%s unsent %s, log %s" % (port, unsent.get(port), t.get("unsent", 0)))
            check(reasons.get(port, 0) == t["failed"], "%s failures %s" % (port, reasons.get(port)))
        # Out of paper, its buffer fills and it may stop answering too: "no_answer" then.
        check(list(paper_outs) == [paper_port], "paper_out failures on %s only: %s" % (paper_port, paper_outs))
    finally:
        procs.end()


def gateway_groups(base):
    """{port: {series with labels: value}} of what the gateway holds for job vantrel."""
    body = json.loads(get(base + "/api/v1/metrics"))
    groups = {}
    for group in body["data"]:
        labels = group["labels"]
        if labels.get("job") != "vantrel":
            continue
        values = {}
        for name, family in group.items():
            if not isinstance(family, dict) or "metrics" not in family:
                continue
            for m in family["metrics"]:
                key = name + "".join(",%s=%s" % kv for kv in sorted(m["labels"].items())
                                     if kv[0] not in ("port", "job", "instance"))
                if "value" in m:
                    values[key] = float(m["value"])
        groups[labels["port"]] = values
    return groups


def push(tmp):
    """A --job status run from cron pushes what it found; a batch run with a failure pushes
    counters equal to its log's totals; a gateway that is down, or never answers, changes nothing
    but a warning."""
    procs = Processes()
    try:
        _, ready = printer(procs, tmp, "ready")
        _, paper = printer(procs, tmp, "paper", "--paper-out")
        with socket.socket() as s:  # a port nobody listens on: a printer that is gone
            s.bind(("127.0.0.1", 0))
            gone = "socket://127.0.0.1:%d" % s.getsockname()[1]
        gw = server(procs, tmp, "pushgateway", lambda port: [
            PUSHGATEWAY, "--web.listen-address=127.0.0.1:%d" % port,
            "--persistence.file="], "/-/ready")  # Debian's default keeps a file in /var/lib

        def run(*args, bound=WAIT * 2):
            p = subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=bound)
            return p.returncode, p.stdout, p.stderr

        start = time.monotonic()
        status, _, err = run("--job", "status", "--port", ready, "--port", paper,
                             "--metrics-push", gw)
        took = time.monotonic() - start
        check(status == 1, "status of a printer out of paper: exit 1, not %d: %s" % (status, err))
        groups = gateway_groups(gw)
        check(sorted(groups) == sorted([ready, paper]), "a group per port: %s" % list(groups))
        for port, state in [(ready, "ready"), (paper, "paper out")]:
            got = groups.get(port, {})
            on = [k for k, v in got.items() if k.startswith("vantrel_printer_state,") and v == 1]
            check(on == ["vantrel_printer_state,state=" + state], "%s pushed %s" % (port, on))

        down = "http://127.0.0.1:%d" % free_port()
        status_down, _, err_down = run("--job", "status", "--port", ready, "--port", paper,
                                       "--metrics-push", down)
        check(status_down == status, "a gateway that is down keeps exit %d, not %d" % (status, status_down))
        check(err_down.count("warning") == 1 and down in err_down, "one warning: " + err_down)

        # A gateway that takes the connection and never answers: the listening socket's backlog
        # completes the connection, nobody reads the request. The push gives up after its
        # time-out; the run ends with one warning and its own exit status.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(16)
            mute = "http://127.0.0.1:%d" % silent.getsockname()[1]
            try:
                status_mute, _, err_mute = run("--job", "status", "--port", ready, "--port", paper,
                                               "--metrics-push", mute,
                                               bound=3 * (PUSH_TIMEOUT + took))
                check(status_mute == status, "a gateway that never answers keeps exit %d, not %d"
                      % (status, status_mute))
                check(err_mute.count("warning") == 1 and "warning: the Pushgateway at %s did not "
                      "answer within %d s" % (mute, PUSH_TIMEOUT) in err_mute,
                      "one warning: " + err_mute)
            except subprocess.TimeoutExpired:
                check(False, "a gateway that never answers holds the run past %.0f s"
                      % (3 * (PUSH_TIMEOUT + took)))

        log = os.path.join(tmp, "batch.jsonl")
        status, _, err = run("--job", "batch", "--lines", "4", "--port", ready, "--port", paper,
                             "--port", gone, "--log", log, "--metrics-push", gw + "/")
        check(status == 1, "a batch with failures: exit 1, not %d: %s" % (status, err))
        groups = gateway_groups(gw)
        totals = totals_by_port(log)
        for port, reason in [(ready, None), (paper, "paper_out"), (gone, "gone")]:
            got, t = groups.get(port, {}), totals[port]
            jobs = sum(v for k, v in got.items() if k.startswith("vantrel_jobs_total,"))
            failed = got.get("vantrel_jobs_total,print_job=batch,result=failed")
            check(jobs == t["jobs"] == 1, "%s jobs %s, log %s" % (port, jobs, t["jobs"]))
            check(failed == t["failed"], "%s failed %s, log %s" % (port, failed, t["failed"]))
            check(got.get("vantrel_bytes_delivered_total") == t["bytes"],
                  "%s bytes %s, log %s" % (port, got.get("vantrel_bytes_delivered_total"), t["bytes"]))
            check(got.get("vantrel_bytes_unsent_total") == t.get("unsent", 0), "%s unsent" % port)
            fails = {k.split("reason=")[1]: v for k, v in got.items()
                     if k.startswith("vantrel_failures_total,") and v > 0}
            check(fails == ({reason: 1.0} if reason else {}), "%s failures %s" % (port, fails))
    finally:
        procs.end()


def plan(tmp):
    """A test plan's steps and jobs reach the gateway as its log counts them."""
    procs = Processes()
    try:
        _, ready = printer(procs, tmp, "ready")
        gw = server(procs, tmp, "pushgateway", lambda port: [
            PUSHGATEWAY, "--web.listen-address=127.0.0.1:%d" % port,
            "--persistence.file="], "/-/ready")
        path = os.path.join(tmp, "plan.yaml")
        with open(path, "w") as f:
            f.write("name: Metrics check\n"
                    "steps:\n"
                    "  - send: {text: \"metrics\\n\"}\n"
                    "  - expect: {state: ready}\n"
                    "  - expect: {state: paper out, within: 300ms}\n"
                    "    continue: true\n"
                    "  - wait: 10ms\n")
        log = os.path.join(tmp, "plan.jsonl")
        p = subprocess.run([PROGRAM, "--plan", path, "--port", ready, "--log", log,
                            "--metrics-push", gw], capture_output=True, text=True, timeout=WAIT * 2)
        check(p.returncode == 1, "a plan with a failed step: exit 1, not %d: %s" % (p.returncode, p.stderr))
        t = totals_by_port(log)[ready]
        got = gateway_groups(gw).get(ready, {})
        steps = {k.split("result=")[1]: v for k, v in got.items()
                 if k.startswith("vantrel_plan_steps_total,") and v > 0}
        check(steps == {"pass": t["passed"], "fail": t["failed"]} == {"pass": 3, "fail": 1},
              "plan steps %s, log %s" % (steps, t))
        check(got.get("vantrel_jobs_total,print_job=text,result=ok") == 1, "the send step's job: %s" % got)
    finally:
        procs.end()


def in_use(tmp):
    """--metrics on a port another program holds: exit 2 at start, and nothing sent."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        out = os.path.join(tmp, "out.bin")
        p = subprocess.run([PROGRAM, "--job", "text", "--port", "file:" + out,
                            "--metrics", str(port)], capture_output=True, text=True, timeout=WAIT)
    check(p.returncode == 2, "exit 2, not %d" % p.returncode)
    check(p.stdout == "", "no record: " + p.stdout)
    check("--metrics 127.0.0.1:%d: Address already in use" % port in p.stderr, "said: " + p.stderr)
    check(not os.path.exists(out), "nothing sent")

    # IPv6 where the server library has it (Debian 12's civetweb has not): served, or refused
    # at start with why, and nothing sent.
    p = subprocess.run([PROGRAM, "--job", "text", "--port", "file:" + out, "--metrics", "[::1]:0"],
                       capture_output=True, text=True, timeout=WAIT)
    if p.returncode == 0:
        check("metrics on http://[::1]:" in p.stderr, "said where: " + p.stderr)
    else:
        check(p.returncode == 2 and "--metrics [::1]:0: Address family not supported" in p.stderr
              and not os.path.exists(out), "IPv6 refused: %d %s" % (p.returncode, p.stderr))


def window(tmp):
    """The window with --metrics: a port in use ends it at start; else it serves while open, and
    SIGTERM closes it as ever."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=tmp)
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        p = subprocess.run([PROGRAM, "--fresh", "--metrics", str(port)], capture_output=True,
                           text=True, timeout=WAIT, env=env)
    check(p.returncode == 2 and "--metrics 127.0.0.1:%d: Address already in use" % port in p.stderr,
          "a window on a port in use: %d %s" % (p.returncode, p.stderr))

    procs = Processes()
    try:
        err = os.path.join(tmp, "window.err")
        with open(err, "w") as f:
            w = procs.start([PROGRAM, "--fresh", "--metrics", "127.0.0.1:0"], subprocess.DEVNULL, f,
                            env=env)
        said = until("the window serves", lambda: w.poll() is not None or re.search(
            r"metrics on (http://127\.0\.0\.1:\d+/metrics)", open(err).read()))
        check(w.poll() is None, "the window ended: " + open(err).read())
        # Its ports' series come once it is up, and its signals handled.
        scrape = until("the window's ports", lambda: (
            lambda text: text if 'vantrel_printer_state{port="LPT1",state="unknown"} 1' in text
            else None)(get(said.group(1))))
        check('vantrel_printer_state{port="COM1",state="unknown"} 1' in scrape, "COM1 too")
        w.send_signal(signal.SIGTERM)
        check(w.wait(timeout=WAIT) == 0, "SIGTERM closes the window: " + open(err).read())
    finally:
        procs.end()


if __name__ == "__main__":
    mode, PROGRAM, PRINTER = sys.argv[1:4]
    needed = {"fleet": [PROMETHEUS, PROMTOOL], "push": [PUSHGATEWAY], "plan": [PUSHGATEWAY], "in-use": [],
              "window": []}[mode]
    missing = [p for p in needed if not os.access(p, os.X_OK)]
    if missing:
        print("SKIP: not installed:", " ".join(missing), "(scripts/install-deps installs them)")
        sys.exit(77)
    tmp = tempfile.mkdtemp(prefix="vp-metrics-")
    try:
        {"fleet": fleet, "push": push, "plan": plan, "in-use": in_use, "window": window}[mode](tmp)
    except Exception as e:  # a wait that ran out, a query that failed
        failures.append(repr(e))
        print("FAIL:", repr(e), file=sys.stderr)
        for name in sorted(os.listdir(tmp)):
            if name.endswith((".err", ".log")):
                print("---", name, file=sys.stderr)
                print(open(os.path.join(tmp, name)).read()[-3000:], file=sys.stderr)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(1 if failures else 0)
