#!/usr/bin/env python3
"""The metrics page's copy of the alert rules equals the shipped file:
    readme_rules_test.py docs/metrics.md latchkey-rules.yml"""
import sys

readme, rules = (open(path, encoding="utf-8").read() for path in sys.argv[1:3])
if "```yaml\n" + rules + "```\n" not in readme:
    sys.exit(sys.argv[1] + " does not quote " + sys.argv[2] + " as it stands (a ```yaml block)")
print("PASS")
