"""Builds the Python module gmc with the project's CMake: only the module's
target and what it needs, in Release, with the library and FFmpeg linked
into it so that it stands alone in site-packages. The type stubs gmc.pyi
are installed beside it.

CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: the cores, at
most 6); GMC_CMAKE_ARGS adds options to the configuration.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(gmc\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt names no project version")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DGMC_TESTS=OFF",
            "-DGMC_PYTHON=ON",
            "-DGMC_PYTHON_STANDALONE=ON",
            "-DPython_EXECUTABLE=" + sys.executable,
        ]
        try:
            import pybind11
            configure.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except (ImportError, AttributeError):
            pass  # CMake finds the system's pybind11 (Debian pybind11-dev)
        configure += shlex.split(os.environ.get("GMC_CMAKE_ARGS", ""))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(6, os.cpu_count() or 1))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "gmc_python", "-j", jobs], check=True)
        built = sorted((build / "python").glob("gmc*.so"))
        if not built:
            raise RuntimeError("the CMake build left no module in " + str(build / "python"))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copyfile(ROOT / "python" / "gmc.pyi", target.parent / "gmc.pyi")


setup(
    version=project_version(),
    ext_modules=[Extension("gmc", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    packages=[],
    py_modules=[],
    # Out of the way of the CMake build folders a checkout has.
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
