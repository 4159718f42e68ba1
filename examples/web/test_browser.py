"""The page of make_page.py rendered by headless Firefox, cut back into
pictures and compared with oxel's own decode on the same grey.

Run with OXEL_TOOL naming the oxel tool, OXEL_CORPUS_DIR the sample files
and OXEL_FIREFOX the browser (ctest sets all three). One browser launch
renders every kind; each test judges one of them and prints its PSNR.
"""

import math
import os
import pathlib
import subprocess

import pytest
from PIL import Image, ImageChops, ImageStat

import make_page

TOOL = os.environ.get("OXEL_TOOL", "")
CORPUS = pathlib.Path(os.environ.get("OXEL_CORPUS_DIR", ""))
FIREFOX = os.environ.get("OXEL_FIREFOX", "")

# What the browser shows of a picture must match oxel's decode this well.
MIN_PSNR = 45.0
# Below this the browser showed something other than the picture (a broken
# image, its alt text).
SHOWN_PSNR = 30.0
# Blending with alpha rounds differently in the browser: a PNG with alpha
# matches itself only this well, an opaque one exactly.
MIN_ALPHA_SELF_PSNR = 50.0

pytestmark = pytest.mark.skipif(not (TOOL and FIREFOX and (CORPUS / "link-u" / "fox.png").is_file()),
                                reason="needs OXEL_TOOL, OXEL_FIREFOX and the corpus (OXEL_CORPUS_DIR)")

# A profile of its own, so that the user's settings and a running Firefox
# play no part: one CSS pixel per screen pixel, no first-run pages.
PROFILE_PREFS = {
    "layout.css.devPixelsPerPx": '"1.0"',
    "browser.shell.checkDefaultBrowser": "false",
    "browser.startup.homepage_override.mstone": '"ignore"',
    "datareporting.policy.dataSubmissionEnabled": "false",
    "toolkit.telemetry.reportingpolicy.firstRun": "false",
}


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    """The page, its manifest and the browser's screenshot of it."""
    work = tmp_path_factory.mktemp("browser")
    page = work / "page"
    manifest = make_page.make_page(TOOL, CORPUS, page)
    profile = work / "profile"
    profile.mkdir()
    (profile / "user.js").write_text("".join('user_pref("%s", %s);\n' % p for p in PROFILE_PREFS.items()))
    screenshot = work / "screenshot.png"
    width, height = manifest["pageSize"]
    env = dict(os.environ, MOZ_HEADLESS="1")
    subprocess.run([FIREFOX, "--headless", "--no-remote", "-profile", str(profile), "--screenshot", str(screenshot),
                    "--window-size=%d,%d" % (width, height), (page / "index.html").as_uri()],
                   check=True, env=env, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with Image.open(screenshot) as image:
        shot = image.convert("RGB")
    assert shot.size == (width, height), "the screenshot is not the page at 1:1"
    return page, manifest, shot


def on_grey(path, grey):
    """The PNG at path composited on the page's grey, as 8-bit RGB."""
    with Image.open(path) as image:
        image = image.convert("RGBA")
    background = Image.new("RGBA", image.size, tuple(grey) + (255,))
    return Image.alpha_composite(background, image).convert("RGB")


def psnr(a, b):
    assert a.size == b.size
    histogram = ImageChops.difference(a, b).histogram()
    squares = sum(count * (value % 256) ** 2 for value, count in enumerate(histogram))
    mse = squares / (a.size[0] * a.size[1] * 3)
    return math.inf if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def crop(shot, kind, column):
    left, top = kind["places"][column]
    width, height = kind["size"]
    return shot.crop((left, top, left + width, top + height))


def assert_not_blank(picture, what):
    # Grey everywhere, or one colour everywhere, is an image not drawn.
    assert max(ImageStat.Stat(picture).stddev) > 2, what + " is blank"


def decode_nearest(page, kind):
    """oxel's decode of the kind's file with chroma taken from the nearest
    sample: --thumbnail at the picture's own size, which never scales."""
    path = page / (kind["name"] + ".nearest.png")
    subprocess.run([TOOL, "decode", str(page / kind["files"]["avif"]), "-o", str(path), "--depth", "8", "--thumbnail",
                    str(max(kind["size"])), "--quiet"], check=True)
    return path


def kind_names():
    return [kind[0] for kind in make_page.KINDS]


@pytest.mark.parametrize("name", kind_names())
def test_firefox_shows_kind(rendered, name):
    page, manifest, shot = rendered
    kind = next(k for k in manifest["kinds"] if k["name"] == name)
    grey = manifest["grey"]
    alpha = kind["files"]["source"] == "alpha.png"
    # The layout first: a PNG shown by the browser is cut out as itself.
    source = on_grey(page / kind["files"]["source"], grey)
    assert_not_blank(source, "the source PNG")
    shown_source = psnr(crop(shot, kind, "source"), source)
    assert shown_source >= (MIN_ALPHA_SELF_PSNR if alpha else math.inf), "the page's layout is off"
    decoded = on_grey(page / kind["files"]["decoded"], grey)
    assert_not_blank(decoded, "oxel's decode")
    shown_decoded = crop(shot, kind, "decoded")
    shown_avif = crop(shot, kind, "avif")
    if kind["expect"] == "hdr":
        # The browser tone maps both, as oxel's PNG carries the file's cICP.
        assert b"cICP" in (page / kind["files"]["decoded"]).read_bytes(), "oxel's PNG has no cICP chunk"
        assert_not_blank(shown_avif, "the AVIF file's area")
        value = psnr(shown_avif, shown_decoded)
        print("%s: %.2f dB (AVIF against oxel's PNG with cICP, both in Firefox)" % (name, value))
        assert value >= MIN_PSNR
        return
    assert psnr(shown_decoded, decoded) >= (MIN_ALPHA_SELF_PSNR if alpha else math.inf), "the page's layout is off"
    plain = psnr(shown_avif, decoded)
    # Firefox reconstructs subsampled chroma by the nearest sample, oxel by
    # default bilinearly; on a small detailed picture that alone costs some
    # 20 dB. The judge is oxel's decode with nearest-sample chroma.
    nearest = on_grey(decode_nearest(page, kind), grey)
    value = psnr(shown_avif, nearest)
    if kind["expect"] == "refused":
        print("%s: %.2f dB (not shown, as expected)" % (name, value))
        assert value < SHOWN_PSNR, (
            "Firefox now shows %s images (%.2f dB against oxel's decode): update the expectation in make_page.py "
            "and the manual's note on grids" % (name, value))
        return
    print("%s: %.2f dB (%.2f dB against oxel's default decode)" % (name, value, plain))
    assert_not_blank(shown_avif, "the AVIF file's area")
    assert value >= MIN_PSNR
