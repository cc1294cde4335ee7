#!/usr/bin/env python3
"""Every metric that the alert rules and the dashboard query is one that
murld serves: starts the built murld on a loopback address of its own,
scrapes its /metrics, and looks up each name used in the rules' and the
dashboard's PromQL. A histogram's _bucket, _sum and _count series count as
their family. The rules may also use `up`, which Prometheus makes of every
scrape; the dashboard only what murld serves. The dashboard's panels are
also checked for what would hide them (repeated ids, no query) and for
units: one on every panel, seconds for ages and intervals, percent for
shares, and a query in another unit than its graph's on an axis of its own.

    check_monitoring.py MURLD RULES.yml DASHBOARD.json
    check_monitoring.py --self-test

Exit status 0 when every name is served, 1 when not, 77 (skipped) without
the yaml module (Debian: python3-yaml, installed by scripts/deps.sh).
"""
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
import urllib.request

# Words of PromQL that read like names: binary and set operators, the
# modifiers and the special float values.
KEYWORDS = {"and", "or", "unless", "bool", "offset", "inf", "nan"}
# These take a list of label names in parentheses, which are not metrics.
LABEL_LISTS = {"by", "without", "on", "ignoring", "group_left", "group_right"}
# Aggregations, whose by or without clause may stand between the name and
# its parenthesis: sum by (le) (...).
AGGREGATIONS = {"sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk",
                "quantile", "limitk", "limit_ratio"}

TOKEN = re.compile(r"""
    (?P<string>"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`[^`]*`)
  | (?P<comment>\#[^\n]*)
  | (?P<variable>\$\{[^}]*\}|\$\w+|\[\[\w+\]\])
  | (?P<number>(?:0[xX][0-9a-fA-F]+|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)(?:ms|[smhdwy])*(?![\w:]))
  | (?P<name>[A-Za-z_:][A-Za-z0-9_:]*)
  | (?P<open_brace>\{)
  | (?P<open_bracket>\[)
  | (?P<space>\s+)
  | (?P<other>.)
""", re.VERBOSE | re.DOTALL)

STRING = re.compile(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`')
NAME_MATCHER = re.compile(r'__name__\s*=\s*("(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'|`[^`]*`)')


def closing(expr, at, open_char, close_char):
    """The index just past the bracket that closes the one at `at`,
    stepping over strings (a matcher's value may hold any bracket)."""
    depth = 0
    i = at
    while i < len(expr):
        m = STRING.match(expr, i)
        if m:
            i = m.end()
            continue
        if expr[i] == open_char:
            depth += 1
        elif expr[i] == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced %s in %r" % (open_char, expr))


def next_char(expr, at):
    m = re.compile(r"\s*").match(expr, at)
    return expr[m.end()] if m.end() < len(expr) else ""


def metric_names(expr):
    """The metric names a PromQL expression (or a Grafana variable query,
    label_values(SELECTOR, LABEL)) selects."""
    if re.fullmatch(r"\s*label_values\(\s*[A-Za-z_]\w*\s*\)\s*", expr):
        return set()  # a label's values over every series
    m = re.fullmatch(r"\s*label_values\((.*),\s*[A-Za-z_]\w*\s*\)\s*", expr, re.DOTALL)
    if m:
        expr = m.group(1)
    names = set()
    i = 0
    while i < len(expr):
        tok = TOKEN.match(expr, i)
        kind = tok.lastgroup
        i = tok.end()
        if kind == "open_brace":
            # Label matchers: label names and values, or the name itself.
            end = closing(expr, tok.start(), "{", "}")
            for value in NAME_MATCHER.findall(expr[tok.start():end]):
                names.add(value[1:-1])
            i = end
        elif kind == "open_bracket":
            i = closing(expr, tok.start(), "[", "]")  # a range or subquery
        elif kind == "name":
            word = tok.group()
            follows = next_char(expr, i)
            if word in LABEL_LISTS and follows == "(":
                i = closing(expr, expr.index("(", i), "(", ")")
            elif (follows == "(" or word.lower() in KEYWORDS or word in LABEL_LISTS
                  or (word in AGGREGATIONS and re.match(r"\s*(by|without)\s*\(", expr[i:]))):
                continue  # a function, an aggregation, an operator
            else:
                names.add(word)
    return names


def families(exposition):
    """The families of a text exposition: name to type."""
    out = {}
    for line in exposition.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[:2] == ["#", "TYPE"]:
            out[parts[2]] = parts[3]
    return out


def unknown(names, served):
    """The names that no served family accounts for."""
    missing = set()
    for name in names:
        if name in served:
            continue
        base = re.sub(r"_(bucket|sum|count)$", "", name)
        if base != name and served.get(base) in ("histogram", "summary"):
            continue
        missing.add(name)
    return missing


def rule_expressions(path):
    import yaml
    with open(path) as f:
        doc = yaml.safe_load(f)
    return [(r.get("alert") or r.get("record"), r["expr"]) for g in doc["groups"] for r in g["rules"]]


def dashboard_expressions(path):
    """Every panel target's expr and every variable's query, however deep
    (rows may hold panels of their own)."""
    with open(path) as f:
        doc = json.load(f)
    found = []

    def walk(node, where):
        if isinstance(node, dict):
            title = node.get("title") or node.get("name") or where
            if isinstance(node.get("expr"), str):
                found.append((title, node["expr"]))
            if "templating" in node:
                for var in node["templating"].get("list", []):
                    q = var.get("query")
                    q = q.get("query") if isinstance(q, dict) else q
                    if var.get("type") == "query" and isinstance(q, str):
                        found.append(("variable " + var["name"], q))
            for key, value in node.items():
                if key != "templating":
                    walk(value, title)
        elif isinstance(node, list):
            for value in node:
                walk(value, where)

    walk(doc, "dashboard")
    return found


def dashboard_faults(path):
    with open(path) as f:
        return faults_of(json.load(f))


def faults_of(doc):
    """What would make Grafana show a panel wrong or not at all: panel ids
    that repeat, a panel without a query, targets sharing a refId, and the
    units (unit_faults)."""
    faults = []
    panels = [p for p in doc.get("panels", [])]
    panels += [q for p in panels for q in p.get("panels", [])]
    ids = [p.get("id") for p in panels]
    faults += ["panel id %s used twice" % i for i in sorted(set(i for i in ids if ids.count(i) > 1))]
    for p in panels:
        if p.get("type") == "row":
            continue
        targets = p.get("targets", [])
        refs = [t.get("refId") for t in targets]
        if not any(isinstance(t.get("expr"), str) and t["expr"].strip() for t in targets):
            faults.append("panel %r has no query" % p.get("title"))
        if len(set(refs)) != len(refs) or None in refs:
            faults.append("panel %r: refIds missing or repeated" % p.get("title"))
        faults += unit_faults(p)
    return faults


# An age (time() less a timestamp) or an interval (an *_interval_seconds
# gauge read as it is, not through rate, increase or a histogram) is in
# seconds; a share (its legend or the panel's title says so) in percent.
AGE_OR_INTERVAL = re.compile(r"^\s*time\(\)\s*-|\w+_(interval|age)_seconds\b")
THROUGH_RATE = re.compile(r"\b(rate|irate|increase|histogram_quantile)\(")
SHARE = re.compile(r"\b(share|ratio)\b", re.I)


def unit_faults(panel):
    """Every panel has a unit, and each of its queries the unit of what it
    draws (the panel's, or its own by refId); in a graph, a query of another
    unit than the panel's has an axis of its own."""
    title = panel.get("title")
    config = panel.get("fieldConfig", {})
    default = config.get("defaults", {}).get("unit")
    if not default:
        return ["panel %r has no unit" % title]
    own = {}
    for o in config.get("overrides", []):
        if o.get("matcher", {}).get("id") != "byFrameRefID":
            continue
        props = {q.get("id"): q.get("value") for q in o.get("properties", [])}
        own[o["matcher"].get("options")] = props
    faults = []
    for t in panel.get("targets", []):
        ref, expr = t.get("refId"), t.get("expr", "")
        props = own.get(ref, {})
        unit = props.get("unit", default)
        if AGE_OR_INTERVAL.search(expr) and not THROUGH_RATE.search(expr) and unit != "s":
            faults.append("panel %r, %s: an age or interval in %r, not seconds (s)" % (title, ref, unit))
        if SHARE.search(t.get("legendFormat", "") + " " + title) and unit not in ("percentunit", "percent"):
            faults.append("panel %r, %s: a share in %r, not percent" % (title, ref, unit))
        if panel.get("type") == "timeseries" and unit != default and "custom.axisPlacement" not in props:
            faults.append("panel %r, %s: %r on the axis of %r" % (title, ref, unit, default))
    return faults


SELF_TESTS = [
    ('up{job="murld"} == 0', {"up"}),
    ('rate(murld_exchanges_total{outcome!="ok"}[10m])', {"murld_exchanges_total"}),
    ('histogram_quantile(0.99, sum by (le) (rate(h_seconds_bucket{instance=~"$instance"}[$__rate_interval])))',
     {"h_seconds_bucket"}),
    ('sum(rate(a_total[5m])) by (instance) / on(instance) group_left(version) b_info', {"a_total", "b_info"}),
    ('sum without (reason) (x) > bool 1 unless ignoring (le) y', {"x", "y"}),
    ('label_replace(z, "dst", "$1", "src", "(a|b) by (c)")', {"z"}),
    ('{__name__="n_total", job=~"m{1,3}"}', {"n_total"}),
    ('label_values(murld_build_info{job="$job"}, instance)', {"murld_build_info"}),
    ('label_values(instance)', set()),
    ('time() - process_start_time_seconds{instance=~"${instance:regex}"}', {"process_start_time_seconds"}),
    ('max_over_time(q[1h:5m]) offset 1w @ 1609746000  # and a comment naming nothing', {"q"}),
    ('1e3 * 0x1f + Inf - NaN + 2.5e-3', set()),
    ('count_values("by \\" (x)", w)', {"w"}),
    ('murld:ratio:rate5m > 0.1 and on() vector(1)', {"murld:ratio:rate5m"}),
    ('topk(3, sum by (reason)(increase(r_total[1d])))', {"r_total"}),
]

SERVED = "# TYPE c_total counter\n# TYPE h_seconds histogram\n# TYPE g gauge\nc_total 1\n"
def panel(kind, default, targets, overrides=()):
    """A panel for the unit self-tests: targets as (expr, legend), overrides
    as (refId, unit, own axis)."""
    return {"type": kind, "title": "t", "fieldConfig": {
        "defaults": {"unit": default} if default else {},
        "overrides": [{"matcher": {"id": "byFrameRefID", "options": r}, "properties": [{"id": "unit", "value": u}]
                       + ([{"id": "custom.axisPlacement", "value": "right"}] if axis else [])}
                      for r, u, axis in overrides]},
        "targets": [{"refId": chr(65 + i), "expr": e, "legendFormat": l} for i, (e, l) in enumerate(targets)]}


AGE = ("time() - max by (instance) (p_installed_timestamp_seconds)", "age")
INTERVAL = ("max by (instance) (p_rotation_interval_seconds{job=\"$job\"})", "interval")
SHARE_OF = ("open_fds / max_fds", "share of the limit")
UNIT_TESTS = [
    (panel("stat", None, [("a", "")]), 1),
    (panel("stat", "short", [("a", "bits"), AGE]), 1),
    (panel("stat", "short", [("a", "bits"), AGE], [("B", "s", False)]), 0),
    (panel("stat", "short", [INTERVAL]), 1),
    (panel("stat", "s", [("sum(rate(d_seconds_sum[5m])) / sum(rate(d_seconds_count[5m]))", "mean")]), 0),
    (panel("timeseries", "short", [("open_fds", "open"), SHARE_OF]), 1),
    (panel("timeseries", "short", [("open_fds", "open"), SHARE_OF], [("B", "percentunit", False)]), 1),
    (panel("timeseries", "short", [("open_fds", "open"), SHARE_OF], [("B", "percentunit", True)]), 0),
    (panel("timeseries", "percentunit", [("rate(cpu_seconds_total[5m])", "")]), 0),
]

UNKNOWN_TESTS = [
    ({"c_total", "g", "h_seconds_bucket", "h_seconds_sum", "h_seconds_count", "h_seconds"}, set()),
    ({"c_total_bucket", "g_count", "h_seconds_total", "nope"}, {"c_total_bucket", "g_count", "h_seconds_total", "nope"}),
]


def self_test():
    failed = 0
    for expr, expected in SELF_TESTS:
        got = metric_names(expr)
        if got != expected:
            print("names of %r: %s, expected %s" % (expr, sorted(got), sorted(expected)))
            failed += 1
    for names, expected in UNKNOWN_TESTS:
        got = unknown(names, families(SERVED))
        if got != expected:
            print("unknown of %s: %s, expected %s" % (sorted(names), sorted(got), sorted(expected)))
            failed += 1
    for i, (p, expected) in enumerate(UNIT_TESTS):
        got = unit_faults(p)
        if len(got) != expected:
            print("unit case %d: %d faults, expected %d: %s" % (i, len(got), expected, got))
            failed += 1
    cases = len(SELF_TESTS) + len(UNKNOWN_TESTS) + len(UNIT_TESTS)
    print("self-test: %d of %d cases as expected" % (cases - failed, cases))
    return failed == 0


def port_7000_holder():
    """scripts/lib.sh's line when port 7000 is held on every address, or ''."""
    lib = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib.sh")
    run = subprocess.run(["bash", "-c", '. "$0" && port_7000_holder', lib], capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else ""


def scrape(murld):
    """/metrics of a murld started here on a random loopback address, with
    rotation on so that every series has a value that means something."""
    for _ in range(20):
        address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255), random.randint(1, 254))
        proc = subprocess.Popen([murld, "--listen", address, "--metrics", address + ":9700",
                                 "--prime", "FC0F159BA3158E5081DDB6407FAF0FBB", "--rotate-prime", "3600"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and proc.poll() is None:
                try:
                    with urllib.request.urlopen("http://%s:9700/metrics" % address, timeout=5) as r:
                        text = r.read().decode()
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(20)
                    if proc.returncode != 0:
                        raise RuntimeError("murld exited %d: %s" % (proc.returncode, proc.stderr.read().decode()))
                    return text
                except OSError:
                    time.sleep(0.05)
            err = proc.stderr.read().decode() if proc.poll() is not None else ""
            if "Address already in use" not in err:
                raise RuntimeError("murld did not serve /metrics on %s: %s" % (address, err))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
    raise RuntimeError("no free loopback address")


def check(label, expressions, served, allowed):
    bad = 0
    for where, expr in expressions:
        names = metric_names(expr)
        missing = unknown(names - allowed, served)
        if not names:
            print("%s: %s: %r names no metric" % (label, where, expr))
            bad += 1
        for name in sorted(missing):
            print("%s: %s: %s is not served by murld" % (label, where, name))
            bad += 1
    used = set().union(*(metric_names(e) for _, e in expressions)) if expressions else set()
    print("%s: %d expressions, %d metric names, %s" % (label, len(expressions), len(used),
                                                         "all served" if not bad else "%d faults" % bad))
    return bad == 0 and bool(expressions)


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    if len(argv) != 4:
        print(__doc__)
        return 2
    try:
        import yaml  # noqa: F401
    except ImportError:
        print("skipped: the python3 yaml module is not installed (Debian package python3-yaml)")
        return 77
    murld, rules, dashboard = argv[1:]
    if not self_test():
        return 1
    held = port_7000_holder()
    if held:
        print(held)
        return 1
    served = families(scrape(murld))
    print("served: %d families" % len(served))
    ok = check(os.path.basename(rules), rule_expressions(rules), served, {"up"})
    ok = check(os.path.basename(dashboard), dashboard_expressions(dashboard), served, set()) and ok
    for fault in dashboard_faults(dashboard):
        print("%s: %s" % (os.path.basename(dashboard), fault))
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
