#!/usr/bin/env python3
"""One getSignature frame whose file comes as contentFile, through the host.

    bench_content_frame.py --host PATH --csp PATH [--mib 48] [--runs 3]

Makes a container of type 80 without a PIN in a temporary provider home, a
frame with --mib MiB of Base64 content (a 64 MiB frame for 48), and runs the
host on it --runs times under /usr/bin/time -v. Prints the median and minimum
wall time and peak RSS, and checks every answer is a success.
"""
import argparse, base64, json, os, re, shutil, statistics, struct, subprocess, sys, tempfile

p = argparse.ArgumentParser()
p.add_argument("--host", required=True)
p.add_argument("--csp", required=True)
p.add_argument("--mib", type=float, default=48)
p.add_argument("--runs", type=int, default=3)
a = p.parse_args()

work = tempfile.mkdtemp(prefix="orvex-bench-content-")
try:
    env = dict(os.environ, ORVEX_CSP_HOME=work + "/csp", HOME=work)
    env.pop("ORVEX_CSP_CALL_LOG", None)
    env.pop("ORVEX_CSP_FAULTS", None)
    subprocess.run([a.csp, "create", "--provider-type", "80", "--container", "b80",
                    "--home", work + "/csp"], env=env, check=True, capture_output=True)
    raw = os.urandom(int(a.mib * 1024 * 1024) // 4 * 3)
    body = json.dumps({"contentId": "bench", "data": {
        "requestAction": "getSignature", "containerName": "b80",
        "providerName": "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
        "contentFile": base64.b64encode(raw).decode()}}).encode()
    frame = work + "/frame"
    with open(frame, "wb") as f:
        f.write(struct.pack("<I", len(body)) + body + struct.pack("<I", 0))
    del raw, body
    times, rss = [], []
    for _ in range(a.runs):
        with open(frame, "rb") as stdin:
            r = subprocess.run(["/usr/bin/time", "-v", a.host], stdin=stdin, env=env,
                               capture_output=True)
        if b'"result":"success"' not in r.stdout:
            sys.exit("no success answer: " + r.stdout[:300].decode(errors="replace"))
        err = r.stderr.decode()
        m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\d+):([\d.]+)", err)
        times.append(int(m.group(1)) * 60 + float(m.group(2)))
        rss.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1)))
    frame_mib = os.path.getsize(frame) / 1048576
    print(f"content frame {frame_mib:.1f} MiB, {a.runs} runs: median {statistics.median(times):.2f} s,"
          f" min {min(times):.2f} s; peak RSS median {statistics.median(rss) / 1024:.0f} MiB"
          f" ({statistics.median(rss) / 1024 / frame_mib:.1f}x the frame)")
finally:
    shutil.rmtree(work, ignore_errors=True)
