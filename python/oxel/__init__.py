"""Reading and writing AVIF images with the oxel library.

    import oxel
    from PIL import Image
    img = oxel.decode("photo.avif")
    pil = Image.frombuffer(img.mode, (img.width, img.height), img, "raw", img.mode, 0, 1)
    data = oxel.encode(pil.tobytes(), pil.width, pil.height, pil.mode, quality=70)
"""

import os

from . import _oxel
from ._oxel import Error, Image

__all__ = ["decode", "encode", "encode_sequence", "Error", "Image", "version"]
__version__ = _oxel.version()


def version():
    """The version of the oxel library the module runs on."""
    return _oxel.version()


def decode(source, *, frame=0, max_size=None, bits=8, strict=True, threads=0):
    """Decodes one frame of an AVIF file into an Image.

    source is the file's bytes (any bytes-like object), a path (str or
    os.PathLike) or a binary file object. max_size, when given, scales
    the picture down so that the longer side of what is shown (after crop
    and rotation) is at most max_size, aspect kept.
    bits=16 gives 16-bit samples in machine byte order (buffer format
    "H"), for files deeper than 8 bits. strict=False skips the library's
    optional conformance checks (as the tool does after a "[Strict]"
    refusal). threads 0 uses every core. Failures raise oxel.Error.

    The pixels are as coded: crop, then turn by rotation, then flip by
    mirror to show the picture as the file means it.
    """
    if max_size is not None and max_size < 1:
        raise ValueError("max_size must be positive")
    size = max_size or 0
    if isinstance(source, (str, os.PathLike)):
        return _oxel.decode(source, True, frame, size, bits, strict, threads)
    if hasattr(source, "read"):
        source = source.read()
    return _oxel.decode(source, False, frame, size, bits, strict, threads)


def encode(data, width, height, mode="RGB", *, quality=60, speed=6, subsampling="4:2:0",
           lossless=False, threads=0, exif=None, icc=None, xmp=None):
    """Encodes interleaved 8-bit RGB or RGBA pixels into the bytes of an AVIF file.

    data holds width * height pixels of mode ("RGB" or "RGBA"), rows top
    to bottom without padding (what Pillow's tobytes() gives). lossless
    codes every pixel exactly: quality 100, 4:4:4 and the identity
    matrix. threads 0 uses every core. exif, icc and xmp are stored as
    given. Failures raise oxel.Error.
    """
    return _oxel.encode([data], None, width, height, mode, quality=quality, speed=speed,
                        subsampling=subsampling, lossless=lossless, threads=threads,
                        exif=exif, icc=icc, xmp=xmp)


def encode_sequence(frames, durations, width, height, mode="RGB", *, quality=60, speed=6,
                    subsampling="4:2:0", lossless=False, threads=0, exif=None, icc=None,
                    xmp=None):
    """Encodes frames (each as encode's data) into the bytes of an AVIF sequence.

    durations gives each frame's display time in seconds (kept to
    1/90000 s). The other arguments are encode's.
    """
    return _oxel.encode(frames, durations, width, height, mode, quality=quality, speed=speed,
                        subsampling=subsampling, lossless=lossless, threads=threads,
                        exif=exif, icc=icc, xmp=xmp)
