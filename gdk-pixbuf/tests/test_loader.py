"""The gdk-pixbuf loader as desktop programs use it: gdk-pixbuf's own API
from Python, GdkPixbufLoader fed in small chunks, gdk-pixbuf-thumbnailer by
the installed thumbnailer entry, and a GTK window under Xvfb. Pixels are
compared with the oxel tool's decode of the same file."""

import base64
import json
import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

MODULE_FILE = os.environ.get("GDK_PIXBUF_MODULE_FILE", "")
if not MODULE_FILE or not Path(MODULE_FILE).is_file():
    pytest.skip("the gdk-pixbuf loader is not built (OXEL_BUILD_PIXBUF=OFF)", allow_module_level=True)
pytest.importorskip("gi", reason="python3-gi is not installed")
from PIL import Image, ImageChops, ImageStat  # noqa: E402

sys.path.insert(0, str(Path(__file__).parent))
from pixbuf_support import GdkPixbuf, GLib, frames_of, load_in_chunks, packed  # noqa: E402

HERE = Path(__file__).parent
CORPUS = Path(os.environ["OXEL_CORPUS_DIR"]) / "link-u"
TOOL = os.environ["OXEL_TOOL"]
THUMBNAILER_ENTRY = os.environ.get("OXEL_THUMBNAILER_ENTRY", "")
XVFB_RUN = os.environ.get("OXEL_XVFB_RUN", "")


def run_tool(*args):
    subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True)


def tool_info(path):
    out = subprocess.run([TOOL, "info", "--no-strict", "--json", str(path)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def tool_pixels(tmp_path, source, mode, *options):
    """What `oxel decode` shows of source, 8 bits per channel, in mode."""
    out = tmp_path / f"tool-{len(list(tmp_path.iterdir()))}.png"
    run_tool("decode", "--quiet", "-d", "8", *options, source, "-o", out)
    image = Image.open(out)
    return image.size, image.convert(mode).tobytes()


def mode_of(pixbuf):
    return "RGBA" if pixbuf.get_has_alpha() else "RGB"


def assert_shows_as_tool(tmp_path, pixbuf, source, *options):
    size, expected = tool_pixels(tmp_path, source, mode_of(pixbuf), *options)
    assert (pixbuf.get_width(), pixbuf.get_height()) == size
    assert packed(pixbuf) == expected


def pq_ppm(image):
    """A 16-bit PPM of an sRGB picture's light in PQ code values."""
    m1, m2, c1, c2, c3 = 0.1593017578125, 78.84375, 0.8359375, 18.8515625, 18.6875

    def code(v):
        v /= 255
        linear = v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
        p = (linear * 203 / 10000) ** m1
        return round(((c1 + c2 * p) / (1 + c3 * p)) ** m2 * 65535).to_bytes(2, "big")

    table = [code(v) for v in range(256)]
    return b"P6\n%d %d\n65535\n" % image.size + b"".join(table[v] for v in image.tobytes())


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """Files the tests make with the tool: a grid still whose rows of cells
    arrive one after the other, a gain-mapped still, short sequences."""
    d = tmp_path_factory.mktemp("made")
    run_tool("encode", "-s", "9", "-q", "50", "--grid", "2x4", CORPUS / "fox.png", "-o", d / "grid.avif")
    run_tool("decode", "--resize", "300x200", CORPUS / "fox.profile0.8bpc.yuv420.avif", "-o", d / "sdr.png")
    run_tool("decode", "-d", "16", "--resize", "300x200", CORPUS / "fox.profile0.10bpc.yuv420.avif", "-o",
             d / "hdr.png")
    run_tool("encode", "-s", "9", d / "sdr.png", "--hdr", d / "hdr.png", "-o", d / "gainmap.avif")
    # The other way round: a PQ base (the SDR picture's light at 203 nits
    # for white) whose gain map leads down to the SDR picture.
    (d / "pq.ppm").write_bytes(pq_ppm(Image.open(d / "sdr.png").convert("RGB")))
    run_tool("encode", "-s", "9", "--cicp", "9/16/9", d / "pq.ppm", "--hdr", d / "sdr.png", "--hdr-cicp", "1/13/1",
             "-o", d / "hdr-base.avif")
    for i, colour in enumerate(["red", "green", "blue"]):
        Image.new("RGB", (32, 24), colour).save(d / f"frame{i}.png")
    frames = [d / f"frame{i}.png" for i in range(3)]
    for repetition in ["1", "infinite"]:
        run_tool("encode", "-s", "9", "--fps", "20", "--repetition", repetition, *frames, "-o",
                 d / f"loop-{repetition}.avifs")
    return d


STILLS = [
    "kimono.avif",
    "kimono.crop.avif",
    "kimono.rotate90.avif",
    "kimono.mirror-horizontal.avif",
    "kimono.mirror-vertical.avif",
    "kimono.mirror-vertical.rotate270.crop.avif",
    "fox.profile0.10bpc.yuv420.monochrome.odd-width.avif",
    "fox.profile1.8bpc.yuv444.odd-height.avif",
    "fox.profile2.12bpc.yuv422.avif",
    "plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif",
    "plum-blossom-small.profile2.10bpc.yuv422.alpha-full.monochrome.avif",
    "red-at-12-oclock-with-color-profile-10bpc.avif",
]


@pytest.mark.parametrize("name", STILLS)
def test_still_shows_as_the_tool_decodes_it(tmp_path, name):
    source = CORPUS / name
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(source))
    assert pixbuf.get_has_alpha() == tool_info(source)["alpha"]
    assert_shows_as_tool(tmp_path, pixbuf, source)
    # The size alone, without decoding: the shown one.
    file_format, width, height = GdkPixbuf.Pixbuf.get_file_info(str(source))
    assert (file_format.get_name(), width, height) == ("avif", pixbuf.get_width(), pixbuf.get_height())
    # The turn and mirror are in the pixels: nothing asks a viewer to turn
    # them again.
    assert pixbuf.get_option("orientation") is None
    icc = tmp_path / "icc"
    run_tool("decode", "--quiet", source, "-o", tmp_path / "with-icc.png", "--icc", icc)
    expected_icc = base64.b64encode(icc.read_bytes()).decode() if icc.exists() else None
    assert pixbuf.get_option("icc-profile") == expected_icc


@pytest.mark.parametrize("name", ["grid.avif", "kimono.crop.avif", "kimono.mirror-horizontal.avif",
                                  "kimono.rotate90.avif", "plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"])
def test_rows_arrive_top_down_in_small_chunks(tmp_path, work, name):
    source = work / name if name == "grid.avif" else CORPUS / name
    loader, events = load_in_chunks(source.read_bytes(), 512)
    pixbuf = loader.get_pixbuf()
    width, height = pixbuf.get_width(), pixbuf.get_height()
    assert events[0] == "prepared"
    updates = events[1:]
    assert updates, "no area-updated signal"
    end = 0
    for x, y, w, h in updates:
        assert (x, y, w) == (0, end, width), updates
        assert h > 0
        end = y + h
    assert end == height
    if name == "grid.avif":
        # Four rows of cells: the picture shows in steps, not all at the end.
        assert len(updates) >= 3, updates
    assert_shows_as_tool(tmp_path, pixbuf, source)


@pytest.mark.parametrize("name, size", [
    ("fox.profile0.8bpc.yuv420.avif", (301, 200)),
    ("kimono.crop.avif", (128, 110)),
    ("kimono.mirror-vertical.rotate270.crop.avif", (100, 117)),
    ("plum-blossom-small.profile2.12bpc.yuv444.alpha-limited.avif", (64, 64)),
])
def test_a_smaller_size_is_decoded_through_the_library_scaling(tmp_path, name, size):
    source = CORPUS / name
    loader, events = load_in_chunks(source.read_bytes(), 65536, size=size)
    pixbuf = loader.get_pixbuf()
    # The loader's own pixbuf has the size (gdk-pixbuf did not scale it) and
    # holds the pixels of the tool's scaling, which happens before the
    # conversion to RGB.
    assert events[-1] == (0, 0) + size
    assert_shows_as_tool(tmp_path, pixbuf, source, "--resize", f"{size[0]}x{size[1]}")


def thumbnailer_command(source, size, output):
    """The Exec line of the built thumbnailer entry, as a file manager fills it."""
    entry = Path(THUMBNAILER_ENTRY).read_text()
    exec_line = next(line for line in entry.splitlines() if line.startswith("Exec="))[len("Exec="):]
    fields = {"%s": str(size), "%u": source.as_uri(), "%o": str(output), "%i": str(source)}
    return [fields.get(word, word) for word in shlex.split(exec_line)]


@pytest.mark.parametrize("name", ["fox.profile0.8bpc.yuv420.avif", "kimono.rotate90.avif",
                                  "plum-blossom-large.profile0.8bpc.yuv420.alpha-full.avif"])
def test_thumbnailer_entry_makes_a_thumbnail(tmp_path, name):
    source = CORPUS / name
    entry = Path(THUMBNAILER_ENTRY).read_text()
    assert "MimeType=image/avif;" in entry
    out = tmp_path / "thumbnail.png"
    subprocess.run(thumbnailer_command(source, 256, out), check=True, capture_output=True, timeout=60)
    thumbnail = Image.open(out)
    width, height = thumbnail.size
    shown = GdkPixbuf.Pixbuf.get_file_info(str(source))
    assert max(width, height) == 256
    assert abs(width / height - shown[1] / shown[2]) < 0.01
    # The loader scaled the picture as the tool does, before converting it.
    _, expected = tool_pixels(tmp_path, source, thumbnail.mode, "--resize", f"{width}x{height}")
    assert thumbnail.tobytes() == expected


@pytest.mark.skipif(not XVFB_RUN, reason="xvfb-run is not installed (Debian: xvfb)")
def test_gtk_window_shows_the_picture(tmp_path):
    source = CORPUS / "kimono.mirror-vertical.rotate270.crop.avif"
    shot = tmp_path / "screenshot.png"
    subprocess.run([XVFB_RUN, "-a", "-s", "-screen 0 1024x768x24", "/usr/bin/python3", HERE / "show_window.py",
                    source, shot], check=True, capture_output=True, timeout=60)
    screenshot = Image.open(shot).convert("RGB")
    size, expected = tool_pixels(tmp_path, source, "RGB")
    assert screenshot.size == size
    assert screenshot.tobytes() == expected


def load_batches(paths, batches=2):
    """Loads the files in subprocesses, a few batches side by side; returns
    the result of each file, after checking that no process crashed."""
    groups = [paths[i::batches] for i in range(batches)]
    processes = [subprocess.Popen(["/usr/bin/python3", HERE / "load_batch.py", *map(str, group)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for group in groups]
    results = {}
    for process, group in zip(processes, groups):
        out, err = process.communicate(timeout=120)
        lines = [json.loads(line) for line in out.splitlines()]
        done = {Path(r["file"]) for r in lines}
        assert process.returncode == 0, (f"loading crashed (status {process.returncode}) on "
                                         f"{[str(p) for p in group if Path(p) not in done][:1]}: {err[-2000:]}")
        results.update({Path(r["file"]): r for r in lines})
    return results


def test_every_corpus_file_loads(work):
    paths = sorted(CORPUS.glob("*.avif")) + sorted(CORPUS.glob("*.avifs"))
    results = load_batches(paths)
    failed = {str(p): r["message"] for p, r in results.items() if "message" in r}
    assert not failed
    for path in CORPUS.glob("*.avifs"):
        info = tool_info(path)
        # Played once, then the last frame kept; or (a count the file does
        # not give) looped up to load_batch's limit of 500 frames.
        expected = len(info["frames"]) + 1 if info["repetitionCount"] == 0 else 500
        assert results[path]["frames"] == expected, path


def damaged(work, d):
    """Truncated and corrupted copies of a few files, with the kind of each."""
    sources = [CORPUS / "kimono.avif", work / "grid.avif",
               CORPUS / "plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif",
               CORPUS / "star-8bpc-with-alpha.avifs"]
    out = []
    for source in sources:
        data = source.read_bytes()
        for fraction in [0.02, 0.1, 0.5, 0.9, 0.999]:
            path = d / f"{source.stem}-cut{fraction}{source.suffix}"
            path.write_bytes(data[:int(len(data) * fraction)])
            out.append((path, "cut", source.suffix))
        for seed in range(6):
            # Deterministic damage: runs of bytes overwritten at offsets
            # spread over the boxes and the coded data.
            bad = bytearray(data)
            for k in range(4):
                offset = (seed * 7919 + k * 104729) % len(bad)
                bad[offset:offset + 1 + seed] = bytes([(seed * 37 + k * 91) & 0xFF]) * (1 + seed)
            path = d / f"{source.stem}-bad{seed}{source.suffix}"
            path.write_bytes(bytes(bad))
            out.append((path, "bad", source.suffix))
        for offset in [0, 8, 24, 32, 60]:
            # A box size claiming far more than the file holds.
            bad = bytearray(data)
            bad[offset:offset + 4] = b"\xff\xff\xff\xf0"
            path = d / f"{source.stem}-size{offset}{source.suffix}"
            path.write_bytes(bytes(bad))
            out.append((path, "size", source.suffix))
    return out


def test_damaged_files_give_a_picture_or_an_error(tmp_path, work):
    files = damaged(work, tmp_path)
    results = load_batches([p for p, _, _ in files])
    for path, kind, suffix in files:
        result = results[path]
        if "message" in result:
            assert result["domain"] == "gdk-pixbuf-error-quark", result
            assert result["message"], result
        else:
            assert result["size"][0] > 0 and result["size"][1] > 0, result
        if kind == "cut" and suffix == ".avif":
            assert result.get("message", "").startswith("Truncated data ("), result


def zeroed(data, start, end):
    return data[:start] + bytes(end - start) + data[end:]


@pytest.mark.parametrize("damage, message", [
    (lambda d: d[:300], "Truncated data (Box[meta] payload of 277 bytes, but only 260 bytes could be read)"),
    (lambda d: d[:1000], "Truncated data (Item ID 1 tried to read 85120 bytes, but only received 675 bytes)"),
    (lambda d: d[:-1], "Truncated data (Item ID 1 tried to read 85120 bytes, but only received 85119 bytes)"),
    (lambda d: zeroed(d, 100, 140), "BMFF parsing failed (Box[meta]: Non-top-level box with size 0)"),
], ids=["in the boxes", "in the coded data", "one byte short", "a box of size 0"])
def test_a_broken_file_fails_with_the_library_message(damage, message):
    data = damage((CORPUS / "kimono.avif").read_bytes())
    with pytest.raises(GLib.Error) as failure:
        load_in_chunks(data, 512)
    assert failure.value.matches(GdkPixbuf.PixbufError.quark(), GdkPixbuf.PixbufError.CORRUPT_IMAGE)
    assert failure.value.message == message


def test_sequence_plays_its_frames_for_their_durations(tmp_path):
    source = CORPUS / "star-10bpc.avifs"
    info = tool_info(source)
    assert info["repetitionCount"] == 0
    loader, _ = load_in_chunks(source.read_bytes(), 512)
    animation = loader.get_animation()
    assert not animation.is_static_image()
    shown = frames_of(animation)
    # Played once (repetition count 0): each frame for its duration, then
    # the last one kept for good.
    assert [delay for _, delay in shown] == [round(f["duration"] * 1000) for f in info["frames"]] + [-1]
    assert shown[-1][0] == shown[-2][0]
    for index, (pixels, _) in enumerate(shown[:-1]):
        _, expected = tool_pixels(tmp_path, source, "RGB", "--index", index)
        assert pixels == expected, f"frame {index}"


def test_sequence_at_a_smaller_size_scales_every_frame(tmp_path):
    source = CORPUS / "star-8bpc-with-alpha.avifs"
    loader, _ = load_in_chunks(source.read_bytes(), 4096, size=(80, 80))
    shown = frames_of(loader.get_animation(), limit=3)
    for index, (pixels, _) in enumerate(shown):
        _, expected = tool_pixels(tmp_path, source, "RGBA", "--index", index, "--resize", "80x80")
        assert pixels == expected, f"frame {index}"


@pytest.mark.parametrize("repetition, plays", [("1", 2), ("infinite", None)])
def test_sequence_loops_as_its_repetition_count_says(work, repetition, plays):
    animation = GdkPixbuf.PixbufAnimation.new_from_file(str(work / f"loop-{repetition}.avifs"))
    shown = frames_of(animation, limit=30)
    if plays is None:
        assert len(shown) == 30 and shown[-1][1] == 50
    else:
        assert len(shown) == 3 * plays + 1 and shown[-1][1] == -1
        shown.pop()
    # Red, green, blue over and over: the strongest channel of each frame.
    dominant = [max(range(3), key=lambda c: pixels[c]) for pixels, _ in shown]
    assert dominant == [i % 3 for i in range(len(shown))]


def test_gain_mapped_file_shows_its_base(tmp_path, work):
    source = work / "gainmap.avif"
    assert tool_info(source)["gainMap"]
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(source))
    assert_shows_as_tool(tmp_path, pixbuf, source)


def mean_difference(a, b):
    return max(ImageStat.Stat(ImageChops.difference(a, b)).mean)


@pytest.mark.parametrize("size", [None, (150, 100)])
def test_hdr_base_shows_its_sdr_rendition(tmp_path, work, size):
    source = work / "hdr-base.avif"
    gain_map = tool_info(source)["gainMap"]
    assert gain_map["baseHdrHeadroom"] > gain_map["alternateHdrHeadroom"] == 0
    loader, _ = load_in_chunks(source.read_bytes(), 65536, size=size)
    pixbuf = loader.get_pixbuf()
    shown = Image.frombytes("RGB", (pixbuf.get_width(), pixbuf.get_height()), packed(pixbuf))
    sdr = Image.open(work / "sdr.png").convert("RGB")
    if size:
        sdr = sdr.resize(size, Image.BOX)
    # Through the gain map: the SDR picture, within the losses of coding;
    # the PQ base converted as it is would be far darker.
    _, base = tool_pixels(tmp_path, source, "RGB", *(["--resize", f"{size[0]}x{size[1]}"] if size else []))
    assert mean_difference(shown, sdr) < 8
    assert mean_difference(Image.frombytes("RGB", sdr.size, base), sdr) > 15
