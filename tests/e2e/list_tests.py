"""Prints the id of every end-to-end test case, one a line, for ctest."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)


def ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from ids(test)
        else:
            yield test.id()


suite = unittest.defaultTestLoader.discover(here, pattern="test_*.py", top_level_dir=here)
failed = [test for test in ids(suite) if test.startswith("unittest.loader")]
if failed:
    sys.exit("cannot load: " + ", ".join(failed))
for test_id in ids(suite):
    print(test_id)
