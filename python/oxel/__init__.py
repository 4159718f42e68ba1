"""Reading and writing AVIF images with the oxel library.

    import oxel
    from PIL import Image
    img = oxel.decode("photo.avif")
    pil = Image.frombuffer(img.mode, (img.width, img.height), img, "raw", img.mode, 0, 1)
    data = oxel.encode(pil.tobytes(), pil.width, pil.height, pil.mode, quality=70)

import oxel.pillow registers AVIF with Pillow's Image.open and save.
"""

import os

from . import _oxel
from ._oxel import Error, Image

__all__ = ["decode", "encode", "encode_sequence", "probe", "is_avif", "Error", "Image", "version",
           "REPETITION_COUNT_INFINITE", "REPETITION_COUNT_UNKNOWN"]
__version__ = _oxel.version()

# Image.repetition_count of a sequence played forever, and of one whose
# file does not say.
REPETITION_COUNT_INFINITE = -1
REPETITION_COUNT_UNKNOWN = -2


def version():
    """The version of the oxel library the module runs on."""
    return _oxel.version()


def _split_source(source):
    """(path or bytes-like, is_path) for the extension module."""
    if isinstance(source, (str, os.PathLike)):
        return source, True
    if hasattr(source, "read"):
        return source.read(), False
    return source, False


def decode(source, *, frame=0, max_size=None, bits=8, strict=True, threads=0, gray=False):
    """Decodes one frame of an AVIF file into an Image.

    source is the file's bytes (any bytes-like object), a path (str or
    os.PathLike) or a binary file object. max_size, when given, scales
    the picture down so that the longer side of what is shown (after crop
    and rotation) is at most max_size, aspect kept.
    bits=16 gives 16-bit samples in machine byte order (buffer format
    "H"), for files deeper than 8 bits. strict=False skips the library's
    optional conformance checks (as the tool does after a "[Strict]"
    refusal). threads 0 uses every core. gray=True gives a monochrome
    (4:0:0) file's pixels as gray, mode "L" or "LA"; colour files stay
    RGB(A). Failures raise oxel.Error.

    The pixels are as coded: crop, then turn by rotation, then flip by
    mirror to show the picture as the file means it.
    """
    if max_size is not None and max_size < 1:
        raise ValueError("max_size must be positive")
    source, is_path = _split_source(source)
    return _oxel.decode(source, is_path, frame, max_size or 0, bits, strict, threads, gray)


def probe(source, *, strict=True):
    """Describes an AVIF file without decoding its pixels, as a dict.

    Keys: width and height (coded, before crop and rotation), depth,
    has_alpha, monochrome, frames, durations (seconds), repetition_count,
    icc, exif and xmp (bytes or None), and the transforms crop, rotation
    and mirror as decode's Image has them. Failures raise oxel.Error.
    """
    source, is_path = _split_source(source)
    return _oxel.probe(source, is_path, strict)


def is_avif(prefix):
    """True when the bytes start with a file type box of an AVIF image or sequence."""
    return _oxel.is_avif(prefix)


def encode(data, width, height, mode="RGB", *, quality=60, speed=6, subsampling=None,
           lossless=False, threads=0, exif=None, icc=None, xmp=None, bits=8, depth=None):
    """Encodes interleaved gray, gray and alpha, RGB or RGBA pixels into the bytes of an AVIF file.

    data holds width * height pixels of mode ("L", "LA", "RGB" or
    "RGBA"), rows top to bottom without padding (what Pillow's tobytes()
    gives): bytes, or with bits=16 unsigned 16-bit samples in machine byte
    order. depth is the coded depth, 8, 10 or 12; by default 8 for 8-bit
    samples and 10 for 16-bit ones, as the tool. subsampling "4:2:0",
    "4:2:2", "4:4:4" or "4:0:0" (gray); by default 4:0:0 for gray modes,
    else 4:2:0. lossless codes every pixel exactly: quality 100, and 4:4:4
    with the identity matrix (4:0:0 for gray). threads 0 uses every core.
    exif, icc and xmp are stored as given; the Exif orientation becomes
    the file's rotation and mirror. Failures raise oxel.Error.
    """
    return _oxel.encode([data], None, width, height, mode, quality=quality, speed=speed,
                        subsampling=subsampling, lossless=lossless, threads=threads,
                        exif=exif, icc=icc, xmp=xmp, bits=bits, depth=depth or 0)


def encode_sequence(frames, durations, width, height, mode="RGB", *, quality=60, speed=6,
                    subsampling=None, lossless=False, threads=0, exif=None, icc=None,
                    xmp=None, bits=8, depth=None, loop=0):
    """Encodes frames (each as encode's data) into the bytes of an AVIF sequence.

    durations gives each frame's display time in seconds (kept to
    1/90000 s). loop as Pillow's GIF and WebP writers take it: 0 plays
    the sequence forever, N plays it N more times after the first, None
    plays it once. The other arguments are encode's.
    """
    if loop is None:
        repetition_count = 0
    elif loop < 0:
        raise ValueError("loop must be 0 (forever), a positive count or None (once)")
    else:
        repetition_count = REPETITION_COUNT_INFINITE if loop == 0 else loop
    return _oxel.encode(frames, durations, width, height, mode, quality=quality, speed=speed,
                        subsampling=subsampling, lossless=lossless, threads=threads,
                        exif=exif, icc=icc, xmp=xmp, bits=bits, depth=depth or 0,
                        repetition_count=repetition_count)
