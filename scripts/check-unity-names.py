#!/usr/bin/env python3
"""Refuses file-local names that two units of one target share.

The test script compiles each target's units in batches (unity builds). Two units of one target
that each define a file-local `text()` then meet in one translation unit: a redefinition stops
the build, but an overload with other parameters compiles and silently takes calls meant for the
other unit's function. So within a target, every name that a unit defines at namespace level
(a function, a constant, a type, in an anonymous namespace or `static`) must be its own.

Usage: check-unity-names.py <build dir of a unity build>
The build's Unity/*.cxx files tell which units make up each target.
"""
import collections
import pathlib
import re
import sys

DEFINITION = re.compile(
    r'^(?:static\s+|inline\s+|constexpr\s+|const\s+|\[\[\w+\]\]\s+)*'
    r'(?:[\w:<>,\*&\s]+?[\s\*&])?(?P<name>[A-Za-z_]\w*)\s*'
    r'(?P<rest>\(|=|\{|\[|;| final| :)')
SKIP = re.compile(r'^(?:namespace|TEST|TEST_F|TEST_P|TYPED_TEST|INSTANTIATE_\w+|template|return|if|for|'
                  r'while|switch|case|default|public|private|protected|extern|#|//|/\*|\*|\}|'
                  r'Q_[A-Z_]+|TAVREMUL_[A-Z_]+)\b')


def local_names(path):
    """Names defined at namespace level outside any named namespace's class or function."""
    names = set()
    anonymous = 0
    for line in path.read_text(errors='replace').splitlines():
        if re.match(r'^namespace\s*\{', line):
            anonymous += 1
            continue
        if re.match(r'^\}\s*//\s*namespace\s*$', line) and anonymous:
            anonymous -= 1
            continue
        if not line or line[0].isspace() or SKIP.match(line):
            continue
        static = line.startswith('static ')
        if not (anonymous or static):
            continue
        # A type alias may be repeated (a different type under the same name does not compile);
        # a declaration of a class defines nothing.
        if line.startswith('using ') or re.match(r'^(?:class|struct)\s+\w+;', line):
            continue
        m = re.match(r'^(?:class|struct|enum class|enum|union)\s+(?:\[\[\w+\]\]\s+)?(\w+)', line)
        if m:
            names.add(m.group(1))
            continue
        m = DEFINITION.match(line)
        if not m:
            continue
        name = m.group('name')
        if '::' in line.split('(')[0].split('=')[0] and not line.startswith('using'):
            # A qualified name: a member or another namespace's function.
            head = line.split('(')[0]
            if re.search(r'::\s*' + re.escape(name) + r'\s*$', head):
                continue
        if name in ('operator', 'main', 'const', 'override'):
            continue
        names.add(name)
    return names


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else 'build')
    targets = collections.defaultdict(list)
    for unity in build.rglob('Unity/unity_*.cxx'):
        for line in unity.read_text().splitlines():
            m = re.match(r'#include "(.+)"', line)
            if not m:
                continue
            unit = (unity.parent / m.group(1)).resolve()
            # A batch left from a target's earlier sources may name files that are gone.
            if unit.exists():
                targets[unity.parent.parent.name].append(unit)
    if not targets:
        print('no unity build under', build, '- nothing to check')
        return 77
    failures = 0
    for target, files in sorted(targets.items()):
        owners = collections.defaultdict(list)
        for f in files:
            for name in local_names(f):
                owners[name].append(f)
        for name, fs in sorted(owners.items()):
            if len(fs) > 1:
                failures += 1
                print(f'{target}: "{name}" is file-local in', ', '.join(str(f) for f in fs))
    print(f'{sum(len(f) for f in targets.values())} units in {len(targets)} targets, '
          f'{failures} shared file-local names')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
