#!/usr/bin/env python3
"""libFuzzer entry point (through atheris) for the differential harness in harness.py.

tools/fuzz.sh builds the module with Clang and -fsanitize=fuzzer-no-link,address, preloads
atheris' asan_with_fuzzer.so into the interpreter and runs this file with libFuzzer's flags, so
libFuzzer sees the module's native coverage. By hand, in that environment:

    python tests/fuzz/fuzz_signal.py -max_total_time=60 CORPUS_DIR
    python tests/fuzz/fuzz_signal.py crash-0123abcd      # replay one input
"""

import gc
import os
import sys

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]

# The harness's Python code is not instrumented: its coverage would add little that the
# module's does not show, and it makes every run about ten times slower.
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
