#!/usr/bin/env python3
"""The layering check against a small tree of its own: one row a case."""

import importlib.machinery
import os
import sys
import tempfile
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering")
# The script has no .py suffix: loaded by its path into a module of its own.
check_layering = types.ModuleType("check_layering")
check_layering.__file__ = SCRIPT
importlib.machinery.SourceFileLoader("check_layering", SCRIPT).exec_module(check_layering)

FILES = [
    "protocol/ByteReader.h",
    "base/ReplySink.h",
    "cdm/CdmAdapter.h",
    "cdm/ContentDecryptionModule.h",
    "decrypt/WidevineDecrypter.h",
    "video/WidevineVideoDecoder.h",
    "daemon/Dispatcher.h",
    "socket/UnixSocket.h",
    "client/include/widevine-client/WidevineClient.h",
    "client/src/ClientConnection.h",
    "clearkeycdm/PsshParser.h",
    "plugins/gstreamer/widevine-session.h",
    "tools/wvclient/Player.h",
    "tools/check-cdm/ElfFile.h",
    "tests/unit/Helper.h",
    "misc/Stray.h",
]

# (includer, included, allowed)
CASES = [
    ("decrypt/X.cpp", "cdm/CdmAdapter.h", True),
    ("decrypt/X.cpp", "video/WidevineVideoDecoder.h", False),  # beside, not below
    ("video/X.cpp", "decrypt/WidevineDecrypter.h", True),
    ("cdm/X.cpp", "decrypt/WidevineDecrypter.h", False),  # upward
    ("cdm/X.cpp", "socket/UnixSocket.h", False),
    ("base/X.h", "daemon/Dispatcher.h", False),
    ("protocol/X.h", "base/ReplySink.h", False),  # no daemon types for both ends
    ("daemon/X.cpp", "socket/UnixSocket.h", True),
    ("daemon/X.cpp", "WidevineClient.h", False),
    ("client/src/X.cpp", "protocol/ByteReader.h", True),
    ("client/src/X.cpp", "base/ReplySink.h", False),
    ("client/src/X.cpp", "WidevineClient.h", True),
    ("client/include/widevine-client/X.h", "protocol/ByteReader.h", False),  # installed
    ("clearkeycdm/X.cpp", "cdm/ContentDecryptionModule.h", True),
    ("clearkeycdm/X.cpp", "cdm/CdmAdapter.h", False),
    ("tools/check-cdm/X.cpp", "cdm/ContentDecryptionModule.h", True),
    ("tools/wvclient/X.cpp", "decrypt/WidevineDecrypter.h", False),
    ("plugins/gstreamer/X.c", "widevine-session.h", True),
    ("plugins/gstreamer/X.c", "plugins/gstreamer/widevine-session.h", True),
    ("plugins/gstreamer/X.c", "Player.h", False),  # not beside it
    ("tests/unit/X.cpp", "decrypt/WidevineDecrypter.h", True),
    ("tests/unit/X.cpp", "Helper.h", True),
    ("video/X.cpp", "protocol/Missing.h", False),
    ("misc/X.cpp", "protocol/ByteReader.h", False),  # no rule for the folder
]


class CheckLayeringTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        for path in FILES:
            self.write(path, "")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def test_cases(self):
        for source, included, allowed in CASES:
            with self.subTest(source=source, included=included):
                problem = check_layering.check_include(self.root, source, included)
                self.assertEqual(problem is None, allowed, problem)

    def test_tree_reports_each_offending_line(self):
        self.write("cdm/Upward.cpp", '#include "cdm/CdmAdapter.h"\n'
                   '#include <vector>\n'
                   '  #  include "decrypt/WidevineDecrypter.h"\n')
        self.write("build-x/decrypt/Ignored.cpp", '#include "video/WidevineVideoDecoder.h"\n')
        self.assertEqual(check_layering.check_tree(self.root), [
            'cdm/Upward.cpp:3: #include "decrypt/WidevineDecrypter.h": '
            'cdm/ may include only cdm/, base/, protocol/'])

    def test_real_tree_is_clean(self):
        root = os.path.join(os.path.dirname(SCRIPT), "..")
        self.assertEqual(check_layering.check_tree(os.path.abspath(root)), [])


if __name__ == "__main__":
    unittest.main()
