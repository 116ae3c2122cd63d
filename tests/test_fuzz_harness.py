"""The fuzzer's differential harness (tests/fuzz/harness.py) on seeded random inputs, so that
the harness and the model keep in step with the module between fuzzing runs (tools/fuzz.sh)."""

import gc
import random

from conftest import requires_native_cycle_collection, requires_refcount
from fuzz.harness import run_input


@requires_refcount
@requires_native_cycle_collection
def test_random_programs_agree_with_the_model():
    rng = random.Random(20261220)
    # The programs' collections then look at the programs' own objects only.
    gc.collect()
    gc.freeze()
    try:
        for _ in range(150):
            run_input(rng.randbytes(rng.randrange(1, 400)))
    finally:
        gc.unfreeze()
