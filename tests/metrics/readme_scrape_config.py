#!/usr/bin/env python3
"""The metrics page's scrape entries, added under the keys of Debian's own
prometheus.yml as the page says, make a config that promtool accepts:
    readme_scrape_config.py docs/metrics.md PROMETHEUS_YML RULES_FILE OUT_FILE
The page's block of entries is the ```yaml block whose first line is
"# under rule_files:"; each "# under KEY:" comment starts the lines that go
under KEY. The rules path the page names is replaced by RULES_FILE. Writes
the result to OUT_FILE for promtool check config."""
import re
import sys

readme_path, base_path, rules, out = sys.argv[1:5]
readme = open(readme_path, encoding="utf-8").read()
block = re.search(r"```yaml\n(# under rule_files:\n.*?)```\n", readme, re.S)
if not block:
    sys.exit(readme_path + " has no ```yaml block that starts with '# under rule_files:'")

entries = {}
key = None
for line in block.group(1).splitlines():
    under = re.fullmatch(r"# under (\w+):", line)
    if under:
        key = under.group(1)
        entries[key] = []
    else:
        entries[key].append(line.replace("/etc/prometheus/latchkey-rules.yml", rules))

lines = open(base_path, encoding="utf-8").read().splitlines()
for key, added in entries.items():
    at = [i for i, line in enumerate(lines) if line == key + ":"]
    if len(at) != 1:
        sys.exit(f"{base_path} has {len(at)} top-level '{key}:' lines, not one")
    lines[at[0] + 1 : at[0] + 1] = added
open(out, "w", encoding="utf-8").write("\n".join(lines) + "\n")
