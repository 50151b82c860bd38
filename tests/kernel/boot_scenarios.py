#!/usr/bin/env python3
"""Boots the arm64 (or riscv64) kernel once per scenario, with the node in the
device tree, and checks what the guest reports over the serial console.

    boot_scenarios.py [--arch arm64|riscv64] KERNEL INITRD WORKDIR BINARY...

KERNEL is the kernel Image, INITRD the guest (tests/kernel/init and the
memsense builds), each BINARY a build-ARCH/memsense (ARCH arm64, armhf or
riscv64, optionally -static, or -musl: static with musl) that the guest holds
and must run, with its SHA-256 and its ELF class as built. --arch names the
kernel's machine (MACHINES; arm64 by default). Exit status: 0 all passed, 1 some memsense output
differed, 2 a harness error (a boot that did not finish, a damaged report,
or a kernel that does not show the node as written) in at least one scenario.
"""

import hashlib
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from devicetree import HarnessError, base_dts, node_blob
from records import parse
from scenarios import FORMS, SCENARIOS

# One boot takes a few seconds under TCG; a fault ends it sooner through
# panic=-1 and -no-reboot, so only a hang reaches this.
BOOT_TIMEOUT = 90

COMMON = ["-smp", "1", "-m", "256", "-nic", "none", "-display", "none", "-monitor", "none", "-no-reboot"]


@dataclass(frozen=True)
class Machine:
    qemu: list  # the command line but kernel, disks and console: the blob's dump and every boot
    console: str  # the kernel's console
    uname: bytes  # uname -m in the guest


MACHINES = {
    "arm64": Machine(["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57"] + COMMON,
                     "ttyAMA0", b"aarch64\n"),
    # qemu's default firmware, OpenSBI, starts the kernel in S-mode with the
    # tree it was given, adding what it reserves for itself.
    "riscv64": Machine(["qemu-system-riscv64", "-machine", "virt", "-bios", "default"] + COMMON,
                       "ttyS0", b"riscv64\n"),
}
# The arm64 machine, which the U-Boot and TF-A boots build on.
MACHINE = MACHINES["arm64"].qemu
# The kernel's machine, as --arch names it (arguments()).
guest = MACHINES["arm64"]

TAG = "memsense-kernel"

# e_ident[EI_CLASS] and e_machine (little-endian) of each ARCH's ELF files.
ELF = {"arm64": (2, 0xB7, "64-bit"), "armhf": (1, 0x28, "32-bit"), "riscv64": (2, 0xF3, "64-bit")}
# The suffixes of the static builds: glibc's and musl's.
STATIC = ("-static", "-musl")


def arch_of(build):
    """ARCH of build-ARCH[-static|-musl]."""
    for suffix in STATIC:
        build = build.removesuffix(suffix)
    return build


def run_to_power_off(cmd, console):
    """Runs the qemu command line CMD, its serial console into the file
    CONSOLE, until the guest powers off; returns the console's text."""
    console.unlink(missing_ok=True)
    try:
        p = subprocess.run(cmd + ["-serial", f"file:{console}"], capture_output=True, text=True,
                           timeout=BOOT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise HarnessError(f"no power-off within {BOOT_TIMEOUT} s")
    if p.returncode != 0:
        raise HarnessError(f"qemu exited {p.returncode}: {p.stderr.strip()}")
    return console.read_bytes().decode("ascii", errors="replace")


def boot(kernel, initrd, blob, console):
    return run_to_power_off(guest.qemu + [
        "-kernel", str(kernel),
        "-initrd", str(initrd),
        "-dtb", str(blob),
        "-append", f"console={guest.console} panic=-1",
    ], console)


def elf_kind(header):
    """(class, machine) of an ELF header, or None."""
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    return header[4], int.from_bytes(header[18:20], "little")


def check_guest(records, builds):
    machine = records.get(("machine", "uname"))
    if machine != guest.uname:
        raise HarnessError(f"guest machine is {machine!r}, not {guest.uname!r}")
    # Nothing but the static builds (and the sysfs mount point) where they run.
    static_root = sorted(f"memsense-{b}" for b in builds if b.endswith(STATIC)) + ["sys"]
    shown = records.get(("root", "static"), b"").decode().split()
    if sorted(shown) != static_root:
        raise HarnessError(f"/static holds {shown}, not only {static_root}")
    for build, sha in builds.items():
        if records.get(("binary", build)) != sha.encode():
            raise HarnessError(f"the guest ran another memsense-{build} than the one built")
        elf_class, elf_machine, _ = ELF[arch_of(build)]
        if elf_kind(records.get(("elf", build), b"")) != (elf_class, elf_machine):
            raise HarnessError(f"memsense-{build} in the guest is not {build}'s ELF class and machine")


def check_node(records, scenario):
    shown = {name: data for (kind, name), data in records.items() if kind == "file"}
    others = sorted(name for (kind, name) in records if kind == "other")
    problems = []
    if others:
        problems.append(f"not regular files in the node: {', '.join(others)}")
    for name in sorted(set(shown) | set(scenario.files)):
        want, got = scenario.files.get(name), shown.get(name)
        if want == got:
            continue
        show = lambda b: "absent" if b is None else f"{len(b)} bytes {b.hex() or '(none)'}"
        problems.append(f"{name}: expected {show(want)}, the kernel shows {show(got)}")
    if problems:
        raise HarnessError("the node is not as written:\n    " + "\n    ".join(problems))


def check_runs(records, scenario, builds):
    """Differences between the runs of every build and the expectation, as lines."""
    reported = {name for (kind, name) in records if kind == "stdout"}
    runs = {f"{b}/{f}" for b in builds for f in FORMS}
    if reported != runs:
        raise HarnessError(f"the guest ran {sorted(reported)}, not {sorted(runs)}")
    diffs = []
    for run_name, (build, form, want) in sorted(
        (f"{b}/{f}", (b, f, w)) for b in builds for f, w in scenario.expected_runs().items()
    ):
        got = {k: records.get((k, run_name)) for k in ("stdout", "stderr", "status")}
        if None in got.values():
            raise HarnessError(f"incomplete report of {run_name}")
        status = got["status"].decode()
        label = f"memsense-{build}" + ("" if form == "none" else f" {form}")
        for what, w, g in (
            ("stdout", want.out.encode(), got["stdout"]),
            ("stderr", want.err.encode(), got["stderr"]),
            ("status", str(want.status), status),
        ):
            if w != g:
                diffs.append(f"{label}: {what}\n      expected {w!r}\n      got      {g!r}")
    return diffs


def slug(name):
    return re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")


def arguments(usage):
    """KERNEL, INITRD, WORKDIR and {build: SHA-256} from the command line;
    the machine of --arch becomes guest."""
    global guest
    args = sys.argv[1:]
    if args[:1] == ["--arch"]:
        if len(args) < 2 or args[1] not in MACHINES:
            sys.exit(f"{Path(sys.argv[0]).name}: --arch is one of {', '.join(MACHINES)}")
        guest = MACHINES[args[1]]
        args = args[2:]
    if len(args) < 4:
        sys.exit(usage)
    kernel, initrd, workdir = map(Path, args[:3])
    workdir.mkdir(parents=True, exist_ok=True)
    builds = {}
    for binary in map(Path, args[3:]):
        build = binary.parent.name.removeprefix("build-")
        if arch_of(build) not in ELF:
            sys.exit(f"{Path(sys.argv[0]).name}: {binary} is not build-ARCH/memsense of a known ARCH")
        builds[build] = hashlib.sha256(binary.read_bytes()).hexdigest()
    return kernel, initrd, workdir, builds


def check_all(scenarios, builds, workdir, boot_one, what="kernel"):
    """Boots each scenario with boot_one(scenario, stem, console), which
    returns the console's text and the differences it found on its own side
    of the boot, checks the guest's reports, says how each went, and exits:
    0 all passed, 1 some output differed, 2 a harness error."""
    sizes = ", ".join(f"{b} {ELF[arch_of(b)][2]}" for b in builds)
    passed = failed = errors = 0
    for scenario in scenarios:
        start = time.monotonic()
        stem = workdir / slug(scenario.name)
        console = stem.with_suffix(".console")
        try:
            log, diffs = boot_one(scenario, stem, console)
            records = parse(log, TAG)
            check_guest(records, builds)
            check_node(records, scenario)
            diffs += check_runs(records, scenario, builds)
        except HarnessError as e:
            errors += 1
            print(f"HARNESS ERROR  {scenario.name}: {e}\n  (console: {console})")
            continue
        took = f"({time.monotonic() - start:.1f} s)"
        if diffs:
            failed += 1
            print(f"FAIL  {scenario.name} {took}\n  " + "\n  ".join(diffs))
        else:
            passed += 1
            print(f"ok    {scenario.name} {took}: {sizes} (ELF class)")
    if errors:
        print(f"{errors} scenario(s) could not be checked: harness error")
    print(f"{what}: {passed} passed, {failed + errors} failed")
    sys.exit(2 if errors else 1 if failed else 0)


def main():
    kernel, initrd, workdir, builds = arguments(__doc__)
    assert set(FORMS) == {f for s in SCENARIOS for f in s.expected_runs()}
    try:
        base = base_dts(guest.qemu, workdir)
    except HarnessError as e:
        print(f"HARNESS ERROR: machine blob: {e}")
        sys.exit(2)

    def boot_one(scenario, stem, console):
        node_blob(base, scenario.dts, stem.with_suffix(".dtb"))
        return boot(kernel, initrd, stem.with_suffix(".dtb"), console), []

    check_all(SCENARIOS, builds, workdir, boot_one)


if __name__ == "__main__":
    main()
