"""A plain-Python model of one signal's listener list.

It tracks what the listener list holds (ids, priority order, remaining calls, weak flags) and
which entries an emission takes from it; what a listener does when called is left to the test
that drives it. tests/test_model.py and the fuzzer in tests/fuzz/ check the module against it.
"""

from dataclasses import dataclass
from typing import Callable, Optional


@dataclass
class Entry:
    id: int
    priority: int
    target: int  # the test's name for the object whose method is connected
    method: str
    weak: bool
    remaining: Optional[int]  # None: unlimited


class ListenerModel:
    def __init__(self):
        self.entries: list[Entry] = []
        self.next_id = 0

    def __len__(self):
        return len(self.entries)

    def connect(self, priority, target, method, weak=False, remaining=None) -> Entry:
        """Stores a listener after every entry of the same or a higher priority."""
        entry = Entry(self.next_id, priority, target, method, weak, remaining)
        self.next_id += 1
        lo, hi = 0, len(self.entries)  # the entries are in descending priority order
        while lo < hi:
            mid = (lo + hi) // 2
            if self.entries[mid].priority >= priority:
                lo = mid + 1
            else:
                hi = mid
        self.entries.insert(lo, entry)
        return entry

    def disconnect(self, connection_id) -> bool:
        before = len(self.entries)
        self.entries = [e for e in self.entries if e.id != connection_id]
        return len(self.entries) != before

    def take(self, alive: Callable[[int], bool]) -> list[Entry]:
        """The start of one emission: counts counted entries down, drops weak entries whose
        target is gone (`alive(target)` is false) and retires the spent ones. Returns the
        entries the emission calls, in call order."""
        spent = set()
        snapshot = []
        for e in self.entries:
            if e.remaining is not None:
                if e.remaining == 0:
                    spent.add(e.id)
                    continue
                e.remaining -= 1
                if e.remaining == 0:
                    spent.add(e.id)
            snapshot.append(e)
        called = []
        for e in snapshot:
            if e.weak and not alive(e.target):
                spent.add(e.id)
            else:
                called.append(e)
        self.entries = [e for e in self.entries if e.id not in spent]
        return called
