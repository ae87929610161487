"""Reads an Atom feed with Debian's python3-feedparser, the feed parser of the tests.

    python3 feed_check.py FILE

Prints one JSON object: whether the parser found the document malformed
("bozo", with its complaint), the format it recognised ("version": "atom10"
for Atom 1.0), the feed's id, title, updated time and links, and each
entry's id, title, published and updated times, category terms, link and
content (type and value, as the parser gives them back).
"""
import json
import sys

import feedparser


def main():
    with open(sys.argv[1], "rb") as f:
        parsed = feedparser.parse(f.read())
    feed = parsed.feed
    out = {
        "bozo": bool(parsed.bozo),
        "bozo_exception": str(parsed.get("bozo_exception", "")),
        "version": parsed.version,
        "id": feed.get("id", ""),
        "title": feed.get("title", ""),
        "updated": feed.get("updated", ""),
        "links": [{"rel": l.get("rel", ""), "href": l.get("href", "")} for l in feed.get("links", [])],
        "entries": [
            {
                "id": e.get("id", ""),
                "title": e.get("title", ""),
                "published": e.get("published", ""),
                "updated": e.get("updated", ""),
                "categories": [t.get("term", "") for t in e.get("tags", [])],
                "link": e.get("link", ""),
                "content": [{"type": c.get("type", ""), "value": c.get("value", "")} for c in e.get("content", [])],
            }
            for e in parsed.entries
        ],
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
