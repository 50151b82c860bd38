"""Puts the firmware node into the device tree of qemu's arm64 virt machine,
as the boot firmware would: every boot of the tests takes its tree from here.

    base = base_dts(machine, workdir)      # the machine's own tree, as source
    node_blob(base, body, path)            # that tree plus /firmware/zavareru

MACHINE is the qemu command line (without kernel, disks or console) that the
boot will use: qemu builds the tree from it, so the dump and the boot must
share it. BODY is the node's properties in device-tree source, one per line,
or None for a tree without the node.
"""

import subprocess


class HarnessError(Exception):
    pass


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        raise HarnessError(f"{cmd[0]} failed ({p.returncode}): {p.stderr.strip()}")
    return p.stdout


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
