"""AVIF images and sequences in Pillow, read and written by oxel.

    import oxel.pillow
    from PIL import Image
    with Image.open("photo.avif") as im:
        im.thumbnail((256, 256))          # decodes at reduced size
        im.save("small.avif", quality=70)

Importing the module registers the format "AVIF" (".avif", ".avifs",
"image/avif") for Image.open, save and save_all.

Reading: Image.open parses the file without decoding pixels; load()
decodes the current frame. The picture is shown as the file means it: its
clean aperture, rotation and mirror are applied. Because those transforms
are the file's orientation (AVIF readers ignore the Exif one), an Exif
orientation tag is reported as 1 (info["exif"] and getexif()), so that
ImageOps.exif_transpose() leaves the picture as it is. Modes are RGB and
RGBA, or L and LA for monochrome files (without a colour ICC profile, as
the tool writes them); deeper files are given at 8 bits, Pillow's depth
for these modes. info has "icc_profile", "exif" (starting "Exif\\0\\0", as
JPEG's), "xmp", "duration" (ms of the current frame) and, for sequences
played more than once, "loop" as Pillow's GIF reader gives it (0: forever,
which a file that does not say counts as; N: N more times). draft()
decodes at reduced size through the library's scaling.

Writing takes quality (0..100, default 60), speed (0..9, default 6),
subsampling ("4:2:0", "4:2:2", "4:4:4", "4:0:0"; default 4:2:0, 4:0:0 for
gray), lossless, depth (8, 10, 12; default 8, 10 for 16-bit modes), exif
(bytes or Image.Exif; its orientation becomes the file's rotation and
mirror), icc_profile (default: the image's), xmp, and for save_all
append_images, duration (ms, one or a list; default each frame's
info["duration"], else 1/30 s) and loop (0, the default: forever; N: N
more times; None: once). Modes other than L, LA, RGB, RGBA and the 16-bit
gray ones are converted as Pillow's WebP writer converts them; "F" and
other modes without a lossless way into these raise OSError.
"""

import array
import math
import sys
import warnings

from PIL import Image, ImageFile

from . import _oxel, decode, encode, encode_sequence, probe, Error
from ._pil import shown as _shown

FORMAT = "AVIF"

# Bytes read to judge the file type box before the whole file is read.
_HEAD_SIZE = 4096


def _accept(prefix):
    # The file type box begins every AVIF file. Pillow shows only the first
    # bytes: when the whole box is among them the library judges its brands
    # here, else _open does once it has read the box.
    if prefix[4:8] != b"ftyp":
        return False
    size = int.from_bytes(prefix[:4], "big")
    return _oxel.is_avif(prefix) if 8 <= size <= len(prefix) else True


def _exif_for_pillow(payload):
    """The Exif payload as Pillow's plugins keep it: "Exif\\0\\0" and the TIFF
    data, the orientation set to 1 (the file's own transforms orient the
    picture). None when the payload holds no TIFF header."""
    try:
        tiff, orientation = _oxel.exif_offsets(payload)
    except Error:
        return None
    data = bytearray(b"Exif\x00\x00" + payload[tiff:])
    if orientation is not None and data[6 + orientation - tiff] != 1:
        data[6 + orientation - tiff] = 1
    return bytes(data)


def _scaled_side(side, numerator, denominator):
    # As the library rounds a side scaled by max_size.
    return max(1, (side * numerator + denominator // 2) // denominator) if side else 0


class AvifImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "AVIF image"

    def _open(self):
        head = self.fp.read(_HEAD_SIZE)
        if not _oxel.is_avif(head):
            raise SyntaxError("not an AVIF file")
        self._data = head + self.fp.read()
        self._strict = True
        self._described = described = self._leniently(probe)
        crop = described["crop"]
        width, height = (crop[2], crop[3]) if crop else (described["width"], described["height"])
        if described["rotation"] in (90, 270):
            width, height = height, width
        self._full_size = (width, height)
        self._size = self._full_size
        self._max_size = None
        icc = described["icc"]
        # A gray picture with a colour profile is shown in colour, as the
        # tool writes it.
        self._gray = described["monochrome"] and (not icc or icc[16:20] == b"GRAY")
        alpha = described["has_alpha"]
        self.mode = ("LA" if alpha else "L") if self._gray else ("RGBA" if alpha else "RGB")
        self.n_frames = described["frames"]
        self.is_animated = self.n_frames > 1
        if icc:
            self.info["icc_profile"] = icc
        if described["exif"]:
            exif = _exif_for_pillow(described["exif"])
            if exif:
                self.info["exif"] = exif
        if described["xmp"]:
            self.info["xmp"] = described["xmp"]
        if self.is_animated:
            repetitions = described["repetition_count"]
            if repetitions < 0:
                # Forever, or unsaid (which players take as forever).
                self.info["loop"] = 0
            elif repetitions > 0:
                self.info["loop"] = repetitions
        self._frame = 0
        self._loaded_frame = None
        self._set_duration()
        self.tile = []

    def _leniently(self, function, **kwargs):
        """function(self._data, strict=..., **kwargs); as the tool, a file
        that only breaks an optional rule is read anyway, with a warning
        naming the rule. Failures raise OSError with the library's message."""
        try:
            try:
                return function(self._data, strict=self._strict, **kwargs)
            except Error as error:
                if not (self._strict and error.message.startswith("[Strict]")):
                    raise
                warnings.warn(f"{error.message}; decoded leniently", RuntimeWarning, stacklevel=3)
                self._strict = False
                return function(self._data, strict=False, **kwargs)
        except Error as error:
            raise OSError(error.message) from error

    def _set_duration(self):
        # A still's duration means nothing; Pillow's readers leave it out.
        if self.is_animated:
            self.info["duration"] = round(self._described["durations"][self._frame] * 1000)

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        self._frame = frame
        self._set_duration()

    def tell(self):
        return self._frame

    def draft(self, mode, size):
        """Asks for a picture of at least size, decoded at reduced size;
        mode is kept. Returns (mode, box) as JPEG's draft, None without
        effect (once loaded, or when size asks for no reduction)."""
        if self._loaded_frame is not None or not size:
            return None
        width, height = self._full_size
        scale = max(size[0] / width, size[1] / height)
        if scale >= 1:
            self._max_size = None
            self._size = self._full_size
            return None
        longest = max(width, height)
        self._max_size = max(1, math.ceil(longest * scale))
        self._size = (
            self._max_size if width >= height else _scaled_side(width, self._max_size, longest),
            self._max_size if height >= width else _scaled_side(height, self._max_size, longest),
        )
        return self.mode, (0, 0) + self._size

    def load(self):
        if self._loaded_frame != self._frame:
            picture = self._leniently(decode, frame=self._frame, max_size=self._max_size,
                                      gray=self._gray)
            shown = _shown(picture)
            if shown.readonly:
                shown = shown.copy()
            self.im = shown.im
            self._size = shown.size
            self._loaded_frame = self._frame
            if self._exclusive_fp and self.fp:
                # Every frame decodes from self._data: a file Pillow opened
                # is closed after loading, as for its other formats.
                self.fp.close()
                self.fp = None
        return super().load()

    def getxmp(self):
        """The XMP tags as a dict (needs defusedxml), as Pillow's other readers give them."""
        return self._getxmp(self.info["xmp"]) if "xmp" in self.info else {}


# --- Writing -------------------------------------------------------------

_SIXTEEN_BIT_GRAY = {"I;16": "little", "I;16L": "little", "I;16B": "big", "I;16N": sys.byteorder}


def _pixels(im):
    """(data, mode, bits) of im as the encoder takes it; OSError for modes
    that have no faithful way in."""
    if im.mode in ("L", "LA", "RGB", "RGBA"):
        return im.tobytes(), im.mode, 8
    if im.mode == "I":
        # Kept to 0..65535, as Pillow's PNG writer keeps it to 16 bits.
        im = im.convert("I;16")
    if im.mode in _SIXTEEN_BIT_GRAY:
        samples = array.array("H", im.tobytes())
        if _SIXTEEN_BIT_GRAY[im.mode] != sys.byteorder:
            samples.byteswap()
        return samples, "L", 16
    if im.mode == "1":
        return im.convert("L").tobytes(), "L", 8
    if im.mode in ("La", "PA") or (im.mode == "P" and im.palette and im.palette.mode == "LA"):
        target = "LA" if im.mode == "La" else "RGBA"
        return im.convert(target).tobytes(), target, 8
    if im.mode in ("P", "RGBa", "RGBX", "CMYK", "YCbCr", "LAB", "HSV"):
        alpha = im.mode == "RGBa" or (im.mode == "P" and ("transparency" in im.info
                                                          or im.palette.mode == "RGBA"))
        target = "RGBA" if alpha else "RGB"
        return im.convert(target).tobytes(), target, 8
    raise OSError(f"cannot write mode {im.mode} as AVIF")


def _options(im, info):
    exif = info.get("exif")
    if isinstance(exif, Image.Exif):
        exif = exif.tobytes()
    if exif and exif.startswith(b"Exif\x00\x00"):
        # The file keeps the TIFF data itself, as the tool stores it.
        exif = exif[6:]
    xmp = info.get("xmp")
    if isinstance(xmp, str):
        xmp = xmp.encode("utf-8")
    return {
        "quality": info.get("quality", 60),
        "speed": info.get("speed", 6),
        "subsampling": info.get("subsampling"),
        "lossless": bool(info.get("lossless", False)),
        "depth": info.get("depth"),
        "exif": exif or None,
        "icc": info.get("icc_profile", im.info.get("icc_profile")) or None,
        "xmp": xmp or None,
    }


def _save(im, fp, filename):
    data, mode, bits = _pixels(im)
    try:
        out = encode(data, im.width, im.height, mode, bits=bits, **_options(im, im.encoderinfo))
    except Error as error:
        raise OSError(error.message) from error
    fp.write(out)


def _frames(sources):
    for source in sources:
        for index in range(getattr(source, "n_frames", 1)):
            source.seek(index)
            yield source


def _save_all(im, fp, filename):
    info = im.encoderinfo
    sources = [im, *info.get("append_images", [])]
    if sum(getattr(source, "n_frames", 1) for source in sources) == 1:
        _save(im, fp, filename)
        return
    durations = info.get("duration")
    starts = [source.tell() for source in sources]
    frames, modes, own_durations = [], [], []
    first = None
    try:
        for frame in _frames(sources):
            data, mode, bits = _pixels(frame)
            if first is None:
                first = (frame.size, bits)
            elif frame.size != first[0]:
                raise ValueError(f"every frame must be {first[0][0]}x{first[0][1]} pixels; "
                                 f"frame {len(frames)} is {frame.width}x{frame.height}")
            elif bits != first[1]:
                raise ValueError(f"every frame must have {first[1]}-bit samples; "
                                 f"frame {len(frames)} has {bits}-bit ones")
            frames.append(data)
            modes.append(mode)
            own_durations.append(frame.info.get("duration"))
    finally:
        for source, start in zip(sources, starts):
            source.seek(start)
    # Frames of different layouts are coded in the widest one.
    colour = any(m.startswith("RGB") for m in modes)
    alpha = any(m.endswith("A") for m in modes)
    mode = ("RGB" if colour else "L") + ("A" if alpha else "")
    if any(m != mode for m in modes):
        frames = [_widen(data, m, mode, first[0], first[1]) for data, m in zip(frames, modes)]
    if durations is None:
        durations = [d if d else 1000 / 30 for d in own_durations]
    elif isinstance(durations, (int, float)):
        durations = [durations] * len(frames)
    else:
        durations = list(durations)
    if len(durations) != len(frames):
        raise ValueError(f"{len(frames)} frames but {len(durations)} durations")
    try:
        out = encode_sequence(frames, [d / 1000 for d in durations], first[0][0], first[0][1],
                              mode, bits=first[1], loop=info.get("loop", 0),
                              **_options(im, info))
    except Error as error:
        raise OSError(error.message) from error
    fp.write(out)


def _widen(data, mode, target, size, bits):
    if mode == target:
        return data
    if bits == 16:
        raise ValueError("16-bit gray frames cannot be mixed with colour or alpha frames")
    return Image.frombytes(mode, size, data).convert(target).tobytes()


Image.register_open(FORMAT, AvifImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_save_all(FORMAT, _save_all)
Image.register_extensions(FORMAT, [".avif", ".avifs"])
Image.register_mime(FORMAT, "image/avif")
