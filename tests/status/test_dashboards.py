"""The Grafana dashboard and the Prometheus alert rules in docs/ name only metrics that the
built daemon's endpoint exposes, and the rules file has the shape Prometheus loads. The
names are read from a running daemon after a successful synchronisation."""

import json
import os
import re
import sys
import time
import unittest

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from qvtest.clients import http_get  # noqa: E402
from qvtest.daemon import ALL_DAY, Daemon, closed_port, run_tests, wait_until  # noqa: E402
from qvtest.world import World  # noqa: E402

DAEMON = None
DOCS = os.path.join(os.path.dirname(__file__), "..", "..", "docs")
DASHBOARD = os.path.join(DOCS, "grafana", "quorvane-cache.json")
RULES = os.path.join(DOCS, "prometheus", "quorvane-cache.rules.yml")

PROMQL_WORDS = {"by", "without", "and", "or", "unless", "on", "ignoring", "group_left",
                "group_right", "bool", "offset", "inf", "nan"}
DURATION = re.compile(r"^([0-9]+(ms|s|m|h|d|w|y))+$")


def metric_names(expr):
    """The metric names a PromQL expression reads: identifiers that are not functions,
    keywords, label names of matchers or groupings, or inside strings and ranges."""
    expr = re.sub(r'"(\\.|[^"\\])*"', '""', expr)
    expr = re.sub(r"\{[^}]*\}", "", expr)
    expr = re.sub(r"\[[^\]]*\]", "", expr)
    expr = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", expr)
    names = set()
    for m in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", expr):
        rest = expr[m.end():].lstrip()
        word = m.group(0)
        if rest.startswith("(") or word.lower() in PROMQL_WORDS:
            continue
        if m.start() > 0 and (expr[m.start() - 1].isdigit() or expr[m.start() - 1] == "."):
            continue  # the exponent or unit of a number
        names.add(word)
    return names


def exposed_names(text):
    """Every series name of an exposition text, histogram parts included."""
    names = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split()
            names.add(name)
            if kind == "histogram":
                names |= {name + "_bucket", name + "_sum", name + "_count"}
        elif line and not line.startswith("#"):
            names.add(re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line).group(0))
    return names


def dashboard_exprs(dashboard):
    exprs = []
    for panel in dashboard["panels"]:
        exprs += [t["expr"] for t in panel.get("targets", [])]
    for variable in dashboard.get("templating", {}).get("list", []):
        query = variable.get("query")
        if isinstance(query, dict):
            query = query.get("query", "")
        m = re.match(r"label_values\((.*),\s*\w+\)$", query or "")
        if m:
            exprs.append(m.group(1))
    return exprs


def sample(text, series):
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split()[1])
    return None


class Dashboards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = World(prefix="qv-dashboards-")
        cls.addClassCleanup(cls.world.close)
        cls.world.api.set_routes([{"method": "GET", "path": "/caching/items",
                                   "body": {"items": []}}])
        port = closed_port()
        cls.started, cls.volume = time.time(), cls.world.volume
        cls.world.root.write_settings({"enable": True, "volume": cls.volume,
                                       "port": closed_port(), "metricsPort": port,
                                       "time": ALL_DAY})

        def synced():
            status, _, body = http_get(port, "/metrics")
            if status != 200:
                raise AssertionError("metrics answered %d:\n%s" % (status, body))
            cls.text = body.decode()
            return sample(cls.text, "qv_last_successful_sync_timestamp_seconds")

        with Daemon(DAEMON, cls.world.root, cls.world.env()) as d:
            d.wait_for_line("Metrics endpoint listening on 127.0.0.1:%d" % port)
            wait_until(synced, "a sync seen in the metrics", d, timeout=60, step=0.1)
            d.stop()
        cls.exposed = exposed_names(cls.text)
        with open(DASHBOARD) as f:
            cls.dashboard = json.load(f)
        with open(RULES) as f:
            cls.rules = yaml.safe_load(f)

    def test_the_names_are_read_from_expressions(self):
        cases = [
            ('sum by (status) (rate(qv_a_total{instance=~"$instance"}[$__rate_interval]))',
             {"qv_a_total"}),
            ("histogram_quantile(0.95, sum by (le) (rate(qv_b_bucket[5m])))", {"qv_b_bucket"}),
            ("time() - qv_c > 86400 and time() - process_start_time_seconds > 1e3",
             {"qv_c", "process_start_time_seconds"}),
            ('sum without (outcome) (rate(qv_d{outcome="failed"}[10m])) / qv_e > 0.1',
             {"qv_d", "qv_e"}),
        ]
        for expr, names in cases:
            self.assertEqual(metric_names(expr), names, expr)

    def test_the_endpoint_reports_the_sync_and_the_volume(self):
        stamp = sample(self.text, "qv_last_successful_sync_timestamp_seconds")
        self.assertGreaterEqual(stamp, int(self.started))
        self.assertLessEqual(stamp, time.time())
        stats = os.statvfs(self.volume)
        self.assertEqual(sample(self.text, "qv_volume_size_bytes"),
                         stats.f_blocks * stats.f_frsize)
        self.assertGreater(sample(self.text, "qv_volume_available_bytes"), 0)
        self.assertLessEqual(sample(self.text, "process_start_time_seconds"), stamp)
        self.assertIsNotNone(sample(self.text, "qv_status_code"))

    def test_dashboard_names_only_exposed_metrics_and_shows_each_figure(self):
        used = set()
        for expr in dashboard_exprs(self.dashboard):
            names = metric_names(expr)
            self.assertTrue(names, expr)
            self.assertLessEqual(names, self.exposed, expr)
            used |= names
        # What an administrator looks at: requests and bytes per second, validations and their
        # latency, downloads, items by status, cache bytes, disk use.
        for name in ["qv_http_requests_total", "qv_http_sent_bytes_total",
                     "qv_token_validations_total", "qv_token_validation_seconds_bucket",
                     "qv_downloads_total", "qv_cache_items", "qv_cache_bytes",
                     "qv_volume_size_bytes", "qv_volume_available_bytes"]:
            self.assertIn(name, used)
        ids = [p["id"] for p in self.dashboard["panels"]]
        self.assertEqual(len(ids), len(set(ids)), "panel ids are unique")

    def test_rules_have_the_rules_format_and_name_only_exposed_metrics(self):
        self.assertEqual(set(self.rules), {"groups"})
        alerts = {}
        for group in self.rules["groups"]:
            self.assertLessEqual(set(group), {"name", "interval", "limit", "rules"})
            self.assertIsInstance(group["name"], str)
            for rule in group["rules"]:
                self.assertLessEqual(set(rule), {"alert", "expr", "for", "keep_firing_for",
                                                 "labels", "annotations"}, rule)
                self.assertIsInstance(rule["alert"], str)
                self.assertRegex(rule["alert"], r"^[a-zA-Z_][a-zA-Z0-9_]*$")
                if "for" in rule:
                    self.assertRegex(rule["for"], DURATION)
                for mapping in ("labels", "annotations"):
                    for key, value in rule.get(mapping, {}).items():
                        self.assertRegex(key, r"^[a-zA-Z_][a-zA-Z0-9_]*$")
                        self.assertIsInstance(value, str)
                self.assertEqual(rule["expr"].count("("), rule["expr"].count(")"))
                names = metric_names(rule["expr"])
                self.assertTrue(names, rule["expr"])
                self.assertLessEqual(names, self.exposed, rule["alert"])
                alerts[rule["alert"]] = names
        # No successful sync, an error status, failing validations, a full volume.
        self.assertIn("qv_last_successful_sync_timestamp_seconds",
                      alerts["QuorvaneCacheNoSuccessfulSync"])
        self.assertIn("qv_status_code", alerts["QuorvaneCacheStatusError"])
        self.assertIn("qv_token_validations_total", alerts["QuorvaneCacheValidationsFailing"])
        self.assertIn("qv_volume_available_bytes", alerts["QuorvaneCacheVolumeFull"])


if __name__ == "__main__":
    run_tests(globals(), "daemon", quiet_resources=True)
