#!/usr/bin/env python3
"""The two halves of scripts/realdata-check.sh that read expected.json.

  realdata-table.py plan DATA     one line per dataset, tab-separated, for the shell script:
                                  name, LDIF file, name context, first refused line (or -),
                                  slapd load file, slapd suffix, LDAP name context,
                                  schema files (';'-separated), slapd modules (','-separated)
  realdata-table.py report DATA WORK
                                  compares every census in WORK with expected.json, prints the
                                  table and exits 1 on any difference

A census output is WORK/<name>.<ldif|ldap>.<subtree|one_level>.out with its exit status in .rc
and its standard error in .err.
"""
import json
import os
import re
import sys

DEBIAN_SCHEMA = "/etc/ldap/schema"
STANDARD_SCHEMAS = "core cosine inetorgperson nis openldap misc dyngroup duaconf java corba collective"
SCOPES = ("subtree", "one_level")


def dotted_name(dn):
    """cn=Schema,cn=Configuration,dc=X -> CN=Schema.CN=Configuration.DC=X"""
    parts, current, escaped = [], "", False
    for c in dn:
        if escaped:
            current += c
            escaped = False
        elif c == "\\":
            current += c
            escaped = True
        elif c == ",":
            parts.append(current.strip())
            current = ""
        else:
            current += c
    parts.append(current.strip())
    out = []
    for rdn in parts:
        kind, _, value = rdn.partition("=")
        out.append(kind.strip().upper() + "=" + value.strip().replace(".", "\\."))
    return ".".join(out)


def schema_of(text, data):
    """The schema files and slapd modules that expected.json's schema text names."""
    text = text.replace("as std", STANDARD_SCHEMAS)
    names = text.split("(")[0].split("+")[0].split(",")[0].split()
    files = [os.path.join(DEBIAN_SCHEMA, n + ".schema") for n in names]
    files += [os.path.join(data, f) for f in re.findall(r"(slapd/[\w.-]+\.schema)", text)]
    modules = [m for m in ("ppolicy", "memberof") if m in text]
    return files, modules


def plan(data):
    for d in json.load(open(os.path.join(data, "expected.json"), encoding="utf-8")):
        ldap = d["ldap_mode"]
        context = d.get("name_context") or ldap.get("name_context") or dotted_name(d["base_dn"])
        ldap_context = ldap.get("name_context") or context
        refused = d["ldif_mode"].get("refused")
        first_line = re.search(r"line (\d+)", refused).group(1) if refused else "-"
        files, modules = schema_of(ldap["schema"], data)
        print("\t".join([d["name"], os.path.join(data, d["ldif"]), context, first_line,
                         os.path.join(data, ldap["load"]), d["base_dn"], ldap_context,
                         ";".join(files), ",".join(modules)]))


def census_rows(text):
    """The class rows of a census in line mode, without the empty ones, and its total."""
    rows, total, in_table = {}, None, False
    for line in text.splitlines():
        if line.startswith("-----"):
            in_table = True
            continue
        m = re.match(r"\s*Total objects found:\s*(\d+)", line)
        if m:
            total = int(m.group(1))
            break
        m = re.match(r"(\S+)\s+(\d+)$", line)
        if in_table and m and int(m.group(2)) > 0:
            key = m.group(1).lower()
            rows[key] = rows.get(key, 0) + int(m.group(2))
    return rows, total


def read(path):
    try:
        return open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return ""


def report(data, work):
    failed = 0
    print(f"{'dataset':<20} {'mode':<5} {'scope':<10} {'classes':>7} {'total':>6} {'expected':>8}  result")
    for d in json.load(open(os.path.join(data, "expected.json"), encoding="utf-8")):
        for mode in ("ldif", "ldap"):
            want = d[mode + "_mode"]
            for scope in SCOPES:
                base = os.path.join(work, f"{d['name']}.{mode}.{scope}")
                rc = read(base + ".rc").strip()
                err = read(base + ".err").strip()
                notes = []
                if "refused" in want:
                    if scope != "subtree":
                        continue
                    line = re.search(r"line (\d+)", want["refused"]).group(1)
                    ok = rc not in ("", "0") and re.search(r":" + line + r": ", err) is not None
                    result = "refused" if ok else "NOT REFUSED AS EXPECTED"
                    if not ok:
                        notes.append(f"exit {rc or '?'}: {err[-300:] or '(no message)'}")
                    print(f"{d['name']:<20} {mode:<5} {scope:<10} {'-':>7} {'-':>6} {'-':>8}  {result}")
                else:
                    got, total = census_rows(read(base + ".out"))
                    expected = {k.lower(): v for k, v in want[scope].items()}
                    expected_total = want[scope + "_total"]
                    for name in sorted(set(got) | set(expected)):
                        if got.get(name, 0) != expected.get(name, 0):
                            notes.append(f"{name}: {got.get(name, 0)}, expected {expected.get(name, 0)}")
                    if total != expected_total:
                        notes.append(f"total {total}, expected {expected_total}")
                    if rc != "0":
                        notes.append(f"exit {rc or '?'}: {err[-300:]}")
                    ok = not notes
                    same = sum(1 for k in expected if got.get(k) == expected[k])
                    print(f"{d['name']:<20} {mode:<5} {scope:<10} {str(same) + '/' + str(len(expected)):>7} "
                          f"{'-' if total is None else total:>6} {expected_total:>8}  {'ok' if ok else 'DIFFERENT'}")
                for note in notes:
                    print(f"{'':<20}   {note}")
                failed += 0 if ok else 1
    print(f"realdata-check: {'all counts as expected' if failed == 0 else str(failed) + ' censuses differ'}")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "plan":
        plan(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        sys.exit(report(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
