#!/usr/bin/env python3
"""check-format.sh on small git repositories of its own: what it lets pass
and what it stops.

  check_format_test.py SCRATCH_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRATCH = None

FORMATTED = 'int answer() { return 42; }\n'
# A raw string clang-format cannot break: 101 columns.
WIDE = 'const char* kWide = R"(' + 'x' * 75 + ')";\n'


def run(args, cwd, env=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, env=env)


class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=SCRATCH)
        os.makedirs(os.path.join(self.dir, 'scripts'))
        shutil.copy(os.path.join(HERE, 'check-format.sh'), os.path.join(self.dir, 'scripts'))
        shutil.copy(os.path.join(HERE, '..', '.clang-format'), self.dir)
        # The scratch directory may lie inside another work tree: git looks
        # no further up than it.
        self.env = dict(os.environ, GIT_CONFIG_NOSYSTEM='1', HOME=self.dir,
                        GIT_CEILING_DIRECTORIES=os.path.dirname(self.dir),
                        GIT_AUTHOR_NAME='t', GIT_AUTHOR_EMAIL='t@example.com',
                        GIT_COMMITTER_NAME='t', GIT_COMMITTER_EMAIL='t@example.com')

    def tearDown(self):
        shutil.rmtree(self.dir)

    def git(self, *args):
        result = run(['git'] + list(args), self.dir, self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def write(self, path, text):
        path = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)

    def commit(self, files):
        for path, text in files.items():
            self.write(path, text)
        self.git('add', '-A')
        self.git('commit', '-q', '-m', 'files')
        return self.git('rev-parse', 'HEAD')

    def check(self, base):
        return run([os.path.join(self.dir, 'scripts', 'check-format.sh'), base], self.dir,
                   self.env)

    def test_cases(self):
        cases = [
            # (what the base commit holds, what is committed after it, status, output lines)
            ('formatted code changed after the base',
             {'lib/a.cpp': FORMATTED}, {'lib/b.cpp': FORMATTED}, 0, []),
            ('a changed line clang-format writes otherwise',
             {'lib/a.cpp': FORMATTED}, {'lib/a.cpp': FORMATTED + 'int  x=1;\n'}, 1,
             ['-int  x=1;', '+int x = 1;']),
            ('a wide production line older than the base',
             {'lib/a.cpp': FORMATTED + WIDE}, {'lib/b.cpp': FORMATTED}, 1,
             ['lib/a.cpp:2: 101 columns']),
            ('a wide line of a header',
             {'lib/a.h': WIDE}, {'lib/b.cpp': FORMATTED}, 1, ['lib/a.h:1: 101 columns']),
            ('wide lines of tests and benchmarks',
             {'lib/a_test.cpp': WIDE, 'test/x.cpp': WIDE, 'bench/y.cpp': WIDE},
             {'lib/b.cpp': FORMATTED}, 0, []),
            ('a generated file',
             {'lib/t.gen.inc': WIDE + 'int  y=2;\n'}, {'lib/t.gen.inc': WIDE + 'int  z=3;\n'}, 0,
             []),
        ]
        for name, before, after, status, lines in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.dir, '.git'), ignore_errors=True)
                for entry in ('lib', 'test', 'bench'):
                    shutil.rmtree(os.path.join(self.dir, entry), ignore_errors=True)
                self.git('init', '-q')
                base = self.commit(before)
                self.commit(after)
                result = self.check(base)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                out = result.stdout.splitlines()
                for line in lines:
                    self.assertIn(line, out)
                if status == 0:
                    self.assertEqual(result.stdout, '')

    def test_a_base_outside_the_history_is_an_error(self):
        self.git('init', '-q')
        self.commit({'lib/a.cpp': FORMATTED})
        result = self.check('1' * 40)
        self.assertEqual(result.returncode, 2)
        self.assertIn('is not in this clone', result.stderr)

    def test_outside_a_work_tree_it_skips(self):
        result = self.check('1' * 40)
        self.assertEqual(result.returncode, 77, result.stderr)


if __name__ == '__main__':
    SCRATCH = sys.argv.pop(1)
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main()
