"""The guests' reports, read on the host. A guest writes each fact as one line

    @@TAG KIND NAME HEX SHA256@@        (HEX is "-" for no bytes)

and "@@TAG done@@" when it has said everything: a console may turn \\n into
\\r\\n and mix kernel messages into a line, so a record carries its bytes as
hex with their SHA-256, and a missing end tells a guest that stopped early.
"""

import hashlib
import re

from devicetree import HarnessError


def parse(log, tag, done_required=True):
    """The records as {(kind, name): bytes}; any damage is an error."""
    record = re.compile(r"@@%s (\S+) (\S+) ([0-9a-f]+|-) ([0-9a-f]{64})@@" % re.escape(tag))
    done = "@@%s done@@" % tag
    records = {}
    for line in log.replace("\r", "").split("\n"):
        found = record.findall(line)
        if not found and "@@" + tag in line and done not in line:
            raise HarnessError(f"damaged report: {line[:80]}")
        for kind, name, hex_, digest in found:
            data = b"" if hex_ == "-" else bytes.fromhex(hex_)
            if (hex_ != "-" and len(hex_) % 2) or hashlib.sha256(data).hexdigest() != digest:
                raise HarnessError(f"damaged report {kind} {name}")
            if (kind, name) in records:
                raise HarnessError(f"report {kind} {name} twice")
            records[kind, name] = data
    if done_required and done not in log:
        raise HarnessError("the guest did not finish its reports")
    return records
