#!/usr/bin/python3
"""Writes src/template/currencydata.inc from Debian's unicode-cldr-core.

Run once by hand when the tables are to change; the result is committed, so
the build never needs CLDR. Usage: scripts/gen-currencydata.py [CLDR_DIR]

Currency rows: the 122 codes the formatter knows, in its search order, with
their minor digits. A symbol comes from the currency's own locale (the likely
language of the country its code names, then that language's parents), else
from the root locale, else it is the code. A few rows are fixed by hand
because templates written for the formatter expect exactly those symbols.

Country rows: every regular ISO 3166 region with a current legal tender.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

CLDR = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/cldr/common"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "template", "currencydata.inc")

CODES = """ALL USD AFN ARS AWG AUD AOA AED DZD AZN BSD BBD BTN BHD BYR EUR BZD BMD BDT BOB BAM BWP
BGN BRL GBP BND KHR CAD KYD CLP CNY COP CRC CDF HRK CUP CZK DKK DOP XCD EGP SVC EEK FKP FJD GHC GIP
GTQ GGP GYD HNL HKD HUF ISK INR IDR IRR IMP ILS JMD JPY JEP KZT KPW KRW KGS LAK LVL LBP LRD CHF LTL
MKD MYR MUR MXN MNT MZN NAD NPR ANG NZD NIO NGN NOK OMR PKR PAB PYG PEN PHP PLN QAR RON RUB SHP SAR
RSD SCR SBD SOS ZAR LKR SEK SRD SYP TWD THB TTD TRY TRL TVD UAH UYU UZS VEF VND YER ZWD XCD XOF
XAF""".split()
ZERO_DIGITS = {"AFN", "CLP", "COP", "CDF", "IDR", "JPY", "KPW", "KRW", "VND"}
FORCED = {"USD": "$", "EUR": "\u20ac", "GBP": "\u00a3", "JPY": "\u00a5", "KRW": "\u20a9",
          "AED": "Dhs.", "BHD": "BD"}
# Territories CLDR lists beside ISO 3166 (Ascension, Diego Garcia, Ceuta and
# Melilla, the Canary Islands, Tristan da Cunha, Kosovo).
NOT_ISO = {"AC", "DG", "EA", "IC", "TA", "XK"}


def load(name):
    path = os.path.join(CLDR, "main", name + ".xml")
    return ET.parse(path).getroot() if os.path.exists(path) else None


def symbol_in(root, code):
    for cur in root.iter("currency"):
        if cur.get("type") == code:
            for sym in cur.findall("symbol"):
                if sym.get("alt") is None and sym.text:
                    return sym.text
    return None


def likely_locales():
    """Region -> [language, script, region], from the likely subtags, else
    from the most spoken official language of the territory."""
    found = {}
    data = ET.parse(os.path.join(CLDR, "supplemental", "supplementalData.xml")).getroot()
    for territory in data.find("territoryInfo"):
        best = None
        for lang in territory.findall("languagePopulation"):
            if lang.get("officialStatus") is None:
                continue
            share = float(lang.get("populationPercent"))
            if best is None or share > best[0]:
                best = (share, lang.get("type"))
        if best:
            found[territory.get("type")] = [best[1].split("_")[0], "Zzzz", territory.get("type")]
    tree = ET.parse(os.path.join(CLDR, "supplemental", "likelySubtags.xml")).getroot()
    for item in tree.iter("likelySubtag"):
        m = re.match(r"und_([A-Z]{2})$", item.get("from"))
        if m:
            found[m.group(1)] = item.get("to").split("_")
    return found


def regular_regions():
    tree = ET.parse(os.path.join(CLDR, "validity", "region.xml")).getroot()
    found = set()
    for item in tree.iter("id"):
        if item.get("idStatus") != "regular":
            continue
        for word in item.text.split():
            first, _, last = word.partition("~")
            for c in range(ord(first[-1]), ord(last or first[-1]) + 1):
                found.add(first[:-1] + chr(c))
    return {r for r in found if r.isalpha()}


def chain(parts):
    lang, script, region = parts[0], parts[1], parts[2]
    return [f"{lang}_{script}_{region}", f"{lang}_{region}", f"{lang}_{script}", lang]


def main():
    likely = likely_locales()
    root = load("root")
    rows = []
    for code in CODES:
        sym = FORCED.get(code)
        if sym is None:
            parts = likely.get(code[:2])
            for name in chain(parts) if parts else []:
                tree = load(name)
                if tree is not None:
                    sym = symbol_in(tree, code)
                    if sym:
                        break
        if sym is None:
            sym = symbol_in(root, code) or code
        digits = 0 if code in ZERO_DIGITS else 3 if code == "BHD" else 2
        rows.append((code, sym, digits))

    data = ET.parse(os.path.join(CLDR, "supplemental", "supplementalData.xml")).getroot()
    regular = regular_regions()
    countries = []
    for region in data.iter("region"):
        iso = region.get("iso3166")
        if iso not in regular or iso in NOT_ISO:
            continue
        current = [c for c in region.findall("currency")
                   if c.get("to") is None and c.get("tender") != "false"]
        if current:
            countries.append((iso.lower(), current[0].get("iso4217")))
    countries.sort()

    def literal(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

    with open(OUT, "w", encoding="utf-8") as out:
        out.write("// Generated by scripts/gen-currencydata.py from CLDR 41 (unicode-cldr-core);\n")
        out.write("// edit the script, not this file.\n")
        out.write(f"// {len(rows)} currency rows, searched in order: code, symbol (UTF-8), minor digits.\n")
        out.write("static const CurrencyRow kCurrencyRows[] = {\n")
        for code, sym, digits in rows:
            out.write(f"    {{\"{code}\", {literal(sym)}, {digits}}},\n")
        out.write("};\n\n")
        out.write(f"// {len(countries)} country rows, sorted by code: region (lower case), currency.\n")
        out.write("static const CountryRow kCountryRows[] = {\n")
        for iso, code in countries:
            out.write(f"    {{\"{iso}\", \"{code}\"}},\n")
        out.write("};\n")
    print(f"{len(rows)} currencies, {len(countries)} countries -> {os.path.normpath(OUT)}")


if __name__ == "__main__":
    main()
