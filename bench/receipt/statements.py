#!/usr/bin/env python3
"""The statements one request sent, from MariaDB's general log.

    statements.py GENERAL_LOG MARKER

The log covers at least one earlier request (so that every prepared
statement's text appears in a Prepare line), then a line of the marker query,
then the request to read. A statement of several lines is written on one,
its line breaks and tabs as spaces. Writes the request's statements to standard output
in the form receipt_ceiling reads: the text with ? for each parameter, a tab
before each argument ("s:text", "i:number", "n:" for NULL); a statement sent
as a plain query starts with "query" and a tab. Connections that sent a
statement mentioning the marker or general_log are the script's own and are
left out.
"""
import re
import sys

LINE = re.compile(r"^(?:\d{6}\s+\d{1,2}:\d\d:\d\d)?\t\s*(\d+) ([A-Za-z][A-Za-z ]*?)\t(.*)$")
VALUE = r"(NULL|(?:TIMESTAMP|DATE|TIME)?'(?:[^'\\]|\\.|'')*'|-?[0-9][0-9.eE+-]*)"
ESCAPES = {"0": "\0", "n": "\n", "r": "\r", "Z": "\x1a", "t": "\t", "b": "\b"}


def unquote(v):
    out, i, body = [], 0, v[1:-1]
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            out.append(ESCAPES.get(body[i + 1], body[i + 1]))
            i += 2
        elif c == "'" and i + 1 < len(body) and body[i + 1] == "'":
            out.append("'")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arg(v):
    if v == "NULL":
        return "n:"
    if v.startswith("'") or v.endswith("'"):
        s = unquote(v[v.index("'"):])  # a date-time comes as TIMESTAMP'...', bound as its text
        if "\t" in s or "\n" in s:
            sys.exit("statements.py: an argument holds a tab or a line break")
        return "s:" + s
    if re.fullmatch(r"-?[0-9]+", v):
        return "i:" + v
    return "s:" + v  # a decimal or float, bound as its text


def main():
    path, marker = sys.argv[1], sys.argv[2]
    entries = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if m:
                entries.append((m.group(1), m.group(2), m.group(3)))
            elif entries:
                # A statement of several lines goes on below its entry.
                cid, cmd, text = entries[-1]
                entries[-1] = (cid, cmd, text + "\n" + raw.rstrip("\n"))
    own = {cid for cid, _, text in entries if marker in text or "general_log" in text}
    templates = []
    for cid, cmd, text in entries:
        if cmd == "Prepare" and cid not in own and text not in templates:
            templates.append(text)
    # A value stands before every part of the text but the first.
    patterns = [(t, re.compile("".join((VALUE if i else "") + re.escape(p) for i, p in enumerate(t.split("?"))),
                               re.DOTALL))
                for t in templates]
    start = max((i for i, (_, _, text) in enumerate(entries) if marker in text), default=None)
    if start is None:
        sys.exit("statements.py: the marker is not in the log")
    out = []
    for cid, cmd, text in entries[start + 1:]:
        if cid in own:
            continue
        if cmd == "Connect":
            print("statements.py: the request opened a new connection; its set-up is counted", file=sys.stderr)
        elif cmd == "Query":
            out.append("query\t" + flat(text))
        elif cmd == "Execute":
            for t, p in patterns:
                m = p.fullmatch(text)
                if m:
                    out.append("\t".join([flat(t)] + [arg(v) for v in m.groups()]))
                    break
            else:
                sys.exit("statements.py: no prepared text matches: " + text[:120])
    if not out:
        sys.exit("statements.py: no statements after the marker")
    sys.stdout.write("".join(line + "\n" for line in out))


def flat(text):
    """A statement's text on one line: its line breaks and tabs as spaces."""
    return text.replace("\n", " ").replace("\t", " ")


if __name__ == "__main__":
    main()
