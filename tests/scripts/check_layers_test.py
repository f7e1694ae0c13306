#!/usr/bin/env python3
"""The layer check against small trees: what it must refuse and what it must let through."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, includes in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write("".join(f'#include "{target}"\n' for target in includes))
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, tree, fails, words of the report)
            ("services include down their floors",
             {"velm_chat/services/messaging/a.cpp": ["velm_chat/services/inbound/b.h"],
              "velm_chat/services/inbound/b.h": ["velm_chat/services/data/c.h"],
              "velm_chat/services/data/c.h": ["velm_chat/services/session/d.h"],
              "velm_chat/services/session/d.h": ["velm_chat/database/e.h"],
              "velm_chat/database/e.h": []}, False, ""),
            ("a services folder includes a higher one",
             {"velm_chat/services/data/a.cpp": ["velm_chat/services/messaging/b.h"],
              "velm_chat/services/messaging/b.h": []}, True,
             "velm_chat/services/data/a.cpp includes velm_chat/services/messaging/b.h, which stands higher"),
            ("the lowest services folder includes the next",
             {"velm_chat/services/session/a.cpp": ["velm_chat/services/network/b.h"],
              "velm_chat/services/network/b.h": []}, True, "which stands higher"),
            ("a unit loose at the top of services",
             {"velm_chat/services/loose.h": []}, True, "stands loose at the top"),
            ("QML files in their rooms",
             {"velm_rodavuz/qml/chat/ChatScreen.qml": [], "velm_rodavuz/qml/components/Clickable.qml": []},
             False, ""),
            ("a QML file loose at the top of the QML folder",
             {"velm_rodavuz/qml/Loose.qml": [], "velm_rodavuz/qml/chat/ChatScreen.qml": []}, True,
             "velm_rodavuz/qml/Loose.qml stands loose at the top of velm_rodavuz/qml/"),
            ("the database includes a service",
             {"velm_chat/database/a.cpp": ["velm_chat/services/data/b.h"],
              "velm_chat/services/data/b.h": []}, True, "which stands higher"),
            ("two units include each other",
             {"velm_chat/services/data/a.h": ["velm_chat/services/data/b.h"],
              "velm_chat/services/data/b.h": ["velm_chat/services/data/a.h"]}, True, "include loop"),
        ]
        for what, tree, fails, words in cases:
            with self.subTest(what):
                code, report = run_check(tree)
                self.assertEqual(code != 0, fails, report)
                self.assertIn(words, report)


if __name__ == "__main__":
    unittest.main()
