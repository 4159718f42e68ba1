"""Converting a tree of pictures to AVIF (or back) on a Dask cluster.

    python3 -m oxel.batch photos/ avif/ -q 70
    python3 -m oxel.batch photos/ avif/ --scheduler tcp://10.0.0.5:8786
    python3 -m oxel.batch avif/ png/ --to png --workers 4

Every PNG, JPEG and AVIF file below SRC gets one output at the same place
below DST. Each file is one task, converted in the worker's own process
through the oxel module (Pillow reads and writes PNG and JPEG); with
--scheduler the workers must see SRC and DST at the same paths and import
oxel. A file that fails is reported and leaves nothing behind; a re-run
skips outputs that are not older than their source unless --force.
"""

import argparse
import dataclasses
import hashlib
import io
import json
import os
import socket
import stat as stat_modes
import sys
import time
import typing
import warnings

# Outputs are written under this prefix and renamed into place; leftovers of
# attempts that died are swept at the end and never count as outputs.
TEMP_PREFIX = ".oxel-batch-"

SOURCE_SUFFIXES = (".png", ".jpg", ".jpeg", ".avif")
OUTPUT_SUFFIXES = {"avif": ".avif", "png": ".png", "jpeg": ".jpg"}
METADATA_NAMES = ("exif", "icc", "xmp")
SUBSAMPLINGS = {"444": "4:4:4", "422": "4:2:2", "420": "4:2:0", "400": "4:0:0"}
EXIF_HEADER = b"Exif\0\0"
EXIF_ORIENTATION = 0x0112
XMP_APP1_PREFIX = b"http://ns.adobe.com/xap/1.0/\0"

PROG = "oxel.batch"

# The library's bound on a picture's pixels; Pillow is held to it too.
PIXEL_LIMIT = 268435456


@dataclasses.dataclass(frozen=True)
class Settings:
    """What every task is told, resolved once on the client."""

    to: str = "avif"
    quality: int = 60
    speed: int = 6
    subsampling: typing.Optional[str] = None
    lossless: bool = False
    metadata: frozenset = frozenset(METADATA_NAMES)
    max_size: typing.Optional[int] = None
    threads: int = 1
    strict: bool = False


class Failure(Exception):
    """A file that cannot be converted, with the message for the report."""


# ---------------------------------------------------------------- workers


def tiff_of(exif):
    """The Exif payload from its TIFF header on (Pillow gives JPEG's and PNG's with "Exif\\0\\0")."""
    if exif and exif.startswith(EXIF_HEADER):
        exif = exif[len(EXIF_HEADER):]
    return exif or None


def exif_orientation(tiff):
    from PIL import Image
    if not tiff:
        return 1
    exif = Image.Exif()
    try:
        exif.load(tiff)
    except Exception:
        return 1
    orientation = exif.get(EXIF_ORIENTATION, 1)
    return orientation if orientation in range(1, 9) else 1


def upright_exif(tiff):
    """The Exif payload saying orientation 1, for pixels already turned."""
    from PIL import Image
    if exif_orientation(tiff) == 1:
        return tiff
    exif = Image.Exif()
    exif.load(tiff)
    exif[EXIF_ORIENTATION] = 1
    return tiff_of(exif.tobytes())


def scaled_size(width, height, max_size):
    """As the tool's --max-size: the longer side at most max_size, aspect kept, never larger."""
    longer = max(width, height)
    if not max_size or longer <= max_size:
        return width, height
    return max(1, round(width * max_size / longer)), max(1, round(height * max_size / longer))


GRAY_16 = ("I", "I;16", "I;16B", "I;16L")


def pixel_picture(picture, avif):
    """Pillow's picture in a mode the writer takes: L, LA, RGB or RGBA, and for
    AVIF output 16-bit gray as "I" (coded deeper than 8 bits, as the tool
    codes a 16-bit PNG). A transparent colour becomes alpha."""
    mode = picture.mode
    if mode in GRAY_16:
        picture = picture.convert("I")
        # Pillow clips 16-bit gray to 8 bits; scale it instead.
        return picture if avif else picture.point(lambda v: v * (1 / 257)).convert("L")
    gray = mode in ("1", "L", "LA", "La")
    alpha = mode in ("LA", "La", "RGBA", "RGBa", "PA") or "transparency" in picture.info
    target = ("L" if gray else "RGB") + ("A" if alpha else "")
    return picture if mode == target else picture.convert(target)


def read_avif(data, settings, notes):
    import oxel
    from ._pil import shown
    try:
        img = oxel.decode(data, max_size=settings.max_size, threads=settings.threads)
    except oxel.Error as error:
        if settings.strict or not error.message.startswith("[Strict]"):
            raise Failure(f"not a readable AVIF file: {error.message}") from None
        notes.append(f"{error.message}; decoded leniently")
        img = oxel.decode(data, max_size=settings.max_size, threads=settings.threads, strict=False)
    # The pixels are turned here, so the Exif orientation must not turn them again.
    return shown(img), img.icc, upright_exif(tiff_of(img.exif)), img.xmp


def pillow_xmp(picture):
    text = picture.info.get("XML:com.adobe.xmp")
    if text:
        return text.encode("utf-8")
    for marker, content in getattr(picture, "applist", ()):
        if marker == "APP1" and content.startswith(XMP_APP1_PREFIX):
            return content[len(XMP_APP1_PREFIX):]
    return None


def read_pillow(data, settings):
    from PIL import Image, ImageOps, UnidentifiedImageError
    # Pillow refuses at twice its bound and warns from it on.
    Image.MAX_IMAGE_PIXELS = PIXEL_LIMIT // 2
    kind = "PNG" if data.startswith(b"\x89PNG") else "JPEG"
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            picture = Image.open(io.BytesIO(data))
            # Cameras' JPEG files with a preview are MPO to Pillow.
            if picture.format not in ("PNG", "JPEG", "MPO"):
                raise Failure("not a PNG, JPEG or AVIF file")
            picture.load()
    except UnidentifiedImageError:
        raise Failure("not a PNG, JPEG or AVIF file") from None
    except Image.DecompressionBombError:
        raise Failure(f"larger than {PIXEL_LIMIT} pixels") from None
    except (OSError, SyntaxError, ValueError) as error:
        raise Failure(f"not a readable {kind} file ({error})") from None
    if picture.mode == "CMYK":
        # Its inks have no one RGB meaning without a profile, as the tool says.
        raise Failure("a CMYK JPEG file, which is not read")
    icc, exif, xmp = picture.info.get("icc_profile"), tiff_of(picture.info.get("exif")), pillow_xmp(picture)
    orientation = exif_orientation(exif)
    if settings.to == "avif":
        # The encoder takes the Exif orientation as the file's rotation and
        # mirror, so the pixels stay as stored; the size bound is on the
        # picture as shown, turned a quarter for orientations 5 to 8.
        width, height = picture.size
        if orientation >= 5:
            height, width = scaled_size(height, width, settings.max_size)
        else:
            width, height = scaled_size(width, height, settings.max_size)
    else:
        picture = ImageOps.exif_transpose(picture)
        exif = upright_exif(exif)
        width, height = scaled_size(*picture.size, settings.max_size)
    picture = pixel_picture(picture, settings.to == "avif")
    if (width, height) != picture.size:
        picture = picture.resize((width, height), Image.Resampling.BOX)
    return picture, icc, exif, xmp


def with_jpeg_xmp(jpeg, xmp):
    """The JPEG file with an XMP APP1 segment after its other APPn segments."""
    segment = XMP_APP1_PREFIX + xmp
    if len(segment) + 2 > 0xFFFF:
        return jpeg, False
    at = 2  # after SOI
    while at + 4 <= len(jpeg) and jpeg[at] == 0xFF and 0xE0 <= jpeg[at + 1] <= 0xEF:
        at += 2 + int.from_bytes(jpeg[at + 2:at + 4], "big")
    marker = b"\xff\xe1" + (len(segment) + 2).to_bytes(2, "big")
    return jpeg[:at] + marker + segment + jpeg[at:], True


def write_bytes(picture, icc, exif, xmp, settings, notes):
    import oxel
    from PIL import PngImagePlugin
    if settings.to == "avif":
        if picture.mode == "I":
            data, mode, bits = picture.convert("I;16").tobytes("raw", "I;16N"), "L", 16
        else:
            data, mode, bits = picture.tobytes(), picture.mode, 8
        return oxel.encode(data, picture.width, picture.height, mode, bits=bits,
                           quality=settings.quality, speed=settings.speed,
                           subsampling=settings.subsampling, lossless=settings.lossless,
                           threads=settings.threads, exif=exif, icc=icc, xmp=xmp)
    out = io.BytesIO()
    options = {}
    if icc:
        options["icc_profile"] = icc
    if exif:
        options["exif"] = EXIF_HEADER + exif
    if settings.to == "png":
        if xmp:
            info = PngImagePlugin.PngInfo()
            info.add_itxt("XML:com.adobe.xmp", xmp.decode("utf-8", "replace"))
            options["pnginfo"] = info
        picture.save(out, "PNG", **options)
        return out.getvalue()
    if picture.mode in ("LA", "RGBA"):
        notes.append("alpha dropped: JPEG has none")
        picture = picture.convert(picture.mode[:-1])
    # As the tool: full chroma from quality 90 up.
    picture.save(out, "JPEG", quality=settings.quality,
                 subsampling=0 if settings.quality >= 90 else 2, **options)
    jpeg = out.getvalue()
    if xmp:
        jpeg, fits = with_jpeg_xmp(jpeg, xmp)
        if not fits:
            notes.append("the XMP packet is too large for a JPEG segment; left out")
    return jpeg


def write_atomically(path, data):
    """Writes under a temporary name beside path, then renames: path is whole or untouched."""
    folder, name = os.path.split(path)
    os.makedirs(folder, exist_ok=True)
    temp = os.path.join(folder, f"{TEMP_PREFIX}{os.getpid()}-{os.urandom(4).hex()}-{name}")
    try:
        with open(temp, "xb") as out:
            out.write(data)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def convert(source, output, settings):
    """One file's conversion, run on a worker. Never raises for the file's own faults."""
    result = {"bytes_in": 0, "bytes_out": 0, "read_s": 0.0, "encode_s": 0.0, "write_s": 0.0,
              "error": None, "warnings": [], "host": socket.gethostname(), "worker_pid": os.getpid()}
    start = time.perf_counter()
    try:
        try:
            with open(source, "rb") as f:
                data = f.read()
        except OSError as error:
            raise Failure(f"cannot read it ({error.strerror})") from None
        result["bytes_in"] = len(data)
        if not data:
            raise Failure("empty file")
        if data[4:8] == b"ftyp" or source.lower().endswith(".avif"):
            picture, icc, exif, xmp = read_avif(data, settings, result["warnings"])
        else:
            picture, icc, exif, xmp = read_pillow(data, settings)
        keep = settings.metadata
        icc, exif, xmp = (icc if "icc" in keep else None, exif if "exif" in keep else None,
                          xmp if "xmp" in keep else None)
        decoded = time.perf_counter()
        result["read_s"] = decoded - start
        try:
            encoded = write_bytes(picture, icc, exif, xmp, settings, result["warnings"])
        except Exception as error:
            raise Failure(f"cannot write {settings.to.upper()}: {getattr(error, 'message', error)}") from None
        written = time.perf_counter()
        result["encode_s"] = written - decoded
        try:
            write_atomically(output, encoded)
        except OSError as error:
            raise Failure(f"cannot write {output} ({error.strerror})") from None
        result["bytes_out"] = len(encoded)
        result["write_s"] = time.perf_counter() - written
    except Failure as failure:
        result["error"] = str(failure)
    except Exception as error:  # a fault of ours must not hide the other files
        result["error"] = f"{type(error).__name__}: {error}"
    result["seconds"] = time.perf_counter() - start
    return result


# ---------------------------------------------------------------- client


def task_key(source, output, settings, stat):
    """A stable key per file: the same source, output and settings give the same task."""
    fields = dataclasses.asdict(settings)
    fields["metadata"] = sorted(fields["metadata"])
    identity = json.dumps([source, output, fields, stat.st_size, stat.st_mtime_ns], sort_keys=True)
    return "oxel-batch-" + hashlib.sha1(identity.encode()).hexdigest()[:24]


def plan(src_root, dst_root, settings, force):
    """The files to convert and those already done, as report entries with paths."""
    suffix = OUTPUT_SUFFIXES[settings.to]
    entries, owners = [], {}
    for folder, dirs, files in os.walk(src_root):
        # An output tree inside the source tree is not read back.
        dirs[:] = sorted(d for d in dirs if os.path.join(folder, d) != dst_root)
        for name in sorted(files):
            if name.startswith(TEMP_PREFIX) or not name.lower().endswith(SOURCE_SUFFIXES):
                continue
            source = os.path.join(folder, name)
            relative = os.path.relpath(source, src_root)
            output_relative = os.path.splitext(relative)[0] + suffix
            output = os.path.join(dst_root, output_relative)
            entry = {"source": relative, "output": output_relative, "status": None, "key": None,
                     "bytes_in": 0, "bytes_out": 0, "error": None, "warnings": [],
                     "path": source, "output_path": output}
            entries.append(entry)
            try:
                stat = os.stat(source)
            except OSError as error:
                entry.update(status="failed", error=f"cannot read it ({error.strerror})")
                continue
            entry["bytes_in"] = stat.st_size
            if not stat_modes.S_ISREG(stat.st_mode):
                # A pipe or a device could hold a worker forever.
                entry.update(status="failed", error="not a regular file")
                continue
            if output == source:
                entry.update(status="failed", error="its output would replace it")
                continue
            if output_relative in owners:
                entry.update(status="failed",
                             error=f"{owners[output_relative]} has the same output {output_relative}")
                continue
            owners[output_relative] = relative
            if not force:
                try:
                    done = os.stat(output)
                except OSError:
                    done = None
                if done and done.st_mtime_ns >= stat.st_mtime_ns:
                    entry.update(status="skipped", bytes_out=done.st_size)
                    continue
            entry["key"] = task_key(source, output, settings, stat)
    return entries


def sweep(dst_root):
    """Removes what attempts that died left under the temporary prefix."""
    for folder, _, files in os.walk(dst_root):
        for name in files:
            if name.startswith(TEMP_PREFIX):
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass


class Progress:
    """A counter on stderr when it is a terminal; silent otherwise."""

    def __init__(self, total, quiet):
        self.total, self.done = total, 0
        self.live = not quiet and sys.stderr.isatty()

    def update(self, entry):
        self.done += 1
        if not self.live:
            return
        line = f"\r\x1b[K{self.done}/{self.total} {entry['status']} {entry['source']}"
        if entry["status"] == "failed":
            line += f": {entry['error']}\n"
        sys.stderr.write(line)
        sys.stderr.flush()

    def close(self):
        if self.live and self.done:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def run(client, entries, settings, progress):
    """Submits one task per file to convert and fills in each entry as its result arrives."""
    from distributed import KilledWorker, as_completed
    todo = [e for e in entries if e["status"] is None]
    # Largest first, so that a big file does not finish the batch alone.
    todo.sort(key=lambda e: -e["bytes_in"])
    submitted = client.map(convert, [e["path"] for e in todo], [e["output_path"] for e in todo],
                           [settings] * len(todo), key=[e["key"] for e in todo])
    futures = dict(zip(submitted, todo))
    for future in as_completed(futures):
        entry = futures.pop(future)
        try:
            result = future.result()
        except KilledWorker:
            entry.update(status="failed", error="its workers died while converting it")
        except Exception as error:  # raised on the worker, or the task was lost
            entry.update(status="failed", error=f"{type(error).__name__}: {error}")
        else:
            entry.update(result)
            entry["status"] = "failed" if result["error"] else "converted"
        future.release()
        progress.update(entry)


def megabytes(n):
    return f"{n / 1e6:.1f} MB"


def summary(entries, seconds):
    by = {status: [e for e in entries if e["status"] == status]
          for status in ("converted", "skipped", "failed")}
    bytes_in = sum(e["bytes_in"] for e in by["converted"])
    bytes_out = sum(e["bytes_out"] for e in by["converted"])
    lines = [f"{len(entries)} files: {len(by['converted'])} converted, {len(by['skipped'])} skipped, "
             f"{len(by['failed'])} failed"]
    if by["converted"]:
        rate = seconds and len(by["converted"]) / seconds
        lines.append(f"converted {megabytes(bytes_in)} into {megabytes(bytes_out)} "
                     f"({100 * bytes_out / max(bytes_in, 1):.0f}%) in {seconds:.2f} s: "
                     f"{rate:.2f} files/s, {bytes_in / 1e6 / max(seconds, 1e-9):.2f} MB/s")
    for e in by["failed"]:
        lines.append(f"failed: {e['source']}: {e['error']}")
    for e in entries:
        for warning in e.get("warnings") or ():
            lines.append(f"warning: {e['source']}: {warning}")
    return "\n".join(lines)


def whole_number(parser, option, text, low, high):
    try:
        value = int(text, 10)
    except ValueError:
        parser.error(f'{option} expects a whole number, got "{text}"')
    if not low <= value <= high:
        parser.error(f"{option} must be between {low} and {high}, got {value}")
    return value


def parse_metadata(parser, text):
    names = text.split(",")
    if text == "all":
        return frozenset(METADATA_NAMES)
    if text == "none":
        return frozenset()
    if not all(name in METADATA_NAMES for name in names):
        parser.error(f'--metadata expects all, none or a comma list of exif, icc and xmp, got "{text}"')
    return frozenset(names)


def make_parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description="Convert a tree of PNG, JPEG and AVIF files to AVIF (or to PNG or "
        "JPEG), one task per file on a Dask cluster; DST mirrors SRC.")
    parser.add_argument("src", metavar="SRC", help="folder of the pictures")
    parser.add_argument("dst", metavar="DST", help="folder of the outputs (made if missing)")
    parser.add_argument("--to", choices=sorted(OUTPUT_SUFFIXES), default="avif",
                        help="output format (default avif; jpeg files end in .jpg)")
    parser.add_argument("-q", "--quality", metavar="Q",
                        help="quality 0..100 (default 60 for AVIF, 90 for JPEG)")
    parser.add_argument("-s", "--speed", metavar="S",
                        help='AVIF coding speed 0 (slowest) .. 9 (fastest); default 6 ("default" too)')
    parser.add_argument("--yuv", metavar="444|422|420|400",
                        help="AVIF chroma layout (default 420, 400 for gray pictures; 444 with --lossless)")
    parser.add_argument("-l", "--lossless", action="store_true",
                        help="AVIF quality 100 everywhere, 4:4:4 with the identity matrix")
    parser.add_argument("--metadata", metavar="all|none|LIST", default="all",
                        help="metadata to carry, LIST a comma list of exif, icc, xmp (default all)")
    parser.add_argument("--max-size", metavar="N",
                        help="scale down so that the longer side (as shown) is at most N")
    parser.add_argument("-j", "--jobs", metavar="N|all", default="1",
                        help="codec threads per file (default 1: files run in parallel)")
    parser.add_argument("--strict", action="store_true",
                        help="refuse AVIF files that break optional conformance rules "
                        "(by default they are read leniently, with a warning)")
    parser.add_argument("--force", action="store_true",
                        help="convert files whose output is already there and not older")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler to run on (default: a local cluster)")
    parser.add_argument("--workers", metavar="N",
                        help="worker processes of the local cluster (default: the cores), "
                        "one thread each")
    parser.add_argument("--report", metavar="FILE", help="also write every file's result as JSON")
    parser.add_argument("--quiet", action="store_true", help="no progress and no summary")
    return parser


def parse_settings(parser, args):
    avif = args.to == "avif"
    if not avif:
        for given, option in ((args.speed, "--speed"), (args.yuv, "--yuv"),
                              (args.lossless, "--lossless")):
            if given:
                parser.error(f"{option} applies to AVIF output only")
        if args.to == "png" and args.quality is not None:
            parser.error("--quality applies to AVIF and JPEG output only")
    quality = 60 if avif else 90
    if args.quality is not None:
        quality = whole_number(parser, "--quality", args.quality, 0, 100)
    speed = 6
    if args.speed is not None and args.speed != "default":
        speed = whole_number(parser, "--speed", args.speed, 0, 9)
    # None leaves the layout to the encoder, as the tool does: 4:0:0 for
    # gray pictures, else 4:2:0, and 4:4:4 with --lossless.
    subsampling = None
    if args.yuv is not None:
        if args.yuv not in SUBSAMPLINGS:
            parser.error("--yuv must be 444, 422, 420 or 400")
        subsampling = SUBSAMPLINGS[args.yuv]
        if args.lossless and subsampling not in ("4:4:4", "4:0:0"):
            parser.error("--lossless needs 4:4:4 (or 4:0:0)")
    max_size = None
    if args.max_size is not None:
        max_size = whole_number(parser, "--max-size", args.max_size, 1, 32768)
    threads = 0 if args.jobs == "all" else whole_number(parser, "--jobs", args.jobs, 1, 256)
    return Settings(to=args.to, quality=quality, speed=speed, subsampling=subsampling,
                    lossless=args.lossless, metadata=parse_metadata(parser, args.metadata),
                    max_size=max_size, threads=threads, strict=args.strict)


def cluster_client(parser, args):
    """A client of the given scheduler, or of a local cluster it shuts down on close."""
    import logging
    from distributed import Client, LocalCluster
    if args.scheduler:
        try:
            return Client(args.scheduler, timeout=10)
        except (OSError, TimeoutError) as error:
            raise SystemExit(f"{PROG}: error: cannot reach the scheduler {args.scheduler}: {error}")
    workers = len(os.sched_getaffinity(0))
    if args.workers is not None:
        workers = whole_number(parser, "--workers", args.workers, 1, 1024)
    # No dashboard; its HTTP server still listens, on any free port.
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": ":0"},
                           silence_logs=logging.ERROR)
    client = Client(cluster)
    # The client owns the cluster: closing one closes both.
    client._oxel_cluster = cluster
    return client


def close_client(client):
    cluster = getattr(client, "_oxel_cluster", None)
    client.close()
    if cluster is not None:
        cluster.close()


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    settings = parse_settings(parser, args)
    if args.scheduler and args.workers is not None:
        parser.error("--workers applies to the local cluster only, not with --scheduler")
    src_root, dst_root = os.path.abspath(args.src), os.path.abspath(args.dst)
    if not os.path.isdir(src_root):
        parser.error(f"{args.src} is not a folder")
    if os.path.exists(dst_root) and not os.path.isdir(dst_root):
        parser.error(f"{args.dst} is not a folder")
    try:
        import distributed  # noqa: F401
    except ImportError:
        print(f"{PROG}: error: the batch needs Dask's distributed (Debian's python3-distributed)",
              file=sys.stderr)
        return 1

    entries = plan(src_root, dst_root, settings, args.force)
    progress = Progress(len(entries), args.quiet)
    for entry in entries:
        if entry["status"] is not None:
            progress.update(entry)
    seconds = 0.0
    client = cluster_client(parser, args) if any(e["status"] is None for e in entries) else None
    try:
        if client is not None:
            start = time.perf_counter()
            run(client, entries, settings, progress)
            seconds = time.perf_counter() - start
    except KeyboardInterrupt:
        print(f"\n{PROG}: interrupted", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            close_client(client)
        if os.path.isdir(dst_root):
            sweep(dst_root)
        progress.close()

    for entry in entries:
        del entry["path"], entry["output_path"]
    if args.report:
        with open(args.report, "w") as f:
            json.dump({"seconds": seconds, "files": entries}, f, indent=1)
    if not args.quiet:
        print(summary(entries, seconds))
    else:
        for e in entries:
            if e["status"] == "failed":
                print(f"{PROG}: error: {e['source']}: {e['error']}", file=sys.stderr)
    return 1 if any(e["status"] == "failed" for e in entries) else 0


if __name__ == "__main__":
    # Run as oxel.batch rather than __main__, so that the workers find the
    # task's function by its module.
    from oxel import batch
    sys.exit(batch.main())
