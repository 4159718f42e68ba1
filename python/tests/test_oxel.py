"""The Python package oxel against the oxel tool and itself.

Run as support.py says.
"""

import array
import io
import json
import shutil
import struct
import subprocess
import sys
import threading
import time

import pytest
from PIL import Image as PILImage

import oxel

from support import ALPHA, CORPUS, FOX, ICC_FILE, SEQUENCE, TOOL, no_corpus, pil, tool_png

pytestmark = no_corpus



@pytest.mark.parametrize(
    "name, frame, tool_args, mode",
    [
        ("fox.profile0.8bpc.yuv420.avif", 0, [], "RGB"),
        ("hato.profile2.8bpc.yuv422.avif", 0, [], "RGB"),
        ("fox.profile1.8bpc.yuv444.odd-width.odd-height.avif", 0, [], "RGB"),
        ("plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif", 0, [], "RGBA"),
        ("plum-blossom-small.profile1.10bpc.yuv444.alpha-full.avif", 0, ["--depth", "8"], "RGBA"),
        ("star-8bpc-with-alpha.avifs", 0, [], "RGBA"),
        ("star-8bpc-with-alpha.avifs", 3, ["--index", "3"], "RGBA"),
        ("star-8bpc.avifs", 4, ["--index", "4"], "RGB"),
    ],
)
def test_decode_matches_tool(tmp_path, name, frame, tool_args, mode):
    img = oxel.decode(CORPUS / name, frame=frame)
    expected = tool_png(tmp_path, CORPUS / name, *tool_args)
    assert img.mode == mode and img.has_alpha == (mode == "RGBA")
    assert expected.mode == mode
    assert (img.width, img.height) == expected.size
    assert len(memoryview(img)) == img.width * img.height * len(mode) and img.bits == 8
    assert pil(img).tobytes() == expected.tobytes()


def tool_pam16(tmp_path, avif):
    if not TOOL:
        pytest.skip("the oxel tool is not given (OXEL_TOOL)")
    out = tmp_path / "out.pam"
    subprocess.run([TOOL, "decode", str(avif), "-o", str(out), "--depth", "16", "--quiet"], check=True)
    header, _, samples = out.read_bytes().partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in header.splitlines()[1:])
    assert fields[b"MAXVAL"] == b"65535"
    return int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"]), samples


@pytest.mark.parametrize(
    "name, gray",
    [
        ("fox.profile2.12bpc.yuv420.avif", False),
        ("plum-blossom-small.profile1.10bpc.yuv444.alpha-full.avif", False),
        ("star-10bpc-with-alpha.avifs", False),
        ("plum-blossom-small.profile2.12bpc.yuv420.alpha-full.monochrome.avif", True),
    ],
)
def test_decode_16_bits_matches_tool(tmp_path, name, gray):
    img = oxel.decode(CORPUS / name, bits=16, gray=gray)
    view = memoryview(img)
    assert (img.bits, view.format, view.itemsize, view.readonly) == (16, "H", 2, True)
    assert len(view) == img.width * img.height * len(img.mode)
    samples = array.array("H", view.tobytes())
    if sys.byteorder == "little":
        samples.byteswap()  # PAM is big-endian
    width, height, channels, expected = tool_pam16(tmp_path, CORPUS / name)
    assert (img.width, img.height, len(img.mode)) == (width, height, channels)
    assert samples.tobytes() == expected


def shown(img):
    """The picture as the file means it to be shown, through Pillow."""
    picture = pil(img)
    if img.crop:
        x, y, w, h = img.crop
        picture = picture.crop((x, y, x + w, y + h))
    picture = picture.rotate(img.rotation, expand=True)
    if img.mirror is not None:
        flip = PILImage.Transpose.FLIP_TOP_BOTTOM if img.mirror == 0 else PILImage.Transpose.FLIP_LEFT_RIGHT
        picture = picture.transpose(flip)
    return picture


@pytest.mark.parametrize(
    "name, crop, rotation, mirror",
    [
        ("kimono.avif", None, 0, None),
        # The sample names turn clockwise; irot turns anticlockwise.
        ("kimono.rotate90.avif", None, 270, None),
        ("kimono.rotate270.avif", None, 90, None),
        ("kimono.mirror-horizontal.avif", None, 0, 1),
        ("kimono.mirror-vertical.avif", None, 0, 0),
        ("kimono.mirror-vertical.rotate270.avif", None, 90, 0),
    ],
)
@pytest.mark.parametrize("max_size", [None, 300])
def test_transforms_match_tool(tmp_path, name, crop, rotation, mirror, max_size):
    img = oxel.decode(CORPUS / name, max_size=max_size)
    assert (img.rotation, img.mirror, img.crop is None) == (rotation, mirror, crop is None)
    args = ["--max-size", str(max_size)] if max_size else []
    expected = tool_png(tmp_path, CORPUS / name, *args)
    assert shown(img).size == expected.size
    assert shown(img).tobytes() == expected.tobytes()


@pytest.mark.parametrize("max_size, crop", [(None, (272, 39, 384, 330)), (300, (213, 30, 300, 258))])
def test_crop_matches_tool(tmp_path, max_size, crop):
    # kimono.crop.avif with its aperture one pixel narrower, so that it
    # starts on a whole pixel.
    data = bytearray(CORPUS.joinpath("kimono.crop.avif").read_bytes())
    at = data.index(b"clap") + 4
    assert struct.unpack(">I", data[at:at + 4]) == (385,)
    data[at:at + 4] = struct.pack(">I", 384)
    path = tmp_path / "crop.avif"
    path.write_bytes(data)
    img = oxel.decode(path, max_size=max_size)
    assert img.crop == crop
    args = ["--max-size", str(max_size)] if max_size else []
    expected = tool_png(tmp_path, path, *args)
    assert shown(img).tobytes() == expected.tobytes()


def test_gain_map_matches_tool_info(tmp_path):
    if not TOOL:
        pytest.skip("the oxel tool is not given (OXEL_TOOL)")
    path = tmp_path / "gain-map.avif"
    subprocess.run([TOOL, "encode", str(CORPUS / "fox.png"), "--hdr",
                    str(CORPUS / "fox.profile0.10bpc.yuv420.avif"), "--hdr-cicp", "9/16/9",
                    "-s", "9", "-o", str(path), "--quiet"], check=True)
    info = json.loads(subprocess.run([TOOL, "info", "--json", str(path)], check=True,
                                     capture_output=True, text=True).stdout)["gainMap"]
    gain_map = oxel.decode(path).gain_map
    names = {"min": "gainMapMin", "max": "gainMapMax", "gamma": "gainMapGamma",
             "base_offset": "baseOffset", "alternate_offset": "alternateOffset",
             "base_hdr_headroom": "baseHdrHeadroom",
             "alternate_hdr_headroom": "alternateHdrHeadroom",
             "use_base_color_space": "useBaseColorSpace"}
    assert sorted(gain_map) == sorted(names)
    for ours, theirs in names.items():
        expected = info[theirs]
        assert gain_map[ours] == (tuple(expected) if isinstance(expected, list) else expected)


def test_strict_refusal_and_lenient_decode(tmp_path):
    # Its clean aperture starts between pixels: refused by the library's
    # default checks; without them the edge is rounded to the next pixel,
    # as the tool rounds it.
    with pytest.raises(oxel.Error) as info:
        oxel.decode(CORPUS / "kimono.crop.avif")
    assert (info.value.code, info.value.message) == (
        9, "[Strict] calculated crop X offset 543/2 is not an integer")
    img = oxel.decode(CORPUS / "kimono.crop.avif", strict=False)
    assert (img.width, img.height, img.crop) == (722, 1024, (272, 39, 385, 330))
    assert shown(img).tobytes() == tool_png(tmp_path, CORPUS / "kimono.crop.avif").tobytes()


def test_max_size_matches_tool(tmp_path):
    img = oxel.decode(FOX, max_size=300)
    assert (img.width, img.height) == (300, 199)  # 1204x800, aspect kept
    assert pil(img).tobytes() == tool_png(tmp_path, FOX, "--max-size", "300").tobytes()
    # A picture already small enough keeps its size.
    assert (oxel.decode(FOX, max_size=5000).width) == 1204


@pytest.mark.parametrize(
    "make",
    [
        lambda p: p.read_bytes(),
        lambda p: bytearray(p.read_bytes()),
        lambda p: memoryview(p.read_bytes()),
        lambda p: str(p),
        lambda p: p,
        lambda p: io.BytesIO(p.read_bytes()),
        lambda p: open(p, "rb"),
    ],
    ids=["bytes", "bytearray", "memoryview", "str", "pathlib", "bytesio", "file"],
)
def test_sources(make):
    reference = bytes(oxel.decode(ALPHA.read_bytes()))
    source = make(ALPHA)
    img = oxel.decode(source)
    if hasattr(source, "close"):
        source.close()
    assert bytes(img) == reference


def test_attributes():
    still = oxel.decode(FOX)
    assert (still.width, still.height, still.depth, still.frames) == (1204, 800, 8, 1)
    assert still.cicp == (1, 13, 9)
    assert (still.icc, still.exif, still.xmp, still.gain_map) == (None, None, None, None)
    seq = oxel.decode(SEQUENCE, frame=2)
    assert seq.frames == 5 and seq.durations == pytest.approx((0.04,) * 5)
    assert (seq.width, seq.height, seq.mode) == (159, 159, "RGBA")
    deep = oxel.decode(CORPUS / "fox.profile2.12bpc.yuv420.avif")
    assert deep.depth == 12 and len(bytes(deep)) == 1204 * 800 * 3
    assert oxel.decode(ICC_FILE).icc[36:40] == b"acsp"
    assert "1204x800 RGB" in repr(still)
    with pytest.raises(ValueError, match="^bits must be 8 or 16, not 10$"):
        oxel.decode(FOX, bits=10)


@pytest.mark.parametrize(
    "source, kwargs, code, message",
    [
        ("truncated", {}, 9, "Exceeded oxelIO's sizeHint, possibly truncated data"),
        (b"", {}, 2, "The file has no Box[ftyp]"),
        ("/nonexistent/x.avif", {}, 22, "Cannot open or size the file /nonexistent/x.avif"),
        ("sequence", {"frame": 5}, 24, "frame 5 out of range: the file has 5"),
        ("sequence", {"frame": -1}, 24, "frame -1 out of range: the file has 5"),
    ],
)
def test_decode_errors(source, kwargs, code, message):
    if source == "truncated":
        data = FOX.read_bytes()
        source = data[: len(data) // 2]
    elif source == "sequence":
        source = SEQUENCE
    with pytest.raises(oxel.Error) as info:
        oxel.decode(source, **kwargs)
    assert (info.value.code, info.value.message, str(info.value)) == (code, message, message)
    assert isinstance(info.value, Exception)


def gradient(width, height, channels):
    return bytes(
        (x * 7 + y * 3 + c * 50) & 0xFF if c < 3 else (x * 13 + y) & 0xFF
        for y in range(height)
        for x in range(width)
        for c in range(channels)
    )


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_lossless_round_trip(mode):
    pixels = gradient(37, 23, len(mode))
    data = oxel.encode(pixels, 37, 23, mode, lossless=True, speed=9)
    img = oxel.decode(data)
    assert (img.width, img.height, img.mode, img.cicp[2]) == (37, 23, mode, 0)
    assert bytes(img) == pixels


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_sequence_round_trip(mode):
    frames = [gradient(24, 16, len(mode))[i:] + bytes(i) for i in (0, 5, 11)]
    durations = (0.04, 0.1, 1 / 30)
    data = oxel.encode_sequence(frames, durations, 24, 16, mode, lossless=True)
    assert data[4:12] == b"ftypavis"
    for i, frame in enumerate(frames):
        img = oxel.decode(data, frame=i)
        assert (img.frames, img.mode) == (3, mode)
        assert img.durations == pytest.approx(durations, abs=1e-5)
        assert bytes(img) == frame


def test_sequence_read_by_ffprobe(tmp_path):
    ffprobe = shutil.which("ffprobe")
    if not ffprobe:
        pytest.skip("ffprobe not installed")
    frames = [bytes([i * 40]) * (32 * 32 * 3) for i in range(4)]
    path = tmp_path / "seq.avif"
    path.write_bytes(oxel.encode_sequence(frames, [0.5] * 4, 32, 32, speed=9))
    out = subprocess.run([ffprobe, "-v", "error", "-count_frames", "-show_entries",
                          "stream=nb_read_frames,width,height", "-of", "csv=p=0", str(path)],
                         check=True, capture_output=True, text=True).stdout
    assert out.split() == ["32,32,4"]


@pytest.mark.parametrize("subsampling", ["4:2:0", "4:2:2", "4:4:4"])
def test_lossy_round_trip_from_pillow(subsampling):
    with PILImage.open(CORPUS / "kimono.png") as png:
        source = png.convert("RGB").resize((180, 256))
    data = oxel.encode(source.tobytes(), source.width, source.height, "RGB", quality=80, speed=9,
                       subsampling=subsampling)
    assert data[4:12] == b"ftypavif"
    img = oxel.decode(data)
    assert (img.width, img.height, img.cicp) == (180, 256, (1, 13, 6))
    diff = sum(abs(a - b) for a, b in zip(bytes(img), source.tobytes())) / len(bytes(img))
    assert diff < 6


def test_metadata_round_trip():
    icc = oxel.decode(ICC_FILE).icc
    exif = b"Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0"
    xmp = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"/>'
    data = oxel.encode(gradient(16, 16, 3), 16, 16, exif=exif, icc=icc, xmp=xmp, speed=9)
    img = oxel.decode(data)
    assert (img.icc, img.exif, img.xmp) == (icc, exif, xmp)
    assert img.cicp[:2] == (2, 2)  # the profile describes the colours


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((b"\0" * 11, 2, 2), {}, "RGB pixels of 2x2 take 12 bytes, not 11"),
        ((b"\0" * 12, 2, 2, "RGBA"), {}, "RGBA pixels of 2x2 take 16 bytes, not 12"),
        ((b"\0" * 12, 2, 2, "P"), {}, 'mode must be "L", "LA", "RGB" or "RGBA", not "P"'),
        ((b"\0" * 12, 2, 2), {"subsampling": "4:1:1"},
         'subsampling must be "4:4:4", "4:2:2", "4:2:0" or "4:0:0", not "4:1:1"'),
        ((b"\0" * 12, 2, 2), {"lossless": True, "subsampling": "4:2:2"},
         'lossless coding needs subsampling "4:4:4" or "4:0:0"'),
        ((b"\0" * 12, 2, 2, "LA"), {"bits": 16}, "16-bit LA pixels of 2x2 take 16 bytes, not 12"),
        ((b"\0" * 12, 2, 2), {"bits": 10}, "bits must be 8 or 16, not 10"),
        ((b"\0" * 12, 2, 2), {"depth": 16}, "depth must be 8, 10 or 12, not 16"),
        ((b"\0" * 12, 2, 2), {"quality": 101}, "quality must be 0..100"),
        ((b"\0" * 12, 2, 2), {"speed": 10}, "speed must be 0..9"),
        ((b"", 0, 2), {}, "width and height must be positive"),
    ],
)
def test_encode_refusals(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        oxel.encode(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "frames, durations, message",
    [
        ([], [], "no frames to encode"),
        ([b"\0" * 12] * 2, [0.1], "2 frames but 1 durations"),
        ([b"\0" * 12, b"\0" * 9], [0.1, 0.1], "RGB pixels of 2x2 take 12 bytes, not 9"),
        ([b"\0" * 12], [0.0], "duration 0.0 of frame 0 is out of range"),
        ([b"\0" * 12], [float("nan")], "duration nan of frame 0 is out of range"),
    ],
)
def test_encode_sequence_refusals(frames, durations, message):
    with pytest.raises(ValueError) as info:
        oxel.encode_sequence(frames, durations, 2, 2)
    assert str(info.value) == message


def test_threads_decode_at_once():
    data = FOX.read_bytes()
    reference = bytes(oxel.decode(data, threads=1))
    barrier = threading.Barrier(2)
    results = [None, None]

    def work(i):
        barrier.wait()
        results[i] = bytes(oxel.decode(data, threads=1))

    workers = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [reference, reference]


def test_decode_lets_other_threads_run():
    data = FOX.read_bytes()
    alone = []
    for _ in range(3):
        start = time.perf_counter()
        oxel.decode(data, threads=1)
        alone.append(time.perf_counter() - start)
    # This thread keeps taking time stamps while another decodes: with the
    # GIL held through the decode, the stamps would leave a gap as long as
    # the decode; released, only the short Python parts interrupt them.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        done = threading.Event()
        worker = threading.Thread(target=lambda: (oxel.decode(data, threads=1), done.set()))
        stamps = [time.perf_counter()]
        worker.start()
        while not done.is_set():
            stamps.append(time.perf_counter())
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    longest_gap = max(b - a for a, b in zip(stamps, stamps[1:]))
    assert longest_gap < min(alone) / 3


def tool(*args):
    if not TOOL:
        pytest.skip("the oxel tool is not given (OXEL_TOOL)")
    return subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


def write_pam(path, width, height, channels, samples):
    """A 16-bit PAM of samples (a list of ints), for the tool to encode."""
    tuple_type = ["GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"][channels - 1]
    header = (f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {channels}\nMAXVAL 65535\n"
              f"TUPLTYPE {tuple_type}\nENDHDR\n").encode()
    path.write_bytes(header + struct.pack(f">{len(samples)}H", *samples))


def gradient16(width, height, channels):
    return [(x * 2311 + y * 977 + c * 15000) & 0xFFFF if c < channels - 1 or channels in (1, 3)
            else (x * 4099 + y * 3) & 0xFFFF
            for y in range(height) for x in range(width) for c in range(channels)]


@pytest.mark.parametrize(
    "mode, kwargs, tool_args, depth, monochrome",
    [
        ("L", {"lossless": True}, ["--lossless"], 8, True),
        ("LA", {"lossless": True}, ["--lossless"], 8, True),
        ("L", {}, [], 8, True),
        ("LA", {"subsampling": "4:2:0"}, ["--yuv", "420"], 8, False),
        ("RGB", {"subsampling": "4:0:0"}, ["--yuv", "400"], 8, True),
        ("L", {"bits": 16}, [], 10, True),
        ("RGB", {"bits": 16}, [], 10, False),
        ("RGBA", {"bits": 16, "depth": 12, "subsampling": "4:4:4"}, ["--depth", "12", "--yuv", "444"], 12, False),
        ("LA", {"bits": 16, "depth": 8}, ["--depth", "8"], 8, True),
    ],
)
def test_encode_matches_tool(tmp_path, mode, kwargs, tool_args, depth, monochrome):
    # The tool's file of the same pixels: its decoded pixels are ours.
    width, height, channels = 19, 14, len(mode)
    if kwargs.get("bits") == 16:
        samples = gradient16(width, height, channels)
        data = array.array("H", samples)
        write_pam(tmp_path / "in.pam", width, height, channels, samples)
        source = tmp_path / "in.pam"
    else:
        data = gradient(width, height, channels)
        source = tmp_path / "in.png"
        PILImage.frombytes(mode, (width, height), data).save(source)
    theirs = tmp_path / "theirs.avif"
    tool("encode", source, "-o", theirs, "-s", "9", "--quiet", *tool_args)
    ours = oxel.encode(data, width, height, mode, speed=9, **kwargs)
    described = oxel.probe(ours)
    assert (described["depth"], described["monochrome"], described["has_alpha"]) == (
        depth, monochrome, mode.endswith("A"))
    bits = kwargs.get("bits", 8)
    expected = oxel.decode(theirs, bits=bits, gray=True)
    img = oxel.decode(ours, bits=bits, gray=True)
    assert (img.mode, img.depth) == (expected.mode, expected.depth)
    assert bytes(img) == bytes(expected)
    if kwargs.get("lossless"):
        assert bytes(img) == data


@pytest.mark.parametrize(
    "name, mode, tool_args",
    [
        ("fox.profile0.8bpc.yuv420.monochrome.odd-width.avif", "L", []),
        ("fox.profile2.12bpc.yuv444.monochrome.avif", "L", ["--depth", "8"]),
        ("plum-blossom-small.profile0.10bpc.yuv420.alpha-limited.monochrome.avif", "LA", ["--depth", "8"]),
    ],
)
def test_gray_decode_matches_tool(tmp_path, name, mode, tool_args):
    img = oxel.decode(CORPUS / name, gray=True)
    expected = tool_png(tmp_path, CORPUS / name, *tool_args)
    assert (img.mode, img.has_alpha, img.monochrome, expected.mode) == (mode, mode == "LA", True, mode)
    assert pil(img).tobytes() == expected.tobytes()
    # Without gray=True the same picture comes as RGB(A), gray in every channel.
    colour = oxel.decode(CORPUS / name)
    assert colour.mode == ("RGBA" if mode == "LA" else "RGB")
    assert pil(colour).convert(mode).tobytes() == expected.tobytes()


def test_gray_leaves_colour_files_in_colour():
    img = oxel.decode(FOX, gray=True, max_size=64)
    assert (img.mode, img.monochrome) == ("RGB", False)
    assert bytes(img) == bytes(oxel.decode(FOX, max_size=64))


@pytest.mark.parametrize("loop, repetition_count", [(0, -1), (1, 1), (7, 7), (None, 0)])
def test_loop_becomes_repetition_count(tmp_path, loop, repetition_count):
    frames = [bytes([i * 60]) * (8 * 8 * 3) for i in range(2)]
    data = oxel.encode_sequence(frames, [0.1, 0.1], 8, 8, speed=9, loop=loop)
    assert oxel.decode(data).repetition_count == repetition_count
    path = tmp_path / "loop.avifs"
    path.write_bytes(data)
    assert json.loads(tool("info", "--json", path))["repetitionCount"] == repetition_count


@pytest.mark.parametrize("name", ["star-8bpc.avifs", "star-8bpc-with-alpha.avifs", "kimono.rotate90.avif",
                                  "plum-blossom-small.profile0.8bpc.yuv420.alpha-full.monochrome.avif",
                                  "red-at-12-oclock-with-color-profile-8bpc.avif"])
def test_probe_matches_tool_info(name):
    described = oxel.probe(CORPUS / name)
    info = json.loads(tool("info", "--json", CORPUS / name))
    assert (described["width"], described["height"], described["depth"]) == (
        info["width"], info["height"], info["depth"])
    assert (described["frames"], described["repetition_count"], described["has_alpha"]) == (
        info["imageCount"], info.get("repetitionCount", 0), info["alpha"])
    assert described["monochrome"] == (info["yuvFormat"] == "YUV400")
    assert len(described["icc"] or b"") == info["iccSize"]
    # The same description as decode gives with the pixels.
    img = oxel.decode(CORPUS / name, max_size=16)
    assert (described["rotation"], described["mirror"], described["crop"]) == (img.rotation, img.mirror, img.crop)
    assert described["durations"] == img.durations


def test_loop_refusal():
    with pytest.raises(ValueError, match=r"^loop must be 0 \(forever\), a positive count or None \(once\)$"):
        oxel.encode_sequence([b"\0" * 12], [0.1], 2, 2, loop=-1)


@pytest.mark.parametrize(
    "prefix, expected",
    [
        (b"\0\0\0\x14ftypavif\0\0\0\0mif1", True),
        (b"\0\0\0\x14ftypmif1\0\0\0\0avis", True),
        (b"\0\0\0\x14ftypheic\0\0\0\0mif1", False),
        (b"\0\0\0\x14ftypavif\0\0\0\0mif", False),  # the box is not complete
        (b"\x89PNG\r\n\x1a\n", False),
    ],
)
def test_is_avif(prefix, expected):
    assert oxel.is_avif(prefix) is expected
