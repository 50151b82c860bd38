#!/usr/bin/env python3
"""The pages (README.md and the guides, as debian/memsense.docs lists them)
show what the tool and the targets do, and this keeps them true.

    check_docs.py SOURCE_DIR MEMSENSE WITH_FW_NODE
        Every shell session of a page is run against the node it names and
        its output compared byte for byte; every `make TARGET` a page names
        is a target of the Makefile or a fragment it includes; make help
        lists every target, and doc/contributing.md describes each under
        the heading of its group there, the groups in make help's order; every tree path a page names, and
        every file a page links to, exists; every excerpt of a tree file that
        a page shows is in that file.

    check_docs.py --packaged SOURCE_DIR DEB...
        Every path under /usr, /etc or /lib with "memsense" in it that a page
        or the manual page names is one that the packages DEB... install, and
        the manual page names every page installed.

A code block after <!-- compiles --> is C that must compile (C99, warnings
as errors) against contrib/firmware, contrib/tf-a and Debian's libfdt.
A session is a code block whose first line starts with "$ "; before it, a
comment names its node: <!-- node: sample -->, <!-- node: sample, without
dram-mr5678 --> or <!-- node: none -->. A session whose command says it is
condensed (a comment with that word) is shown shortened, and not run. A
path that the reader makes, not the packages, is marked in its page with
<!-- not packaged: PATH... -->. A block after <!-- excerpt: PATH --> is a
run of PATH's lines, less its blank and comment (#) lines, shifted left or
right as a whole.
"""

import fnmatch
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

CONTRIBUTING = "doc/contributing.md"
MANPAGE = "doc/memsense.1"
SAMPLE_NODE = "tests/fixtures/sample-node.sh"
BINARY = "/usr/bin/memsense"
TREE_DIRS = ("contrib", "tests", "scripts", "debian", "doc", "src", "bench", "builds", "deb",
             "firmware", "fleet", "lint", "release", "completion", ".ci")

failures = []


def fail(where, what):
    failures.append("%s: %s" % (where, what))


def pages(top):
    with open(os.path.join(top, "debian/memsense.docs")) as f:
        names = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    return [name for pattern in names for name in sorted(glob.glob(pattern, root_dir=top))]


class Block:
    def __init__(self, line, lines, markers):
        self.line, self.lines, self.markers = line, lines, markers


def parse(text):
    """The code blocks of a Markdown page, each with the comments right before
    it, and the text outside them (where inline code lives)."""
    lines = text.split("\n")
    blocks, prose, markers = [], [], []
    i, blank_before = 0, True
    while i < len(lines):
        line = lines[i]
        fence = re.match(r" {0,3}(```+|~~~+)", line)
        if fence:
            end = i + 1
            while end < len(lines) and not lines[end].lstrip().startswith(fence.group(1)):
                end += 1
            blocks.append(Block(i + 2, lines[i + 1:end], markers))
            markers, i, blank_before = [], end + 1, False
            continue
        if blank_before and line.startswith("    ") and line.strip():
            end = i
            while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                end += 1
            body = [l[4:] for l in lines[i:end]]
            while body and not body[-1].strip():
                body.pop()
            blocks.append(Block(i + 1, body, markers))
            markers, i, blank_before = [], end, True
            continue
        comment = re.fullmatch(r"\s*<!--\s*(.*?)\s*-->\s*", line)
        if comment:
            markers = markers + [comment.group(1)]
        elif line.strip():
            prose.append(line)
            markers = []
        else:
            prose.append(line)
        blank_before = not line.strip()
        i += 1
    return blocks, "\n".join(prose)


def code_texts(text):
    blocks, prose = parse(text)
    return ["\n".join(b.lines) for b in blocks] + re.findall(r"`([^`]+)`", prose)


# The session's node: the sample, less the properties named, or none at all.
def node_of(block, where, top, tmp):
    named = [m[len("node:"):].strip() for m in block.markers if m.startswith("node:")]
    if len(named) != 1:
        fail(where, "a session needs one <!-- node: sample|none[, without PROPERTY...] --> "
             "comment right before it")
        return None
    kind, _, without = named[0].partition(",")
    kind, without = kind.strip(), without.strip()
    if kind == "none" and not without:
        return "-"
    if kind != "sample" or (without and not without.startswith("without ")):
        fail(where, "unknown node %r" % named[0])
        return None
    node = tempfile.mkdtemp(dir=tmp)
    subprocess.run(["sh", os.path.join(top, SAMPLE_NODE), node], check=True)
    for prop in without[len("without "):].replace(",", " ").split():
        if not os.path.exists(os.path.join(node, prop)):
            fail(where, "the sample node has no %s to leave out" % prop)
            return None
        os.unlink(os.path.join(node, prop))
    return node


def sessions(block):
    """[command, expected output] of each "$ " line, a command continued by a
    trailing backslash taking in the next line."""
    found = []
    for line in block.lines:
        if found and found[-1][0].endswith("\\") and not found[-1][1]:
            found[-1][0] += "\n" + line
        elif line.startswith("$ "):
            found.append([line[2:], []])
        else:
            found[-1][1].append(line)
    return [(cmd, "".join(l + "\n" for l in out)) for cmd, out in found]


def installed_scripts(top):
    """Installed path -> the tree's file, from debian/*.install, so that a
    session shows the path a user types and runs what the package puts there."""
    paths = {}
    for install in glob.glob(os.path.join(top, "debian/*.install")):
        with open(install) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2 and not line.startswith("#"):
                    src, dest = fields
                    paths["/" + dest.strip("/") + "/" + os.path.basename(src)] = \
                        os.path.join(top, src)
    return paths


def run_sessions(top, memsense, with_fw_node, page, text, tmp):
    bindir = tempfile.mkdtemp(dir=tmp)
    os.symlink(os.path.abspath(memsense), os.path.join(bindir, "memsense"))
    swap = installed_scripts(top)
    swap[BINARY] = os.path.join(bindir, "memsense")
    swapped = re.compile(r"(?<![\w/.-])(%s)(?![\w/.-])" %
                         "|".join(re.escape(p) for p in sorted(swap, key=len, reverse=True)))
    # A script that calls another installed one (the facts' files in /etc
    # call their logic under /usr) runs the tree's file for it too: a copy
    # with the paths swapped.
    for path, src in list(swap.items()):
        if path == BINARY:
            continue
        with open(src, "rb") as f:
            body = f.read().decode(errors="surrogateescape")
        changed = swapped.sub(lambda m: swap[m.group(1)], body)
        if changed != body:
            copy = os.path.join(tempfile.mkdtemp(dir=tmp), os.path.basename(src))
            with open(copy, "wb") as f:
                f.write(changed.encode(errors="surrogateescape"))
            os.chmod(copy, 0o755)
            swap[path] = copy
    env = {k: v for k, v in os.environ.items() if k != "MEMSENSE"}
    env.update(PATH=bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               PYTHONUNBUFFERED="1", PYTHONDONTWRITEBYTECODE="1", LC_ALL="C.UTF-8")
    count = 0
    for block in parse(text)[0]:
        if not block.lines or not block.lines[0].startswith("$ "):
            continue
        where = "%s:%d" % (page, block.line)
        steps = sessions(block)
        if any(re.search(r"#.*\bcondensed\b", cmd) for cmd, _ in steps):
            continue
        node = node_of(block, where, top, tmp)
        if node is None:
            continue
        cwd = tempfile.mkdtemp(dir=tmp)
        for cmd, want in steps:
            run = subprocess.run([with_fw_node, node, "sh", "-c",
                                  swapped.sub(lambda m: swap[m.group(1)], cmd)],
                                 cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            got = run.stdout.decode(errors="replace").replace(swap[BINARY], BINARY)
            count += 1
            if got != want:
                fail(where, "$ %s\nprints:\n%s\nthe page shows:\n%s" % (cmd, got, want))
    return count


def check_code(top, page, text, tmp):
    """The C blocks compile (the excerpts are check_excerpts')."""
    count = 0
    for block in parse(text)[0]:
        if "compiles" not in block.markers:
            continue
        where = "%s:%d" % (page, block.line)
        code = "".join(l + "\n" for l in block.lines)
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            fail(where, "no C compiler to compile the block with")
            continue
        run = subprocess.run([cc, "-std=c99", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                              "-I", os.path.join(top, "contrib/firmware"),
                              "-I", os.path.join(top, "contrib/tf-a"), "-x", "c", "-"],
                             input=code, cwd=tmp, capture_output=True, text=True)
        if run.returncode != 0:
            fail(where, "the C does not compile:\n" + run.stderr)
        count += 1
    return count


def makefile_targets(top):
    """The targets and the phony ones of the Makefile and every fragment it
    includes, and make help's groups: (title, [target...]) in its order."""
    targets, phony, todo = set(), set(), ["Makefile"]
    while todo:
        with open(os.path.join(top, todo.pop(0))) as f:
            for line in f:
                included = re.match(r"include\s+(\S+)", line)
                if included:
                    todo.append(included.group(1))
                    continue
                rule = re.match(r"([^\s#=:][^=:]*?)\s*::?(?!=)", line)
                if not rule:
                    continue
                names = rule.group(1).split()
                if names == [".PHONY"]:
                    phony.update(line.split(":", 1)[1].replace("\\", " ").split())
                else:
                    targets.update(n for n in names if "$" not in n)
    # Not the flags of a make this test may run under (a package build's).
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    help_run = subprocess.run(["make", "-s", "--no-print-directory", "-C", top, "help"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    groups = []
    if help_run.returncode != 0:
        fail("Makefile", "make help failed: " + help_run.stderr)
    for line in help_run.stdout.splitlines():
        if line.startswith("  make "):
            groups[-1][1].append(line.split()[1])
        elif line.strip():
            groups.append((line, []))
    return targets, phony, groups


def contributing_groups(text):
    """doc/contributing.md's list of targets: under "## Make targets", a
    "### TITLE" for each group of make help, and the targets each describes
    (a list item starting with `make TARGET`, several separated by commas)."""
    section = re.search(r"^## Make targets\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    groups = []
    for m in re.finditer(r"^### ([^\n]*)\n(.*?)(?=^###? |\Z)", section.group(1) if section else "",
                         re.M | re.S):
        items = re.findall(r"^[-*] (.*(?:\n[ \t]+\S.*)*)", m.group(2), re.M)
        described = [t or "all" for item in items
                     for t in re.findall(r"`make(?: ([\w.-]+))?`", item.split(": ", 1)[0])]
        groups.append((m.group(1).strip(), described))
    return groups


MAKE = re.compile(r"(?:^|[;&|'\"(]\s*|\$\s+|sudo\s+)make((?:\s+(?:-\S+|[A-Z_]+=\S*))*)"
                  r"(?:\s+([a-z][\w.-]*))?", re.M)


def check_targets(top, texts):
    targets, phony, help_groups = makefile_targets(top)
    listed = {t for _, group in help_groups for t in group}
    for target in sorted(phony - listed - {"FORCE"}):
        fail("Makefile", "make help does not list make %s (a `## ` comment on its line)" % target)
    doc_groups = contributing_groups(texts.get(CONTRIBUTING, ""))
    if [title for title, _ in doc_groups] != [title for title, _ in help_groups]:
        fail(CONTRIBUTING, "the headings under \"## Make targets\" are not make help's groups, "
             "in its order: %s" % "; ".join(title for title, _ in help_groups))
    for (title, group), (_, doc_group) in zip(help_groups, doc_groups):
        for target in [t for t in group if t not in doc_group]:
            fail(CONTRIBUTING, "does not describe make %s under \"### %s\" (an item starting "
                 "with `make %s`)" % (target, title, target))
        for target in [t for t in doc_group if t not in group]:
            fail(CONTRIBUTING, "describes make %s under \"### %s\", where make help does not "
                 "list it" % (target, title))
    described = {t for _, group in doc_groups for t in group}
    for page, text in texts.items():
        for code in code_texts(text):
            for m in MAKE.finditer(code):
                target = m.group(2) or "all"
                if target not in targets:
                    fail(page, "names make %s, which the Makefile does not have" % target)
                elif target not in described:
                    fail(page, "names make %s, which %s does not describe" % (target, CONTRIBUTING))


def check_tree_paths(top, texts):
    tree_path = re.compile(r"(?<![\w./$-])((?:%s)/[\w.*/-]*)" %
                           "|".join(re.escape(d) for d in TREE_DIRS))
    for page, text in texts.items():
        for code in code_texts(text):
            for path in tree_path.findall(code):
                path = path.rstrip(".")
                if not glob.glob(path, root_dir=top):
                    fail(page, "names %s, which is not in the tree" % path)
        for link in re.findall(r"\]\(([^):#]+)(?:#[^)]*)?\)", parse(text)[1]):
            if not os.path.exists(os.path.join(top, os.path.dirname(page), link)):
                fail(page, "links to %s, which is not there" % link)


def check_tree_table(top, text):
    """doc/contributing.md's map of the tree: a row per folder that holds a
    file git tracks, and no row for a folder that is not there. Outside a
    git checkout (a package build's copy) the rows' folders are held to
    exist by check_tree_paths alone. Returns the rows, or None there."""
    section = re.search(r"^## The tree\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    rows = re.findall(r"^\| (.*?) \|", section.group(1) if section else "", re.M)
    named = {path.rstrip("/") for row in rows for path in re.findall(r"`([^`]+/)`", row)}
    files = subprocess.run(["git", "-C", top, "ls-files"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    if files.returncode != 0 or not os.path.isdir(os.path.join(top, ".git")):
        return None
    folders = {os.path.dirname(f) for f in files.stdout.splitlines()} - {""}
    for folder in sorted(folders - named):
        fail(CONTRIBUTING, "the map of the tree has no row for %s/" % folder)
    for folder in sorted(named - folders):
        fail(CONTRIBUTING, "the map of the tree has a row for %s/, which holds no file" % folder)
    return len(named)


def significant(lines):
    """LINES less blank and comment lines, and their common indentation."""
    kept = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
    indent = min((len(line) - len(line.lstrip()) for line in kept), default=0)
    return [line[indent:] for line in kept]


def check_excerpts(top, texts):
    for page, text in texts.items():
        for block in parse(text)[0]:
            for path in [m[len("excerpt:"):].strip() for m in block.markers
                         if m.startswith("excerpt:")]:
                where = "%s:%d" % (page, block.line)
                try:
                    with open(os.path.join(top, path)) as f:
                        lines = [l for l in f.read().split("\n")
                                 if l.strip() and not l.lstrip().startswith("#")]
                except OSError as e:
                    fail(where, "shows an excerpt of %s: %s" % (path, e.strerror))
                    continue
                shown = significant(block.lines)
                if not shown or not any(significant(lines[i:i + len(shown)]) == shown
                                        for i in range(len(lines) - len(shown) + 1)):
                    fail(where, "shows as an excerpt of %s what is not in it" % path)


def check_packaged(top, debs):
    installed = set()
    for deb in debs:
        listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout
        for line in listing.splitlines():
            name = line.split(None, 5)[5].split(" -> ")[0]
            installed.add(name.lstrip(".").rstrip("/") or "/")
    named, in_manpage = {}, set()
    for page in pages(top) + [MANPAGE]:
        with open(os.path.join(top, page)) as f:
            text = f.read()
        if page == MANPAGE:
            text = text.replace("\\-", "-").replace("\\&", "").replace("\\%", "")
        exempt = {p for m in re.findall(r"<!--\s*not packaged:(.*?)-->", text) for p in m.split()}
        for path in re.findall(r"(?<![\w.~/-])(/(?:usr|etc|lib)/[\w.@+*/-]*)", text):
            path = path.rstrip(".")
            if "memsense" in path and not path.startswith("/usr/local/") and path not in exempt:
                named.setdefault(path.rstrip("/"), page)
                if page == MANPAGE:
                    in_manpage.add(path)
    for path, page in sorted(named.items()):
        if not fnmatch.filter(installed, path):
            fail(page, "names %s, which no package installs" % path)
    # The manual page points to every page installed beside the README.
    for path in sorted(fnmatch.filter(installed, "/usr/share/doc/memsense/*.md*")):
        if path not in in_manpage:
            fail(MANPAGE, "does not name %s in SEE ALSO" % path)
    return len(named)


def main(argv):
    if len(argv) >= 3 and argv[1] == "--packaged":
        count = check_packaged(argv[2], argv[3:])
        for f in failures:
            print("FAIL: " + f, file=sys.stderr)
        if not failures:
            print("docs: the %d package paths the pages name are installed" % count)
        return 1 if failures else 0
    top, memsense, with_fw_node = (os.path.abspath(a) for a in argv[1:4])
    texts = {}
    for page in pages(top):
        with open(os.path.join(top, page)) as f:
            texts[page] = f.read()
    if CONTRIBUTING not in texts:
        fail("debian/memsense.docs", "does not install %s" % CONTRIBUTING)
    check_targets(top, texts)
    folders = check_tree_table(top, texts.get(CONTRIBUTING, ""))
    check_tree_paths(top, texts)
    check_excerpts(top, texts)
    code = 0
    scratch = tempfile.mkdtemp()
    try:
        for page, text in texts.items():
            code += check_code(top, page, text, scratch)
    finally:
        shutil.rmtree(scratch)

    check = subprocess.run([with_fw_node, "--check", "-"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    count = 0
    if check.returncode == 0:
        tmp = tempfile.mkdtemp()
        try:
            for page, text in texts.items():
                count += run_sessions(top, memsense, with_fw_node, page, text, tmp)
        finally:
            shutil.rmtree(tmp)
    elif check.returncode != 125 or os.environ.get("CI") == "true":
        fail(with_fw_node, "--check exited with %d: %s" % (check.returncode, check.stdout))
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    if failures:
        return 1
    if check.returncode != 0:
        print("SKIP: no fixture node can be set up here: " + check.stdout.strip())
        return 77
    print("docs: %d pages; %d commands of their sessions print what they show; %d code "
          "blocks compile; excerpts stand in their files; make targets and tree paths as named; "
          "%s" % (len(texts), count, code,
                  "the tree's %d folders mapped" % folders if folders is not None
                  else "outside git, the map's folders held to exist"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
