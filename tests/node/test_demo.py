"""The README's demo, run as scripts/demo runs it once the build is done:
it must end with "demo: OK", its summary printed, and leave no testbed
namespace and no file behind."""

import os
import re
import subprocess
import sys
import unittest

import torvo_testbed as tt

SRC = os.environ.get("TORVO_SRC", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class Demo(unittest.TestCase):
    def test_demo_runs_to_the_end(self):
        env = dict(os.environ, PYTHONPATH=os.path.join(SRC, "tests", "node"))
        r = subprocess.run([sys.executable, os.path.join(SRC, "scripts", "demo.py")], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        self.assertIn("demo: OK", r.stdout)
        for line in ("alpha found beta after", "message delivered from alpha to beta", "CRC32 verified"):
            self.assertIn(line, r.stdout)
        hosts = re.search(r"testbed up: hosts (\S+) \(.*\) and (\S+) \(", r.stdout)
        self.assertIsNotNone(hosts, r.stdout)
        left = set(tt._ns_list()) & set(hosts.groups())
        self.assertEqual(left, set())
        # the folder of the made and the received file goes as well
        made = re.search(r"demo: made (\S+)/demo-64MiB\.bin", r.stdout)
        self.assertIsNotNone(made, r.stdout)
        self.assertFalse(os.path.exists(made.group(1)), made.group(1))


if __name__ == "__main__":
    tt.main()
