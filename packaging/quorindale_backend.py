"""In-tree PEP 517 build backend: builds quorindale.abi3.so with CMake and
packs it into a cp312-abi3 wheel (one wheel for every CPython >= 3.12).

The CMake build directory is QUORINDALE_WHEEL_BUILD_DIR, or build-wheel/ in
the source tree, and is reused between builds so that a second wheel costs
only the packing.
"""

import base64
import hashlib
import io
import os
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

NAME = "quorindale"
VERSION = "0.1.0"
ROOT = Path(__file__).resolve().parent.parent
TAG = "cp312-abi3-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")
DIST_INFO = f"{NAME}-{VERSION}.dist-info"
SUMMARY = "Search dependency treebanks (CoNLL-U) with a small graph query language"

# Paths of the source tree that never go into an sdist.
SDIST_EXCLUDED_DIRS = {".git", "dist", "__pycache__"}
SDIST_EXCLUDED_PREFIXES = ("build", ".venv")


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {VERSION}\n"
        f"Summary: {SUMMARY}\n"
        "Requires-Python: >=3.12\n"
    )


def _wheel_file():
    return (
        "Wheel-Version: 1.0\n"
        "Generator: quorindale_backend\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {TAG}\n"
    )


def _build_dir():
    return Path(os.environ.get("QUORINDALE_WHEEL_BUILD_DIR", ROOT / "build-wheel"))


def _run(command):
    # pip shows the backend's output only on failure; keep stdout for pip.
    subprocess.run([str(part) for part in command], check=True, stdout=sys.stderr)


def _build_module():
    build = _build_dir()
    configure = ["cmake", "-S", ROOT, "-B", build]
    if not (build / "CMakeCache.txt").exists():
        # The base interpreter, not a venv's: the venv may be gone by the next
        # build, and only the headers matter.
        python = getattr(sys, "_base_executable", None) or sys.executable
        configure += [
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DQUORINDALE_BUILD_TESTS=OFF",
            "-DQUORINDALE_BUILD_BENCH=OFF",
            "-DQUORINDALE_SANITIZER_TESTS=OFF",
            f"-DQUORINDALE_PYTHONS={python}",
        ]
    _run(configure)
    _run(["cmake", "--build", build, "--target", "quorindale_python", "-j4"])
    return build / "python" / f"{NAME}.abi3.so"


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _write_dist_info(directory):
    dist_info = Path(directory) / DIST_INFO
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata())
    (dist_info / "WHEEL").write_text(_wheel_file())
    return dist_info.name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    module = _build_module()
    files = [
        (f"{NAME}.abi3.so", module.read_bytes()),
        (f"{DIST_INFO}/METADATA", _metadata().encode()),
        (f"{DIST_INFO}/WHEEL", _wheel_file().encode()),
    ]
    record = [_record_line(path, data) for path, data in files]
    record.append(f"{DIST_INFO}/RECORD,,")
    files.append((f"{DIST_INFO}/RECORD", ("\n".join(record) + "\n").encode()))

    wheel_name = f"{NAME}-{VERSION}-{TAG}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            info = zipfile.ZipInfo(path, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if path.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def _sdist_files():
    for directory, subdirs, files in os.walk(ROOT):
        relative = Path(directory).relative_to(ROOT)
        subdirs[:] = sorted(
            d
            for d in subdirs
            if d not in SDIST_EXCLUDED_DIRS
            and not (relative == Path(".") and d.startswith(SDIST_EXCLUDED_PREFIXES))
        )
        for name in sorted(files):
            if not name.endswith(".pyc") and not (relative == Path(".") and name == "PKG-INFO"):
                yield relative / name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    sdist_name = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / sdist_name, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for relative in _sdist_files():
            sdist.add(ROOT / relative, arcname=f"{base}/{relative}", recursive=False)
        pkg_info = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        sdist.addfile(info, io.BytesIO(pkg_info))
    return sdist_name
