#!/usr/bin/env python3
"""libFuzzer entry point (through atheris) for the differential harness in harness.py.

tools/fuzz.sh builds the module with Clang and -fsanitize=fuzzer-no-link,address, preloads
atheris' asan_with_fuzzer.so into the interpreter and runs this file with libFuzzer's flags, so
libFuzzer sees the module's native coverage and the harness's Python coverage. By hand, in that
environment:

    python tests/fuzz/fuzz_signal.py -max_total_time=60 CORPUS_DIR
    python tests/fuzz/fuzz_signal.py crash-0123abcd      # replay one input
"""
import gc
import os
import sys

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]

# Imported before the hook so that only the harness and the model get Python coverage.
import asyncio  # noqa: E402,F401
import inspect  # noqa: E402,F401

import tallowmere  # noqa: E402,F401

with atheris.instrument_imports(include=["harness", "listener_model"]):
    import harness  # noqa: E402


def test_one_input(data):
    harness.run_input(data)


def main():
    atheris.Setup(sys.argv, test_one_input)
    # Nothing made before fuzzing becomes garbage; frozen, it costs collections nothing.
    gc.collect()
    gc.freeze()
    atheris.Fuzz()


if __name__ == "__main__":
    main()
