#!/usr/bin/env python3
"""A real SMTP server for the sender's tests: Debian's aiosmtpd on the loopback
host. Every message it takes is parsed with Python's e-mail package and written
as one JSON file into the output directory (what the envelope and the session
said, the decoded headers and body, and the defects the parser found), so the
test reads what a standards-following receiver made of the message.

usage: smtpd_real.py OUTDIR USER PASSWORD [--tls]
Writes OUTDIR/port when it accepts connections, and with --tls OUTDIR/cert.pem,
the certificate to trust. Runs until it gets SIGTERM.
"""
import email
import email.policy
import email.utils
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    outdir, user, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    tls = "--tls" in sys.argv[4:]
    count = [0]
    lock = threading.Lock()

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            raw = envelope.original_content or envelope.content
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            record = {
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "tls": session.ssl is not None,
                "authenticated": bool(session.authenticated),
                "headers": {k: str(v) for k, v in msg.items()},
                "header_names": list(msg.keys()),
                "content_type": msg.get_content_type(),
                "charset": msg.get_content_charset(),
                "cte": msg.get("Content-Transfer-Encoding", ""),
                "body": msg.get_content().replace("\r\n", "\n"),  # line ends as the queued text
                "date_parses": False,
                "defects": [type(d).__name__ for d in msg.defects],
                "raw": raw.decode("utf-8", "replace"),
            }
            try:
                record["date_parses"] = email.utils.parsedate_to_datetime(msg["Date"]) is not None
            except Exception:
                pass
            with lock:
                count[0] += 1
                name = os.path.join(outdir, "%d.json" % count[0])
            with open(name + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(name + ".tmp", name)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == user and auth_data.password == password
        return AuthResult(success=ok)

    kwargs = {"authenticator": authenticator, "auth_require_tls": tls}
    if tls:
        cert, key = os.path.join(outdir, "cert.pem"), os.path.join(outdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        kwargs["tls_context"] = ctx
        kwargs["require_starttls"] = False

    with socket.socket() as s:  # a free port
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    controller = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    with open(os.path.join(outdir, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(outdir, "port.tmp"), os.path.join(outdir, "port"))

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
