"""The Pillow plugin oxel.pillow through Pillow's own API, against the oxel tool.

Run as support.py says.
"""

import io
import math

import pytest
from PIL import Image, ImageOps, ImageSequence, UnidentifiedImageError

import oxel
import oxel.pillow  # noqa: F401  (registers AVIF)

from support import ALPHA, CORPUS, FOX, ICC_FILE, SEQUENCE, TOOL, no_corpus, psnr, tool_png

pytestmark = no_corpus


def tool_png8(tmp_path, avif, *args):
    """The tool's decode of avif at 8 bits, Pillow's depth."""
    return tool_png(tmp_path, avif, "--depth", "8", *args)



def source_picture(mode, size=(48, 32)):
    """A small picture with detail in every channel."""
    with Image.open(CORPUS / "kimono.png") as png:
        rgba = png.convert("RGB").resize(size)
    rgba.putalpha(Image.linear_gradient("L").resize(size))
    return rgba.convert(mode) if mode != "RGBA" else rgba


def saved(im, **options):
    out = io.BytesIO()
    im.save(out, "AVIF", speed=9, **options)
    out.seek(0)
    return Image.open(out)


def test_registration():
    assert Image.registered_extensions()[".avif"] == "AVIF"
    assert Image.registered_extensions()[".avifs"] == "AVIF"
    assert Image.MIME["AVIF"] == "image/avif"
    assert "AVIF" in Image.SAVE and "AVIF" in Image.SAVE_ALL


@pytest.mark.parametrize(
    "name, mode",
    [
        ("fox.profile0.8bpc.yuv420.avif", "RGB"),
        ("fox.profile0.10bpc.yuv420.odd-width.avif", "RGB"),
        ("fox.profile2.12bpc.yuv422.odd-height.avif", "RGB"),
        ("fox.profile1.8bpc.yuv444.odd-width.odd-height.avif", "RGB"),
        ("fox.profile2.10bpc.yuv422.monochrome.avif", "L"),
        ("plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif", "RGBA"),
        ("plum-blossom-small.profile2.12bpc.yuv444.alpha-full.avif", "RGBA"),
        ("plum-blossom-small.profile2.10bpc.yuv422.alpha-full.monochrome.avif", "LA"),
        ("red-at-12-oclock-with-color-profile-10bpc.avif", "RGB"),
    ],
)
def test_open_matches_tool(tmp_path, name, mode):
    with Image.open(CORPUS / name) as im:
        assert (im.format, im.mode, im.n_frames, im.is_animated) == ("AVIF", mode, 1, False)
        expected = tool_png8(tmp_path, CORPUS / name)
        assert im.size == expected.size
        assert expected.mode == mode
        assert im.tobytes() == expected.tobytes()
        assert "duration" not in im.info and "loop" not in im.info


@pytest.mark.parametrize(
    "name",
    ["kimono.rotate90.avif", "kimono.rotate270.avif", "kimono.mirror-horizontal.avif",
     "kimono.mirror-vertical.avif", "kimono.mirror-vertical.rotate270.avif"],
)
def test_transforms_applied(tmp_path, name):
    # Each variant's PNG holds its pixels as coded; the file's rotation and
    # mirror turn every one of them back into the upright kimono.png.
    with Image.open(CORPUS / name) as im, Image.open(CORPUS / "kimono.png") as upright:
        assert im.size == upright.size  # known before decoding
        assert im.tobytes() == tool_png8(tmp_path, CORPUS / name).tobytes()
        assert psnr(im, upright.convert("RGB")) > 30
        # The file's transforms are its orientation: nothing is left for Exif.
        assert ImageOps.exif_transpose(im).tobytes() == im.tobytes()


def test_loading_closes_the_file_pillow_opened():
    im = Image.open(SEQUENCE)
    file = im.fp
    im.load()
    assert file.closed
    im.seek(2)
    assert im.tobytes() == bytes(oxel.decode(SEQUENCE, frame=2))
    im.close()


def test_lenient_open_warns(tmp_path):
    # Its clean aperture starts between pixels, which the library refuses
    # by default; read leniently, the edge is rounded as the tool rounds it.
    with pytest.warns(RuntimeWarning, match=r"^\[Strict\] calculated crop X offset 543/2 is not an "
                                            r"integer; decoded leniently$"):
        im = Image.open(CORPUS / "kimono.crop.avif")
    with im:
        assert im.size == (385, 330)
        assert im.tobytes() == tool_png8(tmp_path, CORPUS / "kimono.crop.avif").tobytes()


def test_sequence_frames_match_tool(tmp_path):
    with Image.open(SEQUENCE) as im:
        assert (im.n_frames, im.is_animated, im.mode, im.size) == (5, True, "RGBA", (159, 159))
        # The file does not say how often it plays: players loop it.
        assert im.info["loop"] == 0
        for index in (3, 1, 4):
            im.seek(index)
            assert (im.tell(), im.info["duration"]) == (index, 40)
            assert im.tobytes() == tool_png8(tmp_path, SEQUENCE, "--index", str(index)).tobytes()
        assert len(list(ImageSequence.Iterator(im))) == 5
        with pytest.raises(EOFError):
            im.seek(5)
    with Image.open(CORPUS / "star-8bpc.avifs") as once:
        assert "loop" not in once.info  # played once, as Pillow's GIF reader says it


@pytest.mark.parametrize(
    "name, asked, size",
    [
        # At least the asked size, aspect kept: 1204x800 scaled by 1/4.
        ("fox.profile0.8bpc.yuv420.avif", (300, 200), (301, 200)),
        # Sizes as shown: 1024x722 coded, turned a quarter.
        ("kimono.rotate90.avif", (200, 200), (200, 284)),
    ],
)
def test_draft_decodes_reduced(tmp_path, name, asked, size):
    with Image.open(CORPUS / name) as im:
        assert im.draft("RGB", asked) == ("RGB", (0, 0) + size)
        assert im.size == size
        expected = tool_png8(tmp_path, CORPUS / name, "--max-size", str(max(size)))
        assert im.tobytes() == expected.tobytes()
        assert im.draft("RGB", (100, 100)) is None  # loaded already


def test_draft_without_reduction():
    with Image.open(FOX) as im:
        assert im.draft(None, (2000, 2000)) is None and im.size == (1204, 800)


def test_thumbnail_uses_draft():
    with Image.open(FOX) as im:
        full = im.copy()
    with Image.open(FOX) as im:
        im.thumbnail((150, 150))
        assert im.size == (150, 100)
    full.thumbnail((150, 150), reducing_gap=None)
    assert psnr(im, full) > 35


@pytest.mark.parametrize("mode", ["L", "LA", "RGB", "P", "1"])
def test_convert_matches_tool(tmp_path, mode):
    with Image.open(ALPHA) as im:
        assert im.convert(mode).tobytes() == tool_png8(tmp_path, ALPHA).convert(mode).tobytes()


@pytest.mark.parametrize(
    "mode, options, reopened_mode, depth, min_psnr",
    [
        ("RGB", {"lossless": True}, "RGB", 8, math.inf),
        ("RGBA", {"lossless": True}, "RGBA", 8, math.inf),
        ("L", {"lossless": True}, "L", 8, math.inf),
        ("LA", {"lossless": True}, "LA", 8, math.inf),
        ("RGB", {"quality": 90, "subsampling": "4:2:0"}, "RGB", 8, 30),
        ("RGB", {"quality": 90, "subsampling": "4:2:2"}, "RGB", 8, 30),
        ("RGBA", {"quality": 90, "subsampling": "4:4:4"}, "RGBA", 8, 30),
        ("RGB", {"subsampling": "4:0:0", "quality": 90}, "L", 8, 30),
        ("RGB", {"depth": 10, "quality": 90}, "RGB", 10, 30),
        ("L", {}, "L", 8, 28),
    ],
)
def test_save_round_trip(mode, options, reopened_mode, depth, min_psnr):
    picture = source_picture(mode)
    with saved(picture, **options) as im:
        assert (im.format, im.mode, im.size) == ("AVIF", reopened_mode, picture.size)
        expected = picture.convert(reopened_mode)
        assert psnr(im, expected) >= min_psnr
    out = io.BytesIO()
    picture.save(out, "AVIF", speed=9, **options)
    assert oxel.probe(out.getvalue())["depth"] == depth


def transparent_palette(picture):
    palette = picture.convert("RGB").convert("P")
    palette.info["transparency"] = palette.getpixel((0, 0))
    return palette


@pytest.mark.parametrize(
    "make, reopened_mode, depth",
    [
        (lambda p: p.convert("RGB").convert("P"), "RGB", 8),
        (lambda p: transparent_palette(p), "RGBA", 8),
        (lambda p: p.convert("1"), "L", 8),
        (lambda p: p.convert("CMYK"), "RGB", 8),
        (lambda p: p.convert("RGBa"), "RGBA", 8),
        (lambda p: p.convert("L").convert("I"), "L", 10),
        (lambda p: p.convert("L").convert("I").convert("I;16"), "L", 10),
    ],
    ids=["P", "P with transparency", "1", "CMYK", "RGBa", "I", "I;16"],
)
def test_save_converts_modes(make, reopened_mode, depth):
    picture = make(source_picture("RGBA"))
    out = io.BytesIO()
    picture.save(out, "AVIF", lossless=True, speed=9)
    assert oxel.probe(out.getvalue())["depth"] == depth
    with Image.open(out) as im:
        assert im.mode == reopened_mode
        if depth == 8:
            expected = picture.convert(reopened_mode)
            assert psnr(im, expected) > 45


def test_save_16_bit_gray_keeps_the_high_bits():
    values = [0, 256, 4096, 30000, 65535, 1000]
    picture = Image.new("I;16", (6, 1))
    picture.putdata(values)
    out = io.BytesIO()
    picture.save(out, "AVIF", lossless=True, depth=12, speed=9)
    img = oxel.decode(out.getvalue(), bits=16, gray=True)
    # Scaled to 12 bits and back, each way rounded.
    expected = [round(round(v * 4095 / 65535) * 65535 / 4095) for v in values]
    assert list(memoryview(img).cast("B").cast("H")) == expected


def test_save_refusals():
    with pytest.raises(OSError, match="^cannot write mode F as AVIF$"):
        Image.new("F", (4, 4)).save(io.BytesIO(), "AVIF")
    with pytest.raises(ValueError, match=r'^subsampling must be "4:4:4", "4:2:2", "4:2:0" or "4:0:0", '
                                         r'not "4:1:1"$'):
        Image.new("RGB", (4, 4)).save(io.BytesIO(), "AVIF", subsampling="4:1:1")


@pytest.mark.parametrize("loop, reopened_loop", [(0, 0), (2, 2), (None, None)])
def test_save_all_round_trip(loop, reopened_loop):
    frames = [source_picture("RGBA").rotate(angle) for angle in (0, 90, 180)]
    out = io.BytesIO()
    frames[0].save(out, "AVIF", save_all=True, append_images=frames[1:], duration=[40, 80, 120],
                   loop=loop, lossless=True, speed=9)
    with Image.open(out) as im:
        assert (im.n_frames, im.is_animated, im.mode) == (3, True, "RGBA")
        assert im.info.get("loop") == reopened_loop
        for index, frame in enumerate(ImageSequence.Iterator(im)):
            assert frame.info["duration"] == (40, 80, 120)[index]
            assert frame.tobytes() == frames[index].tobytes()


def test_save_all_from_gif_keeps_timing_and_loop():
    frames = [source_picture("RGB").rotate(angle).convert("P") for angle in (0, 120, 240)]
    gif = io.BytesIO()
    frames[0].save(gif, "GIF", save_all=True, append_images=frames[1:], duration=70, loop=2)
    with Image.open(gif) as animation:
        assert animation.info["loop"] == 2
        out = io.BytesIO()
        animation.save(out, "AVIF", save_all=True, loop=animation.info["loop"], speed=9)
    with Image.open(out) as im:
        assert (im.n_frames, im.info["loop"], im.info["duration"]) == (3, 2, 70)
    assert oxel.probe(out.getvalue())["repetition_count"] == 2


def test_save_all_reencodes_a_sequence():
    with Image.open(SEQUENCE) as im:
        out = io.BytesIO()
        im.save(out, "AVIF", save_all=True, quality=90, speed=9)
        originals = [frame.copy() for frame in ImageSequence.Iterator(im)]
    with Image.open(out) as again:
        assert (again.n_frames, again.info["duration"], again.info["loop"]) == (5, 40, 0)
        for index, frame in enumerate(ImageSequence.Iterator(again)):
            assert psnr(frame, originals[index]) > 30


def test_save_all_mixed_frames():
    gray = source_picture("L")
    out = io.BytesIO()
    gray.save(out, "AVIF", save_all=True, append_images=[source_picture("RGBA")], duration=50,
              lossless=True, speed=9)
    with Image.open(out) as im:
        assert (im.mode, im.n_frames, im.info["duration"]) == ("RGBA", 2, 50)
        assert im.tobytes() == gray.convert("RGBA").tobytes()
    with pytest.raises(ValueError, match="^every frame must be 48x32 pixels; frame 1 is 8x8$"):
        gray.save(io.BytesIO(), "AVIF", save_all=True, append_images=[Image.new("L", (8, 8))])
    with pytest.raises(ValueError, match="^every frame must have 8-bit samples; frame 1 has 16-bit ones$"):
        gray.save(io.BytesIO(), "AVIF", save_all=True, append_images=[gray.convert("I")])
    with pytest.raises(ValueError, match="^2 frames but 3 durations$"):
        gray.save(io.BytesIO(), "AVIF", save_all=True, append_images=[gray], duration=[1, 2, 3])


def exif_with(orientation):
    exif = Image.Exif()
    exif[0x010F] = "oxel test camera"
    exif[0x0112] = orientation
    return exif


@pytest.mark.parametrize("as_bytes", [lambda e: e, lambda e: e.tobytes(), lambda e: e.tobytes()[6:]],
                         ids=["Exif", "bytes", "TIFF bytes"])
def test_exif_orientation_becomes_the_files(as_bytes):
    # Orientation 6: the camera's picture is to be turned 90 degrees clockwise.
    picture = source_picture("RGB")
    out = io.BytesIO()
    picture.save(out, "AVIF", exif=as_bytes(exif_with(6)), lossless=True, speed=9)
    assert oxel.probe(out.getvalue())["rotation"] == 270
    with Image.open(out) as im:
        assert im.size == (32, 48)
        assert im.info["exif"].startswith(b"Exif\x00\x00")
        exif = im.getexif()
        assert (exif[0x0112], exif[0x010F]) == (1, "oxel test camera")
        assert im.tobytes() == picture.transpose(Image.Transpose.ROTATE_270).tobytes()
        assert ImageOps.exif_transpose(im).tobytes() == im.tobytes()


def test_exif_of_other_writers():
    # A payload kept with its "Exif\0\0" prefix, orientation 3 (upside down).
    picture = source_picture("RGB")
    tiff = exif_with(3).tobytes()[6:]
    data = oxel.encode(picture.tobytes(), *picture.size, lossless=True, speed=9,
                       exif=b"Exif\x00\x00" + tiff)
    with Image.open(io.BytesIO(data)) as im:
        exif = im.info["exif"]
        # As Pillow's JPEG reader keeps it, changed only in the orientation.
        assert exif[:6] == b"Exif\x00\x00" and len(exif) == 6 + len(tiff)
        assert [(a, b) for a, b in zip(tiff, exif[6:]) if a != b] == [(3, 1)]
        assert (im.getexif()[0x0112], im.getexif()[0x010F]) == (1, "oxel test camera")
        assert im.tobytes() == picture.transpose(Image.Transpose.ROTATE_180).tobytes()


def test_accept_judges_whole_boxes():
    accept = Image.OPEN["AVIF"][1]
    assert accept(b"\0\0\0\x10ftypavif\0\0\0\0")
    assert not accept(b"\0\0\0\x10ftypheic\0\0\0\0")
    # Brands past the prefix are left to the whole box, read on open.
    assert accept(b"\0\0\0\x20ftypheic\0\0\0\0")
    assert not accept(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR")


def test_icc_and_xmp_round_trip():
    with Image.open(ICC_FILE) as im:
        icc = im.info["icc_profile"]
        assert icc == oxel.decode(ICC_FILE, max_size=8).icc
        im.thumbnail((64, 64))
        xmp = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"/>'
        # The image's own profile is kept unless another is given.
        with saved(im, xmp=xmp) as again:
            assert (again.info["icc_profile"], again.info["xmp"]) == (icc, xmp)
        with saved(im, icc_profile=b"") as bare:
            assert "icc_profile" not in bare.info


def broken_payload(data):
    at = data.index(b"mdat") + 4
    return data[:at] + b"\xff" * 64 + data[at + 64:]


def other_brands(data):
    return b"\0\0\0\x18ftypheic\0\0\0\0mif1heic" + data[int.from_bytes(data[:4], "big"):]


@pytest.mark.parametrize(
    "make, stage, message",
    [
        (lambda data: b"\x89PNG\r\n\x1a\n" + data[8:], "identify", None),
        (other_brands, "identify", None),
        (lambda data: data[:24], "identify", None),
        (lambda data: data[: len(data) // 2], "open", "Exceeded oxelIO's sizeHint, possibly truncated data"),
        # The boxes are intact: open succeeds without decoding, load fails.
        (broken_payload, "load", "tile->codec->getNextImage() failed"),
    ],
    ids=["png signature", "heic brands", "ftyp only", "half", "broken payload"],
)
def test_broken_inputs(make, stage, message):
    data = make(ALPHA.read_bytes())
    if stage == "identify":
        with pytest.raises(UnidentifiedImageError):
            Image.open(io.BytesIO(data))
        return
    with pytest.raises(OSError) as info:
        with Image.open(io.BytesIO(data)) as im:
            assert (stage, im.size) == ("load", (128, 128))
            im.load()
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, oxel.Error) and info.value.__cause__.message == message
