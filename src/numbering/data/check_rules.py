#!/usr/bin/env python3
"""Checks a preset's rules the way the server matches them.

  check_rules.py <preset-id>                 report unreachable rules
  check_rules.py <preset-id> "Name" ...      print the number each name gets
  check_rules.py <preset-id> -f names.txt    the same, one name per line

Names that a platform preset's country-prefix exclusion removes print "excl".

A rule is reported unreachable when the plainest name built from its own
terms (all terms plus the first any term) is already taken by an earlier
rule: that usually means a broad rule stands before a specific one or lacks
a none term. Repeated numbers are listed too, since a channel normally has
one rule (regional or spelling alternatives are fine).
"""
import json
import pathlib
import re
import sys
import unicodedata

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from build_catalogues import EXCLUDE_MASTER, OWN_TERMS, parse_rules  # noqa: E402


def normalize(text):
    text = unicodedata.normalize("NFKD", text)
    out = []
    for ch in text:
        if 0x300 <= ord(ch) <= 0x36F:
            continue
        if ch == "&":
            out.append(" and ")
        elif ch == "+":
            out.append(" plus ")
        else:
            out.append(ch.lower())
    return " ".join(re.sub(r"[^a-z0-9]+", " ", "".join(out)).split())


def contains(padded, term):
    return bool(term) and f" {term} " in padded


def load(preset):
    rules, _, _ = parse_rules(HERE / "presets" / f"{preset}.rules")
    out = []
    for r in rules:
        m = r["match"]
        out.append((r["channelNumber"],
                    [normalize(t) for t in m.get("all", [])],
                    [normalize(t) for t in m.get("any", [])],
                    [normalize(t) for t in m.get("none", [])]))
    return out


FILLER = {"us", "usa", "hd", "fhd", "uhd", "sd", "4k", "hevc", "east", "west", "tv", "channel", "network"}


def meta_of(preset):
    meta = json.loads((HERE / "presets-meta.json").read_text(encoding="utf-8"))
    return next((p for p in meta["presets"] if p["id"] == preset), {})


def covers_all(rule, padded):
    """Strict presets: the matched terms must explain every word but fillers."""
    _, all_, any_, _ = rule
    words = set()
    for t in all_ + any_:
        if contains(padded, t):
            words.update(t.split())
    return all(w in words or w in FILLER for w in padded.split())


def exclusion(preset):
    """The prefix pattern that keeps other countries' channels off a platform preset."""
    p = meta_of(preset)
    if not p.get("platform"):
        return None
    own = OWN_TERMS.get(p.get("country", "").lower(), [])
    terms = "|".join(re.escape(t) for t in EXCLUDE_MASTER if t not in own)
    return re.compile(rf"^\W*(?:{terms})\s*[:|\])-]", re.IGNORECASE)


def matches(rule, padded):
    _, all_, any_, none = rule
    return (all(contains(padded, t) for t in all_)
            and not any(contains(padded, t) for t in none)
            and (not any_ or any(contains(padded, t) for t in any_)))


def first_match(rules, name, strict=False):
    padded = f" {normalize(name)} "
    for i, r in enumerate(rules):
        if matches(r, padded) and (not strict or covers_all(r, padded)):
            return i, r[0]
    return None, None


def report(preset, rules, strict):
    problems = 0
    for i, r in enumerate(rules):
        num, all_, any_, none = r
        probe = " ".join(all_ + any_[:1])
        j, hit = first_match(rules, probe, strict)
        if j != i:
            problems += 1
            where = f"rule {j + 1} ({hit})" if j is not None else "no rule"
            print(f"{preset}: rule {i + 1} ({num}) unreachable for {probe!r}: taken by {where}")
    seen = {}
    for i, r in enumerate(rules):
        seen.setdefault(r[0], []).append(i + 1)
    dups = {n: ix for n, ix in seen.items() if len(ix) > 1}
    for n, ix in sorted(dups.items()):
        print(f"{preset}: number {n} on rules {ix}")
    print(f"{preset}: {len(rules)} rules, {problems} unreachable, {len(dups)} repeated numbers")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    preset = argv[1]
    rules = load(preset)
    strict = bool(meta_of(preset).get("strict"))
    names = argv[2:]
    if names[:1] == ["-f"]:
        names = [ln.strip() for ln in pathlib.Path(names[1]).read_text().splitlines() if ln.strip()]
    if not names:
        return 1 if report(preset, rules, strict) else 0
    excl = exclusion(preset)
    for name in names:
        if excl and excl.search(name):
            print(f"{'excl':>6}  {name}")
            continue
        _, num = first_match(rules, name, strict)
        print(f"{num if num is not None else '-':>6}  {name}  [{normalize(name)}]")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
