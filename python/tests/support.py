"""What the Python tests share: the sample files, the tool, its decodes.

The tests run with PYTHONPATH=<build>/python, OXEL_CORPUS_DIR naming the
sample files and OXEL_TOOL the oxel tool of the same build (ctest sets all
three).
"""

import math
import os
import pathlib
import subprocess

import pytest
from PIL import Image, ImageChops

CORPUS = pathlib.Path(os.environ.get("OXEL_CORPUS_DIR", "")) / "link-u"
TOOL = os.environ.get("OXEL_TOOL", "")

FOX = CORPUS / "fox.profile0.8bpc.yuv420.avif"
ALPHA = CORPUS / "plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif"
SEQUENCE = CORPUS / "star-8bpc-with-alpha.avifs"
ICC_FILE = CORPUS / "red-at-12-oclock-with-color-profile-8bpc.avif"

no_corpus = pytest.mark.skipif(not FOX.is_file(), reason="corpus not found (OXEL_CORPUS_DIR)")


def tool_png(tmp_path, avif, *args):
    """The tool's decode of avif (with its decode options args), opened by Pillow."""
    if not TOOL:
        pytest.skip("the oxel tool is not given (OXEL_TOOL)")
    out = tmp_path / "tool.png"
    subprocess.run([TOOL, "decode", str(avif), "-o", str(out), "--quiet", *args], check=True)
    with Image.open(out) as png:
        png.load()
        return png.copy()


def pil(img):
    """A decoded oxel.Image as a Pillow picture of its buffer."""
    return Image.frombuffer(img.mode, (img.width, img.height), img, "raw", img.mode, 0, 1)


def psnr(a, b):
    """PSNR in dB of two 8-bit pictures of the same mode and size, over every band."""
    assert (a.mode, a.size) == (b.mode, b.size)
    diff = ImageChops.difference(a, b)
    # The histogram holds 256 counts per band, band after band.
    squares = sum(count * (index % 256) ** 2 for index, count in enumerate(diff.histogram()))
    mse = squares / (a.width * a.height * len(a.getbands()))
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)
