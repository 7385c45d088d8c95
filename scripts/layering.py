#!/usr/bin/env python3
"""The layering check of the build, and its fix.

Every target may include only the headers of the modules it links itself,
and a module's headers only those of the modules it links publicly: a header
is read by whoever includes it, so what it includes must reach them too.

  scripts/layering.py BUILD/layering.json
      checks every target the configure step recorded (cmake/layering.cmake)
      and fails, naming each include that its target's links do not cover.
  scripts/layering.py --fix BUILD/layering.json
      rewrites the link lists of the CMakeLists files to what the includes
      need: DEPS for what only sources include, PUBLIC_DEPS for what a
      module's header includes, sorted and wrapped at 100 columns. Then build
      again: the build configures itself anew and checks the result.

A header belongs to the targets that list it (as a source, or in a module's
HDRS), else to those with a source of the same name beside it (foo.cpp for
foo.h), else to the one module with sources in its directory; only libraries
own headers for others (an object library's are no one's). A header that
belongs to no module (a *_for_test.h, or one in no module's directory) is read
as part of each file that includes it; one that belongs to several, and a
module of headers that lists none, are for the developer to settle in HDRS. A
third-party target owns the paths of `#include <...>` that start with one of
its VELMORA_HEADERS prefixes (cmake/deps.cmake); where several do, linking
any will do. Files the build generates are owned like any other, but not read:
they may not exist yet.

What the fix decides is the links to targets that own headers; every other
item of a list (a variable, a library of no headers, a LINK_DEPS entry) stays
where it is. A target with generated code keeps the links it has. The fix
needs the record of a build of everything (not a unit-tests-only one).
"""

import argparse
import json
import os
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
SOURCE_EXTS = ('.cpp', '.cc', '.cxx', '.c')
HEADER_EXTS = ('.h', '.hpp', '.inc')
# The targets that own headers. An object library is linked as its objects,
# into a program, so its headers are no module's.
LINKABLE = ('STATIC_LIBRARY', 'INTERFACE_LIBRARY', 'SHARED_LIBRARY')
# Headers of tests beside the code they test: read as part of each test.
TEST_HEADER = '_for_test.h'
WIDTH = 100


class Target:
    def __init__(self, name, record):
        self.name = name
        self.type = record['type']
        self.kind = record['kind']
        self.sources = [os.path.normpath(p) for p in record['sources']]
        self.hdrs = [os.path.normpath(p) for p in record['hdrs']]
        self.links = list(record['links'])
        self.public = set(record['public'])
        self.implicit = set(record['implicit'])
        self.implements = set(record['implements'])
        # Sources the check cannot see (generator expressions).
        self.opaque = record['opaque']
        if self.type == 'INTERFACE_LIBRARY':
            self.public = set(self.links)

    @property
    def linkable(self):
        return self.type in LINKABLE

    @property
    def header_only(self):
        return self.type == 'INTERFACE_LIBRARY'


class Need:
    """An include in `where` that one of `deps` (targets that own the header)
    must be linked for, publicly when `public`; `path` is the file of the
    target that `where` is read for (itself, or the file that includes a
    header of no module)."""

    def __init__(self, path, where, include, deps, public):
        self.path, self.where, self.include, self.deps, self.public = (
            path, where, include, deps, public)

    def file(self, model):
        if self.where == self.path:
            return model.rel(self.where)
        return f'{model.rel(self.where)} (through {model.rel(self.path)})'


class Model:
    def __init__(self, data):
        self.source_dir = os.path.normpath(data['source_dir'])
        self.binary_dir = os.path.normpath(data['binary_dir'])
        self.listfiles = data['listfiles']
        self.targets = {n: Target(n, r) for n, r in data['targets'].items()}
        self.third_party = data['third_party']
        self.search_dirs = [self.source_dir, self.binary_dir] + [
            os.path.normpath(d) for d in data['include_dirs']
            if self.within(d, self.source_dir) or self.within(d, self.binary_dir)]
        self.read = set()
        self._includes = {}
        self._owners = {}
        self._resolved = {}
        self._third_party_owners = {}
        self.listed = {}   # path -> targets that list it
        self.by_stem = {}  # path without extension -> targets with a source of that stem
        self.by_dir = {}   # directory -> linkable targets with a source there
        for t in self.targets.values():
            for p in t.sources + t.hdrs:
                self.listed.setdefault(p, []).append(t)
            for p in t.sources:
                stem, ext = os.path.splitext(p)
                if ext not in SOURCE_EXTS:
                    continue
                self.by_stem.setdefault(stem, []).append(t)
                in_dir = self.by_dir.setdefault(os.path.dirname(p), [])
                if t.linkable and t not in in_dir:
                    in_dir.append(t)
        self.generated = {p for p in self.listed if not self.in_tree(p)}

    @staticmethod
    def within(path, root):
        return path == root or path.startswith(root + os.sep)

    def in_tree(self, path):
        return self.within(path, self.source_dir) and not self.within(path, self.binary_dir)

    def rel(self, path):
        return os.path.relpath(path, self.source_dir) if self.in_tree(path) else path

    def includes(self, path):
        """The (kind, text) includes of a file of the tree."""
        if path not in self._includes:
            found = []
            if self.in_tree(path):
                try:
                    with open(path, encoding='utf-8', errors='replace') as f:
                        found = INCLUDE.findall(f.read())
                    self.read.add(path)
                except OSError:
                    pass
            self._includes[path] = found
        return self._includes[path]

    def resolve(self, includer, text):
        """The file a quoted include names, or None for one outside the tree."""
        key = (os.path.dirname(includer), text)
        if key not in self._resolved:
            self._resolved[key] = None
            for base in [key[0]] + self.search_dirs:
                candidate = os.path.normpath(os.path.join(base, text))
                if candidate in self.generated or os.path.isfile(candidate):
                    self._resolved[key] = candidate
                    break
        return self._resolved[key]

    def third_party_owners(self, text):
        if text not in self._third_party_owners:
            self._third_party_owners[text] = tuple(
                name for name, prefixes in sorted(self.third_party.items())
                if any(text.startswith(p) for p in prefixes))
        return self._third_party_owners[text]

    def claimants(self, header):
        """Targets that list the header, or a source of its name beside it."""
        found = list(self.listed.get(header, []))
        for t in self.by_stem.get(os.path.splitext(header)[0], []):
            if t not in found:
                found.append(t)
        return found

    def owners(self, header):
        """The modules the header belongs to: one, none (a header of tests or
        programs), or several where the tree does not say which."""
        if header not in self._owners:
            claimants = self.claimants(header)
            if header.endswith(TEST_HEADER) and not self.listed.get(header):
                owners = []
            elif claimants:
                owners = [t for t in claimants if t.linkable]
            else:
                owners = self.by_dir.get(os.path.dirname(header), [])
            self._owners[header] = owners
        return self._owners[header]

    def headers_of(self, target):
        """The headers of the tree that are the target's own."""
        dirs = {os.path.dirname(p) for p in target.sources if self.in_tree(p)}
        candidates = {p for p in target.hdrs if self.in_tree(p)}
        for d in dirs:
            try:
                candidates.update(os.path.join(d, e) for e in os.listdir(d)
                                  if e.endswith(HEADER_EXTS))
            except OSError:
                pass
        found = []
        for p in sorted(candidates):
            if target in self.claimants(p) or self.owners(p) == [target]:
                found.append(p)
        return found

    def files_of(self, target):
        """(path, is_header) of the files whose includes are the target's."""
        files = [(p, p.endswith(HEADER_EXTS)) for p in target.sources
                 if self.in_tree(p) and p.endswith(SOURCE_EXTS + HEADER_EXTS)]
        listed = {p for p, _ in files}
        files += [(p, True) for p in self.headers_of(target) if p not in listed]
        return files

    def needs(self, target, problems):
        """Every Need of the target's files. A header that belongs to no
        module is read as part of the file that includes it; one that belongs
        to several is a problem."""
        found = []
        for path, is_header in self.files_of(target):
            public = target.linkable and is_header
            self._needs_of(target, path, path, public, {path}, found, problems)
        return found

    def _needs_of(self, target, origin, path, public, seen, found, problems):
        for kind, text in self.includes(path):
            if kind == '<':
                deps = self.third_party_owners(text)
                if deps:
                    found.append(Need(origin, path, text, deps, public))
                continue
            header = self.resolve(path, text)
            if header is None or target in self.claimants(header):
                continue
            owners = self.owners(header)
            if target in owners:
                continue
            if len(owners) == 1:
                found.append(Need(origin, path, text, (owners[0].name,), public))
            elif owners:
                names = ', '.join(sorted(t.name for t in owners))
                where = self.rel(path) if path == origin else \
                    f'{self.rel(path)} (through {self.rel(origin)})'
                problems.append(f'{where} includes {text}, which belongs to more than one '
                                f'module ({names}): list it in the HDRS of the one it belongs to')
            elif header not in seen:
                seen.add(header)
                self._needs_of(target, origin, header, public, seen, found, problems)

    def closure(self, target):
        """Every target the target links, directly or through others."""
        seen, stack = set(), list(target.links)
        while stack:
            name = stack.pop()
            if name in seen:
                continue
            seen.add(name)
            if name in self.targets:
                stack.extend(self.targets[name].links)
        return seen

    def choose(self, target, deps):
        """Of the targets that own a header, the one to link: one linked
        already, else one linked through others, else the first."""
        for d in deps:
            if d in target.links:
                return d
        reachable = self.closure(target)
        for d in deps:
            if d in reachable:
                return d
        return deps[0]


def check(model):
    """(problems, the problems of which header belongs to which module, target
    name -> [Need])."""
    problems, owning, all_needs = [], [], {}
    for name in sorted(model.targets):
        target = model.targets[name]
        if target.kind == 'module' and not target.sources and not target.hdrs:
            owning.append(f'{name} is a module of no sources: list its headers in HDRS')
        needs = model.needs(target, owning)
        all_needs[name] = needs
        for n in needs:
            if any(d in target.implicit or d in target.implements for d in n.deps):
                continue
            dep = model.choose(target, n.deps)
            if dep not in target.links:
                problems.append(f'{n.file(model)} includes {n.include}, but {name} does not '
                                f'link {dep}')
            elif n.public and dep not in target.public:
                problems.append(f'{n.file(model)} includes {n.include}, but {name} links '
                                f'{dep} only privately (a header needs PUBLIC_DEPS)')
    owning = sorted(set(owning))
    return sorted(set(problems + owning)), owning, all_needs


# The fix: a reader of the CMake language that is enough to find commands and
# the spans of their arguments, and writers of the calls that declare links.

class Arg:
    def __init__(self, text, start, end):
        self.text, self.start, self.end = text, start, end


class Command:
    def __init__(self, name, start, close, args):
        self.name, self.start, self.close, self.args = name, start, close, args


IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
BRACKET = re.compile(r'\[(=*)\[')


def skip_comment(text, i):
    m = BRACKET.match(text, i + 1)
    if m:
        end = text.find(']' + m.group(1) + ']', i)
        return len(text) if end < 0 else end + len(m.group(1)) + 2
    end = text.find('\n', i)
    return len(text) if end < 0 else end


def skip_quoted(text, i):
    j = i + 1
    while j < len(text) and text[j] != '"':
        j += 2 if text[j] == '\\' else 1
    return j + 1


def parse_cmake(text):
    commands, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '#':
            i = skip_comment(text, i)
            continue
        m = IDENT.match(text, i)
        if not m or (i > 0 and (text[i - 1].isalnum() or text[i - 1] == '_')):
            i += 1
            continue
        j = m.end()
        while j < n and text[j] in ' \t':
            j += 1
        if j >= n or text[j] != '(':
            i = m.end()
            continue
        args, close = parse_args(text, j + 1)
        commands.append(Command(m.group(0).lower(), i, close, args))
        i = close + 1
    return commands


def parse_args(text, i):
    args, depth, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif c == '#':
            i = skip_comment(text, i)
        elif c == '(':
            depth += 1
            i += 1
        elif c == ')':
            if depth == 0:
                return args, i
            depth -= 1
            i += 1
        elif c == '"':
            j = skip_quoted(text, i)
            args.append(Arg(text[i:j], i, j))
            i = j
        else:
            m = BRACKET.match(text, i)
            if m:
                end = text.find(']' + m.group(1) + ']', i)
                j = n if end < 0 else end + len(m.group(1)) + 2
            else:
                j = i
                while j < n and not text[j].isspace() and text[j] not in '()#':
                    j = skip_quoted(text, j) if text[j] == '"' else j + 1
            args.append(Arg(text[i:j], i, j))
            i = j
    raise ValueError('a call is not closed')


MODULE_KEYWORDS = ('NAME', 'SRCS', 'HDRS', 'DEPS', 'PUBLIC_DEPS', 'LINK_DEPS', 'NO_UNITY',
                   'NO_PCH')
TEST_KEYWORDS = ('NAME', 'SRCS', 'DEPS', 'LINK_DEPS', 'LABELS', 'RESOURCE_LOCK',
                 'LOCKED_CASES', 'NO_UNITY', 'NO_PCH')
DEP_KEYWORDS = ('DEPS', 'PUBLIC_DEPS', 'LINK_DEPS')
LINK_KEYWORDS = ('PUBLIC', 'PRIVATE', 'INTERFACE')


class Site:
    """A call in a CMakeLists file that declares links of a target: its own
    velmora_module or velmora_test call (or, for a plain target, its first
    target_link_libraries), or a target_link_libraries after
    target_sources that adds sources of its own."""

    def __init__(self, listfile, command, sources=None):
        self.listfile, self.command, self.sources = listfile, command, sources
        self.public, self.private = [], []

    @property
    def kind(self):
        return self.command.name

    def declared(self):
        """The items of the call's link lists."""
        if self.kind == 'target_link_libraries':
            return [a.text for a in self.command.args[1:] if a.text not in LINK_KEYWORDS]
        keywords = MODULE_KEYWORDS if self.kind == 'velmora_module' else TEST_KEYWORDS
        found, current = [], None
        for a in self.command.args:
            if a.text in keywords:
                current = a.text
            elif current in DEP_KEYWORDS:
                found.append(a.text)
        return found


def expand(token, listfile, model):
    for var in ('${PROJECT_SOURCE_DIR}', '${CMAKE_SOURCE_DIR}'):
        token = token.replace(var, model.source_dir)
    token = token.replace('${CMAKE_CURRENT_SOURCE_DIR}', os.path.dirname(listfile))
    if '${' in token or '$<' in token:
        return None
    return os.path.normpath(os.path.join(os.path.dirname(listfile), token))


def find_sites(model, texts):
    """target name -> [Site], its own call first."""
    sites = {}
    for listfile in model.listfiles:
        pending = {}  # target -> sources of its target_sources calls since its last links
        for cmd in parse_cmake(texts[listfile]):
            if not cmd.args:
                continue
            first = cmd.args[0].text
            if cmd.name in ('velmora_module', 'velmora_test'):
                if first == 'NAME' and len(cmd.args) > 1 and cmd.args[1].text in model.targets:
                    sites.setdefault(cmd.args[1].text, []).insert(0, Site(listfile, cmd))
            elif cmd.name == 'target_sources' and first in model.targets:
                paths = [expand(a.text, listfile, model) for a in cmd.args[1:]
                         if a.text not in LINK_KEYWORDS]
                pending.setdefault(first, []).extend(p for p in paths if p)
            elif cmd.name == 'target_link_libraries' and first in model.targets:
                known = sites.setdefault(first, [])
                if first in pending or any(s.kind != 'target_link_libraries' or
                                           s.sources is None for s in known):
                    known.append(Site(listfile, cmd, pending.pop(first, [])))
                else:
                    known.insert(0, Site(listfile, cmd))
    return sites


def plan(model, owners, target, needs, sites):
    """Sets what each site of the target links: a need goes to the site of
    the file that has it; a site of sources of its own lists what the
    target's own call does not."""
    own = sites[0]
    by_stem, by_dir = {}, {}
    for site in sites[1:]:
        for p in site.sources or []:
            by_stem[os.path.splitext(p)[0]] = site
            by_dir.setdefault(os.path.dirname(p), set()).add(id(site))
    by_id = {id(s): s for s in sites}

    def site_of(path):
        if os.path.splitext(path)[0] in by_stem:
            return by_stem[os.path.splitext(path)[0]]
        in_dir = by_dir.get(os.path.dirname(path), set())
        return by_id[next(iter(in_dir))] if len(in_dir) == 1 else own

    public, per_site = set(), {id(s): set() for s in sites}
    for n in needs:
        if any(d in target.implicit or d in target.implements for d in n.deps):
            continue
        dep = model.choose(target, n.deps)
        if dep == target.name:
            continue
        if n.public:
            public.add(dep)
        per_site[id(site_of(n.path))].add(dep)
    # What the includes no longer need goes; what is linked where no sources
    # of its own are (a plain target_link_libraries in another directory)
    # stays there while it is needed.
    needed = set().union(*per_site.values())
    elsewhere = set()
    for site in sites[1:]:
        if not site.sources:
            per_site[id(site)] = set(site.declared()) & needed
            elsewhere |= per_site[id(site)]
    per_site[id(own)] -= elsewhere
    for site in sites[1:]:
        if site.sources:
            per_site[id(site)] -= per_site[id(own)] | elsewhere
    # A target with code the check cannot read (generated, or named by a
    # generator expression) keeps its links.
    if target.opaque or any(not model.in_tree(p) and p.endswith(SOURCE_EXTS + ('.h',))
                            for p in target.sources):
        for site in sites:
            for d in site.declared():
                if d in owners:
                    per_site[id(site)].add(d)
                    if d in target.public:
                        public.add(d)
    for site in sites:
        deps = per_site[id(site)]
        site.public = order(d for d in deps if d in public or target.header_only)
        site.private = order(d for d in deps if d not in public and not target.header_only)


def order(deps):
    """Targets of the tree by name, then third-party ones by name."""
    deps = set(deps)
    theirs = {d for d in deps if d.startswith('dep_') or '::' in d}
    return sorted(deps - theirs) + sorted(theirs)


def wrap(first, items, indent, close=''):
    """`first` and the items, wrapped at WIDTH with continuation lines at
    `indent`; `close` ends the last line."""
    lines, line = [], first
    for i, item in enumerate(items):
        tail = close if i == len(items) - 1 else ''
        if len(line) + 1 + len(item) + len(tail) > WIDTH and line.strip() != first.strip():
            lines.append(line)
            line = indent + item
        else:
            line += ' ' + item
    lines.append(line + (close if not items else ''))
    if items:
        lines[-1] += close
    return lines


def line_start(text, pos):
    return text.rfind('\n', 0, pos) + 1


def velmora_groups(site, owners, target):
    """The dep groups a velmora_module or velmora_test call is to have, or
    None when it has them already."""
    keywords = MODULE_KEYWORDS if site.kind == 'velmora_module' else TEST_KEYWORDS
    old, current = {k: [] for k in DEP_KEYWORDS}, None
    for a in site.command.args:
        if a.text in keywords:
            current = a.text
        elif current in old:
            old[current].append(a.text)
    wanted = set(site.public) | set(site.private)

    def kept(group):
        return [d for d in old[group] if d not in owners and d not in wanted]

    new = {'DEPS': site.private + kept('DEPS'),
           'PUBLIC_DEPS': site.public + kept('PUBLIC_DEPS'),
           'LINK_DEPS': [d for d in old['LINK_DEPS'] if d not in wanted]}
    if site.kind == 'velmora_test':
        new['DEPS'] = order(site.private + site.public) + kept('DEPS') + kept('PUBLIC_DEPS')
        new['PUBLIC_DEPS'] = []
    elif target.header_only:
        new['PUBLIC_DEPS'] = site.public + site.private + kept('PUBLIC_DEPS') + kept('DEPS')
        new['DEPS'] = []
    if all(set(new[k]) == set(old[k]) for k in DEP_KEYWORDS):
        return None, keywords
    return [(k, new[k]) for k in DEP_KEYWORDS if new[k]], keywords


def rewrite_velmora(text, site, owners, target):
    """The text with the call's dep groups replaced; they take the place of
    the first of them (or follow the sources), each on a line of its own
    unless the whole call fits on one line."""
    groups, keywords = velmora_groups(site, owners, target)
    if groups is None:
        return text
    cmd = site.command
    start = line_start(text, cmd.start)
    indent = ' ' * (cmd.start - start)
    # The arguments, each with the text between it and the one before.
    pieces, prev, current, insert_at = [], cmd.start + len(cmd.name) + 1, None, None
    for a in cmd.args:
        if a.text in keywords:
            current = a.text
        if current in DEP_KEYWORDS:
            if insert_at is None:
                insert_at = len(pieces)
        else:
            pieces.append([text[prev:a.start], a.text])
        prev = a.end
    tail = text[prev:cmd.close]
    if insert_at is None:
        insert_at = len(pieces)
        for i, (_, t) in enumerate(pieces):
            if t in keywords and t not in ('NAME', 'SRCS', 'HDRS'):
                insert_at = i
                break
    head = text[start:cmd.start] + cmd.name + '('
    rest = pieces[insert_at:]
    one_line = head + ' '.join([p[1] for p in pieces[:insert_at]] + [
        k + ' ' + ' '.join(v) for k, v in groups] + [p[1] for p in rest]) + ')'
    if '\n' not in text[cmd.start:cmd.close] and len(one_line) <= WIDTH:
        return text[:start] + one_line + text[cmd.close + 1:]
    out = head
    for sep, t in pieces[:insert_at]:
        out += sep + t
    if not groups and not rest:
        out += ')'
    for i, (k, v) in enumerate(groups):
        last = i == len(groups) - 1 and not rest
        out += '\n' + '\n'.join(wrap(indent + '  ' + k, v, indent + '    ', ')' if last else ''))
    for i, (sep, t) in enumerate(rest):
        out += ('\n' + indent + '  ' if i == 0 and '\n' not in sep else sep) + t
    if rest:
        out += tail.rstrip() + ')'
    return text[:start] + out + text[cmd.close + 1:]


def rewrite_links(text, site, owners, target):
    """The text with a target_link_libraries call set from the site; a
    call left with nothing to link goes."""
    cmd = site.command
    old, current = {}, 'PRIVATE'
    for a in cmd.args[1:]:
        if a.text in LINK_KEYWORDS:
            current = a.text
        else:
            old.setdefault(current, []).append(a.text)
    wanted = set(site.public) | set(site.private)
    kept = {k: [d for d in v if d not in owners and d not in wanted] for k, v in old.items()}
    if target.linkable:
        new = {'PUBLIC': site.public + kept.get('PUBLIC', []),
               'INTERFACE': kept.get('INTERFACE', []),
               'PRIVATE': site.private + kept.get('PRIVATE', [])}
    else:
        new = {'PRIVATE': order(site.public + site.private) + kept.get('PRIVATE', []) +
               kept.get('PUBLIC', []) + kept.get('INTERFACE', [])}
    new = {k: v for k, v in new.items() if v}
    if {k: set(v) for k, v in new.items()} == {k: set(v) for k, v in old.items() if v}:
        return text
    start = line_start(text, cmd.start)
    indent = ' ' * (cmd.start - start)
    if not new:
        end = cmd.close + 1
        if text[end:end + 1] == '\n' and not text[start:cmd.start].strip():
            return text[:start] + text[end + 1:]
        return text[:cmd.start] + text[end:]
    head = indent + 'target_link_libraries(' + cmd.args[0].text
    one_line = head + ''.join(f' {k} ' + ' '.join(new[k]) for k in LINK_KEYWORDS if k in new)
    if len(one_line) + 1 <= WIDTH:
        return text[:start] + one_line + ')' + text[cmd.close + 1:]
    keys = [k for k in LINK_KEYWORDS if k in new]
    out = head
    for k in keys:
        close = ')' if k == keys[-1] else ''
        out += '\n' + '\n'.join(wrap(indent + '  ' + k, new[k], indent + '    ', close))
    return text[:start] + out + text[cmd.close + 1:]


def fix(model, all_needs):
    """Rewrites the CMakeLists files; returns (changed files, problems)."""
    owners = {n for n, t in model.targets.items() if t.linkable and (
        model.headers_of(t) or any(p.endswith(HEADER_EXTS) for p in t.sources))}
    owners |= set(model.third_party)
    texts = {}
    for listfile in model.listfiles:
        with open(listfile, encoding='utf-8') as f:
            texts[listfile] = f.read()
    sites = find_sites(model, texts)
    edits, problems = {}, []
    for name in sorted(model.targets):
        target = model.targets[name]
        if name not in sites:
            covered = set(target.links) | target.implicit | target.implements
            missing = sorted({model.choose(target, n.deps) for n in all_needs[name]
                              if not any(d in covered for d in n.deps)})
            if missing:
                problems.append(f'{name} links nothing where the fix can see it; it needs '
                                + ' '.join(missing))
            continue
        plan(model, owners, target, all_needs[name], sites[name])
        for site in sites[name]:
            edits.setdefault(site.listfile, []).append((site, target))
    changed = []
    for listfile, items in edits.items():
        text = texts[listfile]
        # From the last call up, so that the offsets of those before hold.
        for site, target in sorted(items, key=lambda x: -x[0].command.start):
            if site.kind == 'target_link_libraries':
                text = rewrite_links(text, site, owners, target)
            else:
                text = rewrite_velmora(text, site, owners, target)
        if text != texts[listfile]:
            with open(listfile + '.tmp', 'w', encoding='utf-8') as f:
                f.write(text)
            os.replace(listfile + '.tmp', listfile)
            changed.append(listfile)
    return sorted(changed), problems


def write_depfile(model, depfile, stamp):
    paths = sorted(model.read | set(model.listfiles))
    with open(depfile + '.tmp', 'w', encoding='utf-8') as f:
        f.write(stamp.replace(' ', '\\ ') + ':')
        for p in paths:
            f.write(' \\\n  ' + p.replace(' ', '\\ '))
        f.write('\n')
    os.replace(depfile + '.tmp', depfile)


def main():
    parser = argparse.ArgumentParser(
        description='Checks that every target links the modules whose headers it includes.')
    parser.add_argument('record', help="the configure step's layering.json")
    parser.add_argument('--fix', action='store_true',
                        help='rewrite the link lists of the CMakeLists files instead')
    parser.add_argument('--stamp', help='the file to write when the check passes')
    parser.add_argument('--depfile', help='the depfile to write for the stamp')
    args = parser.parse_args()
    with open(args.record, encoding='utf-8') as f:
        data = json.load(f)
    model = Model(data)
    problems, owning, all_needs = check(model)
    if args.fix and not data.get('complete', True):
        print(f'layering: {args.record} is the record of a build that leaves out test/ or '
              'bench/ (VELMORA_UNIT_TESTS_ONLY, VELMORA_BENCHMARKS=OFF); fix from the record '
              'of a build of everything', file=sys.stderr)
        return 2
    if args.fix:
        changed, unplaced = fix(model, all_needs)
        for p in changed:
            print(f'rewrote {model.rel(p)}')
        for p in unplaced + owning:
            print(f'layering: {p}', file=sys.stderr)
        return 1 if unplaced or owning else 0
    if args.depfile and args.stamp:
        write_depfile(model, args.depfile, args.stamp)
    if problems:
        for p in problems:
            print(f'layering: {p}', file=sys.stderr)
        print(f'layering: {len(problems)} include(s) that the links do not cover; '
              f'`scripts/layering.py --fix {args.record}` rewrites the link lists',
              file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, 'w', encoding='utf-8'):
            pass
    return 0


if __name__ == '__main__':
    sys.exit(main())
