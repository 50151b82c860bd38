#!/usr/bin/env python3
"""Boots the riscv64 kernel through U-Boot SPL, OpenSBI and U-Boot proper
built by firmware/uboot-spl.sh, once per scenario of SPL_SCENARIOS
(uboot_scenarios.py) for each build, as a board whose SPL trains the DRAM:
SPL hands its facts over in a bloblist record, U-Boot proper publishes them
in the tree that its distro boot (extlinux.conf on a virtio disk, nothing
typed) boots the kernel with. The word that the test board's SPL reads
picks the scenario; what U-Boot proper says of the node must be exactly the
scenario's, and the kernel must show U-Boot proper's own /chosen (its
version and the command line it set); the guest's reports are checked as
in boot_scenarios.py.

    boot_spl.py --arch riscv64 KERNEL INITRD WORKDIR BINARY...

The arguments are boot_scenarios.py's (tests/kernel/run.sh passes them);
MEMSENSE_UBOOT_SPL names the builds' folders, separated by spaces.
Exit status: 0 all passed, 1 some output differed, 2 a harness error.
"""

import os
import shutil
import sys
from pathlib import Path

import boot_scenarios
from boot_scenarios import COMMON, TAG, arguments, check_all, run_to_power_off
from boot_uboot import board_said_diffs
from devicetree import run
from records import parse
from uboot_scenarios import SPL_SCENARIOS

# U-Boot's qemu-riscv64_spl: SPL from the reset vector, the FIT with
# OpenSBI and U-Boot proper where SPL looks for it
# (CONFIG_SPL_LOAD_FIT_ADDRESS), the test board's word where its SPL reads
# it (MEMSENSE_TEST_KNOB), all of it below the bloblist's 0x81100000.
FIT_ADDR = 0x80200000
KNOB_ADDR = 0x81200000
MACHINE = ["qemu-system-riscv64", "-machine", "virt"] + [a if a != "256" else "1G" for a in COMMON]
COMMAND_LINE = "console=ttyS0 panic=-1 memsense.boot=spl"


def boot_disk(kernel, initrd, workdir):
    """A disk as a distro boot finds one: an MBR with one bootable ext2
    partition holding extlinux/extlinux.conf, the kernel and the guest."""
    root = workdir / "disk-root"
    shutil.rmtree(root, ignore_errors=True)
    (root / "extlinux").mkdir(parents=True)
    (root / "extlinux" / "extlinux.conf").write_text(
        "default memsense\n"
        "label memsense\n"
        "\tkernel /vmlinux\n"
        "\tinitrd /initrd.img\n"
        f"\tappend {COMMAND_LINE}\n")
    shutil.copyfile(kernel, root / "vmlinux")
    shutil.copyfile(initrd, root / "initrd.img")
    size = sum(f.stat().st_size for f in root.rglob("*") if f.is_file())
    fs_mib = size // (1 << 20) + 8
    part = workdir / "disk-part.img"
    part.unlink(missing_ok=True)
    run(["mke2fs", "-q", "-t", "ext2", "-d", str(root), str(part), f"{fs_mib}M"])
    # The MBR: one entry, bootable, Linux, from sector 2048 (1 MiB) on.
    entry = bytes([0x80, 0, 0, 0, 0x83, 0, 0, 0]) + (2048).to_bytes(4, "little") \
        + (fs_mib << 11).to_bytes(4, "little")
    mbr = bytes(446) + entry + bytes(48) + b"\x55\xaa"
    disk = workdir / "disk.img"
    with open(disk, "wb") as f:
        f.write(mbr.ljust(1 << 20, b"\0"))
        with open(part, "rb") as fs:
            shutil.copyfileobj(fs, f)
    part.unlink()
    shutil.rmtree(root)
    return disk


def chosen_diffs(log, build):
    """Whether the kernel's /chosen is U-Boot proper's: its version, and the
    command line its distro boot set from extlinux.conf."""
    got = {name: data for (kind, name), data in parse(log, TAG).items() if kind == "chosen"}
    want = {"u-boot,version": (build / "version").read_text().strip().encode() + b"\0",
            "bootargs": COMMAND_LINE.encode() + b"\0"}
    if got != want:
        return [f"the kernel's /chosen is not U-Boot proper's: {got}\n    expected {want}"]
    return []


def main():
    kernel, initrd, workdir, builds = arguments(__doc__)
    if boot_scenarios.guest.uname != b"riscv64\n":
        raise SystemExit("boot_spl.py: the SPL boots are riscv64's (--arch riscv64)")
    names = os.environ.get("MEMSENSE_UBOOT_SPL", "").split()
    if not names:
        raise SystemExit("HARNESS ERROR: MEMSENSE_UBOOT_SPL names no build")
    disk = boot_disk(kernel, initrd, workdir)
    status = 0
    for build in map(Path, names):
        if not (build / "u-boot-spl.bin").is_file():
            raise SystemExit(f"HARNESS ERROR: no U-Boot SPL build in {build}")
        version = (build / "version").read_text().strip()

        def boot_one(scenario, stem, console):
            text = run_to_power_off(MACHINE + [
                "-bios", str(build / "u-boot-spl.bin"),
                "-device", f"loader,file={build / 'u-boot.itb'},addr={FIT_ADDR:#x},force-raw=on",
                "-device", f"loader,addr={KNOB_ADDR:#x},data={scenario.knob:#x},data-len=4",
                "-drive", f"file={disk},format=raw,if=virtio,snapshot=on",
            ], console)
            log = text.encode("ascii", errors="replace")
            # SPL and U-Boot proper both: the banner of the build, twice.
            diffs = board_said_diffs(log, scenario.said, f"U-Boot SPL {version} (")
            diffs += [d for d in board_said_diffs(log, scenario.said, f"U-Boot {version} (")
                      if "not the one built" in d]
            return text, diffs + chosen_diffs(text, build)

        print(f"U-Boot {version} ({build.name}): SPL, OpenSBI, U-Boot proper, distro boot")
        (workdir / build.name).mkdir(exist_ok=True)
        try:
            check_all(SPL_SCENARIOS, builds, workdir / build.name, boot_one,
                      what=f"U-Boot {version} through SPL's record")
        except SystemExit as e:
            status = max(status, e.code or 0)
    sys.exit(status)


if __name__ == "__main__":
    main()
