"""The package as its two installers lay it out, run by Debian's python3
from outside the source tree."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

PROBE = ("import brisklink, brisklink._lib as l; "
         "print(brisklink.__version__, l.lib()._name)")


def build_dir():
    """The build whose library the tests use: BRISKLINK_BUILD_DIR, or the
    build above BRISKLINK_LIBRARY (BUILD/src/libbrisklink.so.0)."""
    d = os.environ.get("BRISKLINK_BUILD_DIR")
    if not d and os.environ.get("BRISKLINK_LIBRARY"):
        d = os.path.dirname(os.path.dirname(os.path.realpath(os.environ["BRISKLINK_LIBRARY"])))
    if not d or not os.path.exists(os.path.join(d, "CMakeCache.txt")):
        pytest.fail("set BRISKLINK_BUILD_DIR (or BRISKLINK_LIBRARY) to a CMake build of the library")
    return d


def cmake_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return f.read().split("project(brisklink VERSION ", 1)[1].split()[0]


def cmake_install(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build_dir(), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    # The package alone finds the library: BRISKLINK_LIBRARY is unset below.
    return str(prefix / "lib" / "python3" / "dist-packages"), {}, str(prefix)


def pip_install(tmp_path):
    # A copy, so the build leaves nothing in the source tree.
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "python"), src / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), src)
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation",
                    "--no-deps", "--no-index", "--target", str(target), str(src / "python")],
                   check=True, capture_output=True)
    assert (target / "brisklink" / "py.typed").exists()
    library = os.environ["BRISKLINK_LIBRARY"]
    return str(target), {"BRISKLINK_LIBRARY": library}, os.path.realpath(library)


@pytest.mark.parametrize("install", [cmake_install, pip_install])
def test_installed_package_loads_the_library(tmp_path, install):
    site, extra, library = install(tmp_path)
    env = {k: v for k, v in os.environ.items() if k not in ("BRISKLINK_LIBRARY", "PYTHONPATH")}
    env.update(extra, PYTHONPATH=site, PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run(["/usr/bin/python3", "-c", PROBE], cwd=str(tmp_path), env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    version, path = out.stdout.split()
    assert version == cmake_version()
    assert os.path.realpath(path).startswith(library)


def test_type_hints_check():
    # What py.typed promises users' type checkers: the hints hold together.
    out = subprocess.run(["/usr/bin/python3", "-m", "mypy", "--no-incremental",
                          "--cache-dir=/dev/null", os.path.join(ROOT, "python", "brisklink")],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
