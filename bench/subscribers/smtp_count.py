"""A counting handler for Debian's aiosmtpd, the mail server of bench/subscribers/run.sh.

    python3 -m aiosmtpd -n -l 127.0.0.1:PORT -c smtp_count.Counter FILE

Accepts every message and keeps nothing of it but the count, which it
writes to FILE (replaced whole, so a reader never sees half a number) after
every message, with the distinct recipients so far.
"""
import os


class Counter:
    def __init__(self, path):
        self.path = path
        self.count = 0
        self.recipients = set()

    @classmethod
    def from_cli(cls, parser, *args):
        if not args:
            parser.error("Counter needs the file to write the count to")
        return cls(args[0])

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        self.recipients.update(envelope.rcpt_tos)
        with open(self.path + ".tmp", "w") as f:
            f.write("%d %d\n" % (self.count, len(self.recipients)))
        os.replace(self.path + ".tmp", self.path)
        return "250 OK"
