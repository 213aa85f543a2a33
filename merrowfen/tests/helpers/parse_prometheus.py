"""Reads a file in the Prometheus text format with the Prometheus client's own parser.

Usage: parse_prometheus.py FILE. Prints JSON: for every sample its metric name, labels and
value, plus every family's type and help. A file the parser refuses ends with status 1
and the parser's reason on standard error.
"""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
try:
    families = list(text_string_to_metric_families(text))
except Exception as error:  # the parser raises plain ValueErrors and friends
    print(f"not the Prometheus text format: {error}", file=sys.stderr)
    sys.exit(1)
out = {"families": {}, "samples": []}
for family in families:
    out["families"][family.name] = {"type": family.type, "help": family.documentation}
    for sample in family.samples:
        value = sample.value
        out["samples"].append({"name": sample.name, "labels": sample.labels,
                               "value": None if math.isnan(value) else value})
print(json.dumps(out))
