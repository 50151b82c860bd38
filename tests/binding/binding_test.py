#!/usr/bin/env python3
"""Holds the devicetree binding and memsense to one contract.

    binding_test.py BUILD

Checks contrib/devicetree/zavareru.yaml with dt-doc-validate, then puts every
fixture node of the tests into a tree: the nodes of the C++ suite (which
BUILD/tests/memsense_tests copies out when MEMSENSE_TEST_NODE_DUMP is set),
tests/fixtures/sample-node.sh, the kernel test's scenarios, the nodes that
the U-Boot script must write and the binding's own example. Each goes
through dt-validate (dt-schema's, on PATH) with the binding and through
BUILD/memsense, run on the node's files at its real path, and the two must
agree: a node on which memsense writes a diagnostic the binding rejects,
naming the property the diagnostic is about; so every node the binding
accepts memsense reads in silence. The binding may reject more: memsense
tolerates what firmware should not write. dt-validate exits 0 also when it
finds errors, so its words are the verdict; and it prints nothing both for
a good node and for one that the binding did not match at all, so where it
has -M (bookworm's; trixie-backports' has not) every node must have been
matched on the binding besides. Exit status: 0 agreed, 1 some verdict or
check differed, 2 a harness error.
"""

import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(TOP / "tests" / "kernel"), str(TOP / "tests" / "firmware")]

from devicetree import BARE_TREE, HarnessError, node_blob, node_body, node_files  # noqa: E402
from scenarios import FAILED, SCENARIOS  # noqa: E402
from uboot_scenarios import UBOOT_BUILD_SCENARIOS, UBOOT_SCENARIOS  # noqa: E402

BINDING_DIR = TOP / "contrib" / "devicetree"
BINDING = BINDING_DIR / "zavareru.yaml"
BINDING_ID = "http://devicetree.org/schemas/zavareru.yaml#"
NODE_PATH = "/sys/firmware/devicetree/base/firmware/zavareru/"
BASIC = ("dram-buswidth", "dram-datarate", "dram-totalsize")


def fixture_nodes(build, scratch):
    """(label, body) of every fixture node, the same node only once."""
    # The nodes that firmware should write come first, to keep their labels.
    nodes = [("the binding's example", example_body())]
    sample = scratch / "sample"
    subprocess.run(["sh", str(TOP / "tests" / "fixtures" / "sample-node.sh"), str(sample)], check=True)
    nodes.append(("tests/fixtures/sample-node.sh",
                  node_body({f.name: f.read_bytes() for f in sample.iterdir()})))
    # The nodes that the kernel must show after the U-Boot script, less the
    # name that the kernel adds.
    nodes += [(f"U-Boot scenario: {s.name}", node_body({k: v for k, v in s.files.items() if k != "name"}))
              for s in UBOOT_SCENARIOS if s.files]
    # And those that contrib/firmware's library writes from U-Boot's board code.
    nodes += [(f"U-Boot build scenario: {s.name}",
               node_body({k: v for k, v in s.files.items() if k != "name"}))
              for s in UBOOT_BUILD_SCENARIOS]
    nodes += [(f"kernel scenario: {s.name}", s.dts) for s in SCENARIOS if s.dts is not None]

    dump = scratch / "cpp"
    dump.mkdir()
    env = dict(os.environ, MEMSENSE_TEST_NODE_DUMP=str(dump))
    suite = subprocess.run([str(build / "tests" / "memsense_tests")], env=env,
                           capture_output=True, text=True)
    if suite.returncode != 0:
        raise HarnessError(f"memsense_tests failed:\n{suite.stdout[-2000:]}")
    dumped = sorted(dump.iterdir())
    if not dumped:
        raise HarnessError("memsense_tests copied out no node (skipped for want of namespaces?)")
    for node in dumped:
        files = {f.name: None if f.is_dir() else f.read_bytes() for f in node.iterdir()}
        nodes.append((node.name.rsplit(".", 1)[0], node_body(files)))

    # Many tests share a node: check each node once, under its first label.
    unique = {}
    for label, body in nodes:
        files = node_files_of(body, scratch)
        unique.setdefault(node_body(files), []).append(label)
    return [(labels[0] + (f" (and {len(labels) - 1} more)" if len(labels) > 1 else ""), body)
            for body, labels in unique.items()]


def node_files_of(body, scratch):
    blob = scratch / "probe.dtb"
    node_blob(BARE_TREE, body, blob)
    return node_files(blob)


def example_body():
    """The body of the zavareru node in the binding's example."""
    text = BINDING.read_text()
    example = text.split("examples:", 1)[1]
    found = re.search(r"zavareru \{\n(.*?)\n\s*\};", example, re.S)
    if not found:
        raise HarnessError("no zavareru node in the binding's example")
    return found.group(1)


def memsense_verdict(build, files, scratch, n):
    """memsense's standard error on the node, and the properties it is about."""
    node = scratch / f"node-{n}"
    node.mkdir()
    for name, data in files.items():
        if data is None:
            (node / name).mkdir()
        else:
            (node / name).write_bytes(data)
    p = subprocess.run([str(build / "tests" / "with-fw-node"), str(node), str(build / "memsense")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode == 125:
        raise HarnessError(f"with-fw-node: {p.stderr.strip()}")
    about = re.findall(re.escape(NODE_PATH) + r"([^']+)'", p.stderr)
    if FAILED in p.stderr and not set(about) & set(BASIC):
        # A missing property makes no message of its own.
        about.append(next(b for b in BASIC if b not in files))
    return p.stderr, about


def processed_schema(scratch):
    """The binding with the core schemas, processed once for all runs."""
    out = scratch / "processed.json"
    p = subprocess.run(["dt-mk-schema", "-j", "-o", str(out), str(BINDING_DIR)],
                       capture_output=True, text=True)
    if p.returncode != 0 or not out.exists():
        raise HarnessError(f"dt-mk-schema failed ({p.returncode}): {p.stderr.strip()}")
    return out


def shows_matched():
    """Whether this dt-validate says which nodes a schema matched (-M)."""
    p = subprocess.run(["dt-validate", "--help"], capture_output=True, text=True)
    return "--show-matched" in p.stdout


def validate(schema, blob, matched):
    """dt-validate's status and words on BLOB, less its "matched" lines, and
    whether it matched the node on the binding (None: it cannot say)."""
    p = subprocess.run(["dt-validate", "-s", str(schema), "-l", "zavareru"] + (["-M"] if matched else [])
                       + [str(blob)], capture_output=True, text=True, env=dict(os.environ, PYTHONUNBUFFERED="1"))
    out = p.stdout + p.stderr
    said = re.compile(r"^\S+: /firmware/zavareru: matched on schema\(s\)\n\t(\S+)\n?", re.M)
    ids = said.findall(out)
    return p.returncode, said.sub("", out).strip(), (ids == [BINDING_ID]) if matched else None


def doc_validate():
    p = subprocess.run(["dt-doc-validate", "-u", str(BINDING_DIR), str(BINDING)], capture_output=True, text=True)
    return p.returncode, (p.stdout + p.stderr).strip()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    status, out = doc_validate()
    if status != 0 or out:
        print(f"FAIL  dt-doc-validate on {BINDING.relative_to(TOP)} (status {status}):\n  {out}")
        sys.exit(1)
    print(f"ok    dt-doc-validate on {BINDING.relative_to(TOP)}")

    with tempfile.TemporaryDirectory(prefix="memsense-binding.") as tmp:
        scratch = Path(tmp)
        try:
            nodes = fixture_nodes(build, scratch)
            blobs = []
            for n, (label, body) in enumerate(nodes):
                blob = scratch / f"fixture-{n}.dtb"
                node_blob(BARE_TREE, body, blob)
                blobs.append(blob)
            schema = processed_schema(scratch)
            matched = shows_matched()
            with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
                checks = list(pool.map(lambda blob: validate(schema, blob, matched), blobs))
            verdicts = [memsense_verdict(build, node_files(blob), scratch, n)
                        for n, blob in enumerate(blobs)]
        except HarnessError as e:
            print(f"HARNESS ERROR: {e}")
            sys.exit(2)

    failed = 0
    counts = {"accepted": 0, "rejected by both": 0, "rejected by the binding alone": 0}
    # FirmwareFdt.*: the nodes that contrib/firmware's library published.
    must_pass = ("the binding's example", "tests/fixtures/sample-node.sh", "U-Boot scenario: 8 GiB",
                 "U-Boot build scenario:", "FirmwareFdt.")
    for (label, body), (status, out, on_binding), (err, about) in zip(nodes, checks, verdicts):
        out = out.replace(f"{scratch}/", "")
        if status != 0:
            # dt-validate gave up on the node (older releases fail on an empty
            # 64-bit property, every release on a non-ASCII string): it does
            # not pass, yet the tool says why only in its traceback.
            said, _, trace = out.partition("Traceback (most recent call last):")
            out = (said + f"dt-validate failed ({status}): " + trace.strip().split("\n")[-1]).strip()
            about = [p for p in about if p in out]
        problem = None
        if on_binding is False and status == 0:
            problem = "dt-validate did not match the node on the binding: it checked nothing"
        elif label.startswith(must_pass) and out:
            problem = "a node that firmware should write, and the binding rejects it"
        elif err and not out:
            problem = f"memsense says {err.strip()!r}, and the binding accepts the node"
        elif err:
            missing = [p for p in about if not re.search(rf"(?<![\w-]){re.escape(p)}(?![\w-])", out)]
            if missing and status == 0:
                problem = f"memsense says {err.strip()!r}, and the binding does not name {', '.join(missing)}"
        shown = "\n      ".join(out.split("\n"))
        if problem:
            failed += 1
            print(f"FAIL  {label}: {problem}" + (f":\n      {shown}" if out else ""))
            print(f"      node: {' '.join(body.split())}")
            continue
        if not out:
            counts["accepted"] += 1
            print(f"ok    {label}: accepted, and memsense reads it in silence")
        elif err:
            counts["rejected by both"] += 1
            print(f"ok    {label}: memsense speaks about {', '.join(about) or 'it'}, and the binding rejects it:\n      {shown}")
        else:
            counts["rejected by the binding alone"] += 1
            print(f"ok    {label}: memsense reads it in silence; the binding asks for more:\n      {shown}")
    print(f"binding: {len(nodes)} nodes, " + ", ".join(f"{n} {what}" for what, n in counts.items())
          + f", {failed} failed" + ("" if matched else "; this dt-validate has no -M: matching not checked"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
