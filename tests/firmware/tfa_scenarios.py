"""The boots through TF-A built from source with contrib/firmware's library
in BL2's tree update (firmware/tfa.sh), BL33 Debian's U-Boot, unchanged:
facts names the flash image, said is what BL2 writes on the console.
"""

from dataclasses import dataclass, fields

from uboot_scenarios import NO_DATA, UBOOT_BUILD_SCENARIOS, UbootScenario


@dataclass(frozen=True)
class TfaScenario(UbootScenario):
    facts: str = ""  # flash-FACTS.bin of firmware/tfa.sh


def from_bl2(facts):
    """The node of the U-Boot board's entry FACTS, published by BL2's entry
    of the same name (the two tables carry the same facts) instead."""
    scenario, = (s for s in UBOOT_BUILD_SCENARIOS
                 if s.env.get("memsense_facts") == facts and not s.packed)
    type_ = scenario.files["dram-type"].rstrip(b"\0").decode()
    return TfaScenario(**{
        **{f.name: getattr(scenario, f.name) for f in fields(scenario)},
        "name": f"from BL2's update_dt: {facts}",
        "env": {},
        "said": (f"NOTICE:  memsense: /firmware/zavareru written ({facts}, {type_})",),
        "facts": facts,
    })


TFA_SCENARIOS = [
    from_bl2("lpddr5-8g"),
    from_bl2("lpddr4x-nomr"),
    # A refusal leaves the tree as it was: the kernel boots without the node.
    TfaScenario(
        name="from BL2's update_dt: type-too-long, refused",
        dts=None,
        env={},
        said=("WARNING: memsense: /firmware/zavareru not written: FDT_ERR_BADVALUE",),
        files={},
        runs=NO_DATA,
        facts="type-too-long",
    ),
]
