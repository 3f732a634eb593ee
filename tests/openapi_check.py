#!/usr/bin/python3
"""Checks docs/openapi.json with the JSON Schema 2020-12 validator (Debian's python3-jsonschema).

  openapi_check.py check DOC README
      every schema of the document is a valid 2020-12 schema, the error-code table of the
      README is the document's, and the failure envelope allows exactly its failure codes
  openapi_check.py validate DOC REPLIES
      each reply of REPLIES (a JSON array of {"line", "method", "path", "status",
      "content_type", "body"}) matches the document's schema for its path, method and status
Prints one line per fault and exits 1 when there is any.
"""
import json
import re
import sys

try:
    import jsonschema
except ImportError:
    sys.exit("python3-jsonschema is not installed (scripts/deps.sh installs it)")

Validator = jsonschema.Draft202012Validator


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def resolve(doc, node):
    """Follows a local "$ref" to a response or parameter object."""
    while isinstance(node, dict) and "$ref" in node and len(node) == 1:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError("not a local reference: " + ref)
        node = doc
        for part in ref[2:].split("/"):
            node = node[part]
    return node


def schemas_of(doc):
    """Every schema of the document with where it stands."""
    for name, s in doc["components"]["schemas"].items():
        yield "components.schemas." + name, s
    for name, r in doc["components"]["responses"].items():
        for ct, c in r.get("content", {}).items():
            yield "components.responses.%s.%s" % (name, ct), c["schema"]
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method.startswith("x-"):
                continue
            where = "%s %s" % (method.upper(), path)
            for p in op.get("parameters", []):
                yield where + " parameter " + p["name"], p["schema"]
            for ct, c in op.get("requestBody", {}).get("content", {}).items():
                yield where + " body " + ct, c["schema"]
            for status, r in op["responses"].items():
                for ct, c in resolve(doc, r).get("content", {}).items():
                    yield "%s %s %s" % (where, status, ct), c["schema"]


def rooted(doc, schema):
    """The schema with the document's components beside it, so that "#/components/…" resolves."""
    return {"$schema": "https://json-schema.org/draft/2020-12/schema", "components": doc["components"],
            "allOf": [schema]}


def readme_codes(readme):
    """The rows of the README's error-code table: {code: [statuses]}."""
    rows = {}
    for line in readme.splitlines():
        m = re.match(r"^\|\s*(\d+)\s*\|\s*([0-9 or,]+?)\s*\|", line)
        if m and "HTTP status" not in line:
            rows[int(m.group(1))] = sorted(int(s) for s in re.findall(r"\d+", m.group(2)))
    return rows


def check(doc, readme):
    faults = []
    if doc.get("openapi") != "3.1.0":
        faults.append("openapi is not 3.1.0")
    for where, s in schemas_of(doc):
        try:
            Validator.check_schema(s)
        except jsonschema.SchemaError as e:
            faults.append("%s: not a 2020-12 schema: %s" % (where, e.message))
        # Every reference must resolve.
        for ref in re.findall(r'"\$ref": "([^"]+)"', json.dumps(s)):
            try:
                resolve(doc, {"$ref": ref})
            except (KeyError, ValueError):
                faults.append("%s: unresolved reference %s" % (where, ref))
    codes = {c["code"]: sorted(c["status"]) for c in doc["x-vorla-error-codes"]}
    table = readme_codes(readme)
    if table != codes:
        faults.append("the README's error-code table %s is not the document's %s" % (table, codes))
    failure = doc["components"]["schemas"]["FailureEnvelope"]["properties"]["error"]["enum"]
    if sorted(failure) != sorted(c for c in codes if c != 0):
        faults.append("the failure envelope's codes %s are not the table's failure codes" % failure)
    return faults


def validate(doc, replies):
    faults = []
    for r in replies:
        where = "README.md line %s: %s %s -> %s" % (r["line"], r["method"], r["path"], r["status"])
        item = doc["paths"].get(r["path"])
        op = item and item.get(r["method"].lower())
        if not op:
            faults.append(where + ": the document has no such operation")
            continue
        resp = op["responses"].get(str(r["status"])) or op["responses"].get("default")
        if resp is None:
            faults.append(where + ": the document lists no reply of this status")
            continue
        resp = resolve(doc, resp)
        media = r["content_type"].split(";")[0].strip()
        content = resp.get("content", {})
        if media not in content:
            faults.append(where + ": the document lists no %s reply (only %s)" % (media, sorted(content)))
            continue
        if r["method"] == "HEAD" or media != "application/json":
            continue
        try:
            body = json.loads(r["body"])
        except ValueError as e:
            faults.append(where + ": the reply is not JSON: %s" % e)
            continue
        v = Validator(rooted(doc, content[media]["schema"]))
        for e in sorted(v.iter_errors(body), key=lambda e: list(e.absolute_path)):
            faults.append("%s: at %s: %s" % (where, "/".join(map(str, e.absolute_path)) or "(top)", e.message))
    return faults


def main(argv):
    if len(argv) != 4 or argv[1] not in ("check", "validate"):
        sys.exit(__doc__)
    doc = load(argv[2])
    if argv[1] == "check":
        with open(argv[3], encoding="utf-8") as f:
            faults = check(doc, f.read())
    else:
        faults = validate(doc, load(argv[3]))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
