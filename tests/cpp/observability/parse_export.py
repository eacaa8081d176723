"""Reads a metrics export with prometheus_client's text parser and prints
what it understood as JSON: [{name, type, help, samples: [[name, value]]}].
Values are printed with repr() so that NaN and the infinities survive."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
families = [
    {
        "name": family.name,
        "type": family.type,
        "help": family.documentation,
        "samples": [[s.name, repr(s.value)] for s in family.samples],
    }
    for family in text_string_to_metric_families(text)
]
print(json.dumps(families))
