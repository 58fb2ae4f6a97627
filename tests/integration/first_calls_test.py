#!/usr/bin/env python3
"""Runs the README's "First calls" session exactly as written there.

Usage: first_calls_test.py <service binary> <repository root>

Takes the python block of the README's "First calls" section, generates the
stubs from proto/grpc/ as the README says, starts the service on a free
loopback port with a fresh storage secret, and runs the block against it: it
must end with status 0 and print the text it opened through its session.
"""
import base64
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

CONFIG = """\
Logging:
  level: warn
  encoding: json
Listen:
  grpc:
    Host: 127.0.0.1
    Port: {port}
    MaxReceiveMessageSize: 4MB
    MaxRequestProcessingTime: 10s
  monitoring:
    Host: 127.0.0.1
    Port: 0
Application:
  Scrambler:
    SecretKey: "{secret}"
  StubErrorText: "[unable to decrypt]"
"""


def readme_session(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("\n## First calls\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, service):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and service.poll() is None:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def main():
    binary, root = sys.argv[1], sys.argv[2]
    code = readme_session(root)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "grpc_tools.protoc", "-I", ".",
             "-I", "/usr/include", "--python_out=" + tmp,
             "--grpc_python_out=" + tmp,
             "proto/grpc/crypto_engine_types.proto",
             "proto/grpc/crypto_engine_service.proto"],
            cwd=root, check=True)
        port = free_port()
        secret = base64.urlsafe_b64encode(os.urandom(32)).decode()
        config = os.path.join(tmp, "config.yaml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(port=port, secret=secret))
        service = subprocess.Popen([binary, "-config", config],
                                   stderr=subprocess.PIPE, text=True)
        try:
            if not wait_for_port(port, service):
                service.kill()
                sys.exit("the service did not listen:\n" +
                         service.communicate()[1])
            env = dict(os.environ, PYTHONPATH=tmp,
                       CRYPTO_ENGINE_ADDR="127.0.0.1:%d" % port)
            session = subprocess.run([sys.executable, "-c", code], env=env,
                                     capture_output=True, text=True,
                                     timeout=60)
        finally:
            service.terminate()
            service.communicate(timeout=30)
    sys.stdout.write(session.stdout + session.stderr)
    if session.returncode != 0:
        sys.exit("the README session failed with status %d" %
                 session.returncode)
    if "text Hello\n" not in session.stdout:
        sys.exit("the README session did not open its text")


if __name__ == "__main__":
    main()
