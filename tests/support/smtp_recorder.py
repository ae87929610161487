"""A recording handler for Debian's aiosmtpd, the real SMTP server of the tests.

    python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c smtp_recorder.Recorder DIR [REFUSED]

Every accepted message is written to DIR as one JSON file (NNNN.json, renamed
into place once whole): the envelope sender, the recipients and the data as
received, dots already unstuffed. Recipients named in REFUSED (separated by
commas) are answered "550 5.1.1 <address>: mailbox unavailable".
"""
import json
import os


class Recorder:
    def __init__(self, outdir, refused=()):
        self.outdir = outdir
        self.refused = set(refused)
        self.count = 0

    @classmethod
    def from_cli(cls, parser, *args):
        if not args:
            parser.error("Recorder needs an output directory")
        refused = args[1].split(",") if len(args) > 1 and args[1] else ()
        return cls(args[0], refused)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 <%s>: mailbox unavailable" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.outdir, "%04d.json" % self.count)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(
                {
                    "from": envelope.mail_from,
                    "to": envelope.rcpt_tos,
                    "data": envelope.original_content.decode("utf-8", "replace"),
                },
                f,
            )
        os.rename(path + ".tmp", path)
        return "250 OK"
