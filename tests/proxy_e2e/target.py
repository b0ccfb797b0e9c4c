"""The proxy test's target: one plain HTTP and one TLS listener on the given address, each
answering every GET with a short text that names the scheme and the Host header.

usage: target.py ADDRESS HTTP_PORT TLS_PORT CERT KEY
Prints "target: ready" once both listen."""
import http.server
import socketserver
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        body = f"proxy-e2e-target {scheme} {self.headers.get('Host', '')}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("target: " + (fmt % args) + "\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


address, http_port, tls_port, cert, key = sys.argv[1:6]
plain = Server((address, int(http_port)), Handler)
secure = Server((address, int(tls_port)), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
for s in (plain, secure):
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("target: ready", flush=True)
threading.Event().wait()
