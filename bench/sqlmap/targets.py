#!/usr/bin/env python3
"""The routes of the service with the parameters their handlers read, from
the code: every row of kRoutes in src/app/routes.cpp, its handler's body in
src/handlers/ (and the helpers of the same file it calls, one level down),
and the names it reads from the query (query.Get, Values, once) and from a
JSON body (DecodeTextFields pairs, jsonbody readers, Field look-ups).

  targets.py SRC_ROOT   prints one JSON object per line:
    {"methods": [...], "path": "...", "query": [...], "body": [...]}

Routes with no parameter found are printed too (an empty list each), so the
caller can say what it did not test.
"""
import glob
import json
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "."
routes_src = open(f"{root}/src/app/routes.cpp").read()
table = routes_src[routes_src.index("kRoutes[]"):]
table = table[: table.index("};")]
row = re.compile(r'\{\s*"([A-Z ]*)"\s*,\s*"([^"]+)"\s*,\s*([A-Za-z_][A-Za-z0-9_:]*)')

sources = {p: open(p).read() for p in glob.glob(f"{root}/src/handlers/*.cpp")}
# Body decoders that handlers call in domain folders (ns::DecodeX(r.body ...)).
domain = {p: open(p).read() for p in glob.glob(f"{root}/src/**/*.cpp", recursive=True) if "/handlers/" not in p}


def body_of(name, where=None):
    """The text of function name's definition in the handler sources."""
    pat = re.compile(r"^[^\n;]*\b" + re.escape(name) + r"\s*\([^;{]*\)\s*(const\s*)?\{", re.M)
    for path, text in (where or sources).items():
        m = pat.search(text)
        if not m:
            continue
        end = text.find("\n}\n", m.end())
        return path, text[m.start(): end if end > 0 else len(text)]
    return None, ""


QUERY = [r'query\.Get\("([^"]+)"\)', r'query\.Values\("([^"]+)"\)', r'query\.Has\("([^"]+)"\)',
         r'\bonce\("([^"]+)"\)', r'QueryParam\([^,]*,\s*"([^"]+)"']
BODY = [r'\{"([A-Za-z0-9_]+)",\s*&', r'TextField\{"([^"]+)"', r'\bis\("([^"]+)"\)', r'EqualFold\(\w+,\s*"([^"]+)"\)', r'jsonbody::\w+\([^,]+,\s*"([^"]+)"', r'\bField\([^,]+,\s*"([^"]+)"',
        r'\b(?:Text|Flag|Float|Int|TimeRFC3339)\((?:obj|body|j|o|in)\s*,\s*"([^"]+)"']


def params(name, depth=1):
    path, text = body_of(name)
    q, b = set(), set()
    for p in QUERY:
        q.update(re.findall(p, text))
    for p in BODY:
        b.update(re.findall(p, text))
    if depth > 0 and path:
        # Helpers of the same file the handler calls.
        for callee in set(re.findall(r"\b([a-z][A-Za-z0-9_]*)\s*\(", text)):
            if callee == name or callee not in sources[path]:
                continue
            if re.search(r"^[^\n;]*\b" + callee + r"\s*\([^;{]*\)\s*\{", sources[path], re.M):
                cq, cb = params(callee, depth - 1)
                q |= cq
                b |= cb
    # Decoders of the body in the domain folders, by their qualified name.
    for callee in set(re.findall(r"\b\w+::((?:Decode|Read|Parse)\w*)\s*\(\s*r\.body", text)):
        _, dtext = body_of(callee, domain)
        for p in BODY:
            b.update(re.findall(p, dtext))
    return q, b


for methods, path, handler in row.findall(table):
    q, b = params(handler.split("::")[-1])
    print(json.dumps({"methods": methods.split(), "path": path, "handler": handler,
                      "query": sorted(q), "body": sorted(b)}))
