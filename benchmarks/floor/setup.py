# Builds the benchmark floor extension (bench_floor); used by benchmarks/run.sh only.
from setuptools import Extension, setup

setup(
    name="bench-floor",
    version="0",
    ext_modules=[
        Extension("bench_floor", ["floor.c"], extra_compile_args=["-O3", "-DNDEBUG"]),
    ],
)
