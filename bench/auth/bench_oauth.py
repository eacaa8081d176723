"""QELMOAuthManager against requests-oauthlib's OAuth2Session, both against one
loopback stand-in provider (qelm_oauthtest.Standin), printed as ratios.

    PYTHONPATH=build/rel/python $PY bench/auth/bench_oauth.py [--rounds N]

qelm is timed in this process (Python 3.13); OAuth2Session in the system
Python 3.11 (python3-requests-oauthlib), started by this script with
OAUTHLIB_INSECURE_TRANSPORT=1 and the stand-in's URLs. For each operation the
best of five runs is kept. "bare POST" is one http.client request on a new
connection, to show the share of the stand-in and the loopback itself.
"""

import argparse
import http.client
import json
import os
import subprocess
import sys
import time
from urllib.parse import urlsplit

SYSTEM_PYTHON = "/usr/bin/python3.11"
TOKEN_REPLY = '{"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"}'
USER_REPLY = '{"id":"u1","email":"u@example.org","name":"U One","avatar_url":"https://a/u.png"}'
AUTH_URL = "https://idp.example/authorize"
CALLBACK = "http://localhost:8080/auth/callback"
SCOPES = ["openid", "email", "profile"]


def best(fn, n, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        times.append((time.perf_counter() - start) / n)
    return min(times)


def bare_post(url):
    parts = urlsplit(url)
    body = b"grant_type=authorization_code&code=c"

    def post():
        conn = http.client.HTTPConnection(parts.hostname, parts.port)
        conn.request("POST", parts.path, body, {"Content-Type": "application/x-www-form-urlencoded"})
        conn.getresponse().read()
        conn.close()

    return post


def time_requests_oauthlib(token_url, user_url, rounds):
    from requests_oauthlib import OAuth2Session

    session = OAuth2Session("client-1", redirect_uri=CALLBACK, scope=SCOPES)
    result = {
        "auth_url": best(lambda: session.authorization_url(AUTH_URL, state="st-1"), rounds * 40),
        "exchange": best(lambda: session.fetch_token(token_url, code="c0de", client_secret="s3cret",
                                                     include_client_id=True), rounds),
        "user_info": best(lambda: session.get(user_url).json(), rounds),
        "bare POST": best(bare_post(token_url), rounds),
    }
    return result


def time_qelm(token_url, user_url, rounds):
    import qelm

    m = qelm.QELMOAuthManager()
    m.register_provider(qelm.QELMOAuthProvider("p", "Stand-in", "client-1", "s3cret", AUTH_URL, token_url, user_url,
                                               SCOPES, True, None))
    return {
        "auth_url": best(lambda: m.get_auth_url("p", "st-1"), rounds * 40),
        "exchange": best(lambda: m.exchange_code_for_token("p", "c0de", CALLBACK), rounds),
        "user_info": best(lambda: m.get_user_info("p", "at-1"), rounds),
        "bare POST": best(bare_post(token_url), rounds),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--requests-oauthlib", nargs=2, metavar=("TOKEN_URL", "USER_URL"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.requests_oauthlib:
        print(json.dumps(time_requests_oauthlib(*args.requests_oauthlib, args.rounds)))
        return

    from qelm_oauthtest import Standin

    server = Standin(False)
    server.on("/token", 200, TOKEN_REPLY, {"Content-Type": "application/json"})
    server.on("/userinfo", 200, USER_REPLY, {"Content-Type": "application/json"})
    token_url, user_url = server.url("/token"), server.url("/userinfo")

    ours = time_qelm(token_url, user_url, args.rounds)
    env = dict(os.environ, OAUTHLIB_INSECURE_TRANSPORT="1")
    env.pop("PYTHONPATH", None)
    out = subprocess.run([SYSTEM_PYTHON, os.path.abspath(__file__), "--rounds", str(args.rounds),
                          "--requests-oauthlib", token_url, user_url],
                         env=env, check=True, capture_output=True, text=True)
    theirs = json.loads(out.stdout)

    print(f"{'operation':<12} {'qelm (us)':>11} {'OAuth2Session (us)':>19} {'speed-up':>9}")
    for op in ["auth_url", "exchange", "user_info", "bare POST"]:
        print(f"{op:<12} {ours[op] * 1e6:>11.1f} {theirs[op] * 1e6:>19.1f} {theirs[op] / ours[op]:>8.2f}x")
    print(f"(bare POST: http.client on a new connection, Python {sys.version_info.major}.{sys.version_info.minor} "
          "and 3.11; connections: a new one per qelm call, kept alive by OAuth2Session)")


if __name__ == "__main__":
    main()
