#!/usr/bin/python3
"""Writes a web page of the oxel tool's AVIF files, one of each kind.

    /usr/bin/python3 examples/web/make_page.py TOOL CORPUS_DIR OUT_DIR

TOOL is the oxel tool, CORPUS_DIR the sample files (the folder holding
link-u/), OUT_DIR the folder the page goes to (created; nothing is written
anywhere else). Each kind is shown three times on a grey background: the
PNG the file was made from, the AVIF file as the browser decodes it, and
oxel's own decode of it as a PNG. Open OUT_DIR/index.html in a browser.

OUT_DIR/page.json lists every image with its place on the page, so that a
screenshot of the page can be cut back into pictures.
"""

import html
import json
import os
import pathlib
import subprocess
import sys

from PIL import Image

GREY = (128, 128, 128)
# Small pictures keep the page quick to make and to render.
PICTURE_SIZE = (192, 128)
MARGIN = 16
LABEL_HEIGHT = 24
COLUMN_GAP = 16
GROUP_GAP = 48
GROUPS_PER_ROW = 2
COLUMNS = ("source", "avif", "decoded")
COLUMN_TITLES = {"source": "source PNG", "avif": "AVIF", "decoded": "oxel decode"}
ENCODE_SPEED = "9"
ENCODE_QUALITY = "80"

# name, label, source ("photo" or "alpha"), encode options, what a browser
# is expected to do with it: "sdr" show it as oxel decodes it, "hdr" show it
# tone mapped as the PNG with the same cICP, "refused" not show it at all.
# {source} in the options is the source PNG's path.
KINDS = (
    ("8bit-420", "8-bit 4:2:0", "photo", ["-d", "8", "--yuv", "420"], "sdr"),
    ("8bit-444", "8-bit 4:4:4", "photo", ["-d", "8", "--yuv", "444"], "sdr"),
    ("10bit-420", "10-bit 4:2:0", "photo", ["-d", "10", "--yuv", "420"], "sdr"),
    ("10bit-444", "10-bit 4:4:4", "photo", ["-d", "10", "--yuv", "444"], "sdr"),
    ("12bit-420", "12-bit 4:2:0", "photo", ["-d", "12", "--yuv", "420"], "sdr"),
    ("12bit-444", "12-bit 4:4:4", "photo", ["-d", "12", "--yuv", "444"], "sdr"),
    ("gray", "4:0:0 (gray)", "photo", ["--yuv", "400"], "sdr"),
    ("lossless", "lossless", "photo", ["-l"], "sdr"),
    ("alpha", "alpha", "alpha", [], "sdr"),
    ("layered", "layered (--layers 1)", "photo", ["--layers", "1"], "sdr"),
    # The HDR rendition is the same pixels read as PQ: a strong but valid
    # gain map. Browsers without gain map support show the SDR base.
    ("gain-map", "gain map (SDR base)", "photo", ["--hdr", "{source}", "--hdr-cicp", "9/16/9"], "sdr"),
    # Equal frames, so that whichever frame the browser shows is the first.
    ("sequence", "sequence", "photo", ["--sequence", "{source}", "{source}"], "sdr"),
    ("sequence-alpha", "sequence with alpha", "alpha", ["--sequence", "{source}", "{source}"], "sdr"),
    ("pq", "PQ (BT.2020, 10-bit)", "photo", ["-d", "10", "--cicp", "9/16/9"], "hdr"),
    ("grid", "grid (--grid 2x2)", "photo", ["--grid", "2x2"], "refused"),
)


def run(tool, *args):
    subprocess.run([str(tool), *map(str, args), "--quiet"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_sources(tool, corpus, out):
    """The pictures the files are made from, as PNGs in out."""
    photo = out / "photo.png"
    with Image.open(corpus / "link-u" / "fox.png") as fox:
        fox.convert("RGB").resize(PICTURE_SIZE, Image.LANCZOS).save(photo)
    # The corpus has no PNG with alpha: the plum blossom, decoded.
    alpha = out / "alpha.png"
    run(tool, "decode", corpus / "link-u" / "plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif", "-o", alpha)
    return {"photo": photo, "alpha": alpha}


def encode_kind(tool, sources, out, name, source, options, expect):
    avif = out / (name + ".avif")
    options = [o.replace("{source}", str(sources[source])) for o in options]
    run(tool, "encode", sources[source], *options, "-s", ENCODE_SPEED, "-q", ENCODE_QUALITY, "-o", avif)
    decoded = out / (name + ".decoded.png")
    # 8-bit PNGs, as a browser shows them; an HDR file keeps its depth and
    # its cICP chunk, so that the browser tone maps the PNG as it does the
    # AVIF file.
    run(tool, "decode", avif, "-o", decoded, *([] if expect == "hdr" else ["--depth", "8"]))
    return avif, decoded


def layout(kinds):
    """Places every image: left, top of each picture, by kind and column."""
    width, height = PICTURE_SIZE
    group_width = len(COLUMNS) * width + (len(COLUMNS) - 1) * COLUMN_GAP
    row_height = LABEL_HEIGHT + height + MARGIN
    places = []
    for index, _ in enumerate(kinds):
        row, group = divmod(index, GROUPS_PER_ROW)
        left = MARGIN + group * (group_width + GROUP_GAP)
        top = MARGIN + LABEL_HEIGHT + row * row_height + LABEL_HEIGHT
        places.append({c: (left + i * (width + COLUMN_GAP), top) for i, c in enumerate(COLUMNS)})
    rows = (len(kinds) + GROUPS_PER_ROW - 1) // GROUPS_PER_ROW
    page_size = (2 * MARGIN + GROUPS_PER_ROW * group_width + (GROUPS_PER_ROW - 1) * GROUP_GAP,
                 2 * MARGIN + LABEL_HEIGHT + rows * row_height)
    return places, page_size


def write_html(path, entries, page_size):
    # Every image at 1:1 at a fixed place: no margins, no smoothing, and no
    # scroll bars to take room (the page still scrolls), so that a
    # screenshot's pixels are the images' own.
    grey = "#%02x%02x%02x" % GREY
    lines = [
        "<!DOCTYPE html>",
        '<html><head><meta charset="utf-8"><title>oxel: AVIF files in this browser</title>',
        "<style>",
        "html, body { margin: 0; padding: 0; background: %s; }" % grey,
        "html { scrollbar-width: none; }",
        "body { width: %dpx; height: %dpx; position: relative; font: 13px sans-serif; color: #fff; }" % page_size,
        "img { position: absolute; image-rendering: pixelated; border: 0; }",
        ".label { position: absolute; white-space: nowrap; }",
        "</style></head><body>",
        '<div class="label" style="left:%dpx;top:%dpx">oxel: each kind of AVIF file as source PNG | AVIF in '
        "this browser | oxel's decode</div>" % (MARGIN, MARGIN),
    ]
    width, height = PICTURE_SIZE
    for entry in entries:
        left, top = entry["places"]["source"]
        lines.append('<div class="label" style="left:%dpx;top:%dpx">%s</div>' %
                     (left, top - LABEL_HEIGHT, html.escape(entry["label"])))
        for column in COLUMNS:
            x, y = entry["places"][column]
            image = entry["files"][column]
            lines.append('<img src="%s" alt="%s" title="%s: %s" width="%d" height="%d" style="left:%dpx;top:%dpx">' %
                         (html.escape(image), html.escape(entry["name"]), html.escape(entry["label"]),
                          COLUMN_TITLES[column], entry["size"][0], entry["size"][1], x, y))
    lines.append("</body></html>")
    path.write_text("\n".join(lines) + "\n")


def make_page(tool, corpus, out):
    """Makes the page in out; returns the manifest written to page.json."""
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    sources = make_sources(tool, pathlib.Path(corpus), out)
    places, page_size = layout(KINDS)
    entries = []
    for (name, label, source, options, expect), place in zip(KINDS, places):
        avif, decoded = encode_kind(tool, sources, out, name, source, options, expect)
        with Image.open(decoded) as image:
            size = image.size
        entries.append({
            "name": name, "label": label, "expect": expect, "size": size, "places": place,
            "files": {"source": sources[source].name, "avif": avif.name, "decoded": decoded.name},
        })
    write_html(out / "index.html", entries, page_size)
    manifest = {"grey": GREY, "pageSize": page_size, "kinds": entries}
    (out / "page.json").write_text(json.dumps(manifest, indent=1) + "\n")
    return manifest


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: make_page.py TOOL CORPUS_DIR OUT_DIR\n")
        return 2
    try:
        make_page(*argv[1:])
    except subprocess.CalledProcessError as error:
        sys.stderr.write("make_page.py: %s failed: %s" % (" ".join(error.cmd), error.stderr.decode()))
        return 1
    print(os.path.join(argv[3], "index.html"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
