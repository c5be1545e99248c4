"""The package refuses a library of another version, naming both and the
file, instead of failing later on a missing or changed export."""

import ctypes.util
import os

import pytest

import brisklink
from brisklink import _build, _lib
from test_install import cmake_version


def library_path():
    path = os.environ.get("BRISKLINK_LIBRARY")
    if not path:
        pytest.fail("set BRISKLINK_LIBRARY to the library under test")
    return path


@pytest.fixture
def fresh_load(monkeypatch):
    """lib() loads again (the loaded library is put back afterwards), from
    BRISKLINK_LIBRARY only: the loader would hand the bare soname the
    library this process has loaded already."""
    monkeypatch.setattr(_lib, "_lib", None)
    monkeypatch.setattr(_lib, "SONAME", "libbrisklink-absent.so.0")
    monkeypatch.setenv("BRISKLINK_LIBRARY", library_path())


def project_version():
    """(MAJOR, MINOR, PATCH) of the CMake project, a missing part 0."""
    return (tuple(int(p) for p in cmake_version().split(".")) + (0, 0))[:3]


def test_library_version_is_the_project_version():
    assert brisklink.library_version() == project_version()


@pytest.mark.parametrize("part", [0, 1])
def test_another_major_or_minor_is_refused(fresh_load, monkeypatch, part):
    other = list(project_version())
    other[part] += 1
    package = ".".join(map(str, other[:2]))
    monkeypatch.setattr(_build, "version", package)
    with pytest.raises(ImportError) as info:
        _lib.lib()
    text = str(info.value)
    assert library_path() in text
    assert "this package is version " + package in text
    assert "is version {}.{}.{}".format(*project_version()) in text
    assert _lib._lib is None


def test_another_patch_is_taken(fresh_load, monkeypatch):
    major, minor, patch = project_version()
    monkeypatch.setattr(_build, "version", "{}.{}.{}".format(major, minor, patch + 1))
    assert _lib.lib().SshLibraryVersion() == major * 10000 + minor * 100 + patch


def test_a_library_without_the_export_is_refused(fresh_load, monkeypatch):
    # Any shared library lacking SshLibraryVersion stands for one built
    # before it: the C library itself.
    libc = ctypes.util.find_library("c")
    monkeypatch.setenv("BRISKLINK_LIBRARY", libc)
    with pytest.raises(ImportError) as info:
        _lib.lib()
    assert libc in str(info.value)
    assert "has no SshLibraryVersion" in str(info.value)
