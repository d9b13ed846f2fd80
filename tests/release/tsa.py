"""A local RFC 3161 timestamp authority for the signing tests: an HTTP
server on 127.0.0.1 that answers each application/timestamp-query POST with
the reply of `openssl ts -reply`, signed by the throwaway TSA certificate.
Its time is the machine's own: openssl ts takes no other."""

from __future__ import annotations

import subprocess
import tempfile
import threading
from contextlib import contextmanager
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

from pki import Pki

CONFIG = """\
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = {folder}/tsa-serial
crypto_device = builtin
signer_cert = {pki.tsa_cert}
signer_key = {pki.tsa_key}
certs = {pki.ca}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""
# No request of the tests is near this; anything larger is not one.
MOST_QUERY_BYTES = 64 * 1024


def _handler(config: Path, counter: list):
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if (self.headers.get("Content-Type") != "application/timestamp-query"
                    or not 0 < length <= MOST_QUERY_BYTES):
                self.send_error(415, "not a timestamp query")
                return
            query = self.rfile.read(length)
            with tempfile.TemporaryDirectory() as work:
                request, reply = Path(work) / "query.tsq", Path(work) / "reply.tsr"
                request.write_bytes(query)
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", str(config),
                     "-queryfile", str(request), "-out", str(reply)],
                    capture_output=True, text=True)
                if done.returncode != 0 or not reply.is_file():
                    self.send_error(500, done.stderr[-200:])
                    return
                answer = reply.read_bytes()
            counter[0] += 1
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *args):
            pass

    return Handler


class Authority:
    """A running server: its URL, and how many replies it has given."""

    def __init__(self, url: str, counter: list):
        self.url = url
        self._counter = counter

    @property
    def replies(self) -> int:
        return self._counter[0]


@contextmanager
def serving(pki: Pki, folder: Path):
    """Runs the authority for the time of the block, on a free port."""
    folder.mkdir(parents=True, exist_ok=True)
    config = folder / "tsa.cnf"
    config.write_text(CONFIG.format(folder=folder, pki=pki))
    (folder / "tsa-serial").write_text("01\n")
    counter = [0]
    # One request at a time: openssl ts rewrites its serial file.
    server = HTTPServer(("127.0.0.1", 0), _handler(config, counter))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield Authority(f"http://127.0.0.1:{server.server_address[1]}/", counter)
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
