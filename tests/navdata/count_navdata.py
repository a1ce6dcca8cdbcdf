#!/usr/bin/python3
"""An independent reader of an X-Plane navigation data folder, for checking
the service's loader on real data: prints the item counts per kind, the
airspace count and the data cycle as one JSON object.

Usage: count_navdata.py XPLANE_FOLDER
"""
import json
import math
import os
import re
import sys

# Unicode White_Space; Python's own str.split() also splits at U+001C-001F.
WHITE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006" \
        "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
SPLIT = re.compile("[" + re.escape(WHITE) + "]+")


def fields(line):
    return [f for f in SPLIT.split(line) if f]


def number(text):
    if "_" in text or "(" in text or text.startswith("+-") or text.startswith("++"):
        return None
    try:
        return float(text)
    except ValueError:
        return None


def nm(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    h = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    return 6880.13 * math.asin(min(1.0, math.sqrt(h)))


def text_of(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace")


def lines(text):
    out = text.split("\n")
    if out and out[-1] == "":
        out.pop()
    return [l[:-1] if l.endswith("\r") else l for l in out]


def data_file(root, name):
    for base in ("Custom Data", os.path.join("Resources", "default data")):
        p = os.path.join(root, base, name)
        if os.path.isfile(p):
            return p
    return None


def cycle_of(text):
    for line in lines(text)[:4]:
        at = line.find("data cycle ")
        if at < 0:
            continue
        m = re.match("[0-9]+", line[at + 11:])
        if m:
            return m.group(0)
    return None


def apt_files(root):
    glob = os.path.join(root, "Global Scenery", "Global Airports", "Earth nav data", "apt.dat")
    out, seen = [], False
    ini = os.path.join(root, "Custom Scenery", "scenery_packs.ini")
    if os.path.isfile(ini):
        for line in lines(text_of(ini)):
            line = line.strip(WHITE)
            if len(line) <= 12 or not line.startswith("SCENERY_PACK "):
                continue
            rest = line[13:].strip(WHITE)
            if rest == "*GLOBAL_AIRPORTS*":
                if not seen and os.path.isfile(glob):
                    out.append(glob)
                seen = True
                continue
            if rest.startswith("*"):
                continue
            p = os.path.join(rest if os.path.isabs(rest) else os.path.join(root, rest),
                             "Earth nav data", "apt.dat")
            if os.path.isfile(p):
                out.append(p)
    if not seen and os.path.isfile(glob):
        out.append(glob)
    return out


def airports(paths):
    taken = set()
    count = 0

    def finish(a):
        nonlocal count
        if a is None:
            return
        if a["dlat"] is not None and a["dlon"] is not None:
            lat, lon = a["dlat"], a["dlon"]
        elif a["mid"] is not None:
            lat, lon = a["mid"]
        else:
            return
        if abs(lat) > 90 or abs(lon) > 180 or a["id"] in taken:
            return
        taken.add(a["id"])
        count += 1

    for path in paths:
        cur = None
        with open(path, "rb") as f:
            for raw in f:
                token = re.match(rb"[^ \t\n\f\r]*", raw).group(0)
                if token not in (b"1", b"16", b"17", b"100", b"1302"):
                    continue
                f_ = fields(raw.decode("utf-8", errors="replace"))
                kind = f_[0]
                if kind == "1" and len(f_) > 4:
                    finish(cur)
                    cur = {"id": f_[4], "dlat": None, "dlon": None, "mid": None}
                elif kind in ("1", "16", "17"):
                    finish(cur)
                    cur = None
                elif kind == "1302" and cur is not None and len(f_) > 2:
                    if f_[1] == "datum_lat":
                        cur["dlat"] = number(f_[2])
                    elif f_[1] == "datum_lon":
                        cur["dlon"] = number(f_[2])
                elif kind == "100" and cur is not None and len(f_) > 19:
                    surface = re.fullmatch(r"\+?([0-9]+)", f_[2])
                    if surface and int(surface.group(1)) == 13:
                        continue
                    c = [number(f_[i]) for i in (9, 10, 18, 19)]
                    if None in c:
                        continue
                    if cur["mid"] is None:
                        cur["mid"] = ((c[0] + c[2]) / 2, (c[1] + c[3]) / 2)
        finish(cur)
    return count


def navaids(text):
    vors, ndbs, dmes = [], 0, []
    for line in lines(text):
        f = fields(line)
        if not f:
            continue
        if f[0] == "99":
            break
        if len(f) < 10 or f[0] not in ("2", "3", "12", "13"):
            continue
        v = [number(x) for x in f[1:5]]
        if None in v or not abs(v[0]) <= 90 or not abs(v[1]) <= 180:
            continue
        if f[0] == "3":
            vors.append((f[7], v[0], v[1]))
        elif f[0] == "2":
            ndbs += 1
        else:
            dmes.append((f[7], v[0], v[1]))
    by_id = {}
    for i, lat, lon in vors:
        by_id.setdefault(i, []).append((lat, lon))
    kept = sum(1 for i, lat, lon in dmes
               if not any(nm(lat, lon, a, b) < 1 for a, b in by_id.get(i, [])))
    return len(vors), ndbs, kept


def fixes(text):
    n = 0
    for line in lines(text):
        f = fields(line)
        if not f:
            continue
        if f[0] == "99":
            break
        if len(f) >= 5 and f[3] == "ENRT" and number(f[0]) is not None and number(f[1]) is not None:
            n += 1
    return n


def dms(part, hemi):
    total = 0.0
    for k, piece in enumerate(part.split(":")):
        v = number(piece.strip(WHITE))
        if v is None:
            return None
        total += v / 60 ** k
    return {"N": total, "E": total, "S": -total, "W": -total}.get(hemi)


def position(text):
    f = fields(text)
    if len(f) < 4:
        return None
    lat, lon = dms(f[0], f[1]), dms(f[2], f[3])
    if lat is None or lon is None or not abs(lat) <= 90 or not abs(lon) <= 180:
        return None
    return lat, lon


def airspace_count(text):
    count = 0
    cur = None

    def finish(a):
        nonlocal count
        if a is None:
            return
        if len(a["pts"]) <= 2:
            if a["c"] is None or a["r"] is None or not math.isfinite(a["r"]):
                return
            # A circle from a finite centre and radius: finite unless it overflows.
            if abs(a["r"] / 60 / max(math.cos(math.radians(a["c"][0])), 0.01)) > 1e307:
                return
        if not a["cls"]:
            return
        count += 1

    for line in lines(text):
        line = line.strip(WHITE)
        if not line or line.startswith("*"):
            continue
        m = re.match("([^" + re.escape(WHITE) + "]*)(?:[" + re.escape(WHITE) + "](.*))?$", line)
        key, arg = m.group(1), (m.group(2) or "").strip(WHITE)
        if key == "AC":
            finish(cur)
            cur = {"cls": arg, "pts": [], "c": None, "r": None}
        elif cur is None:
            continue
        elif key == "DP":
            p = position(arg)
            if p:
                cur["pts"].append(p)
        elif key == "DC":
            cur["r"] = number(arg)
        elif key == "V":
            v = arg.replace(" =", "=").replace("= ", "=")
            if len(v) > 1 and v.startswith("X="):
                cur["c"] = position(v[2:])
    finish(cur)
    return count


def main():
    root = sys.argv[1]
    out = {"airports": 0, "vors": 0, "ndbs": 0, "dmes": 0, "fixes": 0, "airspaces": 0, "cycle": None}
    meta = data_file(root, "earth_aptmeta.dat")
    apts = apt_files(root)
    if meta:
        t = text_of(meta)
        out["cycle"] = cycle_of(t)
        if not apts:
            out["airports"] = sum(
                1 for l in lines(t)
                for f in [fields(l)]
                if len(f) >= 6 and number(f[2]) is not None and number(f[3]) is not None
                and abs(number(f[2])) <= 90 and abs(number(f[3])) <= 180)
    if apts:
        out["airports"] = airports(apts)
    nav = data_file(root, "earth_nav.dat")
    if nav:
        t = text_of(nav)
        out["cycle"] = cycle_of(t) or out["cycle"]
        out["vors"], out["ndbs"], out["dmes"] = navaids(t)
    fix = data_file(root, "earth_fix.dat")
    if fix:
        t = text_of(fix)
        out["cycle"] = cycle_of(t) or out["cycle"]
        out["fixes"] = fixes(t)
    air = data_file(root, "airspaces/airspace.txt")
    if air:
        out["airspaces"] = airspace_count(text_of(air))
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
