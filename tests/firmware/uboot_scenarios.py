"""The boots through U-Boot, one each: the variables set before U-Boot
sources contrib/u-boot/memsense-node.cmd, what the script must say, the
property files the kernel must then expose, and what memsense must write.

The numbers are written in each of the script's forms: 0x and bare
hexadecimal, as U-Boot reads them, and 0m decimal.
"""

from dataclasses import dataclass, fields, replace

from scenarios import NAME_FILE, Scenario, failures, reports, shell_lines

NO_DATA = reports("No DRAM information available.\n", "# No DRAM information available\n", "{}\n", "{}\n")
SAID = "memsense-node: "


@dataclass(frozen=True)
class UbootScenario(Scenario):
    env: dict  # variable -> value, set with setenv before the script runs
    said: tuple  # the lines the script writes, in order
    build: str = ""  # the file beside MEMSENSE_UBOOT booted instead of it
    packed: bool = False  # booti given the machine's tree packed by dtc


def added(*lines):
    return (SAID + "added /firmware/zavareru to the tree at 0x40000000:",) + tuple(SAID + "  " + l for l in lines)


def warned(*names):
    return tuple(f"{SAID}warning: dram_type is set and {n} is not: memsense will fail to read the node"
                 for n in names)


UBOOT_SCENARIOS = [
    # Both 64-bit values need their high word.
    UbootScenario(
        name="8 GiB at 6400 Mbit/s",
        dts=None,
        env={"dram_type": "LPDDR5", "dram_buswidth": "0x20", "dram_datarate": "0m6400000000",
             "dram_totalsize": "0x200000000", "dram_mr5678": "0x06010010"},
        said=added("dram-type = LPDDR5", "dram-buswidth = <0x20>  (32 bits)",
                   "dram-datarate = <0x1 0x7d784000>  (6400000000 bit/s)",
                   "dram-totalsize = <0x2 0x0>  (8589934592 bytes)", "dram-mr5678 = <0x6010010>"),
        files={
            "dram-type": b"LPDDR5\0",
            "dram-buswidth": bytes.fromhex("00000020"),
            "dram-datarate": bytes.fromhex("000000017d784000"),
            "dram-totalsize": bytes.fromhex("0000000200000000"),
            "dram-mr5678": bytes.fromhex("06010010"),
            **NAME_FILE,
        },
        runs=reports(
            "Hynix 06-01-00-10 LPDDR5 x32 8192MB @ 6400Mbps\n",
            shell_lines("LPDDR5", 32, 6400000000, 8589934592, ("Hynix", (6, 1, 0, 16))),
            '{"type":"LPDDR5","buswidth":32,"datarate":6400000000,"totalsize":8589934592,'
            '"vendor":"Hynix","mr5":6,"mr6":1,"mr7":0,"mr8":16}\n',
            "{\n"
            '  "type": "LPDDR5",\n'
            '  "buswidth": 32,\n'
            '  "datarate": 6400000000,\n'
            '  "totalsize": 8589934592,\n'
            '  "vendor": "Hynix",\n'
            '  "mr5": 6,\n'
            '  "mr6": 1,\n'
            '  "mr7": 0,\n'
            '  "mr8": 16\n'
            "}\n",
        ),
    ),
    # A bare 10 is sixteen to U-Boot, and so to the script.
    UbootScenario(
        name="bare hexadecimal, without mode registers",
        dts=None,
        env={"dram_type": "LPDDR4X", "dram_buswidth": "10", "dram_datarate": "11E1a3000",
             "dram_totalsize": "0m8589934592"},
        said=added("dram-type = LPDDR4X", "dram-buswidth = <0x10>  (16 bits)",
                   "dram-datarate = <0x1 0x1e1a3000>  (4800000000 bit/s)",
                   "dram-totalsize = <0x2 0x0>  (8589934592 bytes)"),
        files={
            "dram-type": b"LPDDR4X\0",
            "dram-buswidth": bytes.fromhex("00000010"),
            "dram-datarate": bytes.fromhex("000000011e1a3000"),
            "dram-totalsize": bytes.fromhex("0000000200000000"),
            **NAME_FILE,
        },
        runs=reports(
            "LPDDR4X x16 8192MB @ 4800Mbps\n",
            shell_lines("LPDDR4X", 16, 4800000000, 8589934592),
            '{"type":"LPDDR4X","buswidth":16,"datarate":4800000000,"totalsize":8589934592}\n',
            "{\n"
            '  "type": "LPDDR4X",\n'
            '  "buswidth": 16,\n'
            '  "datarate": 4800000000,\n'
            '  "totalsize": 8589934592\n'
            "}\n",
        ),
    ),
    # A firmware fault as it looks: the node as set, and memsense fails on it.
    UbootScenario(
        name="only the type and the bus width",
        dts=None,
        env={"dram_type": "DDR4", "dram_buswidth": "0m32"},
        said=added("dram-type = DDR4", "dram-buswidth = <0x20>  (32 bits)")
        + warned("dram_datarate", "dram_totalsize"),
        files={"dram-type": b"DDR4\0", "dram-buswidth": bytes.fromhex("00000020"), **NAME_FILE},
        runs=failures(),
    ),
    UbootScenario(
        name="nothing set",
        dts=None,
        env={},
        said=(SAID + "none of dram_type, dram_buswidth, dram_datarate, dram_totalsize and dram_mr5678"
              " is set: nothing added",),
        files={},
        runs=NO_DATA,
    ),
    # Each value that cannot be written as memsense reads it is named, and
    # no node is written rather than one that memsense would misread.
    UbootScenario(
        name="values that cannot be encoded",
        dts=None,
        env={"dram_type": "LPDDR4X-EX", "dram_buswidth": "0x100000000",
             "dram_datarate": "0m18446744073709551616", "dram_totalsize": "8G"},
        said=(
            SAID + "dram_type (LPDDR4X-EX) is longer than 7 characters",
            SAID + "dram_buswidth (0x100000000) does not fit in 32 bits",
            SAID + "dram_datarate (0m18446744073709551616) does not fit in 64 bits",
            SAID + "dram_totalsize (8G) is not a number",
            SAID + "nothing added to the tree at 0x40000000",
        ),
        files={},
        runs=NO_DATA,
    ),
]


# The boots through the U-Boot built from source with contrib/firmware's
# library in its ft_board_setup() (firmware/uboot.sh): env picks the entry
# of the test board's facts (tests/firmware/boards/facts.h), said is what
# the board code writes during booti.
def published(type_):
    return (f"memsense: /firmware/zavareru written ({type_})",)


UBOOT_BUILD_SCENARIOS = [
    # The script's first node, now from the library: the same facts.
    replace(UBOOT_SCENARIOS[0], name="from ft_board_setup: 8 GiB LPDDR5 with mode registers",
            env={"memsense_facts": "lpddr5-8g"}, said=published("LPDDR5")),
    UbootScenario(
        name="from ft_board_setup: 2 GiB LPDDR4X without mode registers",
        dts=None,
        env={"memsense_facts": "lpddr4x-nomr"},
        said=published("LPDDR4X"),
        files={
            "dram-type": b"LPDDR4X\0",
            "dram-buswidth": bytes.fromhex("00000010"),
            "dram-datarate": bytes.fromhex("00000000fe45fe80"),
            "dram-totalsize": bytes.fromhex("0000000080000000"),
            **NAME_FILE,
        },
        runs=reports(
            "LPDDR4X x16 2048MB @ 4266Mbps\n",
            shell_lines("LPDDR4X", 16, 4266000000, 2147483648),
            '{"type":"LPDDR4X","buswidth":16,"datarate":4266000000,"totalsize":2147483648}\n',
            "{\n"
            '  "type": "LPDDR4X",\n'
            '  "buswidth": 16,\n'
            '  "datarate": 4266000000,\n'
            '  "totalsize": 2147483648\n'
            "}\n",
        ),
    ),
]

UBOOT_BUILD_SCENARIOS += [
    # A tree packed by dtc, as a board loads one from disk: U-Boot's
    # relocation gives it CONFIG_SYS_FDT_PAD bytes of room and no more, and
    # puts it right below the initramfs (qemu's own tree has a mebibyte
    # free). The default pad is ample for U-Boot's own fixups and the node.
    replace(UBOOT_BUILD_SCENARIOS[0], name="from ft_board_setup: a packed tree, the default pad",
            packed=True),
    # Too small a pad: the board code says so, and the kernel boots without
    # the node, its initramfs intact (a tree grown in place overwrites it).
    UbootScenario(
        name="from ft_board_setup: a packed tree, too small a CONFIG_SYS_FDT_PAD",
        dts=None,
        env={"memsense_facts": "lpddr5-8g"},
        said=("memsense: no room for /firmware/zavareru (up to 197 bytes): raise CONFIG_SYS_FDT_PAD",),
        files={},
        runs=NO_DATA,
        build="u-boot-tight-pad.bin",
        packed=True,
    ),
]


# The boots through U-Boot SPL and U-Boot proper built from a release's
# source for qemu-riscv64_spl (firmware/uboot-spl.sh): knob is the word the
# test board's SPL reads (tests/firmware/boards/qemu_riscv64_spl.c: the
# entry of facts.h, 1 the first, 0 none; bits 8-15 what becomes of the
# record), said what U-Boot proper writes during the boot; the node and the
# reports are those of the U-Boot build's boots of the same facts.
@dataclass(frozen=True)
class SplScenario(UbootScenario):
    knob: int = 0


def refused(why, code):
    return (f"memsense: {why} (FDT_ERR_{code}): /firmware/zavareru not written",)


def through_spl(facts, knob, name, said=None):
    """The U-Boot build's boot of the entry FACTS, handed over by SPL."""
    scenario, = (s for s in UBOOT_BUILD_SCENARIOS
                 if s.env.get("memsense_facts") == facts and not s.packed)
    return SplScenario(**{
        **{f.name: getattr(scenario, f.name) for f in fields(scenario)},
        "name": f"through SPL's record: {name}",
        "env": {},
        "said": said or scenario.said,
        "knob": knob,
    })


def no_node(name, knob, said):
    return SplScenario(name=f"through SPL's record: {name}", dts=None, env={}, said=said, files={},
                       runs=NO_DATA, knob=knob)


SPL_SCENARIOS = [
    through_spl("lpddr5-8g", 0x001, "8 GiB LPDDR5 with mode registers"),
    through_spl("lpddr4x-nomr", 0x002, "2 GiB LPDDR4X without mode registers"),
    # An SPL that hands nothing over: no node, and U-Boot proper says why.
    no_node("none", 0x000, refused("no DRAM record from SPL", "NOTFOUND")),
    # A flipped bit after SPL packed it: refused whole, never a wrong node.
    no_node("damaged", 0x101, refused("SPL's DRAM record is damaged", "BADSTRUCTURE")),
    # A record of a layout this U-Boot proper does not know.
    no_node("another layout", 0x201, refused("SPL's DRAM record is of another layout", "BADVERSION")),
]
