#!/usr/bin/env python3
"""The layering check on a small CMake project (testdata/layering): its build
fails on each kind of include that the links do not cover, the fix rewrites
the link lists to the expected ones, and the build then passes, until a
header changes for the worse.

  layering_test.py SCRATCH_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, 'testdata', 'layering')
CMAKE_DIR = os.path.normpath(os.path.join(HERE, '..', 'cmake'))
SCRATCH = None
CMAKE = os.environ.get('VELMORA_CMAKE', 'cmake')

PROBLEMS = [
    'layering: app/app.cpp includes base/base.h, but app does not link base',
    'layering: app/app.cpp includes pair/shared.h, which belongs to more than one module '
    '(pair_one, pair_two): list it in the HDRS of the one it belongs to',
    'layering: app/app.cpp includes thing/thing.h, but app does not link dep_thing',
    'layering: app/helpers_for_test.h (through app/app_test.cpp) includes util/util.h, but '
    'app_test does not link util',
    'layering: extra/extra.cpp includes util/util.h, but app does not link util',
    'layering: mid/mid.h includes base/base.h, but mid links base only privately (a header '
    'needs PUBLIC_DEPS)',
    'layering: tool/main.cpp includes app/app.h, but tool does not link app',
    'layering: util/util.h includes base/base.h, but util does not link base',
]

FIXED_TOP = '''\
velmora_module(NAME base SRCS base/base.cpp DEPS ${CMAKE_DL_LIBS})
# Its header includes base's, which it links only privately.
velmora_module(NAME mid SRCS mid/mid.cpp PUBLIC_DEPS base)
# Of headers only; its header includes base's, which it does not link.
velmora_module(NAME util HDRS util/util.h PUBLIC_DEPS base)
# Two modules with sources in one directory, whose shared header neither lists.
velmora_module(NAME pair_one SRCS pair/one.cpp HDRS pair/shared.h)
velmora_module(NAME pair_two SRCS pair/two.cpp DEPS pair_one)
# Includes base's header, which it reaches only through mid, and the
# third-party header; links mid_extra for another reason than an include.
velmora_module(NAME mid_extra SRCS mid/extra.cpp)
velmora_module(NAME app SRCS app/app.cpp DEPS base mid pair_one dep_thing LINK_DEPS mid_extra)
add_subdirectory(extra)
# Its source includes app's header, and it links base, which it does not include.
add_executable(tool tool/main.cpp)
target_link_libraries(tool PRIVATE app)
# A helper header of tests includes util's header.
velmora_test(NAME app_test SRCS app/app_test.cpp DEPS app util)
'''

FIXED_EXTRA = '''\
# More of app's sources, in a directory of their own.
target_sources(app PRIVATE extra.cpp)
target_link_libraries(app PRIVATE util)
'''


def run(*args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True)


class LayeringTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=SCRATCH)
        self.src = os.path.join(self.dir, 'src')
        self.build = os.path.join(self.dir, 'build')
        shutil.copytree(FIXTURE, self.src)
        configured = run(CMAKE, '-S', self.src, '-B', self.build, '-G', 'Ninja',
                         f'-DVELMORA_CMAKE_DIR={CMAKE_DIR}')
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def build_target(self, target):
        return run(CMAKE, '--build', self.build, '--target', target)

    def problems(self, result):
        return [line for line in result.stdout.splitlines() + result.stderr.splitlines()
                if line.startswith('layering: ')]

    def read(self, path):
        with open(os.path.join(self.src, path), encoding='utf-8') as f:
            return f.read()

    def write(self, path, text):
        with open(os.path.join(self.src, path), 'w', encoding='utf-8') as f:
            f.write(text)

    def test_a_module_build_fails_on_each_include_its_links_do_not_cover(self):
        result = self.build_target('app')
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(self.problems(result), PROBLEMS + [
            f'layering: {len(PROBLEMS)} include(s) that the links do not cover; '
            f'`scripts/layering.py --fix {self.build}/layering.json` rewrites the link lists'])
        # The check stopped the build before anything was compiled.
        self.assertFalse(os.path.exists(os.path.join(self.build, 'libapp.a')))

    def test_the_fix_writes_what_the_includes_need_and_the_check_then_passes(self):
        script = os.path.join(HERE, 'layering.py')
        record = os.path.join(self.build, 'layering.json')
        # Which module a shared header belongs to is the developer's answer.
        result = run(sys.executable, script, '--fix', record)
        self.assertEqual(result.returncode, 1)
        self.assertIn(PROBLEMS[1], result.stderr.splitlines())
        top = self.read('CMakeLists.txt')
        declared = 'NAME pair_one SRCS pair/one.cpp HDRS pair/shared.h)'
        self.write('CMakeLists.txt', top.replace('NAME pair_one SRCS pair/one.cpp)', declared))
        self.assertEqual(run(CMAKE, '-S', self.src, '-B', self.build).returncode, 0)

        result = run(sys.executable, script, '--fix', record)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         ['rewrote CMakeLists.txt', 'rewrote extra/CMakeLists.txt'])
        top = self.read('CMakeLists.txt')
        self.assertEqual(top[top.index('velmora_module(NAME base'):], FIXED_TOP)
        self.assertEqual(self.read('extra/CMakeLists.txt'), FIXED_EXTRA)

        result = self.build_target('velmora_layering')
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # Nothing changed, nothing to check again.
        result = self.build_target('velmora_layering')
        self.assertIn('ninja: no work to do.', result.stdout)
        # A second fix finds nothing to change.
        self.assertEqual(run(CMAKE, '-S', self.src, '-B', self.build).returncode, 0)
        result = run(sys.executable, script, '--fix', record)
        self.assertEqual((result.returncode, result.stdout), (0, ''))

        # A header that no CMakeLists file names gets an include its module
        # does not link: the next build checks again and fails.
        self.write('base/base.h', self.read('base/base.h') + '#include "app/app.h"\n')
        result = self.build_target('velmora_layering')
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(self.problems(result)[0],
                         'layering: base/base.h includes app/app.h, but base does not link app')


if __name__ == '__main__':
    SCRATCH = sys.argv.pop(1)
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main()
