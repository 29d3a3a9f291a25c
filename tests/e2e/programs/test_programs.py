#!/usr/bin/env python3
"""Each program's exit statuses: the table its --help prints, the same table
in its man page, and for every status there a command line that returns it.

usage: test_programs.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE = sys.argv[1], sys.argv[2]
DEADLINE = 30  # seconds for any one run
VERSION_RE = r"^{} \d+\.\d+\.\d+\n$"


def binary(name):
    return os.path.join(BUILD, "bin", name)


def run(argv):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=DEADLINE, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def help_table(program):
    code, out, _ = run([binary(program), "--help"])
    assert code == 0, program
    tail = out.split("Exit status:\n", 1)
    assert len(tail) == 2, f"{program} --help has no exit status table"
    return {int(m.group(1)) for m in re.finditer(r"^  (\d+)  \S", tail[1], re.M)}


def man_table(program):
    with open(os.path.join(BUILD, "man", program + ".1"), encoding="utf-8") as f:
        page = f.read()
    section = page.split(".SH EXIT STATUS", 1)[1].split(".SH ", 1)[0]
    return {int(m) for m in re.findall(r"\\fB(\d+)\\fR", section)}


def serve_until_listening(argv):
    """Starts a server, waits for its 'listening on' line, stops it with
    SIGTERM and returns its exit status."""
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as p:
        try:
            line = p.stdout.readline()  # bounded by the test's timeout
            assert "listening on" in line, line
            p.send_signal(signal.SIGTERM)
            return p.wait(timeout=DEADLINE)
        finally:
            if p.poll() is None:
                p.kill()


class ExitStatus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        t = cls.tmp.name
        os.makedirs(os.path.join(t, "tree"))
        with open(os.path.join(t, "tree", "a.txt"), "w") as f:
            f.write("a")
        with open(os.path.join(t, "bad.toml"), "w") as f:
            f.write("[[group]\n")
        with open(os.path.join(t, "garbage.dat"), "wb") as f:
            f.write(b"\x01\x02\x03")
        with open(os.path.join(t, "tables.txt"), "w") as f:
            f.write("cipher.offsets=zz\n")
        with open(os.path.join(t, "stats.conf"), "w") as f:
            f.write('listen = "127.0.0.1:0"\ndb = "%s"\n' % os.path.join(t, "r.db"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def cases(self):
        """program -> [(status, description, how to get it)]"""
        t = self.tmp.name
        srv = binary("veltroy-server")
        quick = ["--group", "13", "--product", "5356", "--files", os.path.join(t, "tree")]
        return {
            # veltroy-setup's 1 and 255 need an install: e2e_install checks them
            # (TerminalInstallAsksAndTakesNo, NoServerIsANetworkError).
            "veltroy-setup": [
                (0, "--version", lambda: run([binary("veltroy-setup"), "--version"])[0]),
                (2, "unknown option", lambda: run([binary("veltroy-setup"), "--frobnicate"])[0]),
                (2, "carrier out of range", lambda: run([binary("veltroy-setup"), "--carrier", "7"])[0]),
            ],
            "veltroy-server": [
                (0, "SIGTERM", lambda: serve_until_listening([srv, "--listen", "127.0.0.1:0"] + quick)),
                (0, "--version", lambda: run([srv, "--version"])[0]),
                (1, "bad manifest", lambda: run([srv, "--listen", "127.0.0.1:0", "--manifest",
                                                 os.path.join(t, "bad.toml")])[0]),
                (1, "bad --cipher-tables file", lambda: run([srv, "--listen", "127.0.0.1:0", "--cipher-tables",
                                                             os.path.join(t, "tables.txt")] + quick)[0]),
                (1, "listen address in use or invalid",
                 lambda: run([srv, "--listen", "203.0.113.9:1"] + quick)[0]),
                (2, "no --listen", lambda: run([srv] + quick)[0]),
                (2, "listen without a port", lambda: run([srv, "--listen", "localhost"] + quick)[0]),
                (2, "--files without ids", lambda: run([srv, "--listen", "127.0.0.1:0", "--files",
                                                        os.path.join(t, "tree")])[0]),
                (2, "bad --cipher-key", lambda: run([srv, "--listen", "127.0.0.1:0", "--cipher-key", "zz"] + quick)[0]),
                (2, "--pack with an encoding option", lambda: run([srv, "--listen", "127.0.0.1:0", "--pack",
                                                                  os.path.join(t, "garbage.dat"), "--cipher"])[0]),
                (2, "missing --config file", lambda: run([srv, "--config", os.path.join(t, "none.conf")])[0]),
                (2, "unknown option", lambda: run([srv, "--frobnicate"])[0]),
            ],
            "veltroy-stats": [
                (0, "SIGTERM", lambda: serve_until_listening([binary("veltroy-stats"), "--config",
                                                              os.path.join(t, "stats.conf")])),
                (0, "--version", lambda: run([binary("veltroy-stats"), "--version"])[0]),
                (1, "database directory missing", lambda: run([binary("veltroy-stats"), "--listen", "127.0.0.1:0",
                                                               "--db", os.path.join(t, "no", "r.db")])[0]),
                (2, "no --db", lambda: run([binary("veltroy-stats"), "--listen", "127.0.0.1:0"])[0]),
            ],
            "veltroy-filelist": [
                (0, "--version", lambda: run([binary("veltroy-filelist"), "--version"])[0]),
                (1, "not a file list", lambda: run([binary("veltroy-filelist"), os.path.join(t, "garbage.dat")])[0]),
                (2, "file missing", lambda: run([binary("veltroy-filelist"), os.path.join(t, "none.dat")])[0]),
                (2, "no FILE", lambda: run([binary("veltroy-filelist")])[0]),
            ],
        }

    def test_version_line(self):
        for program in self.cases():
            with self.subTest(program=program):
                code, out, _ = run([binary(program), "--version"])
                self.assertEqual(code, 0)
                self.assertRegex(out, VERSION_RE.format(program))

    def test_each_documented_status_is_returned(self):
        for program, cases in self.cases().items():
            documented = help_table(program)
            self.assertEqual(documented, man_table(program), f"{program}: --help and the man page differ")
            expected_codes = {c for c, _, _ in cases}
            if program == "veltroy-setup":
                expected_codes |= {1, 255}  # returned in e2e_install
            self.assertEqual(documented, expected_codes, f"{program}: a documented status without a case here")
            for status, what, get in cases:
                with self.subTest(program=program, case=what):
                    self.assertEqual(get(), status)

    def test_usage_error_names_the_problem(self):
        code, _, err = run([binary("veltroy-server"), "--listen", "localhost", "--group", "1", "--product", "1",
                            "--files", self.tmp.name])
        self.assertEqual(code, 2)
        self.assertIn("--listen localhost: expected ADDR:PORT", err)
        self.assertIn("--help", err)

    def test_man_page_lists_every_option(self):
        for program in self.cases():
            with self.subTest(program=program):
                _, out, _ = run([binary(program), "--help"])
                with open(os.path.join(SOURCE, "docs", "man", program + ".1.scd"), encoding="utf-8") as f:
                    page = f.read()
                for option in set(re.findall(r"^\s+(?:-\w,)?(--[a-z][a-z-]+)", out, re.M)):
                    self.assertIn("*" + option + "*", page, f"{program}(1) does not describe {option}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
