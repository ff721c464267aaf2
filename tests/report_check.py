#!/usr/bin/env python3
"""Reads a report page (or any XHTML-compatible page with inline SVG) strictly
as XML and prints what the report tests look at as one JSON object:

  images:  every <img>: src, width, height attributes
  plots:   every <svg class="plot">: title, points per data-series, marked pairs
  strips:  every element with data-pair: the pair, its image sources, its text
  external: src/href values that point outside the directory
  scripts: number of <script> elements

A page that is not well-formed prints {"error": ...} and exits with 1."""
import json
import sys
import xml.etree.ElementTree as ET

XHTML = "{http://www.w3.org/1999/xhtml}"
SVG = "{http://www.w3.org/2000/svg}"


def local(tag):
    return tag.split("}", 1)[-1] if isinstance(tag, str) else ""


def text_of(element):
    return " ".join("".join(element.itertext()).split())


def main(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        print(json.dumps({"error": str(e)}))
        return 1
    out = {"images": [], "plots": [], "strips": [], "external": [], "scripts": 0,
           "root": local(root.tag), "title": ""}
    for el in root.iter():
        name = local(el.tag)
        if name == "title" and el.tag == XHTML + "title":
            out["title"] = text_of(el)
        if name == "script":
            out["scripts"] += 1
        for attr in ("src", "href"):
            v = el.get(attr)
            if v is not None and (":" in v or v.startswith("/") or v.startswith("..")):
                out["external"].append(v)
        if name == "img":
            out["images"].append({"src": el.get("src", ""), "width": int(el.get("width", "-1")),
                                  "height": int(el.get("height", "-1"))})
        if el.tag == SVG + "svg" and "plot" in el.get("class", "").split():
            plot = {"title": "", "series": {}, "marks": []}
            t = el.find(SVG + "title")
            if t is not None:
                plot["title"] = text_of(t)
            for g in el.iter(SVG + "g"):
                label = g.get("data-series")
                if label is None:
                    continue
                points = 0
                lines = list(g.iter(SVG + "polyline"))
                for line in lines:
                    points += len(line.get("points", "").split())
                if not lines:
                    points = len(list(g.iter(SVG + "circle")))
                plot["series"][label] = points
            for line in el.iter(SVG + "line"):
                if line.get("data-mark") is not None:
                    plot["marks"].append(int(float(line.get("data-mark"))))
            out["plots"].append(plot)
        if el.get("data-pair") is not None:
            out["strips"].append({"pair": int(el.get("data-pair")),
                                  "images": [i.get("src", "") for i in el.iter() if local(i.tag) == "img"],
                                  "text": text_of(el)})
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
