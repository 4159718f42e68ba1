"""Decoded frames as Pillow images, shown as the file means them: the
package's Image gives the pixels as coded, with the crop, rotation and
mirror to apply."""

from PIL import Image

_ROTATIONS = {90: Image.Transpose.ROTATE_90, 180: Image.Transpose.ROTATE_180,
              270: Image.Transpose.ROTATE_270}
_MIRRORS = {0: Image.Transpose.FLIP_TOP_BOTTOM, 1: Image.Transpose.FLIP_LEFT_RIGHT}


def shown(picture):
    """The decoded pixels cropped, turned and flipped as the file says. An
    untransformed picture is a read-only view of picture's buffer."""
    im = Image.frombuffer(picture.mode, (picture.width, picture.height), picture, "raw",
                          picture.mode, 0, 1)
    if picture.crop:
        x, y, w, h = picture.crop
        im = im.crop((x, y, x + w, y + h))
    if picture.rotation:
        im = im.transpose(_ROTATIONS[picture.rotation])
    if picture.mirror is not None:
        im = im.transpose(_MIRRORS[picture.mirror])
    return im
