"""Runs zirk-webapi serve from an installed tree with no --modules or --web,
and checks that the API and every file of the page are served from that
tree. Shared by the install tests."""
import json
import os
import re
import selectors
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

START_SECONDS = 60

# Never a proxy: the server is on loopback.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def first_line(stream, seconds):
    """The first line the program writes, or "" when it ends or the time is up."""
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not selector.select(left):
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        line += chunk
    selector.close()
    return line.decode("utf-8", "replace")


def fetch(base, path, token):
    request = urllib.request.Request(base + path,
                                     headers={"Authorization": "Bearer " + token})
    try:
        with OPENER.open(request, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def check_served_tree(test, command, token_file, web_dir, logged_web_dir, env=None):
    """command starts serve (listening on 127.0.0.1:0, token in token_file);
    web_dir is the installed page as this process sees it, logged_web_dir as
    the program names it."""
    with tempfile.TemporaryFile() as log:
        server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, env=env)
        try:
            url = first_line(server.stdout, START_SECONDS)
            log.seek(0)
            said = log.read().decode("utf-8", "replace")
            port = re.match(r"http://127\.0\.0\.1:(\d+)", url)
            test.assertIsNotNone(port, f"no address printed: {url!r}\n{said}")
            test.assertIn(f"web page from {logged_web_dir}\n", said)
            base = f"http://127.0.0.1:{port.group(1)}"
            with open(token_file, encoding="ascii") as kept:
                token = kept.read().strip()

            status, body = fetch(base, "/api/ZIRK.Core.Quota/1/get?name=alice", token)
            test.assertEqual(status, 200, body)
            answer = json.loads(body)
            test.assertEqual(answer["success"], True, answer)
            test.assertTrue(answer["data"]["user_quota"], answer)
            status, _ = fetch(base, "/api/ZIRK.Core.Quota/1/get?name=alice", "0" * 64)
            test.assertEqual(status, 401)

            names = sorted(os.listdir(web_dir))
            test.assertIn("index.html", names)
            for name in names:
                with open(os.path.join(web_dir, name), "rb") as installed:
                    want = installed.read()
                status, body = fetch(base, "/" + name, token)
                test.assertEqual((status, body == want), (200, True), name)
            status, body = fetch(base, "/", token)
            test.assertEqual(status, 200)
            with open(os.path.join(web_dir, "index.html"), "rb") as index:
                test.assertEqual(body, index.read())
        finally:
            if server.poll() is None:
                server.send_signal(signal.SIGTERM)
            try:
                status = server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
                raise
            finally:
                server.stdout.close()
        log.seek(0)
        test.assertEqual(status, 0, log.read().decode("utf-8", "replace"))
