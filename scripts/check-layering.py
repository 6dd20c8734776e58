#!/usr/bin/python3
"""Checks that every #include of a source file under src/ names a header of its own library or of
a library it links, directly or through others, as the CMakeLists.txt files declare. With the
rule in tavremul_add_library that a library links only libraries added before it, this keeps the
folders in the order the README's layout section draws. Qt headers belong to the application
folders (src/app and src/ui) alone: the engine folders stay free of Qt. Every source file belongs
to a library: a file left loose in a folder that is no library (src/app's root holds only the
program's main.cpp) is refused too.

Usage: check-layering.py [repository root]; prints each offending include and exits 1 if any."""

import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
SRC = os.path.join(ROOT, 'src')

libraries = {}  # target name -> (folder relative to src, set of linked tavremul_ targets)


def words(text):
    return re.findall(r'[A-Za-z0-9_:${}./-]+', re.sub(r'#[^\n]*', '', text))


for folder, _, files in os.walk(SRC):
    if 'CMakeLists.txt' not in files:
        continue
    text = open(os.path.join(folder, 'CMakeLists.txt'), encoding='utf-8').read()
    rel = os.path.relpath(folder, SRC)
    for m in re.finditer(r'tavremul_add_library\(([^)]*)\)', text):
        w = words(m.group(1))
        libraries['tavremul_' + w[0].replace('/', '_')] = (
            rel, {x for x in w[1:] if x.startswith('tavremul_')})
    # The shell, made with add_library in src/app (beside the program) from src/app/shell.
    for m in re.finditer(r'target_link_libraries\(tavremul_shell\s+PUBLIC([^)]*)\)', text):
        linked = {x for x in words(m.group(1)) if x.startswith('tavremul_')}
        libraries['tavremul_shell'] = ('app/shell', linked)

folders = sorted(((f, n) for n, (f, _) in libraries.items()), key=lambda p: -len(p[0]))


def owner(path):
    """The library whose folder holds the file at path (relative to src)."""
    for folder, name in folders:
        if path.startswith(folder + '/'):
            return name
    return None


def closure(name):
    seen, todo = set(), [name]
    while todo:
        n = todo.pop()
        if n in seen or n not in libraries:
            continue
        seen.add(n)
        todo.extend(libraries[n][1])
    return seen


bad = []
for folder, _, files in os.walk(SRC):
    for f in files:
        if not f.endswith(('.h', '.cpp', '.c')):
            continue
        path = os.path.relpath(os.path.join(folder, f), SRC)
        if path == 'app/main.cpp':  # the program itself, over the shell
            continue
        me = owner(path)
        if me is None:
            bad.append('src/%s: belongs to no library' % path)
            continue
        allowed = closure(me)
        qt_allowed = path.startswith(('app/', 'ui/'))
        for lineno, line in enumerate(open(os.path.join(folder, f), encoding='utf-8'), 1):
            if not qt_allowed and re.match(r'\s*#\s*include\s+<Q', line):
                bad.append('src/%s:%d: an engine folder includes Qt: %s' % (path, lineno, line.strip()))
                continue
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m or not os.path.exists(os.path.join(SRC, m.group(1))):
                continue
            them = owner(m.group(1))
            if them is not None and them not in allowed:
                bad.append('src/%s:%d: %s includes %s of %s, which it does not link' %
                           (path, lineno, me, m.group(1), them))

for b in bad:
    print(b)
print('%d libraries, %d includes against the order' % (len(libraries), len(bad)))
sys.exit(1 if bad else 0)
