#!/usr/bin/env python3
"""Boots the arm64 kernel through TF-A built from Debian's source with
contrib/firmware's library in BL2 (firmware/tfa.sh), once per
scenario of TFA_SCENARIOS: BL1 and the FIP from the flash image of the
scenario's facts on a machine with EL3 (virt,secure=on), BL2 publishes the
node in the tree that it hands on (or says why not), Debian's U-Boot (BL33,
unchanged) boots the kernel with that tree, as boot_uboot.py does. The BL2
that ran must be the scenario's and say exactly what the scenario says, the
kernel's tree must hold BL2's PSCI node as BL2 writes it (qemu adds none to
a machine with EL3 firmware), and the guest's reports are checked as in
boot_scenarios.py.

    MEMSENSE_TFA=DIR boot_tfa.py KERNEL INITRD WORKDIR BINARY...

DIR is what firmware/tfa.sh printed; the arguments are
boot_scenarios.py's (tests/kernel/run.sh passes them). Exit status: 0 all
passed, 1 some output differed, 2 a harness error.
"""

import os
from pathlib import Path

from boot_scenarios import MACHINE, TAG, arguments, check_all
from boot_uboot import Session, board_said_diffs, boot_kernel, stop_autoboot
from records import parse
from scenarios import FORMS
from tfa_scenarios import TFA_SCENARIOS

# The PSCI node as TF-A's dt_add_psci_node() writes it for an AArch64 BL31
# (method smc, no migrate): qemu's own, on a machine without EL3, differs.
BL2_PSCI = {
    "compatible": b"arm,psci-1.0\0arm,psci-0.2\0arm,psci\0",
    "method": b"smc\0",
    "cpu_suspend": bytes.fromhex("c4000001"),
    "cpu_off": bytes.fromhex("84000002"),
    "cpu_on": bytes.fromhex("c4000003"),
    "name": b"psci\0",
}


def machine():
    """MACHINE with EL3, and the 1 GiB that TF-A's qemu platform loads BL33 into."""
    cmd = list(MACHINE)
    for option, value in (("-machine", "virt,secure=on"), ("-m", "1024")):
        cmd[cmd.index(option) + 1] = value
    return cmd


def psci_diffs(log):
    got = {name: data for (kind, name), data in parse(log, TAG).items() if kind == "psci"}
    if got == BL2_PSCI:
        return []
    show = lambda d: ", ".join(f"{k}={v.hex()}" for k, v in sorted(d.items())) or "none"
    return [f"the kernel's /psci is not BL2's: {show(got)}\n    expected {show(BL2_PSCI)}"]


def main():
    kernel, initrd, workdir, builds = arguments(__doc__)
    images = Path(os.environ.get("MEMSENSE_TFA", ""))
    flashes = {s.facts: images / f"flash-{s.facts}.bin" for s in TFA_SCENARIOS}
    missing = [str(f) for f in flashes.values() if not f.is_file()]
    if not os.environ.get("MEMSENSE_TFA") or missing:
        raise SystemExit(f"HARNESS ERROR: no TF-A flash image {' '.join(missing)} (MEMSENSE_TFA)")
    assert set(FORMS) == {f for s in TFA_SCENARIOS for f in s.expected_runs()}

    def boot_one(scenario, stem, console):
        cmd = machine() + [
            "-bios", str(flashes[scenario.facts]),
            "-kernel", str(kernel),
            "-initrd", str(initrd),
            "-serial", "stdio",
        ]
        session = Session(cmd)
        try:
            stop_autoboot(session)
            boot_kernel(session)
        finally:
            console.write_bytes(session.log)
            session.close()
        log = session.log.decode("ascii", errors="replace")
        # firmware/tfa.sh names the facts in BL2's version string, and only in
        # BL2's, after the build's kind.
        banner = f"({'release' if scenario.release else 'debug'}):memsense-{scenario.facts}\n"
        return log, board_said_diffs(session.log, scenario.said, banner) + psci_diffs(log)

    check_all(TFA_SCENARIOS, builds, workdir, boot_one, what="TF-A built with the library")


if __name__ == "__main__":
    main()
