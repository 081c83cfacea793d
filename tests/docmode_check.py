#!/usr/bin/env python3
"""Compares a document-mode output with its background, as pikepdf reads them.

Usage: docmode_check.py BACKGROUND OUTPUT STAMPED [KEYS_CHANGED]

STAMPED lists the background pages (from 1, comma separated, "all" for every
page) that carry the foreground; KEYS_CHANGED lists catalog keys the job may
change (comma separated, e.g. OCProperties).  Prints one line per difference
and "ok" when there is none:
- every object the background's trailer reaches is in the output with the
  same number and value (a stream: the same dictionary but /Length, the same
  raw bytes), but the stamped pages and the page tree's root;
- the catalog's entries and /Info are as they were; the trailer's first /ID
  is kept and the second is new;
- a stamped page keeps every entry but /Contents and /Resources; its
  /Contents is [new, its own streams..., new]; its new resources hold every
  entry of its old ones (the /XObject and /ExtGState entries included);
- every page that is not stamped is as it was.
"""
import re
import sys

import pikepdf


def reachable(pdf):
    """The (num, gen) of every indirect object the trailer reaches."""
    seen = set()
    todo = [pdf.trailer]
    while todo:
        o = todo.pop()
        if isinstance(o, (pikepdf.Dictionary, pikepdf.Stream)):
            items = list(o.items())
        elif isinstance(o, pikepdf.Array):
            items = [(None, v) for v in o]
        else:
            continue
        for k, v in items:
            if isinstance(v, pikepdf.Object) and v.is_indirect:
                og = v.objgen
                if og in seen or og == (0, 0):
                    continue
                seen.add(og)
                todo.append(v)
            else:
                todo.append(v)
    return seen


def page_list(pdf):
    """The page objects in order, walked from the catalog (pikepdf's page list
    would copy inherited entries onto the pages and change the document)."""
    out, seen = [], set()

    def walk(node, depth):
        if depth > 64 or node.objgen in seen:
            return
        seen.add(node.objgen)
        if "/Kids" in node:
            for k in node.Kids:
                walk(k, depth + 1)
        else:
            out.append(node)

    walk(pdf.Root.Pages, 0)
    return out


def inherited(page, key):
    """The page's own value of key, else the nearest ancestor's."""
    node = page
    for _ in range(32):
        if node is None:
            return None
        if key in node:
            return node[key]
        node = node.get("/Parent")
    return None


def text(o):
    """A value's text, references as "N 0 R" (the output writes every object
    at generation 0)."""
    if isinstance(o, pikepdf.Stream):
        o = pikepdf.Dictionary({k: v for k, v in o.items() if k != "/Length"})
    t = o.unparse(resolved=True).decode("latin-1") if isinstance(o, pikepdf.Object) else repr(o)
    return re.sub(r"(\d+) \d+ R", r"\1 0 R", t)


def main():
    bg_path, out_path, stamped_arg = sys.argv[1:4]
    changed = set("/" + k for k in sys.argv[4].split(",") if k) if len(sys.argv) > 4 else set()
    bg = pikepdf.open(bg_path, inherit_page_attributes=False)
    out = pikepdf.open(out_path, inherit_page_attributes=False)
    bg_pages, out_pages = page_list(bg), page_list(out)
    n = len(bg_pages)
    stamped = set(range(n)) if stamped_arg == "all" else {int(x) - 1 for x in stamped_arg.split(",")}
    bad = []
    skip = set()
    for i, p in enumerate(bg_pages):
        if i in stamped:
            skip.add(p.objgen)
    skip.add(bg.Root.Pages.objgen)
    skip.add(bg.Root.objgen)
    for og in sorted(reachable(bg)):
        if og in skip:
            continue
        a = bg.get_object(og)
        try:
            b = out.get_object((og[0], 0))
        except Exception:
            bad.append(f"object {og[0]} missing")
            continue
        if text(a) != text(b):
            bad.append(f"object {og[0]} differs: {text(a)[:80]} / {text(b)[:80]}")
        elif isinstance(a, pikepdf.Stream) and a.read_raw_bytes() != b.read_raw_bytes():
            bad.append(f"stream {og[0]} data differ")
    for k, v in bg.Root.items():
        if k in changed or v is None or isinstance(v, type(None)):
            continue
        if k not in out.Root or text(v) != text(out.Root[k]):
            bad.append(f"catalog {k} not kept")
    if "/Info" in bg.trailer and text(bg.trailer.Info) != text(out.trailer.get("/Info")):
        bad.append("/Info not kept")
    if "/ID" in bg.trailer:
        bid, oid = bg.trailer.ID, out.trailer.get("/ID")
        if oid is None or bytes(oid[0]) != bytes(bid[0]) or bytes(oid[1]) == bytes(bid[1]):
            bad.append("trailer /ID: the first not kept or the second not new")
    if len(out_pages) < n:
        bad.append(f"{len(out_pages)} pages for {n}")
    for i in range(min(n, len(out_pages))):
        a, b = bg_pages[i], out_pages[i]
        if a.objgen[0] != b.objgen[0]:
            bad.append(f"page {i + 1} has another number")
        for k, v in a.items():
            if i in stamped and k in ("/Contents", "/Resources"):
                continue
            if k not in b or text(v) != text(b[k]):
                bad.append(f"page {i + 1} {k} not kept")
        if i not in stamped:
            continue
        own = a.get("/Contents")
        own = [own] if isinstance(own, pikepdf.Stream) else list(own or [])
        got = list(b.Contents) if isinstance(b.get("/Contents"), pikepdf.Array) else []
        if len(got) != len(own) + 2 or [x.objgen for x in got[1:-1]] != [x.objgen for x in own]:
            bad.append(f"page {i + 1} /Contents is not [new, own..., new]")
        ra = inherited(a, "/Resources")
        rb = b.get("/Resources")
        for k, v in (ra.items() if ra is not None else []):
            if k in ("/XObject", "/ExtGState"):
                for kk, vv in v.items():
                    if kk not in rb[k] or text(vv) != text(rb[k][kk]):
                        bad.append(f"page {i + 1} resource {k} {kk} lost")
            elif k not in rb or text(v) != text(rb[k]):
                bad.append(f"page {i + 1} resources {k} lost")
    print("\n".join(bad) if bad else "ok")


if __name__ == "__main__":
    main()
