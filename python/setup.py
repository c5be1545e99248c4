"""The package's version is the CMake project's, read from the repository's
top CMakeLists.txt, and the installed _build.py records it (pip builds this
folder in place, so the file above it is there)."""

import os
import re

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def cmake_version():
    path = os.path.join(HERE, "..", "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        m = re.search(r"project\(\s*brisklink\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if m is None:
        raise SystemExit("setup.py: no project(brisklink VERSION ...) in " + path)
    return m.group(1)


VERSION = cmake_version()


class BuildPy(build_py):
    def run(self):
        super().run()
        # A pip install has the library on the system path or in
        # BRISKLINK_LIBRARY: no folder beside the package.
        target = os.path.join(self.build_lib, "brisklink", "_build.py")
        with open(target, "w", encoding="utf-8") as f:
            f.write("version = {!r}\nlibrary_dir = None\n".format(VERSION))


setup(version=VERSION, cmdclass={"build_py": BuildPy})
