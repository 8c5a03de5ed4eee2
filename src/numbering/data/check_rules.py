#!/usr/bin/env python3
"""Checks the numbering data the way the server matches it.

  check_rules.py                             check every preset and the market
                                             catalogue; print the figures
  check_rules.py <preset-id>                 check one preset
  check_rules.py <preset-id> "Name" ...      print the number each name gets
  check_rules.py <preset-id> -f names.txt    the same, one name per line

Names that a platform preset's country-prefix exclusion removes print "excl".

The check fails (exit status 1) when
  - a rule is unreachable: no name built from its own terms (all terms plus
    one any term) gets its number, because its own none terms forbid it or
    an earlier rule takes every such name;
  - a rule is shadowed: an earlier, more general rule takes one of the names
    built from its terms, so that term of the rule is dead;
  - two rules of one preset give the same number to the same channel name
    (a repeated rule, or one term listed twice);
  - a rule of a preset with local stations names a call sign, which the
    station lookup answers before any rule;
  - a rule's number is not below the preset's unmatched start;
  - presets.json or us-markets.json differ from what build_catalogues.py
    makes of the sources (run it after editing a source).

The printed figures are rules per preset and markets/stations against the
figures the catalogue had before the public line-up tables were added, and
an estimate of each platform preset's coverage over the channel-name
fixtures in tests/numbering/coverage (the C++ test measures the same through
the server's own matcher and holds the floors).
"""
import json
import pathlib
import re
import sys
import unicodedata

HERE = pathlib.Path(__file__).resolve().parent
COVERAGE = HERE.parents[2] / "tests" / "numbering" / "coverage"
sys.path.insert(0, str(HERE))
from build_catalogues import (DOCUMENTS, EXCLUDE_MASTER, OWN_TERMS, markets_document,  # noqa: E402
                              parse_rules, render)

# Rules per platform preset, and markets/stations, before the line-up tables.
BASELINE = {"gb-sky": 52, "gb-virgin": 20, "gb-freeview": 26, "ie-sky": 31, "ie-saorview": 7,
            "it-dtt": 45, "au-freeview": 24, "nz-freeview": 6, "us-directv": 133}
BASELINE_MARKETS = (209, 1009)

FILLER = {"us", "usa", "hd", "fhd", "uhd", "sd", "4k", "hevc", "east", "west", "tv", "channel", "network"}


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
    path = HERE / "presets" / f"{preset}.rules"
    if not path.exists():
        return []
    rules, _, _ = parse_rules(path)
    out = []
    for r in rules:
        m = r["match"]
        out.append((r["channelNumber"],
                    [normalize(t) for t in m.get("all", [])],
                    [normalize(t) for t in m.get("any", [])],
                    [normalize(t) for t in m.get("none", [])]))
    return out


def all_meta():
    return json.loads((HERE / "presets-meta.json").read_text(encoding="utf-8"))["presets"]


def meta_of(preset):
    return next((p for p in all_meta() if p["id"] == preset), {})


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


def probes(rule):
    """The plainest channel names a rule is written for: its all terms with
    each any term in turn."""
    _, all_, any_, _ = rule
    base = " ".join(all_)
    if not any_:
        return [base]
    return [f"{base} {a}".strip() for a in any_]


def check_preset(preset, rules, strict, start, markets=None):
    """Prints every fault of one preset's rules; answers their count. With
    markets (a preset with local stations), a name that the station lookup
    answers never reaches the rules either."""
    faults = 0
    said = {}  # (number, name) -> rule that gives it
    for i, r in enumerate(rules):
        num = r[0]
        if num >= start:
            faults += 1
            print(f"{preset}: rule {i + 1} ({num}) is not below the unmatched start {start}")
        names = probes(r)
        reached = 0
        for name in names:
            key = (num, name)
            if key in said:
                faults += 1
                print(f"{preset}: rules {said[key]} and {i + 1} both give {num} to {name!r}")
                continue
            said[key] = i + 1
            if markets is not None and markets.hint(name, None)[1]:
                faults += 1
                print(f"{preset}: rule {i + 1} ({num}) is unreachable for {name!r}: the station lookup "
                      f"answers first")
                continue
            j, hit = first_match(rules, name, strict)
            if j == i:
                reached += 1
            elif j is not None and j < i:
                faults += 1
                print(f"{preset}: rule {i + 1} ({num}) is shadowed for {name!r} by the more general "
                      f"rule {j + 1} ({hit})")
        if reached == 0 and names:
            faults += 1
            print(f"{preset}: rule {i + 1} ({num}) is unreachable: no name built from its terms gets it")
    return faults


def read_fixture(path):
    """Rows of a coverage fixture: (name, expected, line) where expected is a
    number, "-" for a name that must stay unmatched, or None when unchecked.
    "@market Name, ST" lines choose the market for the rows after them."""
    rows, market = [], None
    for lineno, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        if raw.startswith("@market "):
            market = raw[len("@market "):].strip()
            continue
        name, _, want = raw.partition("\t")
        want = want.strip()
        expected = None
        if want == "-":
            expected = "-"
        elif want:
            expected = int(want.lstrip("="))
        rows.append((name, expected, market, lineno))
    return rows


class Markets:
    """The market lookup of the server, enough for fixture estimates."""

    IGNORE = {"us", "usa", "hd", "fhd", "uhd", "sd", "4k", "hevc", "east", "west", "tv", "channel", "the",
              "local", "affiliate"}

    def __init__(self, doc):
        self.by_name, self.calls = {}, {}
        for m in doc["markets"]:
            nets = {}
            for primary_pass in (True, False):
                for s in m["stations"]:
                    considered = [s["primary"]] if primary_pass and s.get("primary") else (
                        [] if primary_pass else s["networks"])
                    for n in considered:
                        k = normalize(n).replace(" ", "")
                        for key in (k, k[:-2] if k.endswith("tv") else None):
                            if key and key not in nets:
                                nets[key] = s["channel"]
            entry = {"id": m["id"], "tokens": set(normalize(m["name"]).split()), "networks": nets}
            self.by_name[m["name"]] = entry
            for s in m["stations"]:
                self.calls.setdefault(s["callSign"].lower(), []).append((m["id"], s))

    def hint(self, s, market):
        words = s.split()
        for w in words:
            pairs = self.calls.get(w)
            if not pairs:
                continue
            st = pairs[0][1]
            if st.get("ambiguous"):
                ev = {"us", "usa", str(st["channel"])} | {normalize(n).replace(" ", "") for n in st["networks"]}
                if not ev & set(words):
                    continue
            mine = [p for p in pairs if market and p[0] == market["id"]]
            return (mine[0][1]["channel"] if mine else 0), True
        if market:
            key = "".join(w for w in words if w not in self.IGNORE and w not in market["tokens"] and not w.isdigit())
            if key and key in market["networks"]:
                return market["networks"][key], True
        return None, False


def hint(preset, rules, strict, excl, markets, name, market):
    if excl and excl.search(name):
        return None
    s = normalize(name)
    if markets is not None:
        n, found = markets.hint(s, markets.by_name.get(market) if market else None)
        if found:
            return n if n > 0 else None
    _, num = first_match(rules, s, strict)
    return num


def coverage(preset, rules, strict, start, markets):
    path = COVERAGE / f"{preset}.txt"
    if not path.exists():
        return None
    excl = exclusion(preset)
    rows = read_fixture(path)
    hit, wrong = 0, 0
    for name, expected, market, lineno in rows:
        num = hint(preset, rules, strict, excl, markets, name, market)
        got = num if num is not None and num < start else None
        hit += got is not None
        if expected is not None and (got if got is not None else "-") != expected:
            wrong += 1
            print(f"{preset}: coverage fixture line {lineno}: {name!r} gets {got or '-'}, expected {expected}")
    return hit, len(rows), wrong


def documents_in_sync():
    ok = True
    for name, make in DOCUMENTS:
        if (HERE / name).read_text(encoding="utf-8") != render(make()):
            ok = False
            print(f"{name} is out of date: run build_catalogues.py")
    return ok


def check_all():
    faults = 0 if documents_in_sync() else 1
    markets = Markets(markets_document())
    print(f"{'preset':<30}{'rules':>7}{'before':>8}   coverage")
    total = 0
    for p in all_meta():
        pid = p["id"]
        rules = load(pid)
        total += len(rules)
        strict = bool(p.get("strict"))
        start = p.get("unmatchedStart") or 0
        start = start if start > 0 else 1000
        faults += check_preset(pid, rules, strict, start, markets if p.get("localMarkets") else None)
        cov = ""
        if p.get("platform"):
            res = coverage(pid, rules, strict, start, markets if p.get("localMarkets") else None)
            if res:
                hit, n, wrong = res
                faults += wrong
                cov = f"{hit}/{n} = {100 * hit / n:.0f} %" + (f", {wrong} wrong" if wrong else "")
        before = BASELINE.get(pid, "")
        print(f"{pid:<30}{len(rules):>7}{before:>8}   {cov}")
    doc = markets_document()
    stations = sum(len(m["stations"]) for m in doc["markets"])
    ambiguous = sum(1 for m in doc["markets"] for s in m["stations"] if s.get("ambiguous"))
    print(f"{'all presets':<30}{total:>7}{537:>8}")
    print(f"us markets: {len(doc['markets'])} (before {BASELINE_MARKETS[0]}), stations: {stations} "
          f"(before {BASELINE_MARKETS[1]}), ambiguous: {ambiguous}")
    print(f"{faults} faults")
    return 1 if faults else 0


def main(argv):
    if len(argv) < 2:
        return check_all()
    if argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    preset = argv[1]
    meta = meta_of(preset)
    rules = load(preset)
    strict = bool(meta.get("strict"))
    start = meta.get("unmatchedStart") or 0
    start = start if start > 0 else 1000
    names = argv[2:]
    if names[:1] == ["-f"]:
        names = [ln.strip() for ln in pathlib.Path(names[1]).read_text().splitlines() if ln.strip()]
    if not names:
        local = Markets(markets_document()) if meta.get("localMarkets") else None
        faults = check_preset(preset, rules, strict, start, local)
        print(f"{preset}: {len(rules)} rules, {faults} faults")
        return 1 if faults else 0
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
