"""The boots through TF-A built from source with contrib/firmware's library
in BL2's tree update (firmware/tfa.sh), BL33 Debian's U-Boot, unchanged:
facts names the flash image, release whether its TF-A is a release build
(DEBUG=0, which prints only NOTICE and ERROR) or a debug one, said is what
BL2 writes on the console.
"""

from dataclasses import dataclass, fields

from uboot_scenarios import NO_DATA, UBOOT_BUILD_SCENARIOS, UbootScenario


@dataclass(frozen=True)
class TfaScenario(UbootScenario):
    facts: str = ""  # flash-FACTS.bin of firmware/tfa.sh
    release: bool = False  # the banner says which ran


def from_bl2(facts, release):
    """The node of the U-Boot board's entry FACTS, published by BL2's entry
    of the same name (the two boards share their table) instead."""
    scenario, = (s for s in UBOOT_BUILD_SCENARIOS
                 if s.env.get("memsense_facts") == facts and not s.packed)
    type_ = scenario.files["dram-type"].rstrip(b"\0").decode()
    return TfaScenario(**{
        **{f.name: getattr(scenario, f.name) for f in fields(scenario)},
        "name": f"from BL2's update_dt: {facts}, {'release' if release else 'debug'} build",
        "env": {},
        "said": (f"NOTICE:  memsense: /firmware/zavareru written ({type_})",),
        "facts": facts,
        "release": release,
    })


TFA_SCENARIOS = [
    from_bl2("lpddr5-8g", release=False),
    from_bl2("lpddr4x-nomr", release=True),
    # A refusal leaves the tree as it was: the kernel boots without the
    # node, and a release build still says why.
    TfaScenario(
        name="from BL2's update_dt: bad-type, refused, release build",
        dts=None,
        env={},
        said=("ERROR:   memsense: /firmware/zavareru not written: FDT_ERR_BADVALUE",),
        files={},
        runs=NO_DATA,
        facts="bad-type",
        release=True,
    ),
]
