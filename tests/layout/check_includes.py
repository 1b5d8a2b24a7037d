"""The layering rules, read from the includes: product code above platform/
includes no system header (C and POSIX headers end in .h; the C++ standard
headers do not), and every include points down the layers."""

import os
import re
import sys
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)

# What each layer may include of the project; platform/posix is the machine
# and may include what it needs of the system.
MAY_INCLUDE = {
    "app": {"app", "frontend", "platform"},
    "frontend": {"frontend", "serial", "timers", "shell", "winlib", "platform"},
    "shell": {"shell", "winlib", "platform"},
    "serial": {"serial", "platform"},
    "timers": {"timers", "platform"},
    "winlib": {"winlib", "platform"},
    "platform": {"platform"},
}


# Shared by the product's platform and the tools: the one descriptor type.
SHARED = ("common/",)


def tool_files():
    tools = os.path.join(TOP, "tools")
    for tool in sorted(os.listdir(tools)):
        folder = os.path.join(tools, tool)
        if not os.path.isdir(folder):
            continue
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    yield tool, os.path.relpath(os.path.join(root, name), TOP)


def product_files():
    for layer in MAY_INCLUDE:
        folder = os.path.join(TOP, layer)
        for name in sorted(os.listdir(folder)):
            if name.endswith((".h", ".cpp")):
                yield layer, os.path.join(layer, name)


def includes(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as source:
        return INCLUDE.findall(source.read())


class Layers(unittest.TestCase):

    def test_product_above_the_platform_includes_no_system_header(self):
        offenders = [f"{path}: <{header}>" for _, path in product_files()
                     for kind, header in includes(path) if kind == "<" and header.endswith(".h")]
        self.assertEqual(offenders, [])

    def test_includes_point_down_the_layers(self):
        offenders = []
        for layer, path in product_files():
            for kind, header in includes(path):
                if kind != '"':
                    continue
                target = header.split("/")[0]
                if header.startswith("platform/posix/") or target not in MAY_INCLUDE.get(layer, set()):
                    offenders.append(f"{path}: \"{header}\"")
        self.assertEqual(offenders, [])

    def test_a_tool_includes_only_its_own_folder_and_the_shared_header(self):
        # From the project root, never the product: a tool builds and moves alone.
        offenders = [f"{path}: \"{header}\"" for tool, path in tool_files()
                     for kind, header in includes(path)
                     if kind == '"' and not header.startswith((f"tools/{tool}/",) + SHARED)]
        self.assertEqual(offenders, [])

    def test_the_rule_sees_a_system_header(self):
        # The pattern itself: a POSIX header is caught, a C++ header is not.
        found = INCLUDE.findall('#include <unistd.h>\n#include <vector>\n#include "winlib/menu.h"\n')
        self.assertEqual(found, [("<", "unistd.h"), ("<", "vector"), ('"', "winlib/menu.h")])


if __name__ == "__main__":
    sys.exit(unittest.main())
