"""The module's build for pip: build_ext runs the CMake build of the module and copies the
built torvel.abi3.so into the wheel.

The CMake tree is build/ in the checkout (TORVEL_CMAKE_BUILD_DIR names another), configured
as scripts/demo.sh and scripts/test.sh configure it, so an install after either rebuilds
nothing. CMAKE_BUILD_PARALLEL_LEVEL limits the compile jobs.
"""
import os
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
CMAKE_OPTIONS = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DTORVEL_BUILD_TESTS=OFF", "-DTORVEL_UNITY=ON"]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = os.environ.get("TORVEL_CMAKE_BUILD_DIR") or os.path.join(ROOT, "build")
        subprocess.run(["cmake", "-S", ROOT, "-B", tree, *CMAKE_OPTIONS], check=True)
        subprocess.run(["cmake", "--build", tree, "--target", "torvel_py"], check=True)
        dest = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(os.path.join(tree, "python", "torvel.abi3.so"), dest)


# py_limited_api names the file torvel.abi3.so, as the CMake build does; the wheel is tagged
# for every CPython from 3.10 on.
setup(ext_modules=[Extension("torvel", sources=[], py_limited_api=True)],
      cmdclass={"build_ext": CMakeBuild},
      options={"bdist_wheel": {"py_limited_api": "cp310"}})
