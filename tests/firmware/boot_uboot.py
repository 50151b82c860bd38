#!/usr/bin/env python3
"""Boots the arm64 kernel through Debian's U-Boot once per scenario of
uboot_scenarios.py, as a bring-up engineer would: at U-Boot's prompt the
scenario's variables are set, contrib/u-boot/memsense-node.cmd (made into a
script image with mkimage) is sourced, and booti boots the kernel with the
tree the script changed. What the script says must be exactly the
scenario's; the guest's reports are checked as in boot_scenarios.py.

    boot_uboot.py KERNEL INITRD WORKDIR BINARY...

The arguments are boot_scenarios.py's (tests/kernel/run.sh passes them).
With MEMSENSE_UBOOT set to a u-boot.bin built by firmware/uboot.sh,
it boots that one instead, once per scenario of UBOOT_BUILD_SCENARIOS: no
script, the scenario's variables pick the facts that the board code
publishes in ft_board_setup(), whose console line must be the scenario's;
a scenario may name another build beside it (build), and boot the machine's
tree packed by dtc instead of qemu's (packed), as a board boots one from disk.
Exit status: 0 all passed, 1 some output differed, 2 a harness error.
"""

import os
import re
import selectors
import subprocess
import time
from pathlib import Path

from boot_scenarios import BOOT_TIMEOUT, MACHINE, arguments, check_all
from devicetree import HarnessError, base_dts, run
from scenarios import FORMS
from uboot_scenarios import UBOOT_BUILD_SCENARIOS, UBOOT_SCENARIOS

UBOOT = Path("/usr/lib/u-boot/qemu_arm64/u-boot.bin")
SCRIPT = Path(__file__).resolve().parents[2] / "contrib" / "u-boot" / "memsense-node.cmd"
# qemu-arm's ${scriptaddr}; the loader puts the image there before U-Boot starts.
SCRIPT_ADDR = 0x40200000
# Where a packed tree is put: after qemu's own, which takes a mebibyte.
PACKED_ADDR = 0x40100000
PROMPT = b"\n=> "
# The version that firmware/uboot.sh gives the U-Boot it builds.
BUILT_BANNER = "+memsense ("
# U-Boot's own words around the script's.
UBOOT_LINES = re.compile(r"## Executing script at [0-9a-f]+|Working FDT set to [0-9a-f]+")
# The firmware's own, bare (U-Boot) or after a log level (TF-A).
FIRMWARE_LINE = re.compile(r"(?:[A-Z]+: +)?memsense: ")


class Session:
    """U-Boot on qemu's serial console, driven line by line at its prompt."""

    def __init__(self, cmd):
        self.deadline = time.monotonic() + BOOT_TIMEOUT
        self.log = b""
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.proc.stdout, selectors.EVENT_READ)

    def read_until(self, pattern, start):
        """Reads until PATTERN appears after offset START; False at the end of output."""
        while self.log.find(pattern, start) < 0:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise HarnessError(f"nothing more within {BOOT_TIMEOUT} s, waiting for {pattern!r}")
            if not self.sel.select(left):
                continue
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                return False
            self.log += data
        return True

    def drain(self):
        """Reads to the end of the output: qemu ends when the guest powers off."""
        while self.read_until(b"\n@@never@@", len(self.log)):
            pass

    def command(self, line):
        """Types LINE at the prompt; returns what it wrote, without the echo."""
        start = len(self.log)
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        if not self.read_until(PROMPT, start):
            raise HarnessError(f"U-Boot ended during {line!r}")
        out = self.log[start:self.log.rfind(PROMPT)].decode("ascii", "replace").replace("\r", "")
        return out.split("\n", 1)[1] if "\n" in out else ""

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.sel.close()


def stop_autoboot(session):
    """Waits for U-Boot to offer to stop its autoboot, stops it, and for the prompt."""
    if not session.read_until(b"Hit any key to stop autoboot", 0):
        raise HarnessError("U-Boot did not offer to stop its autoboot")
    session.proc.stdin.write(b" ")
    session.proc.stdin.flush()
    if not session.read_until(PROMPT, 0):
        raise HarnessError("no U-Boot prompt")


def boot_kernel(session, fdt="${fdt_addr}"):
    """Boots the kernel and initramfs that qemu holds (-kernel, -initrd) with
    the tree at FDT, and reads the console until the guest powers off."""
    session.command("qfw load ${kernel_addr_r} ${ramdisk_addr_r}")
    session.command("setenv bootargs console=ttyAMA0 panic=-1")
    # The tree that was changed, not U-Boot's own at ${fdtcontroladdr}.
    session.proc.stdin.write(f"booti ${{kernel_addr_r}} ${{ramdisk_addr_r}}:${{filesize}} {fdt}\n".encode())
    session.proc.stdin.flush()
    session.drain()


def packed_tree(machine, pad, workdir, path):
    """Writes to PATH the tree qemu makes for MACHINE, packed by dtc as a tree
    on disk is, with a filler property sized so that the tree and PAD
    (CONFIG_SYS_FDT_PAD) bytes end at most 3 bytes short of a 4 KiB page:
    U-Boot puts such a tree right against the initramfs (the worst case,
    checked by tree_against_initramfs), where a write past its room lands."""
    base = base_dts(machine, workdir)
    src = path.with_suffix(".dts")

    def compiled(fill):
        src.write_text(base + "\n/ {\n\tmemsense-fill = [" + " 00" * fill + " ];\n};\n")
        run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(path), str(src)])
        return int.from_bytes(path.read_bytes()[4:8], "big")

    short = -(compiled(0) + pad) % 4096
    size = compiled(short & ~3)
    if not 0 <= -(size + pad) % 4096 <= 3:
        raise HarnessError(f"the packed tree of {size} bytes does not end a page with {pad} more")


def tree_against_initramfs(log):
    """Raises unless the console LOG shows U-Boot's tree ending at most 3
    bytes before the initramfs begins."""
    text = log.decode("ascii", "replace")
    ramdisk = re.search(r"Loading Ramdisk to ([0-9a-f]+),", text)
    tree = re.search(r"Loading Device Tree to ([0-9a-f]+), end ([0-9a-f]+) ", text)
    if not ramdisk or not tree:
        raise HarnessError("U-Boot did not say where it put the initramfs and the tree")
    gap = int(ramdisk.group(1), 16) - int(tree.group(2), 16) - 1
    if not 0 <= gap <= 3:
        raise HarnessError(f"the tree ends {gap} bytes before the initramfs, not right against it")


def build_pad(bios):
    """CONFIG_SYS_FDT_PAD of the build BIOS, from the .config beside it."""
    config = bios.with_suffix(".config")
    found = re.search(r"^CONFIG_SYS_FDT_PAD=(0x[0-9a-f]+)$", config.read_text() if config.is_file() else "",
                      re.M)
    if not found:
        raise HarnessError(f"no CONFIG_SYS_FDT_PAD in {config}")
    return int(found.group(1), 16)


def said_diffs(out, want):
    lines = [l for l in out.split("\n") if l.strip()]
    others = [l for l in lines if not l.startswith("memsense-node:") and not UBOOT_LINES.fullmatch(l)]
    got = tuple(l for l in lines if l.startswith("memsense-node:"))
    diffs = []
    if got != want:
        diffs.append("the script said:\n      " + "\n      ".join(got)
                     + "\n    expected:\n      " + "\n      ".join(want))
    if others:
        diffs.append("U-Boot said besides:\n      " + "\n      ".join(others))
    return diffs


def board_said_diffs(log, want, banner):
    """What the firmware's code wrote, against WANT; and whether the firmware
    that ran is the one built (BANNER, in its version, says so)."""
    text = log.decode("ascii", "replace").replace("\r", "")
    diffs = []
    if banner not in text:
        diffs.append(f"the firmware that ran does not say {banner!r}: not the one built")
    got = tuple(l for l in text.split("\n") if FIRMWARE_LINE.match(l))
    if got != want:
        diffs.append("the firmware said:\n      " + "\n      ".join(got)
                     + "\n    expected:\n      " + "\n      ".join(want))
    return diffs


def main():
    kernel, initrd, workdir, builds = arguments(__doc__)
    built = os.environ.get("MEMSENSE_UBOOT")
    uboot, scenarios = (Path(built), UBOOT_BUILD_SCENARIOS) if built else (UBOOT, UBOOT_SCENARIOS)
    if not uboot.is_file():
        raise SystemExit(f"HARNESS ERROR: no U-Boot at {uboot}")
    assert set(FORMS) == {f for s in scenarios for f in s.expected_runs()}
    image = workdir / "memsense-node.scr"
    made = subprocess.run(["mkimage", "-A", "arm64", "-T", "script", "-C", "none", "-n", "memsense-node",
                           "-d", str(SCRIPT), str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        raise SystemExit(f"HARNESS ERROR: mkimage: {made.stderr.strip()}")

    def boot_one(scenario, stem, console):
        bios = uboot.with_name(scenario.build) if built and scenario.build else uboot
        if not bios.is_file():
            raise HarnessError(f"no U-Boot at {bios}")
        fdt, loaded = "${fdt_addr}", []
        if scenario.packed:
            # The tree qemu makes for this very machine: firmware changes it.
            packed_tree(MACHINE + ["-bios", str(bios)], build_pad(bios), workdir, stem.with_suffix(".dtb"))
            fdt = f"{PACKED_ADDR:#x}"
            loaded = ["-device", f"loader,file={stem.with_suffix('.dtb')},addr={fdt},force-raw=on"]
        cmd = MACHINE + loaded + [
            "-bios", str(bios),
            # U-Boot's qfw load takes these from qemu's firmware interface.
            "-kernel", str(kernel),
            "-initrd", str(initrd),
            "-device", f"loader,file={image},addr={SCRIPT_ADDR:#x},force-raw=on",
            "-serial", "stdio",
        ]
        session = Session(cmd)
        try:
            stop_autoboot(session)
            for name, value in scenario.env.items():
                session.command(f"setenv {name} {value}")
            if not built:
                diffs = said_diffs(session.command("source ${scriptaddr}"), scenario.said)
            boot_kernel(session, fdt)
            if built:
                diffs = board_said_diffs(session.log, scenario.said, BUILT_BANNER)
            if scenario.packed:
                tree_against_initramfs(session.log)
        finally:
            console.write_bytes(session.log)
            session.close()
        return session.log.decode("ascii", errors="replace"), diffs

    check_all(scenarios, builds, workdir, boot_one,
              what="U-Boot built with the library" if built else "U-Boot")


if __name__ == "__main__":
    main()
