"""python3 -m oxel.batch on a real Dask scheduler and workers, and on a local cluster.

Run with PYTHONPATH=<build>/python and OXEL_CORPUS_DIR naming the sample
files (ctest sets both); the scheduler and workers are distributed's own
commands, started on 127.0.0.1 with that PYTHONPATH.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
from PIL import Image as PILImage

import oxel

try:
    import distributed
except ImportError:
    distributed = None

from support import CORPUS, TOOL, pil
PICTURES = [
    "fox.profile0.8bpc.yuv420.avif",
    "kimono.avif",
    "plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.avif",
    "red-at-12-oclock-with-color-profile-8bpc.avif",
    "fox.profile0.10bpc.yuv420.monochrome.avif",
    "hato.profile0.8bpc.yuv420.avif",
]

pytestmark = [
    pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning"),
    pytest.mark.skipif(distributed is None,
                       reason="Dask's distributed is not importable (Debian's python3-distributed)"),
    pytest.mark.skipif(not (CORPUS / PICTURES[0]).is_file(),
                       reason="corpus not found (OXEL_CORPUS_DIR)"),
]

TEMP_PREFIX = ".oxel-batch-"
EXIF_ROTATED = (b"MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0")  # orientation 6



@pytest.fixture(scope="module")
def small_pictures():
    return [pil(oxel.decode(CORPUS / name, max_size=72)).copy() for name in PICTURES]


def make_tree(root, pictures, count):
    """count good pictures in nested folders (PNG, JPEG, AVIF), and their stored sizes."""
    folders = ["", "a", "a/b", "c/d/e"]
    sizes = {}
    for i in range(count):
        picture = pictures[i % len(pictures)]
        picture = picture.resize((picture.width - i % 5, picture.height + i % 3))
        kind = ("png", "jpg", "avif")[i % 3]
        path = root / folders[i // 3 % len(folders)] / f"p{i:02}.{kind}"
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "avif":
            path.write_bytes(oxel.encode(picture.tobytes(), picture.width, picture.height,
                                         picture.mode, speed=9, threads=1))
        else:
            (picture.convert("RGB") if kind == "jpg" else picture).save(path)
        sizes[str(path.relative_to(root))] = picture.size
    return sizes


BROKEN = {
    "a/truncated.png": "not a readable PNG file (image file is truncated)",
    "c/garbage.avif": "not a readable AVIF file: The file has no Box[ftyp]",
    "empty.jpg": "empty file",
}


def add_broken(root):
    good = next(root.rglob("*.png")).read_bytes()
    (root / "a/truncated.png").write_bytes(good[: len(good) // 2])
    (root / "c/garbage.avif").write_bytes(b"\0\0\0\x10junk" * 8)
    (root / "empty.jpg").write_bytes(b"")


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def batch(*args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "oxel.batch", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def finish(process):
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err


def report(path):
    """The report's entries by source; each source has one."""
    entries = json.loads(path.read_text())["files"]
    by_source = {e["source"]: e for e in entries}
    assert len(by_source) == len(entries)
    return by_source


class Cluster:
    """A scheduler and two single-threaded workers, each its own process."""

    def __init__(self, folder):
        self.folder = folder
        self.file = folder / "scheduler.json"
        self.processes = {}
        self.client = None
        self.log = open(folder / "cluster.log", "w")
        try:
            # Port 0: the scheduler takes a free one and writes it to the file.
            self.start("scheduler", "dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                       "--no-dashboard", "--dashboard-address", ":0", "--scheduler-file", self.file)
            for name in ("w0", "w1"):
                # No nanny, so that a killed worker stays dead.
                self.start(name, "dask_worker", "--scheduler-file", self.file, "--name", name,
                           "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1",
                           "--no-dashboard", "--local-directory", folder / name)
            deadline = time.monotonic() + 30
            while not self.file.exists():
                assert time.monotonic() < deadline, "the scheduler did not start"
                time.sleep(0.05)
            self.client = distributed.Client(scheduler_file=str(self.file), timeout=30)
            self.client.wait_for_workers(2, timeout=30)
            self.address = self.client.scheduler.address
        except BaseException:
            self.close()
            raise

    def start(self, name, command, *args):
        # The workers inherit PYTHONPATH, so they import this oxel.
        self.processes[name] = subprocess.Popen(
            [sys.executable, "-m", f"distributed.cli.{command}", *map(str, args)],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=self.folder)

    def worker(self, name):
        """The scheduler's address and the pid of the worker of that name."""
        for address, info in self.client.scheduler_info()["workers"].items():
            if info["name"] == name:
                return address, self.processes[name].pid
        raise KeyError(name)

    def close(self):
        if self.client is not None:
            self.client.close()
        for process in self.processes.values():
            if process.poll() is None:
                process.kill()
            process.wait()
        self.log.close()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    cluster = Cluster(tmp_path_factory.mktemp("cluster"))
    yield cluster
    cluster.close()


def freeze_busy_worker(cluster, name, dst, process):
    """Stops the worker once outputs have arrived while it holds work; gives the keys it holds."""
    address, pid = cluster.worker(name)
    while process.poll() is None:
        if sum(not p.name.startswith(TEMP_PREFIX) for p in dst.rglob("*.avif")) < 3:
            time.sleep(0.005)
            continue
        os.kill(pid, signal.SIGSTOP)
        time.sleep(0.2)  # lets the scheduler take what the worker had sent
        held = cluster.client.processing(workers=[address])[address]
        if held:
            return held
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.02)
    pytest.fail("the batch ended before the worker could be stopped holding work")


def test_batch_survives_a_killed_worker_and_reruns(cluster, small_pictures, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    sizes = make_tree(src, small_pictures, 54)
    add_broken(src)
    # A temporary file of an attempt that died in an earlier run.
    stale = dst / "a" / f"{TEMP_PREFIX}4242-dead-p03.avif"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"half")
    # One picture that is shown turned, with a colour profile.
    icc = oxel.decode(CORPUS / PICTURES[3]).icc
    small_pictures[0].save(src / "c/turned.png", icc_profile=icc, exif=b"Exif\0\0" + EXIF_ROTATED)
    sizes["c/turned.png"] = small_pictures[0].size

    process = batch(src, dst, "--scheduler", cluster.address, "--report", tmp_path / "r.json")
    held = freeze_busy_worker(cluster, "w1", dst, process)
    cluster.processes["w1"].kill()
    status, out, err = finish(process)
    cluster.processes["w1"].wait()

    assert status == 1, err
    results = report(tmp_path / "r.json")
    assert sorted(results) == sorted([*sizes, *BROKEN])
    failed = {name: e["error"] for name, e in results.items() if e["status"] == "failed"}
    assert failed == BROKEN
    expected = sorted(os.path.splitext(name)[0] + ".avif" for name in sizes)
    assert files_below(dst) == expected  # nothing half-written, no temporary file left
    for name, size in sizes.items():
        img = oxel.decode(dst / (os.path.splitext(name)[0] + ".avif"))
        assert (img.width, img.height) == size, name
    survivor = cluster.processes["w0"].pid
    moved = [e for e in results.values() if e["key"] in held]
    assert len(moved) == len(held)
    assert all(e["status"] == "converted" and e["worker_pid"] == survivor for e in moved)
    turned = oxel.decode(dst / "c/turned.avif")
    assert (turned.rotation, turned.icc, turned.exif) == (270, icc, EXIF_ROTATED)
    assert f"{len(sizes) + 3} files: {len(sizes)} converted, 0 skipped, 3 failed" in out
    for name, message in BROKEN.items():
        assert f"failed: {name}: {message}" in out

    # A re-run has only the broken files left to try; --force converts again.
    stamps = {name: (dst / name).stat().st_mtime_ns for name in expected}
    status, out, err = finish(batch(src, dst, "--scheduler", cluster.address))
    assert status == 1 and out.startswith(f"{len(sizes) + 3} files: 0 converted, {len(sizes)} skipped, 3 failed\n")
    assert {name: (dst / name).stat().st_mtime_ns for name in expected} == stamps
    status, out, err = finish(batch(src, dst, "--scheduler", cluster.address, "--force", "-s", "9"))
    assert status == 1 and out.startswith(f"{len(sizes) + 3} files: {len(sizes)} converted, 0 skipped, 3 failed\n")
    assert all((dst / name).stat().st_mtime_ns > stamps[name] for name in expected)
    assert files_below(dst) == expected


def test_avif_to_jpeg_with_metadata(cluster, tmp_path):
    src = tmp_path / "src"
    (src / "x").mkdir(parents=True)
    for name in (PICTURES[2], "kimono.crop.avif"):
        shutil.copy(CORPUS / name, src / "x" / name)
    icc = oxel.decode(CORPUS / PICTURES[3]).icc
    xmp = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"/>'
    picture = pil(oxel.decode(CORPUS / PICTURES[0], max_size=90))
    (src / "meta.avif").write_bytes(oxel.encode(picture.tobytes(), *picture.size, speed=9,
                                                exif=EXIF_ROTATED, icc=icc, xmp=xmp))
    status, out, err = finish(batch(src, tmp_path / "dst", "--to", "jpeg", "-q", "80",
                                    "--max-size", "50", "--scheduler", cluster.address))
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == "3 files: 3 converted, 0 skipped, 0 failed"
    assert out.splitlines()[2:] == [
        "warning: x/kimono.crop.avif: [Strict] calculated crop X offset 543/2 is not an integer; "
        "decoded leniently",
        f"warning: x/{PICTURES[2]}: alpha dropped: JPEG has none",
    ]
    expected = {"x/plum-blossom-small.profile0.8bpc.yuv420.alpha-limited.jpg": (50, 50),
                "x/kimono.crop.jpg": (50, 43), "meta.jpg": (33, 50)}  # meta turned a quarter
    for name, size in expected.items():
        with PILImage.open(tmp_path / "dst" / name) as jpeg:
            assert (jpeg.format, jpeg.mode, jpeg.size) == ("JPEG", "RGB", size)
    with PILImage.open(tmp_path / "dst/meta.jpg") as jpeg:
        assert jpeg.info["icc_profile"] == icc
        assert jpeg.getexif()[0x0112] == 1  # the pixels are turned instead
        assert ("APP1", b"http://ns.adobe.com/xap/1.0/\0" + xmp) in jpeg.applist


def test_gray_pictures_code_as_the_tool_codes_them(cluster, tmp_path):
    # 4:0:0, and 16-bit gray at 10 bits: the same file as oxel encode's.
    if not TOOL:
        pytest.skip("the oxel tool is not given (OXEL_TOOL)")
    src = tmp_path / "src"
    src.mkdir()
    gray = pil(oxel.decode(CORPUS / PICTURES[0], max_size=64)).convert("L")
    gray.save(src / "gray8.png")
    deep = gray.convert("I").point(lambda v: v * 256 + 97)
    deep.convert("I;16").save(src / "gray16.png")
    # A transparent gray level (tRNS) becomes alpha.
    gray.save(src / "gray8-transparent.png", transparency=gray.getpixel((0, 0)))
    status, out, err = finish(batch(src, tmp_path / "dst", "--scheduler", cluster.address))
    assert (status, err) == (0, "")
    for name, depth, mode in (("gray8", 8, "L"), ("gray16", 10, "L"), ("gray8-transparent", 8, "LA")):
        ours = tmp_path / "dst" / f"{name}.avif"
        theirs = tmp_path / f"{name}.tool.avif"
        subprocess.run([TOOL, "encode", "-j", "1", str(src / f"{name}.png"), "-o", str(theirs),
                        "--quiet"], check=True)
        img = oxel.decode(ours, bits=16, gray=True)
        assert (img.monochrome, img.depth, img.mode) == (True, depth, mode)
        assert bytes(img) == bytes(oxel.decode(theirs, bits=16, gray=True))


def test_local_cluster_avif_to_png(tmp_path):
    src = tmp_path / "src"
    names = ["kimono.rotate90.avif", "kimono.mirror-vertical.avif", PICTURES[2], PICTURES[3]]
    for i, name in enumerate(names):
        (src / str(i)).mkdir(parents=True)
        shutil.copy(CORPUS / name, src / str(i) / name)
    status, out, err = finish(batch(src, tmp_path / "dst", "--to", "png", "--workers", "2",
                                    "--max-size", "64"))
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == "4 files: 4 converted, 0 skipped, 0 failed"
    for i, name in enumerate(names):
        img = oxel.decode(CORPUS / name, max_size=64)
        with PILImage.open(tmp_path / "dst" / str(i) / (os.path.splitext(name)[0] + ".png")) as png:
            expected = pil(img)
            if img.rotation:
                expected = expected.rotate(img.rotation, expand=True)
            if img.mirror is not None:
                expected = expected.transpose([PILImage.Transpose.FLIP_TOP_BOTTOM,
                                               PILImage.Transpose.FLIP_LEFT_RIGHT][img.mirror])
            assert (png.mode, png.tobytes()) == (img.mode, expected.tobytes())
            assert png.info.get("icc_profile") == img.icc


@pytest.mark.parametrize(
    "args, message",
    [
        (["-q", "101"], "--quality must be between 0 and 100, got 101"),
        (["-s", "x"], '--speed expects a whole number, got "x"'),
        (["--yuv", "411"], "--yuv must be 444, 422, 420 or 400"),
        (["-l", "--yuv", "420"], "--lossless needs 4:4:4 (or 4:0:0)"),
        (["--to", "png", "-q", "80"], "--quality applies to AVIF and JPEG output only"),
        (["--to", "jpeg", "--lossless"], "--lossless applies to AVIF output only"),
        (["--metadata", "exif,gps"],
         '--metadata expects all, none or a comma list of exif, icc and xmp, got "exif,gps"'),
        (["--max-size", "0"], "--max-size must be between 1 and 32768, got 0"),
        (["-j", "0"], "--jobs must be between 1 and 256, got 0"),
        (["--scheduler", "tcp://127.0.0.1:1", "--workers", "2"],
         "--workers applies to the local cluster only, not with --scheduler"),
        (["--to", "webp"], "argument --to: invalid choice: 'webp' (choose from 'avif', 'jpeg', 'png')"),
    ],
)
def test_usage_errors(tmp_path, capsys, args, message):
    from oxel import batch as module
    with pytest.raises(SystemExit) as info:
        module.main([str(tmp_path), str(tmp_path / "out"), *args])
    assert info.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"oxel.batch: error: {message}"


def test_source_must_be_a_folder(tmp_path, capsys):
    from oxel import batch as module
    with pytest.raises(SystemExit) as info:
        module.main([str(tmp_path / "missing"), str(tmp_path / "out")])
    assert info.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"oxel.batch: error: {tmp_path / 'missing'} is not a folder"
