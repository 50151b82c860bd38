"""Puts the firmware node into the device tree of qemu's arm64 virt machine,
as the boot firmware would: every boot of the tests takes its tree from here.

    base = base_dts(machine, workdir)      # the machine's own tree, as source
    node_blob(base, body, path)            # that tree plus /firmware/zavareru
    body = node_body(files)                # the body whose kernel view is FILES
    files = node_files(path)               # the kernel's view of the node in a blob

MACHINE is the qemu command line (without kernel, disks or console) that the
boot will use: qemu builds the tree from it, so the dump and the boot must
share it. BODY is the node's properties in device-tree source, one per line,
or None for a tree without the node; BARE_TREE is a base for tools that only
look at the node. FILES maps the names of the node's files to their bytes, or
to None for a directory: the kernel shows a property as a file and a child
node as a directory.
"""

import subprocess


class HarnessError(Exception):
    pass


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        raise HarnessError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.strip()}")
    return p.stdout


BARE_TREE = "/dts-v1/;\n\n/ {\n};\n"


def base_dts(machine, workdir):
    blob = workdir / "virt.dtb"
    run(machine + ["-machine", f"virt,dumpdtb={blob}"])
    return run(["dtc", "-q", "-I", "dtb", "-O", "dts", str(blob)])


def node_blob(base, body, path):
    src = path.with_suffix(".dts")
    if body is None:
        src.write_text(base)
    else:
        lines = "\n".join("\t\t\t" + line.strip() for line in body.strip().split("\n"))
        src.write_text(f"{base}\n/ {{\n\tfirmware {{\n\t\tzavareru {{\n{lines}\n\t\t}};\n\t}};\n}};\n")
    run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(path), str(src)])


def node_body(files):
    props = [f"{name} = [{data.hex(' ')}];" if data else f"{name};"
             for name, data in sorted(files.items()) if data is not None]
    # dtc wants the properties before the child nodes.
    nodes = [f"{name} {{\n}};" for name, data in sorted(files.items()) if data is None]
    return "\n".join(props + nodes)


def node_files(path):
    node = "/firmware/zavareru"
    listed = subprocess.run(["fdtget", "-p", str(path), node], capture_output=True, text=True)
    if listed.returncode != 0:
        return None
    files = {}
    for name in listed.stdout.split():
        shown = run(["fdtget", "-t", "bx", str(path), node, name]).split()
        files[name] = bytes(int(b, 16) for b in shown)
    for name in run(["fdtget", "-l", str(path), node]).split():
        files[name] = None
    return files
