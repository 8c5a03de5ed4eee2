#!/usr/bin/env python3
"""Builds presets.json and us-markets.json from the hand-kept sources here.

Sources:
  presets-meta.json      the presets in catalogue order with every field but
                         rules, asOf, sources and exclude
  presets/<id>.rules     one rule per line, in priority order:
                           101: all=bbc one; none=plus 1
                           955: all=bbc one, yorkshire; any=lincs, lincolnshire
                         terms are separated by ",", sections by ";"; lines
                         starting with "#" are comments; header lines
                           @asOf 2026-06-26
                           @source https://example.org/lineup
                         give the preset's asOf and sources
  markets/us.txt         market blocks:
                           market abilene-tx | Abilene, TX | TX
                           KRBC 9 nbc
                           KTAB 32 cbs*,cw      (* marks the primary network)
                           WHO 13 nbc* ambiguous
                         and header lines @asOf / @source for the document

Run it after editing a source; the generated documents are committed because
the server embeds them at build time.
"""
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent

# Country-like prefixes that mark a channel as belonging to another market.
EXCLUDE_MASTER = (
    "uk gb us usa ca au nz ie za de at ch fr be nl lu it es pt pl tr ar mx br cl co pe ve ec uy py bo "
    "cr do pr cu ru ua by ro md gr cy se no dk fi is ee lv lt hu cz sk si hr rs ba me mk al xk bg in pk "
    "bd lk np af ir iq sa ae qa kw bh om jo lb sy eg ma dz tn ly ng gh ke et ug tz jp kr cn hk tw mo sg "
    "my id th vn ph latino latam arabic arab exyu"
).split()

OWN_TERMS = {
    "au": ["au"],
    "gb": ["gb", "uk"],
    "ie": ["gb", "ie", "uk"],
    "it": ["it"],
    "nz": ["nz"],
    "us": ["us", "usa"],
}


def fail(msg):
    print(f"build_catalogues: {msg}", file=sys.stderr)
    sys.exit(1)


def content_lines(text, header):
    """Yields (line number, line) of the lines that carry data, after
    recording the @asOf and @source headers in `header`."""
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("@asOf "):
            header["asOf"] = line[len("@asOf "):].strip()
            continue
        if line.startswith("@source "):
            header["sources"].append(line[len("@source "):].strip())
            continue
        yield lineno, line


def parse_rules(path):
    rules, header = [], {"asOf": None, "sources": []}
    for lineno, line in content_lines(path.read_text(encoding="utf-8"), header):
        num, sep, rest = line.partition(":")
        if not sep or not num.strip().isdigit():
            fail(f"{path.name}:{lineno}: expected '<number>: all=...'")
        match = {}
        for section in rest.split(";"):
            section = section.strip()
            if not section:
                continue
            key, eq, terms = section.partition("=")
            key = key.strip()
            if not eq or key not in ("all", "any", "none"):
                fail(f"{path.name}:{lineno}: unknown section {section!r}")
            words = [t.strip() for t in terms.split(",") if t.strip()]
            if not words:
                fail(f"{path.name}:{lineno}: empty section {key}")
            match.setdefault(key, []).extend(words)
        if not match.get("all") and not match.get("any"):
            fail(f"{path.name}:{lineno}: a rule needs an all or any term")
        ordered = {k: match[k] for k in ("all", "any", "none") if k in match}
        rules.append({"channelNumber": int(num), "match": ordered})
    return rules, header["asOf"], header["sources"]


def presets_document():
    meta = json.loads((HERE / "presets-meta.json").read_text(encoding="utf-8"))
    out = []
    for p in meta["presets"]:
        pid = p["id"]
        path = HERE / "presets" / f"{pid}.rules"
        rules, as_of, sources = ([], None, [])
        if path.exists():
            rules, as_of, sources = parse_rules(path)
        elif pid != "source":
            print(f"build_catalogues: warning: no rules for {pid}", file=sys.stderr)
        preset = {k: v for k, v in p.items() if k not in ("rules",)}
        if p.get("platform"):
            own = OWN_TERMS.get(p.get("country", "").lower(), [])
            preset["exclude"] = [t for t in EXCLUDE_MASTER if t not in own]
            if as_of:
                preset["asOf"] = as_of
            if sources:
                preset["sources"] = sources
        preset["rules"] = rules
        out.append(preset)
    return {"version": 2, "presets": out}


def markets_document():
    path = HERE / "markets" / "us.txt"
    # Without the source the document is still written (empty), so the server
    # always has both documents to embed.
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    markets, header, cur = [], {"asOf": "", "sources": []}, None
    for lineno, line in content_lines(text, header):
        if line.startswith("market "):
            parts = [x.strip() for x in line[len("market "):].split("|")]
            if len(parts) != 3:
                fail(f"us.txt:{lineno}: expected 'market id | Name, ST | ST'")
            cur = {"id": parts[0], "name": parts[1], "state": parts[2], "stations": []}
            markets.append(cur)
            continue
        if cur is None:
            fail(f"us.txt:{lineno}: station before any market")
        fields = line.split()
        if len(fields) < 3 or not fields[1].isdigit():
            fail(f"us.txt:{lineno}: expected 'CALL <channel> net1*,net2 [ambiguous]'")
        nets, primary = [], None
        for n in fields[2].split(","):
            n = n.strip()
            if n.endswith("*"):
                n = n[:-1]
                primary = n
            if n:
                nets.append(n)
        st = {"callSign": fields[0], "channel": int(fields[1]), "networks": nets}
        if primary:
            st["primary"] = primary
        if "ambiguous" in fields[3:]:
            st["ambiguous"] = True
        cur["stations"].append(st)
    return {"version": 1, "asOf": header["asOf"], "sources": header["sources"], "markets": markets}


def render(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")) + "\n"


DOCUMENTS = (("presets.json", presets_document), ("us-markets.json", markets_document))


if __name__ == "__main__":
    presets_doc, markets_doc = presets_document(), markets_document()
    for (name, _), doc in zip(DOCUMENTS, (presets_doc, markets_doc)):
        (HERE / name).write_text(render(doc), encoding="utf-8")
    presets = len(presets_doc["presets"])
    rules = sum(len(p["rules"]) for p in presets_doc["presets"])
    markets = len(markets_doc["markets"])
    stations = sum(len(m["stations"]) for m in markets_doc["markets"])
    print(f"presets.json: {presets} presets, {rules} rules; us-markets.json: {markets} markets, {stations} stations")
