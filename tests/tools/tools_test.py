"""The repository checks in tools/ on small fixture trees: the unity-name
check (file-local names defined twice in one target) and the layering check
(relative includes, the transport library)."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

TOOLS = Path(os.environ.get('QUORVELL_TOOLS_DIR') or Path(__file__).resolve().parents[2] / 'tools')


def run(tool, root):
    result = subprocess.run([sys.executable, str(TOOLS / tool), str(root)], capture_output=True, text=True)
    return result.returncode, result.stdout


def make_tree(files):
    tmp = tempfile.TemporaryDirectory()
    for rel, text in files.items():
        path = Path(tmp.name) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return tmp


# Two sources of one module that share every kind of name: only the
# file-local ones at namespace scope may be reported.
UNITY_FIRST = '''
    #include "demo/demo.h"
    #define BRACE {
    namespace quorvell {
    namespace {
    // a { in a comment, and in literals, does not open a scope
    const char* kBraces = "{ {";
    constexpr char kOpen = '{';
    constexpr auto kRaw = R"json({"a": {)json";
    constexpr long kBig = 1'000'000;
    int helper(int x)
    {
        const int kInside = 2;
        return x + kInside;
    }
    struct Local {
        int member = 0;
        static constexpr int kInClass = 1;
        void method() {}
    };
    } // namespace
    static int staticFn()
    {
        static int calls = 0;
        return ++calls;
    }
    constexpr int kLimit = 3;
    const QString kName = QStringLiteral("a");
    extern const int kShared;
    inline constexpr int kInlineShared = 4;
    int Widget::count() { return 1; }
    void publicFn() {}
    TEST(Suite, Case) {}
    namespace one {
    constexpr int kSameNameElsewhere = 1;
    }
    } // namespace quorvell
    '''

UNITY_SECOND = '''
    #include "demo/demo.h"
    namespace quorvell {
    namespace {
    QString helper(const QString& s) { return s; }
    struct Local {
        int member = 1;
        static constexpr int kInClass = 2;
        void method() {}
    };
    } // namespace
    static void staticFn() {}
    constexpr int kLimit = 4;
    const QString kName = QStringLiteral("b");
    extern const int kShared;
    inline constexpr int kInlineShared = 4;
    int Widget::count() { return 2; }
    void publicFn() {}
    TEST(Suite, Case) {}
    namespace two {
    constexpr int kSameNameElsewhere = 2;
    }
    } // namespace quorvell
    '''


class UnityNamesTest(unittest.TestCase):
    def test_file_local_names_defined_twice_are_reported_and_nothing_else(self):
        with make_tree({
            'quorvell_app/demo/CMakeLists.txt': '''
                file(GLOB demo_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
                quorvell_module(demo SOURCES ${demo_sources} DEPS quorvell_core)
                ''',
            'quorvell_app/demo/first.cpp': UNITY_FIRST,
            'quorvell_app/demo/second.cpp': UNITY_SECOND,
        }) as root:
            code, out = run('check_unity_names.py', root)
        self.assertEqual(code, 1, out)
        reported = sorted(line.split(' is defined')[0].split()[-1] for line in out.splitlines() if 'defined in' in line)
        self.assertEqual(reported, ['quorvell::Local', 'quorvell::helper', 'quorvell::kLimit', 'quorvell::kName',
                                    'quorvell::staticFn'])
        self.assertIn('quorvell_app/demo/first.cpp:11', out)  # both places are named
        self.assertIn('quorvell_app/demo/second.cpp:5', out)

    def test_targets_are_checked_apart_and_a_clean_tree_passes(self):
        with make_tree({
            # the same helper in two targets of one folder never meets in a unity build
            'tests/demo/CMakeLists.txt': '''
                quorvell_test(demo_tests SOURCES a_test.cpp LIBS quorvell_core)
                add_library(demo_support STATIC b_support.cpp)
                ''',
            'tests/demo/a_test.cpp': 'namespace {\nint helper() { return 1; }\n}\n',
            'tests/demo/b_support.cpp': 'namespace {\nint helper() { return 2; }\n}\n',
            'transport_proxy/CMakeLists.txt': 'add_library(brisolt_core STATIC src/a.cpp src/b.cpp)\n',
            'transport_proxy/src/a.cpp': 'namespace brisolt {\nstatic int onlyHere() { return 1; }\n}\n',
            'transport_proxy/src/b.cpp': 'namespace brisolt {\nstatic int onlyThere() { return 1; }\n}\n',
        }) as root:
            code, out = run('check_unity_names.py', root)
        self.assertEqual(code, 0, out)

    def test_the_transport_library_and_test_executables_are_checked(self):
        with make_tree({
            'transport_proxy/CMakeLists.txt': 'add_library(brisolt_core STATIC\n  src/a.cpp\n  src/b.cpp)\n',
            'transport_proxy/src/a.cpp': 'namespace brisolt {\nstatic int twice() { return 1; }\n}\n',
            'transport_proxy/src/b.cpp': 'namespace brisolt {\nstatic int twice() { return 2; }\n}\n',
            'tests/demo/CMakeLists.txt': 'quorvell_test(demo_tests SOURCES a_test.cpp b_test.cpp)\n',
            'tests/demo/a_test.cpp': 'namespace {\nconstexpr int kRows = 1;\n}\n',
            'tests/demo/b_test.cpp': 'namespace {\nconstexpr int kRows = 2;\n}\n',
        }) as root:
            code, out = run('check_unity_names.py', root)
        self.assertEqual(code, 1, out)
        self.assertIn('transport_proxy:brisolt_core: file-local function brisolt::twice', out)
        self.assertIn('demo:demo_tests: file-local variable kRows', out)


LAYERING_BASE = {
    'quorvell_app/core/CMakeLists.txt': 'quorvell_module(core SOURCES clock.cpp)\n',
    'quorvell_app/core/clock.h': '#pragma once\n',
    'quorvell_app/core/clock.cpp': '#include "core/clock.h"\n#include "clock.h"\n',
    'quorvell_app/storage/CMakeLists.txt': 'quorvell_module(storage SOURCES local_state.cpp DEPS quorvell_core)\n',
    'quorvell_app/storage/local_state.h': '#pragma once\n#include "core/clock.h"\n',
    'quorvell_app/storage/local_state.cpp': '#include "storage/local_state.h"\n#include "./local_state.h"\n',
    'transport_proxy/CMakeLists.txt': '''
        add_library(brisolt_core STATIC src/proxy.cpp)
        target_include_directories(brisolt_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/include)
        target_link_libraries(brisolt_core PUBLIC OpenSSL::SSL)
        add_library(quorvell_transport_ffi SHARED src/ffi.cpp)
        target_include_directories(quorvell_transport_ffi PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
        ''',
    'transport_proxy/include/brisolt.h': '#pragma once\n#include <stdint.h>\n',
    'transport_proxy/src/proxy/proxy.h': '#pragma once\n#include "brisolt.h"\n',
    'transport_proxy/src/proxy.cpp': '#include "proxy/proxy.h"\n#include <boost/asio.hpp>\n',
}


class LayeringTest(unittest.TestCase):
    def check(self, extra):
        files = dict(LAYERING_BASE)
        files.update(extra)
        with make_tree(files) as root:
            return run('check_layering.py', root)

    def test_the_fixture_passes(self):
        code, out = self.check({})
        self.assertEqual(code, 0, out)

    def test_relative_includes_are_resolved_and_may_not_leave_the_module(self):
        cases = [
            # the compiler finds it next to the file; the layering is still broken
            ('against the grain', 'quorvell_app/core/clock.cpp', '#include "../storage/local_state.h"\n',
             ['relative include "../storage/local_state.h" leaves quorvell_app/core/',
              'includes "storage/local_state.h" but module core does not depend on storage']),
            # with the grain, but still out of its folder
            ('with the grain', 'quorvell_app/storage/local_state.cpp', '#include "../core/clock.h"\n',
             ['relative include "../core/clock.h" leaves quorvell_app/storage/']),
        ]
        for what, path, text, expected in cases:
            with self.subTest(what):
                code, out = self.check({path: text})
                self.assertEqual(code, 1, out)
                for finding in expected:
                    self.assertIn(finding, out)
                self.assertIn(f'{len(expected)} finding(s)', out)

    def test_the_transport_library_follows_its_own_cmake(self):
        cases = [
            ('an application header', 'transport_proxy/src/proxy.cpp', '#include "core/clock.h"\n',
             'includes "core/clock.h" of quorvell_app/, which transport_proxy does not link'),
            ('a relative way out', 'transport_proxy/src/proxy.cpp', '#include "../../quorvell_app/core/clock.h"\n',
             'relative include "../../quorvell_app/core/clock.h" leaves transport_proxy/'),
            ('Qt', 'transport_proxy/src/proxy.cpp', '#include <QString>\n',
             'includes the Qt header "QString"; the transport library has no Qt'),
            ('the public header reaching into src', 'transport_proxy/include/brisolt.h',
             '#pragma once\n#include "proxy/proxy.h"\n',
             'the public header includes "proxy/proxy.h", which is not in its public include folder'),
        ]
        for what, path, text, finding in cases:
            with self.subTest(what):
                code, out = self.check({path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(finding, out)


if __name__ == '__main__':
    unittest.main()
